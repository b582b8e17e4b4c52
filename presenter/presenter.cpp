#include "presenter/presenter.h"

#include <cstring>

#include "presenter/cursor.h"
#include "presenter/cursor_feed.h"
#include "shared_region/fence.h"
#include "shared_region/frame_copy.h"
#include "support/log.h"

const present_os_table present_os_real = {
    VirtualAlloc,
    VirtualFree,
    CreateEventA,
    CloseHandle,
    SetEvent,
    WaitForSingleObject,
    GetTickCount,
    QueryPerformanceFrequency,
    QueryPerformanceCounter,
    GetLastError,
    EnterCriticalSection,
    LeaveCriticalSection,
};
present_os_table present_os = present_os_real;

// Every frame kept (whole or scaled) fills at most one frame buffer, and
// every frame buffer fits one ring slot.
static_assert(PRESENT_FRAME_BYTES == FRAME_SHAPE_MAX_PIXELS * 4, "a frame buffer holds the largest frame kept");
static_assert(PRESENT_FRAME_BYTES <= DESKRING_CONTRACT_SLOT_BYTES, "the largest frame kept fits a slot");

int present_init(presenter* pr, const region_info* info, int32_t default_fps) {
    memset(pr, 0, sizeof *pr);
    pr->contract.producer = info->producer;
    pr->contract.control = info->control;
    pr->contract.ring = info->ring;
    pr->compose_cursor = 1;
    pr->draw_pointer = cursor_composite;
    pr->default_fps = default_fps > 0 ? default_fps : PRESENT_DEFAULT_FPS;
    // Until the loop's first pass: the default rate, due at once.
    pr->pace.rate = present_rate_of(0, pr->default_fps);

    void* arena = present_os.virtual_alloc(NULL, (SIZE_T)PRESENT_ARENA_BYTES, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!arena) {
        unsigned long err = present_os.get_last_error();
        log_os_error(LOG_CODE, err, "", "present: arena VirtualAlloc %zu MiB", (size_t)(PRESENT_ARENA_BYTES >> 20));
        return 1;
    }
    pr->arena = static_cast<uint8_t*>(arena);
    pr->capture_buf = pr->arena;
    pr->held_buf = pr->arena + PRESENT_FRAME_BYTES;
    pr->held_pixels = pr->held_buf;
    pr->held_lent = -1;
    pr->capture_lent = -1;
    pr->cursor_rgba = pr->arena + PRESENT_CURSOR_RGBA_OFFSET;
    pr->cursor_and = pr->arena + PRESENT_CURSOR_AND_OFFSET;
    pr->cursor_xor = pr->arena + PRESENT_CURSOR_XOR_OFFSET;
    pr->arena_size = PRESENT_ARENA_BYTES;

    InitializeCriticalSection(&pr->frame_lock);
    pr->frame_event = present_os.create_event(NULL, FALSE, FALSE, NULL);
    if (!pr->frame_event) {
        // Without the event the loop would never wait and would spin: treat it
        // as a failed init and leave nothing held.
        unsigned long err = present_os.get_last_error();
        DeleteCriticalSection(&pr->frame_lock);
        present_os.virtual_free(pr->arena, 0, MEM_RELEASE);
        pr->arena = NULL;
        log_os_error(LOG_CODE_TEXT, err, "", "present: CreateEvent");
        return 1;
    }
    pr->submit_count = 0;
    pr->frame_w = 0;
    pr->frame_h = 0;
    return 0;
}

void present_fini(presenter* pr) {
    cursor_feed_close(pr);
    cursor_steps_close(pr);
    if (pr->frame_event) {
        present_os.close_handle(pr->frame_event);
        pr->frame_event = NULL;
    }
    DeleteCriticalSection(&pr->frame_lock);
    if (pr->arena) {
        present_os.virtual_free(pr->arena, 0, MEM_RELEASE);
        pr->arena = NULL;
    }
}

present_rate present_rate_of(uint32_t control_fps, int32_t default_fps) {
    present_rate r;
    r.fps = control_fps ? control_fps : (uint32_t)(default_fps > 0 ? default_fps : PRESENT_DEFAULT_FPS);
    r.interval_ns = 1000000000u / r.fps;
    return r;
}

uint64_t present_clock_ns(void) {
    // The frequency is asked each time: this runs on either thread, and the
    // call is a read of a constant the platform keeps.
    LARGE_INTEGER f, c;
    f.QuadPart = 0;
    c.QuadPart = 0;
    present_os.query_perf_frequency(&f);
    present_os.query_perf_counter(&c);
    if (f.QuadPart <= 0) return 0;
    return (uint64_t)((double)c.QuadPart * 1000000000.0 / (double)f.QuadPart);
}

present_pace present_capture_pace(presenter* pr, int* untaken) {
    present_os.enter_lock(&pr->frame_lock);
    present_pace p = pr->pace;
    if (untaken) *untaken = (int)pr->capture_newest;
    present_os.leave_lock(&pr->frame_lock);
    return p;
}

uint32_t present_capture_wait_ms(presenter* pr, uint64_t since_ns) {
    int untaken = 0;
    present_pace p = present_capture_pace(pr, &untaken);
    if (p.idle) return PRESENT_CAPTURE_POLL_MS;
    uint64_t interval = p.rate.interval_ns;
    if (interval == 0) return 0;
    uint64_t now = present_clock_ns();
    // The publication the next image would feed: the due one, or, while the
    // frame handed in last still waits for it, the one after (it goes out at
    // the due time, or at once when that has passed).
    uint64_t next = p.due_ns;
    if (untaken) next = (next > now ? next : now) + interval;
    // An image taken within the lead of a due time already feeds that one.
    if (since_ns && since_ns + PRESENT_CAPTURE_LEAD_NS >= next)
        next += ((since_ns + PRESENT_CAPTURE_LEAD_NS - next) / interval + 1) * interval;
    uint64_t take_at = next > PRESENT_CAPTURE_LEAD_NS ? next - PRESENT_CAPTURE_LEAD_NS : 0;
    if (take_at <= now) return 0;
    uint64_t ms = (take_at - now + 999999) / 1000000;
    return ms < PRESENT_CAPTURE_MAX_WAIT_MS ? (uint32_t)ms : PRESENT_CAPTURE_MAX_WAIT_MS;
}

// The shape of a width x height frame about to be handed in. 0: nothing to
// hand in (an empty frame, or one too large to scale).
static int present_shape(presenter* pr, uint32_t width, uint32_t height, frame_shape* shape) {
    if (width == 0 || height == 0) return 0;
    int too_large = frame_shape_of(width, height, shape);
    if (shape->scale == 1) return 1;
    if (width != pr->shape_noted_w || height != pr->shape_noted_h) {
        pr->shape_noted_w = width;
        pr->shape_noted_h = height;
        if (too_large)
            log_line("present: frame %ux%u needs more than 1/%u to fit; not handed in\n", width, height,
                     FRAME_SHAPE_MAX_SCALE);
        else
            log_line("present: frame %ux%u holds more pixels than 3840x2160; scaled by 1/%u to %ux%u\n", width,
                     height, shape->scale, shape->w, shape->h);
    }
    return !too_large;
}

// The start of every hand-off, frame_lock held: the capture buffer claimed
// for the next frame, which the caller then writes outside the lock. While it
// does, the presenter must not take the buffer half-written, so the mark of a
// frame not yet taken goes: that frame is dropped for the newer one being
// written, as a frame overwritten before it was taken always is. The pointer
// cannot change meanwhile: only present_take exchanges it, and only for a
// marked frame.
static uint8_t* present_claim(presenter* pr) {
    pr->capture_newest = 0;
    pr->capture_lent = -1;
    return pr->capture_buf;
}

// Frame_lock held, before the copy: what a frame of `shape` changed since
// the frame handed in before, in the kept frame's pixels, from `damage` in
// the pixels as handed in (null: whole); whole after a change of shape.
// Every frame buffer's memory grows by it. Returns the memory of the
// capture buffer, the one about to be written: whole when it must be
// written whole.
static present_buffer_memory* present_frame_damage(presenter* pr, const frame_shape* shape, const damage_set* damage,
                                                   damage_set* out) {
    damage_clear(out);
    if (!damage || damage->whole || shape->w != pr->frame_w || shape->h != pr->frame_h ||
        shape->scale != pr->submit_shape.scale) {
        damage_make_whole(out);
    } else {
        for (uint32_t i = 0; i < damage->count && i < DAMAGE_MAX_RECTS; i++)
            damage_add(out, shape->scale == 1 ? damage->rects[i] : frame_shape_rect(shape, damage->rects[i]), shape->w,
                       shape->h);
    }
    for (int i = 0; i < 2; i++) {
        present_buffer_memory* m = &pr->buffer_memory[i];
        if (m->count == 0 || m->w != shape->w || m->h != shape->h) damage_make_whole(&m->since);
        else damage_add_set(&m->since, out, shape->w, shape->h);
    }
    return &pr->buffer_memory[pr->capture_buf == pr->arena ? 0 : 1];
}

// Frame_lock held: the newest frame, of `shape`, changed `damage` since the
// one handed in before, is there to be taken.
static void present_mark(presenter* pr, const frame_shape* shape, const damage_set* damage) {
    // The change since the frame the presenter holds grows by this frame's.
    damage_add_set(&pr->capture_damage, damage, shape->w, shape->h);
    pr->submit_count++;
    pr->frame_w = shape->w;
    pr->frame_h = shape->h;
    pr->submit_shape = *shape;
    pr->capture_newest = 1;
}

// The end of every hand-off, the capture buffer written outside frame_lock
// (`written` its memory): the frame marked under the lock, the presenter
// woken after it. `damage`: what the frame changed since the frame handed in
// before, in the kept frame's pixels (present_frame_damage).
static void present_hand_over(presenter* pr, const frame_shape* shape, const damage_set* damage,
                              present_buffer_memory* written) {
    // The streaming stores of the copy, made outside the lock, are weakly
    // ordered: make them visible before the frame is marked, so the
    // presenter loop, which takes the buffer in present_take after entering
    // the lock and reads it after that, sees the whole frame.
    store_fence();
    present_os.enter_lock(&pr->frame_lock);
    written->count = pr->submit_count + 1;
    written->w = shape->w;
    written->h = shape->h;
    damage_clear(&written->since);
    present_mark(pr, shape, damage);
    present_os.leave_lock(&pr->frame_lock);

    present_os.set_event(pr->frame_event);
}

// A frame kept whole: its rows packed, the source's row padding dropped.
static void present_copy_rows(uint8_t* dst, const uint8_t* src, uint32_t stride, uint32_t w, uint32_t h) {
    size_t row = (size_t)w * 4;
    if ((size_t)stride == row) {
        frame_copy_stream(dst, src, row * h);
        return;
    }
    for (uint32_t y = 0; y < h; y++) {
        frame_copy_stream(dst, src, row);
        src += stride;
        dst += row;
    }
}

void present_submit(presenter* pr, const void* pixels, uint32_t width, uint32_t height, uint32_t stride) {
    present_submit_damage(pr, pixels, width, height, stride, NULL);
}

void present_submit_damage(presenter* pr, const void* pixels, uint32_t width, uint32_t height, uint32_t stride,
                           const damage_set* damage) {
    frame_shape shape;
    if (!present_shape(pr, width, height, &shape)) return;
    const uint8_t* src = static_cast<const uint8_t*>(pixels);

    present_os.enter_lock(&pr->frame_lock);
    uint8_t* dst = present_claim(pr);
    damage_set changed;
    present_buffer_memory* m = present_frame_damage(pr, &shape, damage, &changed);
    present_os.leave_lock(&pr->frame_lock);
    if (shape.scale == 1 && !m->since.whole) {
        // The buffer holds an earlier frame of this size: only what changed
        // since is copied.
        const size_t row = (size_t)shape.w * 4;
        for (uint32_t i = 0; i < m->since.count; i++) {
            const pixel_rect& r = m->since.rects[i];
            for (int32_t y = r.y; y < r.y + r.h; y++)
                memcpy(dst + (size_t)y * row + (size_t)r.x * 4, src + (size_t)y * stride + (size_t)r.x * 4,
                       (size_t)r.w * 4);
        }
    } else if (shape.scale == 1) {
        present_copy_rows(dst, src, stride, width, height);
    } else {
        frame_box_average(src, stride, &shape, dst);
    }
    present_hand_over(pr, &shape, &changed, m);
}

void present_submit_fill(presenter* pr, uint32_t width, uint32_t height, present_fill_fn fill,
                         const present_fill_source* src) {
    present_submit_fill_damage(pr, width, height, fill, NULL, src, NULL);
}

void present_submit_fill_damage(presenter* pr, uint32_t width, uint32_t height, present_fill_fn fill,
                                present_fill_rect_fn fill_rect, const present_fill_source* src,
                                const damage_set* damage) {
    frame_shape shape;
    if (!present_shape(pr, width, height, &shape)) return;
    present_os.enter_lock(&pr->frame_lock);
    uint8_t* dst = present_claim(pr);
    damage_set changed;
    present_buffer_memory* m = present_frame_damage(pr, &shape, damage, &changed);
    present_os.leave_lock(&pr->frame_lock);
    // The buffer holds an earlier frame of this size: only what changed
    // since is written, when the source can be copied by rectangles.
    int done = fill_rect && shape.scale == 1 && !m->since.whole;
    for (uint32_t i = 0; done && i < m->since.count; i++) done = fill_rect(src, dst, shape.w, &m->since.rects[i]);
    if (!done) fill(src, dst, &shape);
    present_hand_over(pr, &shape, &changed, m);
}

void present_report_capture(presenter* pr, uint32_t flags) { pr->capture_flags = flags; }

void present_take(presenter* pr) {
    // Nothing new since the last exchange: held_buf already holds the newest
    // frame, and capture_buf an older one that must not be taken back.
    if (!pr->capture_newest) return;
    // The buffer given up was last read by publications before this call;
    // the capture thread writes into it only after claiming it under the
    // lock, once this thread has left it, so those reads are over before its
    // first store.
    if (pr->capture_lent >= 0) {
        // A lent frame: the arena's buffers stay where they are (held_buf,
        // no longer the frame held, is read by no one until a frame of the
        // capture side is exchanged for it).
        pr->held_pixels = pr->lent_pixels;
        pr->held_stride = pr->lent_stride;
        pr->held_lent = pr->capture_lent;
        pr->capture_lent = -1;
    } else {
        uint8_t* newest = pr->capture_buf;
        pr->capture_buf = pr->held_buf;
        pr->held_buf = newest;
        pr->held_pixels = newest;
        pr->held_stride = pr->frame_w * 4u;
        pr->held_lent = -1;
    }
    pr->held_w = pr->frame_w;
    pr->held_h = pr->frame_h;
    pr->held_shape = pr->submit_shape;
    pr->held_since = pr->held_count;
    pr->held_count = pr->submit_count;
    pr->held_damage = pr->capture_damage;
    damage_clear(&pr->capture_damage);
    pr->capture_newest = 0;
}

// Frame_lock held: the buffers of `usable` the presenter holds, or whose
// frame waits to be taken.
static uint32_t present_lent_held(const presenter* pr) {
    return pr->held_lent >= 0 ? 1u << pr->held_lent : 0u;
}
static uint32_t present_lent_waiting(const presenter* pr) {
    return pr->capture_newest && pr->capture_lent >= 0 ? 1u << pr->capture_lent : 0u;
}
// Frame_lock held: the frame waiting to be taken goes (it is not taken).
static void present_drop_waiting(presenter* pr) {
    pr->capture_newest = 0;
    pr->capture_lent = -1;
}

static int present_lowest_bit(uint32_t m) {
    for (int i = 0; i < PRESENT_LEND_MAX; i++)
        if (m & (1u << i)) return i;
    return -1;
}

// The claim of both forms: a buffer of `usable` that the presenter neither
// holds nor will take; when the only one to be had holds the frame waiting
// to be taken, that frame is dropped for the newer one if `drop` (until it is
// lent nothing waits), and *only_waiting (may be null) says it was so.
static int present_claim(presenter* pr, uint32_t usable, int drop, int* only_waiting) {
    present_os.enter_lock(&pr->frame_lock);
    uint32_t free_now = usable & ~present_lent_held(pr);
    uint32_t waiting = present_lent_waiting(pr);
    int index = present_lowest_bit(free_now & ~waiting);
    int only = index < 0 && (free_now & waiting) != 0;
    if (only && drop) {
        index = pr->capture_lent;
        present_drop_waiting(pr);
    }
    present_os.leave_lock(&pr->frame_lock);
    if (only_waiting) *only_waiting = only;
    return index;
}

int present_lend_claim_free(presenter* pr, uint32_t usable, int* waits) { return present_claim(pr, usable, 0, waits); }

int present_lend_claim(presenter* pr, uint32_t usable, int* dropped) { return present_claim(pr, usable, 1, dropped); }

void present_lend_restore(presenter* pr, int index) {
    // Only the capture thread hands frames in, so nothing has been handed in
    // since the claim: the frame's size, count and damage are still the
    // newest, and lent_pixels still point into this buffer.
    present_os.enter_lock(&pr->frame_lock);
    pr->capture_lent = index;
    pr->capture_newest = 1;
    present_os.leave_lock(&pr->frame_lock);
    present_os.set_event(pr->frame_event);
}

uint32_t present_lend_withdraw(presenter* pr, uint32_t mask) {
    present_os.enter_lock(&pr->frame_lock);
    if (present_lent_waiting(pr) & mask) present_drop_waiting(pr);
    uint32_t held = present_lent_held(pr) & mask;
    present_os.leave_lock(&pr->frame_lock);
    return held;
}

int present_lend(presenter* pr, int index, const void* pixels, uint32_t width, uint32_t height, uint32_t stride,
                 const damage_set* damage) {
    frame_shape shape;
    if (index < 0 || index >= PRESENT_LEND_MAX || width == 0 || height == 0) return 1;
    if (frame_shape_of(width, height, &shape) != 0 || shape.scale != 1) return 1;
    // The backend's writes into its buffer (the platform's, or streaming
    // stores of its own) are made visible before the frame is marked, as in
    // present_hand_over: the presenter reads the buffer only after taking
    // it under the lock.
    store_fence();
    present_os.enter_lock(&pr->frame_lock);
    damage_set changed;
    present_frame_damage(pr, &shape, damage, &changed);
    present_mark(pr, &shape, &changed);
    pr->capture_lent = index;
    pr->lent_pixels = static_cast<const uint8_t*>(pixels);
    pr->lent_stride = stride;
    present_os.leave_lock(&pr->frame_lock);

    present_os.set_event(pr->frame_event);
    return 0;
}
