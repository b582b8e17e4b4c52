// The Windows part of an opened process (consumer/process_access.h), for the
// Windows implementation and for Windows programs and tests that need the
// process handle itself (its memory counters, a pseudo-handle of their own).
#pragma once

#include <windows.h>

struct consumer_process_sys {
    HANDLE process;  // opened with VM read/write/operation, query and synchronize rights
};
