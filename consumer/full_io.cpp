// The loop of every positioned transfer (consumer/full_io.h).
#include "consumer/full_io.h"

#include <cerrno>

int full_io(full_io_step step, void* ctx, void* buf, size_t n, uint64_t at) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        // Cleared first: an EINTR is only ever this step's.
        errno = 0;
        const int64_t moved = step(ctx, p, n, at);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0 || (uint64_t)moved > n) return 1;
        p += moved;
        at += (uint64_t)moved;
        n -= (size_t)moved;
    }
    return 0;
}
