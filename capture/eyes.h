// Capture backends ("eyes") and what they share with the entry point.
//
// A backend's init (backend_init) runs on the main thread, at most once, in
// table order, after present_init and before present_run. It returns 1 when
// its capture thread runs and 0 when the backend is unavailable, having then
// released all it built. Before returning 1 it has written the presenter's
// compose_cursor; the entry point writes backend_id from the table's row. It hands a heap capture_args to its one
// capture thread, which copies what it needs, frees it, and runs until the
// process ends, handing frames to present_submit.
#pragma once

#include <cstdint>

#include "capture/backend_list.h"

struct presenter;

typedef int (*backend_init)(struct presenter* pr, int32_t fps);

struct eyes_backend {
    uint32_t id;        // BACKEND_*: the backend_id the entry point reports when this init starts
    const char* name;   // lower case, matched against EYES without regard to case
    backend_init init;
};

struct capture_args {
    struct presenter* presenter;  // where the thread hands its frames
    int32_t fps;                  // the default frame rate main passed to init
    void* session;                // the backend's session record, or null
};
static_assert(sizeof(capture_args) == 24, "capture_args is 24 bytes");

// The backend table itself is the program's (app/backends.h): capture
// declares the rows' type and each backend's init, the entry point lists them.

// Each backend's init, `name`_init.
#define EYES_DECLARE_INIT(value, NAME, name, meaning) int name##_init(struct presenter* pr, int32_t fps);
EYES_BACKEND_LIST(EYES_DECLARE_INIT)
#undef EYES_DECLARE_INIT
