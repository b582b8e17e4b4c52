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

struct consumer_file {
    int fd;             // POSIX descriptor, -1 when closed
    void* handle;       // Windows HANDLE, null when closed
    uint64_t size;      // bytes of the region reachable in the file (at most the region's size)
    uint64_t offset;    // the region's offset in the file
    int writable;
};

// DESKRING_OK, DESKRING_NOT_FOUND (no such file), DESKRING_DENIED,
// DESKRING_IO (shorter than a producer header from offset, or not mappable).
int consumer_file_open(consumer_file* f, const char* path, uint64_t offset, int writable);
void consumer_file_close(consumer_file* f);
consumer_access consumer_file_access(consumer_file* f);
