// The presenter record: where the capture thread and the presenter loop meet.
//
// Threads:
//   - present_init / present_fini: main thread, before any capture thread
//     exists / when none will ever run.
//   - present_submit: the capture thread only (one per process).
//   - present_run, the cursor functions: the main thread only.
// Ownership: main owns the record for the life of the process. The arena, the
// lock and the event belong to the record (released by present_fini); the
// contract pointers are borrowed from the region, which outlives the record,
// and `contract.own`, the producer's own copy of every header value it writes,
// belongs to the main thread (shared_region/contract_ptrs.h).
//
// The two frame buffers change hands: the capture side writes the next frame
// into capture_buf; the presenter loop, when it takes a frame newer than the
// one it holds, exchanges buffers with the capture side (present_take) and
// publishes from held_buf, outside the lock, while the capture thread writes
// into the buffer it gave up.
//
// A backend may instead lend a buffer of its own (present_lend: a DIB
// section, a mapped staging texture): the frame held is then that buffer
// (held_pixels, held_lent), published and republished straight from it, and
// the presenter gives it back only when it takes a newer frame. The capture
// side learns which of its buffers it may write from present_lend_claim and
// present_lend_withdraw, under frame_lock; a buffer the presenter holds is
// never written or released by the backend.
//
// frame_lock guards capture_buf (the pointer; the bytes behind it are the
// capture side's while capture_newest is 0, which it makes so under the lock
// before writing them outside it), held_buf (the pointer), submit_count,
// frame_w, frame_h, submit_shape,
// capture_newest and held_count, held_w, held_h, held_shape, held_pixels,
// held_stride, held_lent, capture_lent, lent_pixels, lent_stride: which
// buffer holds the newest frame and its size; capture_damage, held_since,
// held_damage: what changed between the frames; and pace, the loop's
// schedule as the capture side reads it. The capture side holds it twice
// per hand-off, to claim the capture buffer and to mark the frame in it
// (never during the copy), the presenter loop for the exchange of pointers
// and sizes in present_take, and nothing else is locked under it. The bytes behind held_buf are the main thread's and, once
// exchanged in, never written until they are exchanged out again: the same
// frame can be published more than once. The held_* fields are written only
// by the main thread (under the lock), which may read them without it. The
// cursor blocks and the cursor cache are the main thread's.
#pragma once

#include <cstdint>
#include <windows.h>

#include "presenter/frame_shape.h"
#include "shared_region/contract_names.h"
#include "shared_region/region.h"
#include "shared_region/ring.h"

static const uint64_t PRESENT_FRAME_BYTES = FRAME_SHAPE_MAX_PIXELS * 4;  // 3840 * 2160 pixels of 4 bytes
static const uint64_t PRESENT_ARENA_BYTES = 66748416ull;
static const uint64_t PRESENT_CURSOR_RGBA_OFFSET = 66355200ull;
static const uint64_t PRESENT_CURSOR_AND_OFFSET = 66617344ull;
static const uint64_t PRESENT_CURSOR_XOR_OFFSET = 66682880ull;
static const int CURSOR_MAX_SIDE = 256;

// The frame rate when neither the command line nor the control block names one.
static const int32_t PRESENT_DEFAULT_FPS = 30;

// A frame rate and its interval: 1,000,000,000 / fps ns, truncated (0 above
// 1,000,000,000 fps: every new frame is published).
struct present_rate {
    uint32_t fps;
    uint32_t interval_ns;
};
// The rate in effect for a control block's fps word and the presenter's
// default: the word, or the default when it is 0 (the default itself
// PRESENT_DEFAULT_FPS when 0 or less). Every reader of the rate in effect
// takes it from here or from present_capture_pace.
present_rate present_rate_of(uint32_t control_fps, int32_t default_fps);

// What the presenter loop tells the capture side about publication: written
// by the main thread under frame_lock, read by the capture thread under it
// (present_capture_pace).
struct present_pace {
    uint64_t due_ns;        // when the next unforced publication is due (present_clock_ns); 0: at once
    present_rate rate;      // the rate in effect
    uint32_t idle;          // 1: paused or stopped, nothing is due
};

// What one frame buffer holds: frame `count` (its submit_count; 0: nothing
// known) of w x h, and what the frames handed in after it changed.
struct present_buffer_memory {
    uint64_t count;
    uint32_t w, h;
    damage_set since;
};

// A drawing step of the presenter's: the pointer drawn into a frame's packed
// width x height pixels, the rectangle written returned (ring_draw_fn's
// contract, on the presenter record).
struct presenter;
typedef pixel_rect (*present_draw_fn)(const struct presenter* pr, uint8_t* pixels, int32_t width, int32_t height);

struct presenter {
    contract_ptrs contract;     // producer, control, ring (borrowed from the region), own

    uint8_t* arena;
    uint64_t arena_size;
    uint8_t* capture_buf;        // the capture side's: the next frame is written here
    uint8_t* held_buf;           // the presenter's: the frame it publishes from

    CRITICAL_SECTION frame_lock;
    HANDLE frame_event;          // auto-reset; set after every hand-off
    uint64_t submit_count;       // frames handed in
    uint32_t frame_w;            // size of the newest frame handed in; 0 before the first
    uint32_t frame_h;
    frame_shape submit_shape;    // its shape: frame_w x frame_h kept of what size, at what scale
    uint32_t capture_newest;     // 1: capture_buf holds frame submit_count, not yet taken
    uint32_t held_w;             // the frame in held_buf; 0: none yet
    uint32_t held_h;
    uint64_t held_count;         // its submit_count (1 for the first frame handed in)
    present_pace pace;           // the loop's schedule, for the capture side
    frame_shape held_shape;      // its shape (the pointer is drawn at its scale)
    uint64_t held_since;         // the frame held before it (its held_count; 0: none)
    const uint8_t* held_pixels;  // the frame held: held_buf, or the buffer lent
    uint32_t held_stride;        //   its rows' distance in bytes
    int32_t held_lent;           //   the lent buffer's index; -1: held_buf (or nothing held)
    int32_t capture_lent;        // while capture_newest: the lent buffer the newest frame is in; -1: capture_buf
    const uint8_t* lent_pixels;  //   that buffer's first pixel and row distance
    uint32_t lent_stride;
    damage_set held_damage;      // what changed from frame held_since to frame held_count
    damage_set capture_damage;   // what changed from the held frame to the newest handed in
    // What each frame buffer holds ([0] the one at arena, [1] the other), so
    // that a hand-in writes only what changed since: under frame_lock.
    present_buffer_memory buffer_memory[2];
    // The capture thread's own: the last frame size handed in that was not
    // kept whole, so its line is written once per size.
    uint32_t shape_noted_w;
    uint32_t shape_noted_h;

    HCURSOR cursor_handle;       // the handle whose image the cache holds (or failed to)
    HCURSOR cursor_seen;         // the handle the last successful poll reported
    int32_t cursor_visible;
    int32_t cursor_x;
    int32_t cursor_y;
    uint32_t hotspot_x;
    uint32_t hotspot_y;
    int32_t cursor_w;
    int32_t cursor_h;
    int32_t cursor_mono;
    int32_t cursor_masked;       // colour image whose fourth byte is a mask: 0 replaces, else XORs
    uint8_t* cursor_rgba;        // 256*256*4, B G R A
    uint8_t* cursor_and;         // 256*256, one byte (0/1) per pixel
    uint8_t* cursor_xor;         // 256*256
    struct cursor_feed* cursor_feed;  // null: cursor_poll asks the platform (presenter/cursor_feed.h)
    uint32_t cursor_shapes;      // + 1 per image taken from the feed or stepped to: a change to publish
    // Animated pointers of the polled cursor (presenter/cursor.h): the step
    // the cache holds, and where the steps are drawn.
    int32_t cursor_animated;     // 1: the cache holds step cursor_step of cursor_handle, stepped on
    uint32_t cursor_step;
    uint32_t cursor_step_count;  // the steps it has, once a step past the last was refused; 0 until then
    uint32_t cursor_step_tick;   // GetTickCount when cursor_step began
    HDC cursor_step_dc;          // memory DC holding cursor_step_bitmap; null until the first cursor is read
    HBITMAP cursor_step_bitmap;  // 256 x 256 32-bit top-down DIB section
    HGDIOBJ cursor_step_before;  // what the DC held before it
    uint8_t* cursor_step_bits;

    int32_t default_fps;
    uint32_t backend_id;
    int32_t compose_cursor;
    // The drawing step that puts the pointer into a slot being published
    // (cursor_composite, set by present_init; a backend whose source supplies
    // its own pointer shape may set another before its capture thread starts).
    // The loop hands it to the ring as the ring's drawing step.
    present_draw_fn draw_pointer;
    // What the capture thread says of its source: DESKRING_CONTRACT_CAPTURE_*
    // bits (present_report_capture). One aligned 32-bit store on the capture
    // thread, one 32-bit load per pass of the presenter loop, which stores the
    // value into the header; no lock, no order with anything else.
    volatile uint32_t capture_flags;
};

// Platform calls of the presenter (record, hand-off and loop). Filled with the
// real functions; tests replace single entries (a test clock, a failing
// allocation).
struct present_os_table {
    LPVOID(WINAPI* virtual_alloc)(LPVOID, SIZE_T, DWORD, DWORD);
    BOOL(WINAPI* virtual_free)(LPVOID, SIZE_T, DWORD);
    HANDLE(WINAPI* create_event)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
    BOOL(WINAPI* close_handle)(HANDLE);
    BOOL(WINAPI* set_event)(HANDLE);
    DWORD(WINAPI* wait)(HANDLE, DWORD);
    DWORD(WINAPI* get_tick_count)(void);
    BOOL(WINAPI* query_perf_frequency)(LARGE_INTEGER*);
    BOOL(WINAPI* query_perf_counter)(LARGE_INTEGER*);
    DWORD(WINAPI* get_last_error)(void);
    // frame_lock: the benchmark wraps these to time how long it is held.
    void(WINAPI* enter_lock)(LPCRITICAL_SECTION);
    void(WINAPI* leave_lock)(LPCRITICAL_SECTION);
};
extern present_os_table present_os;
extern const present_os_table present_os_real;

// 0: ready. 1: the arena or the event could not be made (one log line);
// nothing is left held.
int present_init(presenter* pr, const region_info* info, int32_t default_fps);
void present_fini(presenter* pr);
// Capture thread: copies width x height pixels (rows `stride` bytes apart) into
// the capture buffer, whole or scaled down to fit (presenter/frame_shape.h),
// and wakes the presenter loop. The first frame of a size that is not kept
// whole writes one line naming both sizes.
void present_submit(presenter* pr, const void* pixels, uint32_t width, uint32_t height, uint32_t stride);
// The presenter's clock, in ns (the performance counter through present_os);
// any thread.
uint64_t present_clock_ns(void);
// Capture thread: the schedule and rate in effect (pace), and whether the
// last frame handed in is still waiting to be taken (*untaken, may be null).
present_pace present_capture_pace(presenter* pr, int* untaken);
// How early before a publication is due the capture side takes its image.
static const uint64_t PRESENT_CAPTURE_LEAD_NS = 2000000;
// The capture side's wait while nothing is due (paused, stopped): a resume
// is followed within it.
static const uint32_t PRESENT_CAPTURE_POLL_MS = 8;
// The longest wait for a due time: one wake-up per image taken, and a new
// rate followed from the image after the one waited for.
static const uint32_t PRESENT_CAPTURE_MAX_WAIT_MS = 1000;
// Capture thread of a source that delivers on demand (dda, nvfbc): how many
// ms to wait before taking the next image, 0 to take it now. An image is
// taken no earlier than PRESENT_CAPTURE_LEAD_NS before the publication it
// would feed is due: the one after the publication of the frame handed in
// last when that is still untaken, and always one later than an image taken
// at `since_ns` (present_clock_ns of the last image taken, pointer-only ones
// included; 0: none). While the presenter is paused or stopped nothing is
// due: PRESENT_CAPTURE_POLL_MS, and again. Never more than
// PRESENT_CAPTURE_MAX_WAIT_MS.
uint32_t present_capture_wait_ms(presenter* pr, uint64_t since_ns);
// As present_submit, for a frame that differs from the one handed in before
// it only within `damage` (rects in the pixels as handed in, scaled with the
// frame; null: whole). A frame of another size than the one before is whole
// anyway.
void present_submit_damage(presenter* pr, const void* pixels, uint32_t width, uint32_t height, uint32_t stride,
                           const damage_set* damage);
// A backend's own copy of its image into the capture buffer: writes the frame
// in `shape` (shape->w x shape->h pixels, rows shape->w x 4 bytes apart, each
// the average of a shape->scale box of the upright image) out of `src`. The
// source record is the backend's, defined by whoever supplies the copy (the
// duplication's mapped surface, capture/surface_copy.h); the presenter only
// hands it on.
struct present_fill_source;
typedef void (*present_fill_fn)(const present_fill_source* src, uint8_t* dst, const frame_shape* shape);
// Capture thread: as present_submit, for an upright frame of width x height
// (kept whole or scaled the same way) that `fill` writes out of `src` (outside
// frame_lock), for an image that is turned or converted while it is copied.
void present_submit_fill(presenter* pr, uint32_t width, uint32_t height, present_fill_fn fill,
                         const present_fill_source* src);
// As present_submit_fill, for a frame that differs from the one handed in
// before it only within `damage` (rects of the upright frame as handed in;
// null: whole).
// `fill_rect` (may be null) writes one rectangle of the kept frame the same
// way, 0 when it cannot (the whole frame is then written): with it, a
// capture buffer that holds an earlier frame of this size gets only what
// changed since.
typedef int (*present_fill_rect_fn)(const present_fill_source* src, uint8_t* dst, uint32_t dst_w, const pixel_rect* r);
void present_submit_fill_damage(presenter* pr, uint32_t width, uint32_t height, present_fill_fn fill,
                                present_fill_rect_fn fill_rect, const present_fill_source* src,
                                const damage_set* damage);
// Capture thread: what its source is like now (capture_flags); the presenter
// loop stores it into the header at its next pass.
void present_report_capture(presenter* pr, uint32_t flags);
// Main thread, with frame_lock held: when the capture side holds a frame the
// presenter has not taken, takes it: a frame in capture_buf is exchanged for
// held_buf, a lent frame becomes the frame held (a lent buffer held before is
// given back by it), with size, submit_count and what changed since the
// frame held before; afterwards held_pixels holds the newest frame handed in.
void present_take(presenter* pr);

// Buffers a backend lends (bit i of a mask is the backend's buffer i).
static const int PRESENT_LEND_MAX = 32;
// Capture thread: one of the buffers in `usable` it may write the next frame
// into now: not the one the presenter holds, and not the one whose frame
// waits to be taken while another is free; when the waiting one is the only
// one, its frame is dropped for the newer one (as a frame overwritten before
// it was taken always is; *dropped, may be null, says so). -1: none (the
// presenter holds the only one).
int present_lend_claim(presenter* pr, uint32_t usable, int* dropped);
// Capture thread: as present_lend_claim, but the frame waiting to be taken is
// never dropped: -1 also when its buffer is the only one to be had, and then
// *waits (may be null) is 1 (0 otherwise). A backend that would rather wait
// for the presenter to take that frame than overwrite it asks this first.
int present_lend_claim_free(presenter* pr, uint32_t usable, int* waits);
// Capture thread: a claim that dropped the waiting frame of buffer `index`
// came to nothing (the buffer was not written): that frame waits again.
void present_lend_restore(presenter* pr, int index);
// Capture thread: the buffers in `mask` are no longer offered (a frame of one
// of them still waiting to be taken is dropped). Returns those of them the
// presenter holds: they stay valid and unwritten until a later call no
// longer returns them; the others may be released at once.
uint32_t present_lend_withdraw(presenter* pr, uint32_t mask);
// Capture thread: lends buffer `index` (claimed with present_lend_claim and
// written since) holding a width x height frame with rows `stride` bytes
// apart, as present_submit_damage hands in a copy; the buffer stays the
// presenter's until present_lend_claim or present_lend_withdraw say
// otherwise. 1: a frame that is not kept whole (scaled: more pixels than a
// frame buffer holds), or of no size, is not lent and nothing is handed in;
// the caller copies it with present_submit instead.
int present_lend(presenter* pr, int index, const void* pixels, uint32_t width, uint32_t height, uint32_t stride,
                 const damage_set* damage);
