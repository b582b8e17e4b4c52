// Observes every access to one 4 KiB page of this process: the page is made a
// guard page; the vectored handler records the access (offset, read/write),
// calls an optional hook, lets the instruction complete, and re-arms the guard
// from the single-step trap that follows it, recording the 32-bit value found
// at the accessed address after the access.
//
// One watch at a time per process, used from the thread that makes the
// accesses.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

struct watch_access {
    uint32_t offset;   // from the page's start
    bool write;
    uint32_t after;    // 32-bit value at offset & ~3 once the access completed
};

struct watch_page {
    uint8_t* page = nullptr;
    std::vector<watch_access> log;
    // Called on each access before it completes; n counts from 1.
    void (*on_access)(watch_page*, int n) = nullptr;
    void* handler = nullptr;
    int pending = -1;
};

inline watch_page*& watch_current() {
    static watch_page* w = nullptr;
    return w;
}

inline LONG CALLBACK watch_handler(EXCEPTION_POINTERS* e) {
    watch_page* w = watch_current();
    if (!w) return EXCEPTION_CONTINUE_SEARCH;
    DWORD code = e->ExceptionRecord->ExceptionCode;
    if (code == STATUS_GUARD_PAGE_VIOLATION) {
        uintptr_t addr = (uintptr_t)e->ExceptionRecord->ExceptionInformation[1];
        watch_access a;
        a.offset = (uint32_t)(addr - (uintptr_t)w->page);
        a.write = e->ExceptionRecord->ExceptionInformation[0] != 0;
        a.after = 0;
        w->log.push_back(a);
        w->pending = (int)w->log.size() - 1;
        if (w->on_access) w->on_access(w, (int)w->log.size());
        e->ContextRecord->EFlags |= 0x100;  // trap once the access has completed
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (code == EXCEPTION_SINGLE_STEP && w->pending >= 0) {
        watch_access& a = w->log[(size_t)w->pending];
        if (a.offset < 4096) a.after = *(volatile uint32_t*)(w->page + (a.offset & ~3u));
        w->pending = -1;
        DWORD old;
        VirtualProtect(w->page, 4096, PAGE_READWRITE | PAGE_GUARD, &old);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

inline void watch_start(watch_page* w, void* page) {
    w->page = (uint8_t*)page;
    w->log.clear();
    w->pending = -1;
    watch_current() = w;
    w->handler = AddVectoredExceptionHandler(1, watch_handler);
    DWORD old;
    VirtualProtect(w->page, 4096, PAGE_READWRITE | PAGE_GUARD, &old);
}

inline void watch_stop(watch_page* w) {
    DWORD old;
    VirtualProtect(w->page, 4096, PAGE_READWRITE, &old);
    RemoveVectoredExceptionHandler(w->handler);
    watch_current() = nullptr;
}

// The writes only, as (offset, value after).
inline std::vector<std::pair<uint32_t, uint32_t>> watch_writes(const watch_page& w) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const watch_access& a : w.log)
        if (a.write) out.push_back({a.offset, a.after});
    return out;
}
