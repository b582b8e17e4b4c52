// The shape every streaming frame copy shares: ordinary stores up to the
// destination's ALIGN boundary, then 128-byte blocks handed to `block`
// (which loads 128 bytes from s and streams them to d), each after its reads
// ahead (below), then ordinary stores for the tail. Copies under
// 256 bytes are one memcpy. Included only by the copy implementations (each
// compiled for its own instruction set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <xmmintrin.h>

// The reads ahead of each 128-byte block. The producer copies a frame once per
// interval, so by the time it copies, the frame's lines and its pages'
// translations have left the caches and the TLB; the processor's own
// prefetchers follow a stream only within a 4 KiB page, so the copy would wait
// at every page of both buffers for a table walk and the page's first lines.
//   - The source 2 KiB ahead, both lines of the block there, into the caches:
//     the loads find them there.
//   - Once per destination page (the block that starts it), the page two
//     ahead of both buffers: one line of each is asked for, which walks the
//     page tables and starts the stream there before the copy arrives. The
//     destination's line is then replaced by the streaming stores.
// Prefetches never fault, so reading past the end of either buffer is safe;
// they change no byte and order nothing.
// They are written in the loop itself, beside the block's stores: GCC takes a
// function that only prefetches for one without effects and drops its calls.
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
        _mm_prefetch(reinterpret_cast<const char*>(s + 2048), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(s + 2112), _MM_HINT_T0);
        if (((uintptr_t)d & 4095) < 128) {
            _mm_prefetch(reinterpret_cast<const char*>(d + 8192), _MM_HINT_NTA);
            _mm_prefetch(reinterpret_cast<const char*>(s + 8192), _MM_HINT_T0);
        }
        block(d, s);
        s += 128;
        d += 128;
    }
    n -= blocks * 128;
    if (n) memcpy(d, s, n);
}
