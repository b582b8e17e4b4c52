// Windows: one helper for every positioned transfer of the file accessors
// (the region file, a guest RAM file): all n bytes moved with positioned
// ReadFile / WriteFile, in pieces of at most 1 GiB, in address order.
//
// Threads: any; no state.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// 0: all n bytes moved; 1: a call failed or moved nothing (the end of the file).
int full_handle_io(HANDLE h, uint64_t at, void* buf, size_t n, int write);
