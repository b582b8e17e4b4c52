// One helper for the library's growable arrays (the pids of a name, the
// ranges of a process's memory, a small file read whole): room for at least
// `need` items, the capacity doubled from `first` as needed.
//
// Threads: any; the array is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// 0: *items holds room for at least need items (*cap says how many); 1: out
// of memory (or a size past what can be allocated), *items and *cap as they
// were: the caller still owns and frees *items.
template <typename T>
int array_grow(T** items, size_t* cap, size_t need, size_t first) {
    if (need <= *cap) return 0;
    size_t want = *cap ? *cap : (first ? first : 1);
    while (want < need) {
        if (want > SIZE_MAX / 2) return 1;
        want *= 2;
    }
    if (want > SIZE_MAX / sizeof(T)) return 1;
    T* grown = static_cast<T*>(realloc(*items, want * sizeof(T)));
    if (!grown) return 1;
    *items = grown;
    *cap = want;
    return 0;
}
