// Program entry: default frame rate, region, presenter, backend walk, and the
// hand-over to the presenter loop. Main thread only.
#pragma once

#include <cstdint>

#include "capture/eyes.h"

struct presenter;

// What the entry reaches outside its own module; tests replace entries.
struct app_os_table {
    const char* (*get_env)(const char* name);
    const eyes_backend* (*get_backends)(int32_t* count);
    void (*present_run)(struct presenter* pr);  // does not return in the program
};
extern app_os_table app_os;
extern const app_os_table app_os_real;

// The default frame rate from the command line: atoi of the first argument,
// 30 when there is none or it is below 1.
int32_t app_default_fps(int argc, char** argv);

// Runs the program; returns only on failure, with 1.
int app_main(int argc, char** argv);
