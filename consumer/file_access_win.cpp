// Windows: the file read and written with positioned ReadFile/WriteFile.
#include "consumer/file_access.h"
#include "consumer/full_io.h"
#include "consumer/process_access.h"

#include <windows.h>

#include <cstdlib>

#include "deskring/deskring.h"

struct consumer_file_sys {
    HANDLE handle;
};

static int in_file(const consumer_file* f, uint64_t offset, size_t n, uint64_t* at) {
    if (offset > f->size || (uint64_t)n > f->size - offset) return 0;
    *at = f->offset + offset;
    return 1;
}

static int file_read(void* ctx, uint64_t offset, void* dst, size_t n) {
    consumer_file* f = static_cast<consumer_file*>(ctx);
    uint64_t at;
    if (!f->sys || !in_file(f, offset, n, &at)) return 1;
    return full_pread((full_io_file)f->sys->handle, dst, n, at);
}

static int file_write(void* ctx, uint64_t offset, const void* src, size_t n) {
    consumer_file* f = static_cast<consumer_file*>(ctx);
    uint64_t at;
    if (!f->sys || !f->writable || !in_file(f, offset, n, &at)) return 1;
    return full_pwrite((full_io_file)f->sys->handle, src, n, at);
}

int consumer_file_open(consumer_file* f, const char* path, uint64_t offset, int writable) {
    f->sys = nullptr;
    f->size = 0;
    f->offset = offset;
    f->writable = writable;
    f->why = nullptr;
    // The path arrives in UTF-8 (what Python's os.fsencode gives on Windows,
    // and what the other platforms take): opened by its UTF-16 name, whether
    // or not UNICODE is defined.
    int wide_len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
    if (wide_len <= 0) return DESKRING_NOT_FOUND;  // not valid UTF-8: names no file
    WCHAR* wide = static_cast<WCHAR*>(malloc((size_t)wide_len * sizeof(WCHAR)));
    if (!wide) return DESKRING_NO_MEMORY;
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, wide_len);
    HANDLE h = CreateFileW(wide, GENERIC_READ | (writable ? GENERIC_WRITE : 0),
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD e = GetLastError();
    free(wide);
    if (h == INVALID_HANDLE_VALUE) {
        consumer_os_note_win32("CreateFile", path, e);
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            f->why = "no such file";
            return DESKRING_NOT_FOUND;
        }
        if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) return DESKRING_DENIED;
        if (e == ERROR_TOO_MANY_OPEN_FILES || e == ERROR_NOT_ENOUGH_MEMORY) {
            f->why = "no handle left";
            return DESKRING_NO_MEMORY;
        }
        return DESKRING_IO;
    }
    // A disk file only: a pipe or a character device (NUL, CON) holds no
    // region at offsets (documented: GetFileType FILE_TYPE_DISK for a disk
    // file, FILE_TYPE_PIPE for a pipe, FILE_TYPE_CHAR for a character device).
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        f->why = "not a disk file (a pipe or a device)";
        return DESKRING_INVALID_ARGUMENT;
    }
    LARGE_INTEGER len;
    if (!GetFileSizeEx(h, &len)) {
        CloseHandle(h);
        return DESKRING_IO;
    }
    uint64_t l = (uint64_t)len.QuadPart;
    uint64_t size = l > offset ? l - offset : 0;
    if (size > DESKRING_CONTRACT_REGION_BYTES) size = DESKRING_CONTRACT_REGION_BYTES;
    if (size < sizeof(deskring_producer_header)) {
        CloseHandle(h);
        return DESKRING_IO;
    }
    consumer_file_sys* sys = static_cast<consumer_file_sys*>(malloc(sizeof *sys));
    if (!sys) {
        CloseHandle(h);
        f->why = "out of memory";
        return DESKRING_NO_MEMORY;
    }
    sys->handle = h;
    f->sys = sys;
    f->size = size;
    return DESKRING_OK;
}

void consumer_file_close(consumer_file* f) {
    if (f->sys) {
        CloseHandle(f->sys->handle);
        free(f->sys);
    }
    f->sys = nullptr;
}

consumer_access consumer_file_access(consumer_file* f) {
    consumer_access a;
    a.ctx = f;
    a.read = file_read;
    a.write = file_write;
    return a;
}

int consumer_file_kind(const char* path, const char** why) {
    *why = nullptr;
    int wide_len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
    if (wide_len <= 0) return DESKRING_NOT_FOUND;
    WCHAR* wide = static_cast<WCHAR*>(malloc((size_t)wide_len * sizeof(WCHAR)));
    if (!wide) return DESKRING_NO_MEMORY;
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, wide_len);
    DWORD attr = GetFileAttributesW(wide);
    DWORD e = GetLastError();
    free(wide);
    if (attr == INVALID_FILE_ATTRIBUTES)
        return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? DESKRING_NOT_FOUND : DESKRING_OK;
    if (attr & FILE_ATTRIBUTE_DIRECTORY) {
        *why = "a directory, not a file";
        return DESKRING_INVALID_ARGUMENT;
    }
    return DESKRING_OK;
}
