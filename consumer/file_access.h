// Access to a region held in a file: a saved memory image, a file under
// /dev/shm, a virtual machine's memory file, with the region at `offset`.
// Positioned reads and writes (POSIX pread/pwrite, Windows ReadFile/WriteFile
// with an offset): they see a live writer's stores, and a file shortened
// under the reader gives a failed read rather than a fault.
// One implementation per platform: file_access_posix.cpp, file_access_win.cpp.
//
// Threads: any; the accessor may be used from several threads at once.
#pragma once

#include <cstdint>

#include "consumer/deskring_consumer.h"

// The platform's own part of an open file, defined by its implementation
// alone (file_access_posix.cpp: the descriptor; file_access_win.cpp: the
// HANDLE).
struct consumer_file_sys;

struct consumer_file {
    uint64_t size;      // bytes of the region reachable in the file (at most the region's size)
    uint64_t offset;    // the region's offset in the file
    int writable;
    const char* why;    // after a refused open: what was wrong with the path (static text), or null
    consumer_file_sys* sys;  // null when closed
};

// DESKRING_OK, DESKRING_NOT_FOUND (no such file), DESKRING_DENIED,
// DESKRING_INVALID_ARGUMENT (a directory, a FIFO or a socket: a region is
// read at offsets, from a regular file or a device; refused at once, without
// waiting for a FIFO's writer), DESKRING_IO (shorter than a producer header
// from offset; a device that reads nothing there, as /dev/null), and
// DESKRING_NO_MEMORY (the process or the system is out of file descriptors).
// f->why then says what was wrong. Closed with consumer_file_close, which a
// refused open needs not.
int consumer_file_open(consumer_file* f, const char* path, uint64_t offset, int writable);
void consumer_file_close(consumer_file* f);
consumer_access consumer_file_access(consumer_file* f);

// What kind of thing `path` names, for a reader that opens it as a text file
// (the producer's log): DESKRING_OK for a regular file, DESKRING_NOT_FOUND
// when nothing is there (yet), DESKRING_INVALID_ARGUMENT for anything else
// (a FIFO, a directory, a device: *why says which), without opening it (a
// FIFO's open would wait for a writer).
int consumer_file_kind(const char* path, const char** why);
