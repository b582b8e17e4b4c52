// Windows: the file steps of full_io (consumer/full_io.h), positioned
// ReadFile and WriteFile on a HANDLE, at most 1 GiB a call (the count is a
// DWORD).
#include "consumer/full_io.h"

#include <windows.h>

static int64_t handle_step(full_io_file file, void* buf, size_t n, uint64_t at, int write) {
    const DWORD chunk = n > (1u << 30) ? (1u << 30) : (DWORD)n;
    DWORD done = 0;
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof ov);
    ov.Offset = (DWORD)at;
    ov.OffsetHigh = (DWORD)(at >> 32);
    const HANDLE h = (HANDLE)file;
    const BOOL ok = write ? WriteFile(h, buf, chunk, &done, &ov) : ReadFile(h, buf, chunk, &done, &ov);
    return ok ? (int64_t)done : -1;
}

static int64_t read_step(void* ctx, void* buf, size_t n, uint64_t at) {
    return handle_step(*static_cast<full_io_file*>(ctx), buf, n, at, 0);
}
static int64_t write_step(void* ctx, void* buf, size_t n, uint64_t at) {
    return handle_step(*static_cast<full_io_file*>(ctx), buf, n, at, 1);
}

int full_pread(full_io_file file, void* dst, size_t n, uint64_t at) { return full_io(read_step, &file, dst, n, at); }
int full_pwrite(full_io_file file, const void* src, size_t n, uint64_t at) {
    return full_io(write_step, &file, const_cast<void*>(src), n, at);
}
