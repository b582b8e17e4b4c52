// The C interface's messages: the thread's last failure, said in words, and
// the result codes' own texts.
#include "consumer/deskring_handle.h"

#include <cstdarg>
#include <cstdio>

static thread_local char last_message[1024];

// with_os: the noted system call after the text; with_code: the code's own
// text before it.
static int vfail(int code, int with_os, int with_code, const char* fmt, va_list ap) {
    int n = with_code ? snprintf(last_message, sizeof last_message, "%s: ", deskring_strerror(code)) : 0;
    if (n < 0 || (size_t)n >= sizeof last_message) n = 0;
    int m = vsnprintf(last_message + n, sizeof last_message - (size_t)n, fmt, ap);
    if (m > 0) n += m;
    if (with_os && consumer_os_detail()[0] && (size_t)n < sizeof last_message)
        snprintf(last_message + n, sizeof last_message - (size_t)n, ": %s", consumer_os_detail());
    return code;
}

int consumer_fail(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfail(code, 0, 1, fmt, ap);
    va_end(ap);
    return code;
}

// As consumer_fail, with the system call that caused the failure (consumer_os_note),
// when the operation noted one: "access denied: pid 1234: open
// /proc/1234/mem: Permission denied (13)". Callers clear the note before the
// operation.
int consumer_fail_os(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfail(code, 1, 1, fmt, ap);
    va_end(ap);
    return code;
}

// As consumer_fail_os, the message without the code's own text in front (where that
// text would mislead: a missing file is no missing region).
int consumer_fail_plain_os(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfail(code, 1, 0, fmt, ap);
    va_end(ap);
    return code;
}

// Records a plain code (no detail) when it is a failure; passes it on.
int consumer_note(int code) {
    if (code != DESKRING_OK) snprintf(last_message, sizeof last_message, "%s", deskring_strerror(code));
    return code;
}

const char* deskring_strerror(int code) {
    switch (code) {
    case DESKRING_OK: return "ok";
    case DESKRING_NO_FRAME: return "no frame published yet";
    case DESKRING_BUSY: return "every attempt met the slot being written";
    case DESKRING_TOO_SMALL: return "buffer too small for the frame";
    case DESKRING_IO: return "the region could not be read or written";
    case DESKRING_BAD_CONTRACT: return "not a contract of version 1";
    case DESKRING_GONE: return "the producer has exited";
    case DESKRING_TIMEOUT: return "timed out";
    case DESKRING_NO_PROCESS: return "no such process";
    case DESKRING_NOT_FOUND: return "no region found";
    case DESKRING_AMBIGUOUS: return "more than one candidate";
    case DESKRING_INVALID_ARGUMENT: return "invalid argument";
    case DESKRING_DENIED: return "access denied";
    case DESKRING_NO_MEMORY: return "out of memory";
    case DESKRING_UNSUPPORTED: return "not supported on this platform";
    case DESKRING_WENT_BACK: return "the producer's frame numbers went back";
    default: return "unknown result code";
    }
}

const char* deskring_last_message(void) { return last_message; }

unsigned deskring_version_number(void) { return DESKRING_VERSION_NUMBER; }
