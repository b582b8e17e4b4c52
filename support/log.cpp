#include "support/log.h"

#include <cstdarg>
#include <cstdio>

static void log_stderr(const char* line) {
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
