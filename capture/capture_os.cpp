#include "capture/capture_os.h"

#include <cstdlib>

static void* capture_calloc(size_t count, size_t size) { return calloc(count, size); }
static void* capture_malloc(size_t size) { return malloc(size); }
static void capture_free(void* p) { free(p); }

const capture_os_table capture_os_real = {
    LoadLibraryExA,  GetProcAddress, GetLastError, CreateThread,        CloseHandle,         Sleep,
    capture_calloc,  capture_malloc, capture_free, GetTickCount,        GetCurrentProcessId, ProcessIdToSessionId,
};
capture_os_table capture_os = capture_os_real;
