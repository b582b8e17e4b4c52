// Log lines: one line per event on standard error, printf-style, ending in '\n'.
//
// Any thread may call log_line and log_os_error. Each call formats into a
// local buffer and hands the whole line to the sink in one write, so lines of
// the capture thread and of the main thread never interleave within a line.
//
// Tests replace the sink with log_set_sink to capture lines, and entries of
// log_os (the system's message texts); the default sink writes to stderr and
// flushes.
#pragma once

#include <cstdio>
#include <windows.h>

#if defined(__MINGW32__)
#define LOG_PRINTF_FORMAT(fmt, first) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, first)))
#elif defined(__GNUC__)
#define LOG_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define LOG_PRINTF_FORMAT(fmt, first)
#endif

typedef void (*log_sink_fn)(const char* line);

void log_line(const char* fmt, ...) LOG_PRINTF_FORMAT(1, 2);

// A failed platform call, in the one shape every such line has:
//
//   "<what> failed (<code>)<then>\n"          LOG_CODE
//   "<what> failed (<code>: <text>)<then>\n"  LOG_CODE_TEXT, LOG_HRESULT_TEXT
//
// <what> (what_fmt and its arguments) starts with the module's prefix and
// names the call ("region: VirtualAlloc 100 MiB", "eyes(dda): LoadLibrary
// dxgi.dll"). <code> is a system error code in decimal (GetLastError) or an
// HRESULT as 0x%08lx. <text> is the system's message for the code, in UTF-8 on
// one line without its closing full stop; when the system has none, ": <text>"
// is left out. <then> (may be empty) says what follows from the failure
// (", fallback"). LOG_CODE leaves the text out: the lines whose wording is
// fixed as the code alone.
enum log_code_form { LOG_CODE, LOG_CODE_TEXT, LOG_HRESULT_TEXT };
void log_os_error(log_code_form form, unsigned long code, const char* then, const char* what_fmt, ...)
    LOG_PRINTF_FORMAT(4, 5);

// Installs a sink (null restores the stderr sink). Returns the previous one.
log_sink_fn log_set_sink(log_sink_fn sink);

// Platform calls of the module: the system's message for a code
// (FormatMessageW) and its conversion to UTF-8.
struct log_os_table {
    DWORD(WINAPI* format_message)(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list*);
    int(WINAPI* wide_to_multi_byte)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL);
};
extern log_os_table log_os;
extern const log_os_table log_os_real;
