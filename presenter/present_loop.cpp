#include "presenter/present_loop.h"

#include <cstring>

#include "presenter/cursor.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "shared_region/ring.h"
#include "support/priority.h"

void present_loop_init(presenter* pr, present_loop* loop) {
    memset(loop, 0, sizeof *loop);
    loop->run_state = 0;
    // The producer's own copy: the header's word may have been written into.
    loop->last_request = pr->contract.own.request_ack;
    loop->last_beat = present_os.get_tick_count();
    loop->last_publish_ns = 0;
    loop->last_taken = ~0ull;
    loop->drawn = CURSOR_NOT_DRAWN;
    loop->next_due_ns = 0;
    loop->interval_ns = present_rate_of(0, pr->default_fps).interval_ns;
    loop->wait_ms = PRESENT_MAX_WAIT_MS;
    loop->pace_said = pr->pace;
}

// The ring's drawing step over the presenter's: its state is the presenter
// record the pointer is drawn from.
struct ring_draw_state {
    const presenter* pr;
};
static pixel_rect draw_pointer_step(const ring_draw_state* state, uint8_t* pixels, int32_t width, int32_t height) {
    return state->pr->draw_pointer(state->pr, pixels, width, height);
}

// The schedule after an unforced publication at now_ns: `early` when it went
// out on arrival before its due time.
static void present_advance(present_loop* loop, uint64_t now_ns, int early) {
    uint64_t interval = loop->interval_ns;
    if (early) {
        loop->lead_ns += loop->next_due_ns - now_ns;
        loop->next_due_ns = now_ns + interval;
    } else if (loop->next_due_ns == 0 || now_ns > loop->next_due_ns + interval) {
        loop->next_due_ns = now_ns + interval;  // later than a whole interval: restart
    } else {
        loop->next_due_ns += interval;
    }
    uint64_t payback = interval / PRESENT_LEAD_PAYBACK_DIV;
    loop->lead_ns = loop->lead_ns > payback ? loop->lead_ns - payback : 0;
}

// Tells the capture side the schedule when it changed (frame_lock held by
// the caller when `locked`).
static void present_tell_pace(presenter* pr, present_loop* loop, const present_pace* p, int locked) {
    if (memcmp(p, &loop->pace_said, sizeof *p) == 0) return;
    if (!locked) present_os.enter_lock(&pr->frame_lock);
    pr->pace = *p;
    if (!locked) present_os.leave_lock(&pr->frame_lock);
    loop->pace_said = *p;
}

// The pace the loop's values give.
static present_pace present_pace_of(const present_loop* loop, uint32_t fps) {
    present_pace p;
    memset(&p, 0, sizeof p);
    p.due_ns = loop->next_due_ns;
    p.rate.fps = fps;
    p.rate.interval_ns = loop->interval_ns;
    p.idle = loop->run_state != COMMAND_RUN;
    return p;
}

// A pass that publishes nothing while running: wait until the next due time
// (a pointer move goes out then), 8 ms at most.
static void present_wait_for_due(present_loop* loop, uint64_t now_ns) {
    if (loop->next_due_ns <= now_ns) return;
    uint64_t ms = (loop->next_due_ns - now_ns) / 1000000;
    if (ms < loop->wait_ms) loop->wait_ms = ms ? (uint32_t)ms : 1;
}

// Waits for a hand-off (frame_event), the next due time or 8 ms; either way
// the pass goes on.
static void present_wait(presenter* pr, present_loop* loop) {
    present_os.wait(pr->frame_event, loop->wait_ms);
    loop->wait_ms = PRESENT_MAX_WAIT_MS;
}

// The heartbeat, and what the capture thread last said of its source, in
// every run state.
static void present_beat(presenter* pr, present_loop* loop) {
    uint32_t tick = present_os.get_tick_count();
    if ((uint32_t)(tick - loop->last_beat) > 249u) {
        loop->last_beat = tick;
        producer_bump_heartbeat(&pr->contract);
    }
    uint32_t capture_flags = pr->capture_flags;
    if (capture_flags != pr->contract.own.capture_flags) producer_set_capture_flags(&pr->contract, capture_flags);
}

// What a pass obeys: the control block's values, or without a consistent
// snapshot the state the loop is in.
struct present_orders {
    present_rate rate;
    uint32_t command;
    uint32_t cursor_on;
    uint32_t request;
    int force;  // published whatever the schedule says: a new request, or the start of running
};

// The control snapshot, acknowledged in the header.
static present_orders present_read_orders(presenter* pr, present_loop* loop) {
    present_orders o;
    if (control_snapshot(&pr->contract, &loop->snap)) {
        o.rate = present_rate_of(loop->snap.fps, pr->default_fps);
        producer_set_fps(&pr->contract, o.rate.fps);
        producer_set_control_ack(&pr->contract, loop->snap.seq);
        o.command = loop->snap.command;
        o.cursor_on = loop->snap.cursor;
        o.request = loop->snap.request;
        o.force = o.request != loop->last_request;
    } else {
        o.rate = present_rate_of(0, pr->default_fps);
        o.command = loop->run_state;
        o.cursor_on = 1;
        o.request = loop->last_request;
        o.force = 0;
    }
    return o;
}

// A new rate: the next due time one new interval after the last publication.
static void present_follow_rate(present_loop* loop, const present_rate* rate) {
    if (rate->interval_ns == loop->interval_ns) return;
    loop->interval_ns = rate->interval_ns;
    loop->lead_ns = 0;
    if (loop->last_publish_ns) loop->next_due_ns = loop->last_publish_ns + rate->interval_ns;
}

// The command state machine; 1 when the loop runs and the pass goes on (the
// start of running forces a publication).
static int present_obey(presenter* pr, present_loop* loop, present_orders* o) {
    if (o->command == loop->run_state) {
        if (loop->run_state != COMMAND_RUN) return 0;
        if (loop->last_taken == ~0ull) producer_set_status(&pr->contract, STATUS_RUNNING);
        return 1;
    }
    if (o->command == COMMAND_RUN) {
        o->force = 1;
        loop->run_state = COMMAND_RUN;
        producer_bump_starts(&pr->contract);
        producer_set_status(&pr->contract, STATUS_RUNNING);
        return 1;
    }
    if (o->command == COMMAND_PAUSE) {
        loop->run_state = COMMAND_PAUSE;
        producer_set_status(&pr->contract, STATUS_PAUSED);
        return 0;
    }
    loop->run_state = o->command;
    if (o->command == COMMAND_STOP) producer_set_status(&pr->contract, STATUS_STOPPED);
    return 0;
}

// Where a running pass stands against the schedule.
struct present_timing {
    uint64_t now_ns;
    int on_time;       // due by the schedule (or no schedule: every frame is)
    int may_be_early;  // not yet due, but a first new image may go out on arrival
    int due;           // on time or forced
};

static present_timing present_timing_of(const present_loop* loop, const present_orders* o) {
    present_timing t;
    uint32_t interval_ns = o->rate.interval_ns;
    t.now_ns = present_clock_ns();
    t.on_time = interval_ns == 0 || t.now_ns + PRESENT_GRANULARITY_NS >= loop->next_due_ns;
    uint64_t tolerance = interval_ns / PRESENT_PHASE_TOLERANCE_DIV;
    uint64_t early_by = t.on_time ? 0 : loop->next_due_ns - t.now_ns;
    t.may_be_early = !t.on_time && early_by <= tolerance && loop->lead_ns + early_by <= tolerance;
    t.due = o->force || t.on_time;
    return t;
}

// The pointer of a pass that publishes.
struct present_pointer {
    int draw;              // the backend's frames lack it and the control block wants it
    cursor_state state;    // as polled; CURSOR_NOT_DRAWN when not polled
    int changed;           // differs from what the last publication drew
};

// The change is judged against what the last publication drew, not against
// the previous poll: a move seen in a pass that publishes nothing stays
// pending until a publication draws it.
static void present_poll_pointer(presenter* pr, const present_loop* loop, present_pointer* p) {
    cursor_poll(pr);
    p->state = cursor_state_of(pr);
    p->changed = !cursor_state_same(&p->state, &loop->drawn);
}

// The frame a pass publishes.
struct present_taken {
    ring_frame frame;
    uint64_t count;  // held_count: the submit_count it was handed in with
    int early;       // published on arrival before its due time
};

// Takes the frame: under the lock, the reads and, when the capture side holds
// a frame newer than ours, the exchange of buffers; the capture side learns
// the schedule that follows in the same hold. 0: nothing to publish.
static int present_take_frame(presenter* pr, present_loop* loop, const present_orders* o, const present_timing* t,
                              int pointer_changed, present_taken* out) {
    present_os.enter_lock(&pr->frame_lock);
    uint32_t w = pr->frame_w;
    uint32_t h = pr->frame_h;
    int fresh = pr->capture_newest != 0;
    // Early only for the first image handed in since the last one taken: a
    // source that hands in more than is published is paced by the schedule.
    int early = !t->due && fresh && pr->submit_count == loop->last_taken + 1;
    if (w == 0 || h == 0 || (!pointer_changed && !o->force && !fresh) || (!t->due && !early)) {
        present_os.leave_lock(&pr->frame_lock);
        return 0;
    }
    present_take(pr);
    out->count = pr->held_count;
    out->frame = {pr->held_pixels, pr->held_w,       pr->held_h,     pr->held_count,
                  pr->held_since,  &pr->held_damage, pr->held_stride};
    out->early = early;
    // The schedule after this publication, told while the frame is taken:
    // the capture side never sees the frame gone and the schedule not yet
    // moved. A forced publication leaves it alone.
    int unforced = t->on_time || early;
    if (unforced && o->rate.interval_ns) present_advance(loop, t->now_ns, early);
    present_pace pace = present_pace_of(loop, o->rate.fps);
    present_tell_pace(pr, loop, &pace, 1);
    present_os.leave_lock(&pr->frame_lock);
    return 1;
}

// Publishes from the held buffer, outside the lock; the ring draws the
// pointer into the slot (the held buffer stays clean, so the same frame can
// go out again under another pointer). A forced publication acknowledges its
// request.
static void present_publish(presenter* pr, present_loop* loop, const present_orders* o, const present_taken* taken,
                            const present_pointer* pointer, uint64_t now_ns) {
    const ring_draw_state state = {pr};
    ring_draw draw = {pointer->draw ? draw_pointer_step : NULL, &state};
    if (ring_publish_frame(&pr->contract, &taken->frame, &draw, now_ns) != 0) {
        producer_set_error(&pr->contract, ERROR_FRAME_TOO_LARGE);
        return;
    }
    loop->last_publish_ns = now_ns;
    if (o->force) {
        producer_set_request_ack(&pr->contract, o->request);
        loop->last_request = o->request;
    }
    loop->drawn = pointer->state;
}

static void present_pass_body(presenter* pr, present_loop* loop, uint32_t* fps_out) {
    present_wait(pr, loop);
    present_beat(pr, loop);
    present_orders orders = present_read_orders(pr, loop);
    *fps_out = orders.rate.fps;
    present_follow_rate(loop, &orders.rate);
    if (!present_obey(pr, loop, &orders)) return;

    // The schedule comes before the pointer: it is polled only in passes in
    // which a publication can happen, and in a pass that may only publish
    // early once it knows it publishes.
    present_timing when = present_timing_of(loop, &orders);
    if (!orders.force && !when.on_time && !when.may_be_early) {
        present_wait_for_due(loop, when.now_ns);
        return;
    }
    present_pointer pointer = {pr->compose_cursor != 0 && orders.cursor_on != 0, CURSOR_NOT_DRAWN, 0};
    if (pointer.draw && when.due) present_poll_pointer(pr, loop, &pointer);

    present_taken taken;
    if (!present_take_frame(pr, loop, &orders, &when, pointer.changed, &taken)) {
        present_wait_for_due(loop, when.now_ns);
        return;
    }
    if (taken.early && pointer.draw) present_poll_pointer(pr, loop, &pointer);
    present_publish(pr, loop, &orders, &taken, &pointer, when.now_ns);
    loop->last_taken = taken.count;
}

void present_pass(presenter* pr, present_loop* loop) {
    uint32_t fps = 0;
    present_pass_body(pr, loop, &fps);
    // The capture side's view: the schedule, the rate, whether anything is due.
    if (fps == 0) fps = present_rate_of(0, pr->default_fps).fps;
    present_pace pace = present_pace_of(loop, fps);
    present_tell_pace(pr, loop, &pace, 0);
}

void present_loop_begin(presenter* pr, present_loop* loop) {
    priority_raise("present");
    present_loop_init(pr, loop);
}

void present_run(presenter* pr) {
    present_loop loop;
    present_loop_begin(pr, &loop);
    for (;;) present_pass(pr, &loop);
}
