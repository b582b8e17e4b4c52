// The shape every streaming frame copy shares: ordinary stores up to the
// destination's ALIGN boundary, then 128-byte blocks handed to `block`
// (which loads 128 bytes from s and streams them to d), then ordinary stores
// for the tail. Copies under 256 bytes are one memcpy. Included only by the
// copy implementations (each compiled for its own instruction set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

template <size_t ALIGN, typename Block>
static inline void frame_copy_blocks(void* dst, const void* src, size_t n, Block block) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (n < 256) {
        memcpy(d, s, n);
        return;
    }
    size_t head = (ALIGN - ((uintptr_t)d & (ALIGN - 1))) & (ALIGN - 1);
    if (head) {
        memcpy(d, s, head);
        d += head;
        s += head;
        n -= head;
    }
    size_t blocks = n / 128;
    for (size_t i = 0; i < blocks; i++) {
        block(d, s);
        s += 128;
        d += 128;
    }
    n -= blocks * 128;
    if (n) memcpy(d, s, n);
}
