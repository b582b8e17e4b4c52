// Guest RAM held in a file: a QEMU memory-backend-file (under /dev/shm or a
// hugetlbfs mount) or a raw dump, read at guest-physical addresses through
// the list of ranges that says where each stretch of guest RAM lies in the
// file. Every read is positioned (pread): the file may be shortened at any
// moment (the hypervisor ended, or anyone with access truncated it), and a
// load from a mapping of it would then raise SIGBUS, which a library living
// inside another program must not catch; a positioned read of a lost page
// just fails. The search skips the file's holes (a sparse file's untouched
// RAM). Control words are positioned writes, or, for a writable file the
// system maps, copies into a shared mapping of it (hugetlbfs, which QEMU's
// large-page RAM uses, refuses write(2)) made by a call that fails instead
// of faulting.
//
// The platform's file calls sit in guest_file_os (guest_file_posix.cpp,
// guest_file_win.cpp); tests replace entries to walk the failures.
//
// Threads: open and close by the owner; reads and writes from any thread.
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
    // A writable shared view of the first bytes of the file, or null. The
    // view is only ever passed to copy_in.
    uint8_t* (*map)(intptr_t handle, uint64_t bytes);
    void (*unmap)(uint8_t* view, uint64_t bytes);
    // n bytes from src into the view at dst: 0 done, non-zero (never a
    // fault) where the file no longer holds the page.
    int (*copy_in)(uint8_t* dst, const void* src, size_t n);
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
    uint8_t* view;            // the writable mapping, null when there is none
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
// DESKRING_INVALID_ARGUMENT; *why (may be null) says which, for a message.
int guest_file_set_ranges(guest_file* f, const guest_range* ranges, size_t count, const char** why);
void guest_file_close(guest_file* f);
// 0 when the file is still at least as long as at open; 1 when it became
// shorter (or its length cannot be read), *now its length (0 if unknown).
int guest_file_recheck(const guest_file* f, uint64_t* now);
