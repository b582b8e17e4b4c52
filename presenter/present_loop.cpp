#include "presenter/present_loop.h"

#include <cstring>

#include "presenter/cursor.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "shared_region/ring.h"
#include "support/priority.h"

int64_t perf_frequency = 0;

void present_loop_init(presenter* pr, present_loop* loop) {
    memset(loop, 0, sizeof *loop);
    loop->run_state = 0;
    // The producer's own copy: the header's word may have been written into.
    loop->last_request = pr->contract.own.request_ack;
    loop->last_beat = present_os.get_tick_count();
    loop->last_publish_ns = 0;
    loop->last_taken = ~0ull;
    loop->drawn = CURSOR_NOT_DRAWN;
}

void present_pass(presenter* pr, present_loop* loop) {
    // 1. Wait for a hand-off or 8 ms; either way the pass goes on.
    present_os.wait(pr->frame_event, 8);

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
    uint32_t fps;
    uint32_t command;
    uint32_t cursor_on;
    uint32_t request;
    int force;
    if (control_snapshot(&pr->contract, &loop->snap)) {
        fps = loop->snap.fps ? loop->snap.fps : (uint32_t)pr->default_fps;
        producer_set_fps(&pr->contract, fps);
        producer_set_control_ack(&pr->contract, loop->snap.seq);
        command = loop->snap.command;
        cursor_on = loop->snap.cursor;
        request = loop->snap.request;
        force = request != loop->last_request;
    } else {
        fps = (uint32_t)pr->default_fps;
        command = loop->run_state;
        cursor_on = 1;
        request = loop->last_request;
        force = 0;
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
    uint32_t interval_ns = 1000000000u / fps;
    if (perf_frequency == 0) {
        LARGE_INTEGER f;
        f.QuadPart = 0;
        present_os.query_perf_frequency(&f);
        perf_frequency = f.QuadPart;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = 0;
    present_os.query_perf_counter(&counter);
    uint64_t now_ns = (uint64_t)((double)counter.QuadPart * 1000000000.0 / (double)perf_frequency);
    int due = force || interval_ns == 0 || (uint64_t)(now_ns - loop->last_publish_ns) >= interval_ns;
    if (!due) return;

    // 6. Cursor poll. The change is judged against what the last publication
    // drew, not against the previous poll: a move seen in a pass that
    // publishes nothing stays pending until a publication draws it.
    int draw_cursor = pr->compose_cursor != 0 && cursor_on != 0;
    cursor_state pointer = CURSOR_NOT_DRAWN;
    int cursor_changed = 0;
    if (draw_cursor) {
        cursor_poll(pr);
        pointer = cursor_state_of(pr);
        cursor_changed = !cursor_state_same(&pointer, &loop->drawn);
    }

    // 7. Take the frame: under the lock, the three reads and, when the
    // capture side holds a frame newer than ours, the exchange of buffers.
    present_os.enter_lock(&pr->frame_lock);
    uint32_t w = pr->frame_w;
    uint64_t taken = pr->submit_count;
    uint32_t h = pr->frame_h;
    if (w == 0 || h == 0 || (!cursor_changed && !force && loop->last_taken == taken)) {
        present_os.leave_lock(&pr->frame_lock);
        return;
    }
    present_take(pr);
    ring_frame frame = {pr->held_buf, pr->held_w, pr->held_h, pr->held_count, pr->held_since, &pr->held_damage};
    present_os.leave_lock(&pr->frame_lock);

    // 8. Publish from the held buffer, outside the lock; the ring draws the
    // pointer into the slot (the held buffer stays clean, so the same frame
    // can go out again under another pointer).
    ring_draw draw = {draw_cursor ? pr->draw_pointer : NULL, pr};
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

void present_loop_begin(presenter* pr, present_loop* loop) {
    priority_raise("present");
    present_loop_init(pr, loop);
}

void present_run(presenter* pr) {
    present_loop loop;
    present_loop_begin(pr, &loop);
    for (;;) present_pass(pr, &loop);
}
