// Ring publication and control snapshot: the two lock-free protocols of the
// running producer. See include/deskring/contract.h for the writer/reader sketch.
//
// Threads: the main thread (the presenter loop) only. Both take the
// presenter's contract pointers. The ring's memory of what each slot holds
// (contract_ptrs.ring_mem) is this module's and the main thread's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared_region/contract_ptrs.h"
#include "shared_region/damage.h"


struct control_values {
    uint32_t seq;
    uint32_t command;
    uint32_t fps;
    uint32_t cursor;
    uint32_t request;
    uint32_t reserved0;
    uint32_t reserved1;
};

// The drawing step that ring_publish_frame runs on a slot while the slot is
// open: draws into the slot's packed width x height pixels (rows width * 4
// bytes apart) and returns the rectangle it wrote into (empty: nothing). It
// writes nothing outside that rectangle and reads only the slot's pixels and
// its own state (the presenter's: the pointer's position and shape).
// ring_draw_state is the step's record: declared here, defined by the layer
// that supplies the step, so the ring names no type of a layer above it.
struct ring_draw_state;
typedef pixel_rect (*ring_draw_fn)(const struct ring_draw_state* state, uint8_t* pixels, int32_t width,
                                   int32_t height);

struct ring_draw {
    ring_draw_fn fn;  // null: nothing is drawn
    const struct ring_draw_state* state;
};

// A frame offered for publication: height rows of width * 4 bytes, `stride`
// bytes apart (0, or anything below width * 4: packed), never written by the
// ring. frame_id names exactly these bytes for as long as
// they are offered under it; 0: an unnamed frame, copied whole every time.
// `damage` (null: whole) says what changed from frame since_id to this one;
// it counts only when since_id is the frame offered last, else the frame is
// taken as changed everywhere. A slot that holds an earlier frame is brought
// up to date by copying what changed since it and the pointer drawn there.
struct ring_frame {
    const uint8_t* pixels;
    uint32_t width;
    uint32_t height;
    uint64_t frame_id;
    uint64_t since_id;
    const damage_set* damage;
    uint32_t stride;
};

// The copies a publication makes: the whole frame into a slot, and the rows
// of a rectangle restored from the frame. The benchmark and the tests count
// them through this table.
struct ring_copy_table {
    void (*whole)(void* dst, const void* src, size_t n);  // streaming stores
    void (*part)(void* dst, const void* src, size_t n);   // ordinary stores
};
extern ring_copy_table ring_copy;
extern const ring_copy_table ring_copy_real;

// Publishes the frame into slot (latest_slot+1)%3 and runs the drawing step
// (when draw and draw->fn are set) on the slot before closing it. When the
// slot's memory says it holds an earlier frame of this size whose changes
// since are known, only those and the rectangle drawn there last time are
// copied from the frame; otherwise the whole frame is. The slot's damage
// record says what changed since the previous publication (the frame's
// damage and the old and new pointer), or whole. 0: published. 1:
// height*width*4 > 32 MiB; nothing in the region was touched and the ring's
// memory is unchanged.
int ring_publish_frame(contract_ptrs* c, const ring_frame* f, const ring_draw* draw, uint64_t timestamp_ns);

// An unnamed frame with nothing drawn: ring_publish_frame with frame_id 0.
int ring_publish(contract_ptrs* c, const void* pixels, uint32_t width, uint32_t height, uint64_t timestamp_ns);

// Forgets what every slot holds: whoever writes slot pixels other than
// through ring_publish_frame (the benchmark) calls it before the next
// publication, which then copies whole.
void ring_forget(contract_ptrs* c);

// 1: a consistent copy of the control block is in *out. 0: none in 16
// back-to-back attempts; *out untouched.
int control_snapshot(contract_ptrs* c, control_values* out);
