// The presenter loop: main thread only, entered once a backend has started.
//
// present_run is a thin for(;;) around present_pass, which tests call directly
// with their own present_loop record and a test clock (present_os).
#pragma once

#include <cstdint>

#include "presenter/cursor.h"
#include "presenter/presenter.h"
#include "shared_region/ring.h"

struct presenter;

struct present_loop {
    uint32_t run_state;        // 0 stopped (and before the first command), 1 running, 2 paused, else the command as taken
    uint32_t last_request;     // request token last served
    uint32_t last_beat;        // GetTickCount of the last heartbeat
    uint64_t last_publish_ns;  // timestamp of the last successful publication
    uint64_t last_taken;       // submit_count of the last frame taken; all ones: none yet
    control_values snap;       // the loop's control snapshot record

    // The schedule of unforced publications (present_pass).
    uint64_t next_due_ns;      // when the next one is due; 0: at once
    uint32_t interval_ns;      // the interval of the rate the schedule was made with
    uint64_t lead_ns;          // how far publications on arrival have moved it earlier, decaying
    uint32_t wait_ms;          // the next pass's wait: at most 8
    present_pace pace_said;    // what the capture side was last told (presenter.h)

    // The pointer as the last successful publication drew it
    // (CURSOR_NOT_DRAWN: none drawn). A polled state that differs from it is
    // a change that stays pending until a publication draws it.
    cursor_state drawn;
};

// Pacing of unforced publications (neither a request nor the entry into the
// running state, which go out at once and leave the schedule alone). They
// follow a schedule of due times that advances by the interval from the
// previous due time, so the long-run rate is the interval's:
//   - a pass within PRESENT_GRANULARITY_NS (the timer's) of its due time counts as due;
//   - the phase follows the source: a new image that arrives less than
//     PRESENT_PHASE_TOLERANCE (a quarter of the interval) before its due time,
//     the first handed in since the last one taken, is published at once and
//     the schedule moves to it. How far such moves may take the schedule
//     ahead of itself is bounded (the same quarter interval, paid back at
//     1/256 interval per publication), so that a source faster than the rate
//     cannot raise it by more than 0.4 %;
//   - a publication later than one whole interval past its due time restarts
//     the schedule from itself (no catching up after a stall);
//   - a new rate puts the next due time one new interval after the last
//     publication.
// The wait of a pass ends at the next due time, at a hand-in, or after 8 ms,
// whichever is first.
static const uint64_t PRESENT_GRANULARITY_NS = 1000000;
static const uint32_t PRESENT_PHASE_TOLERANCE_DIV = 4;   // tolerance = interval / 4
static const uint32_t PRESENT_LEAD_PAYBACK_DIV = 256;    // the lead shrinks by interval / 256 per publication
static const uint32_t PRESENT_MAX_WAIT_MS = 8;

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
