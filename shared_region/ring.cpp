#include "shared_region/ring.h"

#include <cstring>

#include "shared_region/contract_names.h"
#include "shared_region/fence.h"
#include "shared_region/frame_copy.h"
#include "shared_region/region.h"

namespace {

void copy_part(void* dst, const void* src, size_t n) { memcpy(dst, src, n); }

// 1 when r lies inside a width x height frame and holds at least one pixel.
int rect_inside(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t width, uint32_t height) {
    return x >= 0 && y >= 0 && w > 0 && h > 0 && (int64_t)x + w <= (int64_t)width && (int64_t)y + h <= (int64_t)height;
}

}  // namespace

const ring_copy_table ring_copy_real = {frame_copy_stream, copy_part};
ring_copy_table ring_copy = ring_copy_real;

int ring_publish_frame(contract_ptrs* c, const ring_frame* f, const ring_draw* draw, uint64_t timestamp_ns) {
    uint32_t width = f->width;
    uint32_t height = f->height;
    uint32_t row = width * 4u;
    uint64_t size = (uint64_t)height * row;
    if (size > DESKRING_CONTRACT_SLOT_BYTES) return 1;

    // Every value below comes from the producer's own copy (c->own); nothing
    // is read back from the header, which a consumer can write into.
    producer_own* o = &c->own;
    volatile producer_header* h = c->producer;
    uint32_t slot = o->next_slot % 3u;
    uint8_t* pixels = c->ring + ((uint64_t)slot << DESKRING_CONTRACT_SLOT_SHIFT);
    ring_slot_memory* mem = &c->slot_memory[slot];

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
    // store (of the copy, of the restore and of the drawing step); pairs with
    // the reader's [R2] read of slot_seq after its copy, which then sees the
    // odd value or a later one.
    store_fence();

    // The slot already holds this frame at this size but for the pointer
    // drawn there last time: putting back that rectangle from the frame makes
    // it the frame again. Any other slot gets the whole frame.
    if (f->frame_id != 0 && mem->frame_id == f->frame_id && mem->width == width && mem->height == height) {
        if (rect_inside(mem->drawn_x, mem->drawn_y, mem->drawn_w, mem->drawn_h, width, height)) {
            size_t offset = (size_t)mem->drawn_y * row + (size_t)mem->drawn_x * 4u;
            for (int32_t y = 0; y < mem->drawn_h; y++, offset += row)
                ring_copy.part(pixels + offset, f->pixels + offset, (size_t)mem->drawn_w * 4u);
        }
    } else {
        ring_copy.whole(pixels, f->pixels, (size_t)size);
    }
    mem->frame_id = f->frame_id;
    mem->width = width;
    mem->height = height;
    mem->drawn_x = mem->drawn_y = mem->drawn_w = mem->drawn_h = 0;

    // The drawing step, inside the odd window: the counter has been odd in
    // memory since before the first pixel store ([W1]), and [W2] below makes
    // every store of the step visible before the closing store, so a reader
    // that sees the closing value sees the pointer drawn, and one that read
    // while the step ran sees the odd value or a later one at [R2] and drops
    // its copy. The step reads back the frame's bytes the copy has just
    // stored; a processor's own loads always see its earlier stores to the
    // same address, streaming ones included.
    if (draw && draw->fn) {
        pixel_rect r = draw->fn(draw->pr, pixels, (int32_t)width, (int32_t)height);
        if (rect_inside(r.x, r.y, r.w, r.h, width, height)) {
            mem->drawn_x = r.x;
            mem->drawn_y = r.y;
            mem->drawn_w = r.w;
            mem->drawn_h = r.h;
        } else if (r.w != 0 && r.h != 0) {
            // A rectangle that does not describe what was drawn: the slot's
            // bytes are no longer known to be the frame's.
            mem->frame_id = 0;
        }
    }

    // [W2] Descriptor and pixels visible before the closing (even) store;
    // pairs with the reader's [R1] read of slot_seq: a reader whose first
    // read sees the closing value sees the whole descriptor, copy and drawing.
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

int ring_publish(contract_ptrs* c, const void* pixels, uint32_t width, uint32_t height, uint64_t timestamp_ns) {
    ring_frame f = {static_cast<const uint8_t*>(pixels), width, height, 0};
    return ring_publish_frame(c, &f, NULL, timestamp_ns);
}

void ring_forget(contract_ptrs* c) {
    for (int s = 0; s < 3; s++) c->slot_memory[s].frame_id = 0;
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
