#include "consumer/full_io_win.h"

int full_handle_io(HANDLE h, uint64_t at, void* buf, size_t n, int write) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        DWORD chunk = n > (1u << 30) ? (1u << 30) : (DWORD)n, done = 0;
        OVERLAPPED ov;
        ZeroMemory(&ov, sizeof ov);
        ov.Offset = (DWORD)at;
        ov.OffsetHigh = (DWORD)(at >> 32);
        BOOL ok = write ? WriteFile(h, p, chunk, &done, &ov) : ReadFile(h, p, chunk, &done, &ov);
        if (!ok || done == 0) return 1;
        p += done;
        at += done;
        n -= done;
    }
    return 0;
}
