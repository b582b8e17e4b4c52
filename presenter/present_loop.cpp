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

static void present_pass_body(presenter* pr, present_loop* loop, uint32_t* fps_out) {
    // 1. Wait for a hand-off, the next due time or 8 ms; either way the pass
    // goes on. A hand-off since the last wait ended ends this one at once.
    present_os.enter_lock(&pr->frame_lock);
    if (pr->frame_wakes == loop->wakes_seen) present_os.wait(&pr->frame_wake, &pr->frame_lock, loop->wait_ms);
    loop->wakes_seen = pr->frame_wakes;
    present_os.leave_lock(&pr->frame_lock);
    loop->wait_ms = PRESENT_MAX_WAIT_MS;

    // 2. Heartbeat, in every run state.
    uint32_t tick = present_os.get_tick_count();
    if ((uint32_t)(tick - loop->last_beat) > 249u) {
        loop->last_beat = tick;
        producer_bump_heartbeat(&pr->contract);
    }
    // What the capture thread last said of its source, in every run state.
    uint32_t capture_flags = pr->capture_flags;
    if (capture_flags != pr->contract.own.capture_flags) producer_set_capture_flags(&pr->contract, capture_flags);

    // 3. Control snapshot.
    present_rate rate;
    uint32_t command;
    uint32_t cursor_on;
    uint32_t request;
    int force;
    if (control_snapshot(&pr->contract, &loop->snap)) {
        rate = present_rate_of(loop->snap.fps, pr->default_fps);
        producer_set_fps(&pr->contract, rate.fps);
        producer_set_control_ack(&pr->contract, loop->snap.seq);
        command = loop->snap.command;
        cursor_on = loop->snap.cursor;
        request = loop->snap.request;
        force = request != loop->last_request;
    } else {
        rate = present_rate_of(0, pr->default_fps);
        command = loop->run_state;
        cursor_on = 1;
        request = loop->last_request;
        force = 0;
    }
    *fps_out = rate.fps;
    // A new rate: the next due time one new interval after the last publication.
    if (rate.interval_ns != loop->interval_ns) {
        loop->interval_ns = rate.interval_ns;
        loop->lead_ns = 0;
        if (loop->last_publish_ns) loop->next_due_ns = loop->last_publish_ns + rate.interval_ns;
    }

    // 4. Command state machine.
    if (command == loop->run_state) {
        if (loop->run_state != COMMAND_RUN) return;
        if (loop->last_taken == ~0ull) producer_set_status(&pr->contract, STATUS_RUNNING);
    } else if (command == COMMAND_RUN) {
        force = 1;
        loop->run_state = COMMAND_RUN;
        producer_bump_starts(&pr->contract);
        producer_set_status(&pr->contract, STATUS_RUNNING);
    } else if (command == COMMAND_PAUSE) {
        loop->run_state = COMMAND_PAUSE;
        producer_set_status(&pr->contract, STATUS_PAUSED);
        return;
    } else {
        loop->run_state = command;
        if (command == COMMAND_STOP) producer_set_status(&pr->contract, STATUS_STOPPED);
        return;
    }

    // 5. Pacing, before the cursor poll: the pointer is polled only in
    // passes in which a publication can happen.
    uint32_t interval_ns = rate.interval_ns;
    uint64_t now_ns = present_clock_ns();
    int on_time = interval_ns == 0 || now_ns + PRESENT_GRANULARITY_NS >= loop->next_due_ns;
    // Before its due time a first new image may still go out on arrival.
    uint64_t tolerance = interval_ns / PRESENT_PHASE_TOLERANCE_DIV;
    uint64_t early_by = on_time ? 0 : loop->next_due_ns - now_ns;
    int may_be_early = !on_time && early_by <= tolerance && loop->lead_ns + early_by <= tolerance;
    if (!force && !on_time && !may_be_early) {
        present_wait_for_due(loop, now_ns);
        return;
    }
    int due = force || on_time;

    // 6. Cursor poll. The change is judged against what the last publication
    // drew, not against the previous poll: a move seen in a pass that
    // publishes nothing stays pending until a publication draws it. A pass
    // that may only publish early polls it once it knows it publishes.
    int draw_cursor = pr->compose_cursor != 0 && cursor_on != 0;
    cursor_state pointer = CURSOR_NOT_DRAWN;
    int cursor_changed = 0;
    if (draw_cursor && due) {
        cursor_poll(pr);
        pointer = cursor_state_of(pr);
        cursor_changed = !cursor_state_same(&pointer, &loop->drawn);
    }

    // 7. Take the frame: under the lock, the reads and, when the capture
    // side holds a frame newer than ours, the exchange of buffers; the
    // capture side learns the schedule that follows in the same hold.
    present_os.enter_lock(&pr->frame_lock);
    uint32_t w = pr->frame_w;
    uint32_t h = pr->frame_h;
    int fresh = pr->capture_newest != 0;
    // Early only for the first image handed in since the last one taken: a
    // source that hands in more than is published is paced by the schedule.
    int early = !due && fresh && pr->submit_count == loop->last_taken + 1;
    if (w == 0 || h == 0 || (!cursor_changed && !force && !fresh) || (!due && !early)) {
        present_os.leave_lock(&pr->frame_lock);
        present_wait_for_due(loop, now_ns);
        return;
    }
    present_take(pr);
    uint64_t taken = pr->held_count;
    ring_frame frame = {pr->held_pixels, pr->held_w,     pr->held_h,      pr->held_count,
                        pr->held_since,  &pr->held_damage, pr->held_stride};
    // The schedule after this publication, told while the frame is taken:
    // the capture side never sees the frame gone and the schedule not yet
    // moved. A forced publication leaves it alone.
    int unforced = on_time || early;
    if (unforced && interval_ns) present_advance(loop, now_ns, early);
    present_pace pace = present_pace_of(loop, rate.fps);
    present_tell_pace(pr, loop, &pace, 1);
    present_os.leave_lock(&pr->frame_lock);

    if (early && draw_cursor) {
        cursor_poll(pr);
        pointer = cursor_state_of(pr);
    }

    // 8. Publish from the held buffer, outside the lock; the ring draws the
    // pointer into the slot (the held buffer stays clean, so the same frame
    // can go out again under another pointer).
    const ring_draw_state state = {pr};
    ring_draw draw = {draw_cursor ? draw_pointer_step : NULL, &state};
    if (ring_publish_frame(&pr->contract, &frame, &draw, now_ns) != 0) {
        producer_set_error(&pr->contract, ERROR_FRAME_TOO_LARGE);
    } else {
        loop->last_publish_ns = now_ns;
        if (force) {
            producer_set_request_ack(&pr->contract, request);
            loop->last_request = request;
        }
        loop->drawn = pointer;
    }
    // 9.
    loop->last_taken = taken;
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
