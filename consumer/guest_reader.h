// A reader of the region in a running virtual machine: the map found by
// guest_locate, kept right while the guest runs. The map is checked against
// the guest's page tables at most every second, whenever a header check
// fails and after every frame read (the entries of the header's and the
// frame's pages); a map that no longer holds is dropped at once and the
// region searched for again, at most once a second counted from the end of
// the last search: a producer restarted in the guest is NOT_FOUND while it
// starts and then found at its new pages. A search runs in slices up to the
// caller's deadline and goes on at the next call. Nothing is read through a
// map once it has been seen stale.
//
// Threads: one thread at a time per reader (a search replaces the map under
// the reads). Ownership: the reader owns its two maps and, for a file, the
// file; the caller's callbacks stay the caller's.
#pragma once

#include <cstdint>

#include "consumer/guest_file.h"
#include "consumer/guest_memory.h"

// How often a held map is checked whole, and how often a search is made
// while no region is held.
const uint64_t GUEST_RECHECK_MS = 1000;

struct guest_reader {
    guest_file file;          // guest RAM in a file (is_open), or
    guest_phys callbacks;     // the caller's reads and writes
    const guest_phys* phys;   // the one in use
    int (*alive)(void* ctx);  // the caller's, may be null
    void* alive_ctx;
    guest_hint hint;          // the caller's shortcuts, for the first search
    guest_map* map;           // the map in use (have_map) ...
    guest_map* spare;         // ... and the one a search fills
    guest_search* pending;    // a search not finished yet, or null
    int have_map;
    int searched;             // a search has been made
    int last_search;          // its result
    guest_view view;          // the accessor's state: view.map is null while no map is held
    uint64_t checked_ms;      // when the map was last checked whole
    uint64_t searched_ms;     // when the last search was made
    uint32_t generation;      // maps found so far: a new one means a new region
    guest_stats stats;        // of the last search
    uint64_t stale_gpa;       // the header page of the map last seen stale (0: none) ...
    uint64_t stale_beat;      // ... and its heartbeat then
    int shrunk;               // the file was seen shorter than at open ...
    uint64_t shrunk_to;       // ... at this length
};

// Allocates the maps; the caller fills file or callbacks, phys, hint first.
// DESKRING_OK or DESKRING_NO_MEMORY.
int guest_reader_init(guest_reader* r);
void guest_reader_free(guest_reader* r);

// A search (hint on the first one), or the one under way continued, until
// done or the clock reaches deadline_ms (0: no deadline). DESKRING_OK,
// NOT_FOUND (also: not done yet, pending set), AMBIGUOUS, NO_MEMORY.
int guest_reader_search(guest_reader* r, uint64_t (*clock)(void), uint64_t deadline_ms);

// Before a read or write: a map to use. Checks the held map when it was last
// checked GUEST_RECHECK_MS ago or more; without a map, continues a search
// under way or starts one when the last one ended that long ago.
// DESKRING_OK or the search's result; DESKRING_IO while the file is shorter
// than at open (shrunk, shrunk_to: the map is dropped; a file grown back to
// its length is searched again).
int guest_reader_ready(guest_reader* r, uint64_t (*clock)(void), uint64_t deadline_ms);

// After a read: 0 when the entries mapping the header's page, the control
// block and region bytes [off, off + len) still hold what the map says;
// otherwise the map is dropped and 1 returned.
int guest_reader_confirm(guest_reader* r, uint64_t off, uint64_t len);

// Drops the map (the caller saw the producer start again through it): the
// next call searches at once, and what it finds is a new region.
void guest_reader_forget(guest_reader* r);

// The whole map checked now (page tables, header). 0: it holds; 1: dropped.
int guest_reader_check(guest_reader* r, uint64_t now_ms);
