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

    // The pointer as the last successful publication drew it
    // (CURSOR_NOT_DRAWN: none drawn). A polled state that differs from it is
    // a change that stays pending until a publication draws it.
    cursor_state drawn;
};

// The performance-counter frequency, read once per process on first use.
extern int64_t perf_frequency;

// Whoever writes ring slots other than through the loop (a test, the
// benchmark) calls ring_forget before the next pass.
//
// Sets the loop's values as at entry (the producer's own request_ack, GetTickCount).
void present_loop_init(struct presenter* pr, present_loop* loop);
// What present_run does before its first pass: asks for capture priority
// for the calling thread (support/priority.h), then present_loop_init.
void present_loop_begin(struct presenter* pr, present_loop* loop);
// One pass: wait, heartbeat, snapshot, state machine, pacing, cursor poll,
// take, publish (the pointer drawn into the slot).
void present_pass(struct presenter* pr, present_loop* loop);
// Never returns.
void present_run(struct presenter* pr);
