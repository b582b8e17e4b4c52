// Guest RAM held in a file: a QEMU memory-backend-file (under /dev/shm or a
// hugetlbfs mount) or a raw dump, read at guest-physical addresses through
// the list of ranges that says where each stretch of guest RAM lies in the
// file. The search reads the file positionally and skips its holes (a
// sparse file's untouched RAM); the region's pages are then read through a
// read-only mapping of the whole file where the system gives one (no system
// call per page), otherwise positionally. Writes (control words) are
// positioned writes, which a shared mapping sees at once.
//
// The platform's file calls sit in guest_file_os (guest_file_posix.cpp,
// guest_file_win.cpp); tests replace entries to walk the failures.
//
// Threads: open and close by the owner; reads and writes from any thread.
// A file shortened under the mapping would fault a read of the lost part:
// guest_file_recheck, called at least every second by the reader, retires
// the mapping as soon as the file is shorter than it was (readers that still
// use it read zeros, which no header passes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "consumer/guest_memory.h"

struct guest_file_os_table {
    // DESKRING_OK, DESKRING_NOT_FOUND, DESKRING_DENIED, DESKRING_IO.
    int (*open)(const char* path, int writable, intptr_t* handle);
    void (*close)(intptr_t handle);
    // The file's length in bytes. 0: done.
    int (*length)(intptr_t handle, uint64_t* bytes);
    // n bytes at file offset at. 0: done.
    int (*pread)(intptr_t handle, uint64_t at, void* dst, size_t n);
    int (*pwrite)(intptr_t handle, uint64_t at, const void* src, size_t n);
    // A read-only shared view of the first bytes of the file, or null.
    const uint8_t* (*map)(intptr_t handle, uint64_t bytes);
    void (*unmap)(const uint8_t* view, uint64_t bytes);
    // Puts zeros in place of the view's pages, so that readers still using
    // it read zeros instead of faulting on a file that became shorter.
    void (*retire)(const uint8_t* view, uint64_t bytes);
    // The first offset >= at that may hold data (the end of a hole), or at
    // when the system cannot tell; *end: where that data ends (the next
    // hole), UINT64_MAX when unknown.
    uint64_t (*next_data)(intptr_t handle, uint64_t at, uint64_t* end);
};
extern guest_file_os_table guest_file_os;
extern const guest_file_os_table guest_file_os_real;

struct guest_file {
    intptr_t handle;
    int is_open;
    int writable;
    uint64_t length;          // the file's length at open
    const uint8_t* view;      // the mapping, null when there is none
    volatile int retired;     // 1 once the view was retired: reads are positioned
    guest_phys phys;          // reads and writes at guest-physical addresses
};

// Opens path, the whole file taken as guest RAM from address 0 until
// guest_file_set_ranges says otherwise. DESKRING_OK, DESKRING_NOT_FOUND,
// DESKRING_DENIED, DESKRING_IO (no length, or shorter than a page),
// DESKRING_INVALID_ARGUMENT.
int guest_file_open(guest_file* f, const char* path, int writable);
// Where guest RAM lies in the file: count ranges (at most GUEST_MAX_RANGES,
// sorted, page-aligned); count 0: the whole file from address 0.
// DESKRING_OK, DESKRING_IO (a range beyond the file's end),
// DESKRING_INVALID_ARGUMENT.
int guest_file_set_ranges(guest_file* f, const guest_range* ranges, size_t count);
void guest_file_close(guest_file* f);
// Retires the mapping when the file has become shorter than at open. 0: the
// file is whole.
int guest_file_recheck(guest_file* f);
