// Platform calls the capture backends (nvfbc, dda, gdi) and the entry share:
// a library from the system directory and its exports, the capture thread,
// the pauses of the capture loops, the heap records (session records and the
// capture_args), the tick clock of the failing-capture line, and the session
// the process runs in. What only one module calls stays in that module's own
// table (gdi's GDI calls, the entry's environment and backend table).
//
// Filled with the real functions. Any thread may call through it; only tests
// write it, replacing single entries (a fake library, a failing allocation, a
// counting sleep) before they start a backend, and putting capture_os_real
// back after.
#pragma once

#include <cstddef>
#include <windows.h>

struct capture_os_table {
    HMODULE(WINAPI* load_library_ex)(LPCSTR, HANDLE, DWORD);
    FARPROC(WINAPI* get_proc_address)(HMODULE, LPCSTR);
    DWORD(WINAPI* get_last_error)(void);
    HANDLE(WINAPI* create_thread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
    BOOL(WINAPI* close_handle)(HANDLE);
    void(WINAPI* sleep)(DWORD);
    void* (*calloc_fn)(size_t count, size_t size);
    void* (*malloc_fn)(size_t size);
    void (*free_fn)(void* p);
    DWORD(WINAPI* get_tick_count)(void);
    DWORD(WINAPI* get_current_process_id)(void);
    BOOL(WINAPI* process_id_to_session_id)(DWORD, DWORD*);
};
extern capture_os_table capture_os;
extern const capture_os_table capture_os_real;
