// Ring publication and control snapshot: the two lock-free protocols of the
// running producer. See include/deskring/contract.h for the writer/reader sketch.
//
// Threads: the main thread (the presenter loop) only. Both take the
// presenter's contract pointers. The ring's memory of what each slot holds
// (contract_ptrs.slot_memory) is this module's and the main thread's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared_region/contract_ptrs.h"

struct presenter;

struct control_values {
    uint32_t seq;
    uint32_t command;
    uint32_t fps;
    uint32_t cursor;
    uint32_t request;
    uint32_t reserved0;
    uint32_t reserved1;
};

// A rectangle of frame pixels; w or h 0: no pixel.
struct pixel_rect {
    int32_t x, y, w, h;
};

// The drawing step that ring_publish_frame runs on a slot while the slot is
// open: draws into the slot's packed width x height pixels (rows width * 4
// bytes apart) and returns the rectangle it wrote into (empty: nothing). It
// writes nothing outside that rectangle and reads only the slot's pixels and
// the presenter record (the pointer's position and shape).
typedef pixel_rect (*ring_draw_fn)(const struct presenter* pr, uint8_t* pixels, int32_t width, int32_t height);

struct ring_draw {
    ring_draw_fn fn;  // null: nothing is drawn
    const struct presenter* pr;
};

// A frame offered for publication: height rows of width * 4 packed bytes,
// never written by the ring. frame_id names exactly these bytes for as long as
// they are offered under it, so a slot that got the frame before is only
// mended where it was drawn on; 0: an unnamed frame, copied whole every time.
struct ring_frame {
    const uint8_t* pixels;
    uint32_t width;
    uint32_t height;
    uint64_t frame_id;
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
// slot's memory says it holds frame_id at this size, only the rectangle drawn
// there last time is restored from the frame; otherwise the whole frame is
// copied. 0: published. 1: height*width*4 > 32 MiB; nothing in the region was
// touched and the ring's memory is unchanged.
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
