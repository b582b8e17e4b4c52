#include "consumer/full_io.h"

#include <errno.h>
#include <unistd.h>

int full_io(full_io_step step, void* ctx, void* buf, size_t n, uint64_t at) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t moved = step(ctx, p, n, at);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0 || (size_t)moved > n) return 1;
        p += moved;
        at += (uint64_t)moved;
        n -= (size_t)moved;
    }
    return 0;
}

static ssize_t pread_step(void* ctx, void* buf, size_t n, uint64_t at) {
    return pread(*static_cast<int*>(ctx), buf, n, (off_t)at);
}
static ssize_t pwrite_step(void* ctx, void* buf, size_t n, uint64_t at) {
    return pwrite(*static_cast<int*>(ctx), buf, n, (off_t)at);
}

int full_pread(int fd, void* dst, size_t n, uint64_t at) { return full_io(pread_step, &fd, dst, n, at); }
int full_pwrite(int fd, const void* src, size_t n, uint64_t at) {
    return full_io(pwrite_step, &fd, const_cast<void*>(src), n, at);
}
