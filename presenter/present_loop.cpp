#include "presenter/present_loop.h"

#include <cstring>

#include "presenter/cursor.h"
#include "presenter/presenter.h"
#include "shared_region/frame_copy.h"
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
    loop->compose_kept = 0;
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

    // 5. Cursor poll.
    int draw_cursor = pr->compose_cursor != 0 && cursor_on != 0;
    int cursor_changed = draw_cursor ? cursor_poll(pr) : 0;

    // 6. Pacing.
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

    // 7. Take the frame; the lock covers the three reads and the one copy (of
    // the whole frame, or of the rectangle the cursor was drawn in).
    present_os.enter_lock(&pr->frame_lock);
    uint32_t w = pr->frame_w;
    uint64_t taken = pr->submit_count;
    uint32_t h = pr->frame_h;
    if (w == 0 || h == 0 || (!cursor_changed && !force && loop->last_taken == taken) || !due) {
        present_os.leave_lock(&pr->frame_lock);
        return;
    }
    // Only the cursor changed over a frame already published whole: the
    // compose buffer differs from the capture buffer only under the cursor
    // drawn last time, so that rectangle alone is restored.
    int cursor_only = !force && draw_cursor && loop->compose_kept && loop->last_taken == taken &&
                      loop->compose_w == w && loop->compose_h == h;
    if (cursor_only) {
        cursor_rect old = loop->cursor_drawn;
        size_t row_bytes = (size_t)w * 4;
        size_t offset = (size_t)old.y * row_bytes + (size_t)old.x * 4;
        for (int32_t y = 0; y < old.h; y++, offset += row_bytes)
            memcpy(pr->compose_buf + offset, pr->capture_buf + offset, (size_t)old.w * 4);
    } else {
        frame_copy_stream(pr->compose_buf, pr->capture_buf, (size_t)((uint64_t)w * h * 4u));
    }
    present_os.leave_lock(&pr->frame_lock);

    // 8. Cursor, outside the lock; the rectangle it covers is kept for the
    // next cursor-only pass.
    cursor_rect none = {0, 0, 0, 0};
    loop->cursor_drawn = none;
    if (draw_cursor) loop->cursor_drawn = cursor_composite(pr, pr->compose_buf, (int32_t)w, (int32_t)h);

    // 9. Publish.
    if (ring_publish(&pr->contract, pr->compose_buf, w, h, now_ns) != 0) {
        producer_set_error(&pr->contract, ERROR_FRAME_TOO_LARGE);
        loop->compose_kept = 0;
    } else {
        loop->last_publish_ns = now_ns;
        if (force) {
            producer_set_request_ack(&pr->contract, request);
            loop->last_request = request;
        }
        // Without the cursor drawn this pass, the next pass that draws it
        // takes the whole frame.
        loop->compose_kept = draw_cursor ? 1u : 0u;
        loop->compose_w = w;
        loop->compose_h = h;
    }
    // 10.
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
