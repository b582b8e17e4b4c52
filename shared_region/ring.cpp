#include "shared_region/ring.h"

#include <cstring>

#include "shared_region/contract_names.h"
#include "shared_region/fence.h"
#include "shared_region/frame_copy.h"
#include "shared_region/region.h"

namespace {

void copy_part(void* dst, const void* src, size_t n) { memcpy(dst, src, n); }

// Copies rectangle r (inside the frame) from the frame (rows `stride` bytes
// apart) into the slot (rows `row` bytes apart), row by row.
void copy_rect(uint8_t* slot, uint32_t row, const uint8_t* frame, size_t stride, pixel_rect r) {
    uint8_t* dst = slot + (size_t)r.y * row + (size_t)r.x * 4u;
    const uint8_t* src = frame + (size_t)r.y * stride + (size_t)r.x * 4u;
    for (int32_t y = 0; y < r.h; y++, dst += row, src += stride) ring_copy.part(dst, src, (size_t)r.w * 4u);
}

// What changed from the frame offered last to f: nothing when it is the same
// frame, f's damage when it follows that frame, else whole.
void damage_since_last(const ring_memory* rm, const ring_frame* f, damage_set* step) {
    damage_clear(step);
    int known = f->frame_id != 0 && rm->last_id != 0 && rm->last_w == f->width && rm->last_h == f->height;
    if (known && f->frame_id == rm->last_id) return;
    if (known && f->since_id == rm->last_id && f->damage) {
        damage_add_set(step, f->damage, f->width, f->height);
        return;
    }
    damage_make_whole(step);
}

// The contract's record of a set: whole, or its rects as they stand.
void damage_record_of(deskring_damage_record* rec, uint64_t frame_number, uint64_t since_ns, const damage_set* d) {
    rec->frame_number = frame_number;
    rec->reserved = 0;
    rec->since_timestamp_ns = since_ns;
    if (d->whole) {
        rec->rect_count = DESKRING_CONTRACT_DAMAGE_WHOLE;
        return;
    }
    rec->rect_count = d->count;
    for (uint32_t i = 0; i < d->count; i++) {
        rec->rects[i].x = (uint32_t)d->rects[i].x;
        rec->rects[i].y = (uint32_t)d->rects[i].y;
        rec->rects[i].width = (uint32_t)d->rects[i].w;
        rec->rects[i].height = (uint32_t)d->rects[i].h;
    }
}

}  // namespace

void producer_store_damage(producer_header* base, const producer_own* o, uint32_t s) {
    const deskring_damage_record* rec = &o->damage[s];
    uint32_t n = rec->rect_count <= DESKRING_CONTRACT_DAMAGE_MAX_RECTS ? rec->rect_count : 0;
    uint8_t* dst = reinterpret_cast<uint8_t*>(base) + DESKRING_CONTRACT_DAMAGE_OFFSET + (uint64_t)s * sizeof *rec;
    memcpy(dst, rec, offsetof(deskring_damage_record, rects) + (size_t)n * sizeof rec->rects[0]);
}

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
    ring_memory* rm = &c->ring_mem;
    uint32_t slot = o->next_slot % 3u;
    uint8_t* pixels = c->ring + ((uint64_t)slot << DESKRING_CONTRACT_SLOT_SHIFT);
    ring_slot_memory* mem = &rm->slots[slot];

    // What changed since the frame offered last; every slot's frame is that
    // much further behind.
    damage_set step;
    damage_since_last(rm, f, &step);
    for (uint32_t s = 0; s < 3; s++) damage_add_set(&rm->slots[s].since, &step, width, height);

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
    // store (of the copy, of the restore and of the drawing step) and before
    // the damage record; pairs with the reader's [R2] read of slot_seq after
    // its copy, which then sees the odd value or a later one.
    store_fence();

    // The slot holds an earlier frame of this size whose changes since are
    // known: copying those and the rectangle of the pointer drawn there makes
    // it this frame. Any other slot gets the whole frame.
    size_t stride = f->stride > row ? f->stride : row;
    if (f->frame_id != 0 && mem->frame_id != 0 && mem->width == width && mem->height == height && !mem->since.whole) {
        for (uint32_t i = 0; i < mem->since.count; i++) copy_rect(pixels, row, f->pixels, stride, mem->since.rects[i]);
        if (pixel_rect_inside(mem->drawn, width, height)) copy_rect(pixels, row, f->pixels, stride, mem->drawn);
    } else if (stride == row) {
        ring_copy.whole(pixels, f->pixels, (size_t)size);
    } else {
        for (uint32_t y = 0; y < height; y++) ring_copy.whole(pixels + (size_t)y * row, f->pixels + y * stride, row);
    }
    mem->frame_id = f->frame_id;
    mem->width = width;
    mem->height = height;
    mem->drawn = pixel_rect{0, 0, 0, 0};
    damage_clear(&mem->since);

    // The drawing step, inside the odd window: the counter has been odd in
    // memory since before the first pixel store ([W1]), and [W2] below makes
    // every store of the step visible before the closing store, so a reader
    // that sees the closing value sees the pointer drawn, and one that read
    // while the step ran sees the odd value or a later one at [R2] and drops
    // its copy. The step reads back the frame's bytes the copy has just
    // stored; a processor's own loads always see its earlier stores to the
    // same address, streaming ones included.
    int drawn_known = 1;
    if (draw && draw->fn) {
        pixel_rect r = draw->fn(draw->state, pixels, (int32_t)width, (int32_t)height);
        if (pixel_rect_inside(r, width, height)) {
            mem->drawn = r;
        } else if (r.w != 0 && r.h != 0) {
            // A rectangle that does not describe what was drawn: the slot's
            // bytes are no longer known to be the frame's.
            mem->frame_id = 0;
            drawn_known = 0;
        }
    }

    // The damage record: what changed since the previous publication, which
    // is the frame's change, where the pointer was and where it is now.
    damage_set published = step;
    if (!drawn_known || !rm->last_drawn_known) damage_make_whole(&published);
    damage_add(&published, rm->last_drawn, width, height);
    damage_add(&published, mem->drawn, width, height);
    damage_record_of(&o->damage[slot], od->frame_number, rm->last_timestamp_ns, &published);
    producer_store_damage(c->producer, o, slot);

    // [W2] Descriptor, damage record and pixels visible before the closing
    // (even) store; pairs with the reader's [R1] read of slot_seq: a reader
    // whose first read sees the closing value sees the whole descriptor,
    // record, copy and drawing.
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

    rm->last_id = f->frame_id;
    rm->last_w = width;
    rm->last_h = height;
    rm->last_drawn = mem->drawn;
    rm->last_drawn_known = (uint32_t)drawn_known;
    rm->last_timestamp_ns = timestamp_ns;
    return 0;
}

int ring_publish(contract_ptrs* c, const void* pixels, uint32_t width, uint32_t height, uint64_t timestamp_ns) {
    ring_frame f = {static_cast<const uint8_t*>(pixels), width, height, 0, 0, NULL, 0};
    return ring_publish_frame(c, &f, NULL, timestamp_ns);
}

void ring_forget(contract_ptrs* c) {
    for (int s = 0; s < 3; s++) c->ring_mem.slots[s].frame_id = 0;
    // The slot pixels are unknown now: the next record is whole too.
    c->ring_mem.last_id = 0;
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
