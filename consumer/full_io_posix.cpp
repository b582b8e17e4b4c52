#include "consumer/full_io.h"

#include <errno.h>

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
