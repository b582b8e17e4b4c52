// Capture priority for the two threads that carry frames: the capture thread
// and the presenter loop each call priority_raise once, as the first thing
// they do, on themselves. Any thread may call it; it touches only the calling
// thread.
//
// The thread joins the multimedia class scheduler's "Capture" task class
// (AvSetMmThreadCharacteristicsA from avrt.dll, loaded from the system
// directory only and never unloaded; the task handle is kept for the life of
// the thread, which never ends). Where that is not to be had, the thread asks
// for above-normal priority instead. A failure is one log line, prefixed with
// the caller's module ("present", "eyes(gdi)"), and changes nothing else: the
// thread runs on at the priority it has.
#pragma once

#include <windows.h>

// Platform calls of the module; tests replace entries one by one.
struct priority_os_table {
    HMODULE(WINAPI* load_library_ex)(LPCSTR, HANDLE, DWORD);
    FARPROC(WINAPI* get_proc_address)(HMODULE, LPCSTR);
    HANDLE(WINAPI* get_current_thread)(void);
    BOOL(WINAPI* set_thread_priority)(HANDLE, int);
    DWORD(WINAPI* get_last_error)(void);
};
extern priority_os_table priority_os;
extern const priority_os_table priority_os_real;

// avrt.dll's AvSetMmThreadCharacteristicsA.
typedef HANDLE(WINAPI* priority_av_set_fn)(LPCSTR task, LPDWORD task_index);

// How priority_raise ended.
enum priority_result {
    PRIORITY_TASK_CLASS = 0,    // in the "Capture" task class
    PRIORITY_ABOVE_NORMAL = 1,  // no task class; above-normal priority (one line)
    PRIORITY_UNCHANGED = 2,     // neither (one line)
};

// Raises the calling thread's priority as above. `who` begins the log line.
priority_result priority_raise(const char* who);
