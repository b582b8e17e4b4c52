#include "support/log.h"

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <io.h>

static void log_stderr(const char* line) {
    // Lines go out byte for byte as written: each ends in a bare '\n' and the
    // UTF-8 bytes pass untouched, not translated by the text mode of the
    // C runtime into "\r\n".
    static int binary = 0;
    if (!binary) {
        _setmode(_fileno(stderr), _O_BINARY);
        binary = 1;
    }
    fputs(line, stderr);
    fflush(stderr);
}

static log_sink_fn g_sink = log_stderr;

log_sink_fn log_set_sink(log_sink_fn sink) {
    log_sink_fn old = g_sink;
    g_sink = sink ? sink : log_stderr;
    return old;
}

void log_line(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    g_sink(buf);
}
