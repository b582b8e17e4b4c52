// A producer inside the test process, as the presenter loop runs it: a real
// region, a presenter on it, the loop's state, a test clock in place of the
// presenter's time entries, and a consumer's access to the region's memory
// (the tests read what was published as a consumer does).
//
//   test_producer prod;                     // a fixture's member
//   ASSERT_EQ(test_producer_open(&prod), 0);
//   present_submit(&prod.pr, ...); present_pass(&prod.pr, &prod.loop);
//   consumer_read_frame(&prod.access, ...);
//   test_producer_close(&prod);
//
// The record's guards put present_os and cursor_os back when it goes, so a
// test may replace any of their entries (the clock's included). Test code,
// on the thread that runs the test; the record is not copied.
#pragma once

#include <windows.h>

#include <cstdint>

#include "consumer/deskring_consumer.h"
#include "presenter/cursor.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "support/log.h"
#include "tests/support/os_guard.h"

// The test clock: the performance counter counts test_clock_ns at 1 GHz and
// the tick count is test_clock_tick; nothing advances them but the test. A
// wait returns at once, timed out (the loop goes on as if the time had gone).
inline uint64_t test_clock_ns;
inline uint32_t test_clock_tick;

inline DWORD WINAPI test_clock_wait(HANDLE, DWORD) { return WAIT_TIMEOUT; }
inline DWORD WINAPI test_clock_get_tick() { return test_clock_tick; }
inline BOOL WINAPI test_clock_frequency(LARGE_INTEGER* f) {
    f->QuadPart = 1000000000;
    return TRUE;
}
inline BOOL WINAPI test_clock_counter(LARGE_INTEGER* c) {
    c->QuadPart = (LONGLONG)test_clock_ns;
    return TRUE;
}

// Puts the test clock in present_os's time entries, at 10 s and tick 1000.
inline void test_clock_install() {
    present_os.wait = test_clock_wait;
    present_os.get_tick_count = test_clock_get_tick;
    present_os.query_perf_frequency = test_clock_frequency;
    present_os.query_perf_counter = test_clock_counter;
    test_clock_ns = 10000000000ull;
    test_clock_tick = 1000;
}

struct test_producer {
    os_guard<present_os_table> keep_present{present_os};
    os_guard<cursor_os_table> keep_cursor{cursor_os};
    region_info region = {};
    presenter pr = {};
    present_loop loop = {};
    consumer_local local = {};
    consumer_access access = {};
    bool open = false;
};

inline void test_producer_quiet(const char*) {}

// Makes the region (its lines not logged), the presenter at `default_fps`,
// the test clock (at 10 s, tick 1000), the local access and the loop's
// state. 0: made. 1: the region or the presenter could not be made; nothing
// is left.
inline int test_producer_open(test_producer* p, int32_t default_fps = 30) {
    log_sink_fn old = log_set_sink(test_producer_quiet);
    int made = region_create(&p->region);
    log_set_sink(old);
    if (made != 0) return 1;
    if (present_init(&p->pr, &p->region, default_fps) != 0) {
        region_destroy(&p->region);
        return 1;
    }
    test_clock_install();
    p->local = {(uint8_t*)p->region.base, DESKRING_CONTRACT_REGION_BYTES};
    p->access = consumer_local_access(&p->local);
    present_loop_init(&p->pr, &p->loop);
    p->open = true;
    return 0;
}

// Releases what test_producer_open made (nothing when it failed or was
// closed already), with present_os and cursor_os as they were before it.
inline void test_producer_close(test_producer* p) {
    if (!p->open) return;
    // The tables as they were: the platform's own calls release what the
    // presenter made.
    p->keep_present.restore();
    p->keep_cursor.restore();
    present_fini(&p->pr);
    region_destroy(&p->region);
    p->open = false;
}
