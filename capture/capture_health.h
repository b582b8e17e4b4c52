// Whether a backend's capture calls keep failing: the one rule behind the
// "capture failing for 1 s" and "capture recovered" lines of every backend.
//
// A backend notes every capture call that decides a turn: a failure (a screen
// copy, a map, a grab that did not work) or a success (a frame handed to the
// presenter). Turns that say nothing about the source are not noted: an idle
// desktop (the duplication's time-out) is neither. Failures that go on without
// a success for a second ask for the failing line, once; the first success
// after it asks for the recovered line, once. The backend writes the line
// itself (its own text), so each line has its backend's name in it.
//
// Threads: the backend's capture thread only; the record is part of that
// thread's state. The tick is the backend's platform GetTickCount (wraps at
// 2^32 ms; differences are taken in 32 bits).
//
// The same rule says when capture is blocked, for the header's capture_flags
// (include/deskring/contract.h): from the failing line on until the next
// success, with the cause of the run's latest failure.
#pragma once

#include <cstdint>

#include "deskring/contract.h"

static const uint32_t CAPTURE_FAILING_MS = 1000;

struct capture_health {
    uint32_t first_failure;  // tick of the first failure since the last success
    int32_t failing;         // 1: failures since the last success (or the start)
    int32_t said;            // 1: the failing line was asked for in this run
    uint32_t cause;          // DESKRING_CONTRACT_CAPTURE_* cause bit of the latest failure
};

// A failed capture call at `tick`, for `cause` (one of the cause bits,
// DESKRING_CONTRACT_CAPTURE_CAUSES). 1: write the failing line now.
int capture_health_failed_for(capture_health* h, uint32_t tick, uint32_t cause);
// A failed capture call whose cause is the call itself (..._FAILING).
int capture_health_failed(capture_health* h, uint32_t tick);
// A successful capture. 1: write the recovered line now.
int capture_health_succeeded(capture_health* h);
// BLOCKED and the cause while the failing line stands (asked for and no
// success since); 0 otherwise.
uint32_t capture_health_flags(const capture_health* h);
