// The C interface's handle (`deskring` of include/deskring/deskring.h) and
// what the interface's files share: the handle record, the thread's failure
// message, the accessor failures told from a producer that ended, the frame
// numbers a handle has read, and a guest handle's map. The interface is one
// file per concern, over the C++ core in consumer/deskring_consumer.cpp (the
// protocol lives only there):
//   deskring_messages.cpp    the failure message and the codes' texts
//   deskring_names.cpp       the names of the contract's values
//   deskring_handle.cpp      the handle made and released, the header read
//   deskring_attach.cpp      a process (pid, name), memory, a file, callbacks
//   deskring_guest.cpp       a producer inside a virtual machine
//   deskring_frames.cpp      the newest frame, an update of a held frame
//   deskring_next_frame.cpp  the next frame and frame numbers that went back
//   deskring_control.cpp     control values, acknowledgements, requests
//   deskring_discovery.cpp   producers by name, regions in a process
//   deskring_log.cpp         the region's address from the producer's log
//
// Threads: as the public header says (a handle serves several reading threads
// at once, a guest handle one thread at a time; detach races with nothing);
// the failure message is the calling thread's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "deskring/deskring.h"
#include "consumer/deskring_consumer.h"
#include "consumer/file_access.h"
#include "consumer/guest_reader.h"
#include "consumer/process_access.h"

enum handle_kind { KIND_PROCESS, KIND_MEMORY, KIND_FILE, KIND_ACCESSOR, KIND_GUEST };

struct deskring {
    handle_kind kind;
    consumer_access a;       // what the core reads and writes through
    int writable;
    uint64_t base;
    consumer_process proc;   // KIND_PROCESS
    consumer_local local;    // KIND_MEMORY
    consumer_file file;      // KIND_FILE
    deskring_accessor user;  // KIND_ACCESSOR
    guest_reader* guest;     // KIND_GUEST
    deskring_guest_memory guest_user;  // KIND_GUEST through the caller's callbacks
    // The highest frame number this handle has read (frame_count, a frame's
    // number): the producer's count only grows, so a count below it means
    // the numbers went back (a producer restarted at the same place counts
    // from 1 again, or the higher number was one another consumer wrote into
    // the header and the producer has since stored its own). A number above
    // the count is only a frame not published yet. Reading threads share it.
    std::atomic<uint64_t> highest;
    uint32_t highest_generation;  // KIND_GUEST: the region `highest` belongs to
};

// The format check of the message functions, where the compiler knows the
// runtime's printf: MinGW's C++ runtime formats size_t as %zu (its own
// printf), which its compiler's check does not know, so none there.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(__MINGW32__)
#define CONSUMER_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define CONSUMER_PRINTF(f, a)
#endif

// ---- the failure message (deskring_messages.cpp) ----
// Each records deskring_last_message for the calling thread and returns code.
// "CODE TEXT: what".
int consumer_fail(int code, const char* fmt, ...) CONSUMER_PRINTF(2, 3);
// As consumer_fail, with the system call that caused the failure
// (consumer_os_note), when the operation noted one: "access denied: pid 1234:
// open /proc/1234/mem: Permission denied (13)". Callers clear the note before
// the operation.
int consumer_fail_os(int code, const char* fmt, ...) CONSUMER_PRINTF(2, 3);
// As consumer_fail_os, without the code's own text in front (where that text
// would mislead: a missing file is no missing region).
int consumer_fail_plain_os(int code, const char* fmt, ...) CONSUMER_PRINTF(2, 3);
// Records a plain code (no detail) when it is a failure; passes it on.
int consumer_note(int code);

// ---- the handle (deskring_handle.cpp) ----
// Zeroed, then constructed in place (the atomic); every member is trivially
// destructible, so free() releases it. Null when out of memory.
deskring* consumer_handle_new(handle_kind kind);
// An accessor failure (DESKRING_IO) becomes DESKRING_GONE when the producer
// has ended, at once for every kind of handle.
int consumer_io_or_gone_now(const deskring* d, int code);
// The same, and a process that still counts as running is given a moment to
// end first (DESKRING_EXIT_WAIT_MS).
int consumer_io_or_gone(const deskring* d, int code);
// The header read and checked: the core's code (IO not yet told from GONE).
int consumer_read_checked_header(deskring* d, deskring_producer_header* out);

// ---- frame numbers read (deskring_next_frame.cpp) ----
// The highest frame number this handle has read; a guest handle that found a
// new region starts again from 0.
uint64_t consumer_highest_seen(deskring* d);
// A frame number read: kept when it is the highest so far.
void consumer_saw_number(deskring* d, uint64_t n);

// ---- a guest handle's map (deskring_guest.cpp) ----
// Every call on a guest handle first makes sure a map is held, and believes
// a result read through the map only once the map is seen to still hold.
// For other handles: DESKRING_OK and 0 at once.
// A map to read through, a search given until deadline_ms to find one.
int consumer_guest_ready_by(deskring* d, uint64_t deadline_ms);
// The same, the search given a short slice (the call has no timeout of its own).
int consumer_guest_ready(deskring* d);
// After a result read through the map: 1 when the map turned out stale (it
// is dropped; the caller makes sure of a new one and reads again).
// ok_result: the result came through the map (its header's and bytes
// [off, off + len) entries are checked); otherwise the read failed and the
// whole map is checked.
int consumer_guest_stale(deskring* d, int ok_result, uint64_t off, uint64_t len);

// ---- discovery (deskring_discovery.cpp) ----
// The result of a scan of pid that found n regions (the first min(n, 16) in
// found): DESKRING_OK with *base, DESKRING_NOT_FOUND or DESKRING_AMBIGUOUS.
int consumer_one_region(uint32_t pid, const uint64_t* found, size_t n, uint64_t* base);
