#include "support/priority.h"

#include "support/log.h"

const priority_os_table priority_os_real = {
    LoadLibraryExA, GetProcAddress, GetCurrentThread, SetThreadPriority, GetLastError,
};
priority_os_table priority_os = priority_os_real;

// The "Capture" task class; 0 with the call that failed and the system's
// error code when it cannot be had.
static HANDLE priority_task_class(const char** call, DWORD* err) {
    // Only the system directory: a copy of avrt.dll in the current directory
    // or on PATH would otherwise run inside this process.
    HMODULE avrt = priority_os.load_library_ex("avrt.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!avrt) {
        *call = "LoadLibrary avrt.dll";
        *err = priority_os.get_last_error();
        return NULL;
    }
    void* found = reinterpret_cast<void*>(priority_os.get_proc_address(avrt, "AvSetMmThreadCharacteristicsA"));
    priority_av_set_fn av_set = reinterpret_cast<priority_av_set_fn>(found);
    if (!av_set) {
        *call = "GetProcAddress AvSetMmThreadCharacteristicsA";
        *err = priority_os.get_last_error();
        return NULL;
    }
    DWORD index = 0;
    HANDLE task = av_set("Capture", &index);
    if (!task) {
        *call = "AvSetMmThreadCharacteristics Capture";
        *err = priority_os.get_last_error();
    }
    return task;
}

priority_result priority_raise(const char* who) {
    const char* call = "";
    DWORD err = 0;
    if (priority_task_class(&call, &err)) return PRIORITY_TASK_CLASS;
    if (priority_os.set_thread_priority(priority_os.get_current_thread(), THREAD_PRIORITY_ABOVE_NORMAL)) {
        log_os_error(LOG_CODE_TEXT, err, ", priority above normal", "%s: %s", who, call);
        return PRIORITY_ABOVE_NORMAL;
    }
    err = priority_os.get_last_error();
    log_os_error(LOG_CODE_TEXT, err, ", priority unchanged", "%s: SetThreadPriority", who);
    return PRIORITY_UNCHANGED;
}
