#include "support/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>

const log_os_table log_os_real = {FormatMessageW, WideCharToMultiByte};
log_os_table log_os = log_os_real;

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

static const size_t LOG_LINE_BYTES = 512;

// Formats into buf (LOG_LINE_BYTES): the length written, cut to the buffer;
// -1 on a format error.
static int log_format(char* buf, const char* fmt, va_list ap) {
    int n = vsnprintf(buf, LOG_LINE_BYTES, fmt, ap);
    if (n < 0) return -1;
    return (size_t)n < LOG_LINE_BYTES ? n : (int)LOG_LINE_BYTES - 1;
}

void log_line(const char* fmt, ...) {
    char buf[LOG_LINE_BYTES];
    va_list ap;
    va_start(ap, fmt);
    int n = log_format(buf, fmt, ap);
    va_end(ap);
    if (n >= 0) g_sink(buf);
}

// The system's message for `code` in `out` (UTF-8, one line, no closing full
// stop); 0 when it has none or the message does not fit.
static size_t log_code_text(unsigned long code, char* out, size_t size) {
    wchar_t wide[256];
    // Language 0: the thread's, the user's, the system's language, then
    // English, as the system has them.
    DWORD n = log_os.format_message(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, (DWORD)code, 0,
                                    wide, (DWORD)(sizeof wide / sizeof wide[0]), NULL);
    if (n == 0 || n >= sizeof wide / sizeof wide[0]) return 0;
    int len = log_os.wide_to_multi_byte(CP_UTF8, 0, wide, (int)n, out, (int)size - 1, NULL, NULL);
    if (len <= 0) return 0;
    // System messages end in "\r\n" and some span lines: every line break or
    // tab becomes one space, and the trailing spaces and full stop go.
    size_t w = 0;
    for (int i = 0; i < len; i++) {
        char c = out[i];
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
        if (c == ' ' && (w == 0 || out[w - 1] == ' ')) continue;
        out[w++] = c;
    }
    while (w > 0 && (out[w - 1] == ' ' || out[w - 1] == '.')) w--;
    out[w] = 0;
    return w;
}

void log_os_error(log_code_form form, unsigned long code, const char* then, const char* what_fmt, ...) {
    char buf[LOG_LINE_BYTES];
    va_list ap;
    va_start(ap, what_fmt);
    int n = log_format(buf, what_fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t used = (size_t)n;

    char text[256];
    size_t text_len = form == LOG_CODE ? 0 : log_code_text(code, text, sizeof text);
    const char* colon = text_len ? ": " : "";
    if (!text_len) text[0] = 0;
    if (form == LOG_HRESULT_TEXT)
        snprintf(buf + used, sizeof buf - used, " failed (0x%08lx%s%s)%s\n", code, colon, text, then);
    else
        snprintf(buf + used, sizeof buf - used, " failed (%lu%s%s)%s\n", code, colon, text, then);
    g_sink(buf);
}
