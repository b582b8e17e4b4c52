// Windows: guest RAM files through positioned ReadFile/WriteFile (a dump or
// a file a hypervisor shares); no mapping and no hole query, so the search
// reads the whole file.
#include "consumer/guest_file.h"
#include "consumer/full_io.h"

#include <windows.h>

#include <cstdlib>

#include "deskring/deskring.h"

static int os_open(const char* path, int writable, intptr_t* handle) {
    // The path arrives in UTF-8: opened by its UTF-16 name.
    int wide_len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
    if (wide_len <= 0) return DESKRING_NOT_FOUND;
    WCHAR* wide = static_cast<WCHAR*>(malloc((size_t)wide_len * sizeof(WCHAR)));
    if (!wide) return DESKRING_NO_MEMORY;
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, wide_len);
    HANDLE h = CreateFileW(wide, GENERIC_READ | (writable ? GENERIC_WRITE : 0),
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    free(wide);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return DESKRING_NOT_FOUND;
        if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) return DESKRING_DENIED;
        return DESKRING_IO;
    }
    *handle = (intptr_t)h;
    return DESKRING_OK;
}

static void os_close(intptr_t handle) { CloseHandle((HANDLE)handle); }

static int os_length(intptr_t handle, uint64_t* bytes) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx((HANDLE)handle, &size) || size.QuadPart < 0) return 1;
    *bytes = (uint64_t)size.QuadPart;
    return 0;
}

static int os_pread(intptr_t handle, uint64_t at, void* dst, size_t n) { return full_pread(handle, dst, n, at); }
static int os_pwrite(intptr_t handle, uint64_t at, const void* src, size_t n) {
    return full_pwrite(handle, src, n, at);
}
static uint8_t* os_map(intptr_t, uint64_t) { return nullptr; }
static void os_unmap(uint8_t*, uint64_t) {}
static int os_copy_in(uint8_t*, const void*, size_t) { return 1; }
static uint64_t os_next_data(intptr_t, uint64_t at, uint64_t* end) {
    *end = UINT64_MAX;
    return at;
}

const guest_file_os_table guest_file_os_real = {os_open, os_close, os_length,  os_pread,    os_pwrite,
                                                os_map,  os_unmap, os_copy_in, os_next_data};
guest_file_os_table guest_file_os = guest_file_os_real;
