#include "shared_region/ring.h"

#include "shared_region/contract.h"
#include "shared_region/fence.h"
#include "shared_region/frame_copy.h"
#include "shared_region/region.h"

int ring_publish(contract_ptrs* c, const void* pixels, uint32_t width, uint32_t height, uint64_t timestamp_ns) {
    uint32_t row = width * 4u;
    uint64_t size = (uint64_t)height * row;
    if (size > CONTRACT_SLOT_BYTES) return 1;

    volatile producer_header* h = c->producer;
    uint32_t slot = (h->latest_slot + 1u) % 3u;

    // Open: the counter becomes odd.
    h->slot_seq[slot] = h->slot_seq[slot] + 1u;

    volatile slot_desc* d = &h->slots[slot];
    d->width = width;
    d->height = height;
    d->stride = row;
    d->reserved = 0;
    d->frame_number = h->frame_count + 1u;
    d->timestamp_ns = timestamp_ns;

    // The pixel copy uses non-temporal stores, which x86-64 lets pass earlier
    // ordinary stores. Without this fence a reader could see new pixels while
    // the slot counter still holds its old even value (its first read of
    // slot_seq would pass and the torn pixels would go unnoticed). Orders the
    // opening increment and the descriptor before the first pixel store; pairs
    // with the reader's first read of slot_seq.
    store_fence();

    frame_copy_stream(c->ring + ((uint64_t)slot << CONTRACT_SLOT_SHIFT), pixels, (size_t)size);

    // Descriptor and pixels visible before the closing increment; pairs with
    // the reader's second read of slot_seq (equal and even: the copy it made is
    // complete).
    store_fence();

    // Close: read the counter again from the header; it becomes even.
    h->slot_seq[slot] = h->slot_seq[slot] + 1u;

    // The even counter visible before frame_count and latest_slot; pairs with
    // the reader's read of latest_slot followed by slot_seq: a slot named by
    // latest_slot is never seen with its pre-publication counter.
    store_fence();

    h->frame_count = h->frame_count + 1u;
    h->latest_slot = slot;
    return 0;
}

int control_snapshot(contract_ptrs* c, control_values* out) {
    volatile control_block* cb = c->control;
    for (int attempt = 0; attempt < 16; attempt++) {
        // x86-64 keeps loads in program order; the volatile accesses keep the
        // compiler from reordering or merging them. The first seq read pairs
        // with the consumer's closing (even) store of seq, the second with its
        // opening (odd) store of the next change.
        uint32_t s1 = cb->seq;
        if (s1 & 1u) continue;
        uint32_t command = cb->command;
        uint32_t fps = cb->fps;
        uint32_t cursor = cb->cursor;
        uint32_t request = cb->request;
        uint32_t r0 = cb->reserved0;
        uint32_t r1 = cb->reserved1;
        uint32_t s2 = cb->seq;
        if (s2 != s1) continue;
        out->seq = s1;
        out->command = command;
        out->fps = fps;
        out->cursor = cursor;
        out->request = request;
        out->reserved0 = r0;
        out->reserved1 = r1;
        return 1;
    }
    return 0;
}
