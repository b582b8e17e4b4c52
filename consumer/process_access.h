// Access to a producer running in another process: on Windows (or a Windows
// program under Wine) ReadProcessMemory / WriteProcessMemory; on Linux the
// target's memory through the kernel (a producer under Wine on the same
// machine, at its Windows addresses, which are addresses of the Wine
// process). One implementation per platform: process_access_win.cpp (Windows),
// process_access_linux.cpp (Linux).
//
// Threads: any. A consumer_process belongs to the caller that opened it; its
// accessor may be used from several threads at once (no shared state besides
// the handle or descriptor, which the system reads and writes positionally).
#pragma once

#include <cstddef>
#include <cstdint>

#include "consumer/deskring_consumer.h"

// The platform's own part of an opened process, defined by its
// implementation alone: process_access_linux.cpp (/proc/PID/mem, the start
// time, the transfer path), process_access_win.h (the process HANDLE).
struct consumer_process_sys;

struct consumer_process {
    uint64_t base;             // the region's base (the producer= address)
    uint32_t pid;
    consumer_process_sys* sys;  // null when not open
};

// 0: opened. 1: no such process or access refused (the system's error code
// in *error: GetLastError on Windows, errno on Linux; out of memory for the
// platform's part: ERROR_NOT_ENOUGH_MEMORY, ENOMEM). Closed with
// consumer_process_close, which a failed open needs not.
int consumer_process_open(consumer_process* cp, uint32_t pid, uint64_t base, unsigned long* error);
// As consumer_process_open with a deskring code: DESKRING_OK,
// DESKRING_NO_PROCESS, DESKRING_DENIED, DESKRING_NO_MEMORY (Linux: no file
// descriptor left, EMFILE/ENFILE; errno holds the open's error).
int consumer_process_attach(consumer_process* cp, uint32_t pid, uint64_t base);
void consumer_process_close(consumer_process* cp);
consumer_access consumer_process_access(consumer_process* cp);
// 1 while the process runs (exists and has not ended).
int consumer_process_alive(const consumer_process* cp);

// Calls fn(ctx, pid) for each process whose executable name is `name`, in
// UTF-8 (without regard to the case of ASCII letters), the calling process
// excepted.
// DESKRING_OK, DESKRING_DENIED (the process list could not be read) or
// DESKRING_NO_MEMORY (Linux: no file descriptor left to read it; errno holds
// the error).
int consumer_process_each_pid(const char* name, void (*fn)(void* ctx, uint32_t pid), void* ctx);

// 1 when process pid belongs to the caller's session, the set of processes
// a name is resolved in first. On Linux: the same Wine prefix, WINEPREFIX or
// Wine's default $HOME/.wine (trailing slashes aside), read from the
// target's /proc/PID/environ; each prefix has its own wineserver and its own
// Windows processes, and a name lists the Wine processes of every prefix on
// the machine. 0 when either side's prefix cannot be told (environment not
// readable, neither variable set). On Windows 1 for every process: the
// process list already holds only the processes a pid can open here (under
// Wine, those of this prefix).
int consumer_process_same_session(uint32_t pid);

// The caller's own session, the one a name is resolved in: on Linux its Wine
// prefix (as consumer_process_same_session tells it), into out (cap bytes).
// 0: told. 1: not told (neither variable set; on Windows always, where the
// process list holds the caller's session only): then a name counts every
// process of that name.
int consumer_process_own_session(char* out, size_t cap);

// The session of process pid, for messages: on Linux its Wine prefix. 0:
// told; 1: not (environment not readable, neither variable set; Windows).
int consumer_process_session_of(uint32_t pid, char* out, size_t cap);

// Calls fn(ctx, start, end) for each range [start, end) of committed,
// readable memory of the opened process, in increasing address order.
// DESKRING_OK, DESKRING_DENIED or DESKRING_GONE.
int consumer_process_each_range(const consumer_process* cp, void (*fn)(void* ctx, uint64_t start, uint64_t end),
                                void* ctx);

// Windows only: consumer_os_note of a failed call with the system's text for
// GetLastError's code ("OpenProcess pid 12: Access is denied. (5)").
void consumer_os_note_win32(const char* call, const char* what, unsigned long err);

// Reads n bytes at the absolute address `addr` of the opened process
// (whatever cp->base). 0: done.
int consumer_process_read_at(const consumer_process* cp, uint64_t addr, void* dst, size_t n);

// Which pages of the opened process are resident, asked one page at a time
// (the discovery scan reads only candidates the target already holds in
// memory; consumer/discover.h). Linux: /proc/PID/pagemap, readable with the
// rights that open /proc/PID/mem, its present bit (a page swapped out counts
// as not resident: reading it would bring it back). Windows: the working set
// (QueryWorkingSetEx), where the handle and the system allow the call.
struct consumer_residency_sys;  // the platform's own (Linux: the pagemap descriptor)
struct consumer_residency {
    const consumer_process* cp;
    int usable;   // 0: residency cannot be told here; every page counts as resident
    consumer_residency_sys* sys;  // null when the platform needs none or it could not be made
};
void consumer_residency_open(consumer_residency* r, const consumer_process* cp);
// 1: the page holding addr is resident, or that cannot be told; 0: it is not.
int consumer_residency_page(consumer_residency* r, uint64_t addr);
void consumer_residency_close(consumer_residency* r);
