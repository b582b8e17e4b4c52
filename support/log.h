// Log lines: one line per event on standard error, printf-style, ending in '\n'.
//
// Any thread may call log_line. Each call formats into a local buffer and hands
// the whole line to the sink in one write, so lines of the capture thread and of
// the main thread never interleave within a line.
//
// Tests replace the sink with log_set_sink to capture lines; the default sink
// writes to stderr and flushes.
#pragma once

#include <cstdio>

typedef void (*log_sink_fn)(const char* line);

void log_line(const char* fmt, ...)
#if defined(__MINGW32__)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Installs a sink (null restores the stderr sink). Returns the previous one.
log_sink_fn log_set_sink(log_sink_fn sink);
