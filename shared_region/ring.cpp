#include "shared_region/ring.h"

#include "shared_region/contract_names.h"
#include "shared_region/fence.h"
#include "shared_region/frame_copy.h"
#include "shared_region/region.h"

int ring_publish(contract_ptrs* c, const void* pixels, uint32_t width, uint32_t height, uint64_t timestamp_ns) {
    uint32_t row = width * 4u;
    uint64_t size = (uint64_t)height * row;
    if (size > CONTRACT_SLOT_BYTES) return 1;

    // Every value below comes from the producer's own copy (c->own); nothing
    // is read back from the header, which a consumer can write into.
    producer_own* o = &c->own;
    volatile producer_header* h = c->producer;
    uint32_t slot = o->next_slot % 3u;

    // Open: the counter becomes odd.
    o->slot_seq[slot] += 1u;
    h->slot_seq[slot] = o->slot_seq[slot];

    slot_desc* od = &o->slots[slot];
    od->width = width;
    od->height = height;
    od->stride = row;
    od->reserved = 0;
    od->frame_number = o->frame_count + 1u;
    od->timestamp_ns = timestamp_ns;
    producer_store_desc(h, o, slot);

    // [W1] The pixel copy uses non-temporal stores, which x86-64 lets pass
    // earlier ordinary stores. Without this fence a reader could see new
    // pixels while the slot counter still holds its old even value (its first
    // read of slot_seq would pass and the torn pixels would go unnoticed).
    // Orders the opening (odd) store and the descriptor before the first pixel
    // store; pairs with the reader's [R2] read of slot_seq after its copy,
    // which then sees the odd value or a later one.
    store_fence();

    frame_copy_stream(c->ring + ((uint64_t)slot << CONTRACT_SLOT_SHIFT), pixels, (size_t)size);

    // [W2] Descriptor and pixels visible before the closing (even) store;
    // pairs with the reader's [R1] read of slot_seq: a reader whose first
    // read sees the closing value sees the whole descriptor and copy.
    store_fence();

    // Close: the counter becomes even.
    o->slot_seq[slot] += 1u;
    h->slot_seq[slot] = o->slot_seq[slot];

    // [W3] The even counter visible before frame_count and latest_slot; pairs
    // with the reader's read of latest_slot followed by [R1]: a slot named by
    // latest_slot is never seen with its pre-publication counter.
    store_fence();

    o->frame_count += 1u;
    o->next_slot = (slot + 1u) % 3u;
    h->frame_count = o->frame_count;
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
