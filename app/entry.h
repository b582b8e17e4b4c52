// Program entry: default frame rate, region, presenter, backend walk, and the
// hand-over to the presenter loop. Main thread only.
#pragma once

#include <cstdint>
#include <windows.h>

#include "app/backends.h"
#include "capture/capture_os.h"
#include "capture/eyes.h"

struct presenter;

// What the entry reaches outside its own module; tests replace entries.
// Process-wide timing (app_timer_setup) loads winmm from the system directory
// and takes its exports through capture_os, as the backends do their
// libraries; the session the process runs in (app_session_check) is asked
// through capture_os too.
struct app_os_table {
    const char* (*get_env)(const char* name);
    const eyes_backend* (*get_backends)(int32_t* count);
    void (*present_run)(struct presenter* pr);  // does not return in the program
    // Process-wide timing: kernel32, already loaded, and the process.
    HMODULE(WINAPI* get_module_handle)(LPCSTR);
    HANDLE(WINAPI* get_current_process)(void);
};
extern app_os_table app_os;
extern const app_os_table app_os_real;

// The default frame rate from the command line: atoi of the first argument,
// 30 when there is none or it is below 1.
int32_t app_default_fps(int argc, char** argv);

// winmm's timeBeginPeriod and kernel32's SetProcessInformation, as looked up.
typedef UINT(WINAPI* app_time_begin_period_fn)(UINT period_ms);
typedef BOOL(WINAPI* app_set_process_information_fn)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);

// Once, before the first backend starts: 1 ms timer resolution for the life
// of the process (timeBeginPeriod(1), never ended), and, where the platform
// has the setting, the process is kept out of the power throttling that
// would ignore that resolution and out of the throttling of its execution
// speed (it asks for high quality of service even with its console
// minimised), in one request. A failed request is one log line and
// changes nothing else; an absent or refused throttling setting is silent.
void app_timer_setup(void);

// Once, at start: a process in session 0 (started as a service, or by a
// scheduled task run whether or not a user is logged on) sees no user's
// desktop; capture there copies session 0's own desktop. One line says so;
// any other session, or a session that cannot be told, says nothing.
void app_session_check(void);

// Runs the program; returns only on failure, with 1.
int app_main(int argc, char** argv);
