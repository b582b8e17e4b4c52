// The library's platform calls besides the accessors': its clock, its sleeps
// (every wait of the core and of the C interface goes through them) and the
// process alive check, one table that tests replace entry by entry to walk
// the waits without waiting. Filled in consumer/deskring_os.cpp.
//
// Threads: the table is read by every call of the C interface; a test
// replaces entries while no other thread uses the library.
#pragma once

#include <cstdint>

#include "consumer/process_access.h"

struct deskring_os_table {
    // A monotonic clock in milliseconds (any origin).
    uint64_t (*now_ms)(void);
    void (*sleep_ms)(uint32_t ms);
    // consumer_process_alive.
    int (*process_alive)(const consumer_process* cp);
};
extern deskring_os_table deskring_os;
extern const deskring_os_table deskring_os_real;

// How long a failed read or write of a process waits for the process to be
// seen ended before it is reported as IO, and how often it looks.
const uint32_t DESKRING_EXIT_WAIT_MS = 2000;
const uint32_t DESKRING_EXIT_POLL_MS = 20;
