// The system's message table as the tests see it (log_os.format_message).
// FormatMessageW with FORMAT_MESSAGE_FROM_SYSTEM copies the message of a code
// into the caller's buffer and returns its length in characters; the system's
// messages end in "\r\n". A code without a message returns 0 (GetLastError:
// ERROR_MR_MID_NOT_FOUND), as does a message longer than the buffer
// (ERROR_INSUFFICIENT_BUFFER). Each test that compares lines with a message
// in them installs system_text_scope, so its lines do not depend on the
// system's language or version.
#pragma once

#include <windows.h>

#include <cwchar>

#include "support/log.h"

struct system_text_row {
    DWORD code;
    const wchar_t* text;
};

// The codes the tests' lines carry a message for; any other has none.
inline const system_text_row SYSTEM_TEXTS[] = {
    {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command.\r\n"},
    {ERROR_MOD_NOT_FOUND, L"The specified module could not be found.\r\n"},
    {0x887A0005u, L"The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine the "
                  L"appropriate action.\r\n"},
};

inline DWORD WINAPI system_text_fake(DWORD flags, LPCVOID, DWORD code, DWORD, LPWSTR buf, DWORD size, va_list*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM)) return 0;
    for (const system_text_row& r : SYSTEM_TEXTS) {
        if (r.code != code) continue;
        size_t n = wcslen(r.text);
        if (n >= size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        wcscpy(buf, r.text);
        return (DWORD)n;
    }
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}

// The fake table for the scope's life; the real one after.
struct system_text_scope {
    system_text_scope() { log_os.format_message = system_text_fake; }
    ~system_text_scope() { log_os = log_os_real; }
    system_text_scope(const system_text_scope&) = delete;
    system_text_scope& operator=(const system_text_scope&) = delete;
};
