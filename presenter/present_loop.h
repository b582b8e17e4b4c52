// The presenter loop: main thread only, entered once a backend has started.
//
// present_run is a thin for(;;) around present_pass, which tests call directly
// with their own present_loop record and a test clock (present_os).
#pragma once

#include <cstdint>

#include "presenter/cursor.h"
#include "shared_region/ring.h"

struct presenter;

struct present_loop {
    uint32_t run_state;        // 0 stopped (and before the first command), 1 running, 2 paused, else the command as taken
    uint32_t last_request;     // request token last served
    uint32_t last_beat;        // GetTickCount of the last heartbeat
    uint64_t last_publish_ns;  // timestamp of the last successful publication
    uint64_t last_taken;       // submit_count of the last frame taken; all ones: none yet
    control_values snap;       // the loop's control snapshot record

    // What the compose buffer holds. compose_kept 1: the frame of submit_count
    // last_taken, compose_w x compose_h, exactly as in the capture buffer but
    // for the cursor drawn within cursor_drawn (nothing drawn when it is
    // empty), and that frame was published. Only then may a pass that brings
    // nothing but a cursor change restore cursor_drawn from the capture
    // buffer instead of taking the whole frame. 0 in every other case.
    uint32_t compose_kept;
    uint32_t compose_w, compose_h;
    cursor_rect cursor_drawn;
};

// The performance-counter frequency, read once per process on first use.
extern int64_t perf_frequency;

// compose_buf belongs to the loop from present_loop_init on: whoever writes it
// otherwise (a test, the benchmark) calls present_loop_init again before the
// next pass.
//
// Sets the loop's values as at entry (the producer's own request_ack, GetTickCount).
void present_loop_init(struct presenter* pr, present_loop* loop);
// What present_run does before its first pass: asks for capture priority
// for the calling thread (support/priority.h), then present_loop_init.
void present_loop_begin(struct presenter* pr, present_loop* loop);
// One pass: wait, heartbeat, snapshot, state machine, pacing, take, cursor, publish.
void present_pass(struct presenter* pr, present_loop* loop);
// Never returns.
void present_run(struct presenter* pr);
