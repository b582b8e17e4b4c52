// Access to a producer running in another process (Windows, or a Windows
// program under Wine): ReadProcessMemory / WriteProcessMemory at the region's
// base address as printed in the "region: contract ready" line.
#pragma once

#include <cstdint>

#include "consumer/deskring_consumer.h"

struct consumer_process {
    void* process;   // HANDLE, opened with VM read/write/operation and query rights
    uint64_t base;   // the region's base (the producer= address)
    uint32_t pid;
};

// 0: opened. 1: no such process or access refused (error code in *error).
int consumer_process_open(consumer_process* cp, uint32_t pid, uint64_t base, unsigned long* error);
void consumer_process_close(consumer_process* cp);
consumer_access consumer_process_access(consumer_process* cp);
// 1 while the process runs.
int consumer_process_alive(const consumer_process* cp);
