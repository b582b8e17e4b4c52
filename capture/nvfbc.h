// The nvfbc capture backend: frames from the GPU driver's frame-buffer capture
// library, NvFBC64.dll, through a system-memory ("ToSys") capture session.
//
// Threads and ownership:
//   - nvfbc_init: main thread, once (the backend table's init). It loads the
//     library (never unloaded), opens one session, and hands an nvfbc_session
//     to the capture thread inside a capture_args.
//   - nvfbc_capture_thread: the capture thread. It frees the capture_args on
//     entry and from then on is the only user of the nvfbc_session, the
//     session interface and the frame buffer, none of which is ever released.
//   - nvfbc_open_session: the main thread inside nvfbc_init, then the capture
//     thread each time it recreates its session.
//   - nvfbc_loop_begin / nvfbc_capture_step: the capture thread's body, split
//     so that tests can drive it one step at a time.
//
// The records below are shared with the library: little-endian, fixed
// offsets, sizes pinned. The backend zero-fills each over its whole size and
// writes only the words it owns; the library sees every other byte as zero.
// The low 16 bits of each version word are its record's size in bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <windows.h>

#include "capture/capture_health.h"
#include "capture/capture_os.h"
#include "capture/eyes.h"

struct presenter;

// ---- records exchanged with the library --------------------------------------

static const uint32_t NVFBC_STATUS_VERSION = 0x50020200u;
static const uint32_t NVFBC_CREATE_VERSION = 0x50020200u;
static const uint32_t NVFBC_SETUP_VERSION = 0x500201F8u;
static const uint32_t NVFBC_GRAB_VERSION = 0x50010200u;

static const uint32_t NVFBC_GLOBAL_FLAGS = 2;          // NvFBC_SetGlobalFlags argument
static const uint32_t NVFBC_ENABLE = 1;                // NvFBC_Enable argument
static const uint32_t NVFBC_STATUS_CAN_CAPTURE = 1;    // bit 0 of the status flag word
static const uint32_t NVFBC_INTERFACE_TOSYS = 0x1204;  // create record: system-memory capture
static const uint32_t NVFBC_SETUP_FLAGS = 1;
static const uint32_t NVFBC_GRAB_FLAGS = 0x10;
static const uint32_t NVFBC_GRAB_WAIT_MS = 1000;
static const int32_t NVFBC_GRAB_INVALIDATED = -3;      // grab result: the session must be recreated

// Status query (NvFBC_GetStatusEx), 512 bytes.
struct nvfbc_status_rec {
    uint32_t version;        // backend: NVFBC_STATUS_VERSION
    uint32_t flags;          // library: bit 0 set = capture is possible
    uint32_t iface_word;     // library: printed by the "session up" line
    uint8_t reserved[500];
};

// Create (NvFBC_CreateEx), 512 bytes.
struct nvfbc_create_rec {
    uint32_t version;        // backend: NVFBC_CREATE_VERSION
    uint32_t interface_type; // backend: NVFBC_INTERFACE_TOSYS
    uint8_t reserved0[32];
    void* tosys;             // library: the new session's interface (an nvfbc_tosys)
    uint8_t reserved1[464];
};

// Session set-up (entry 0), 504 bytes.
struct nvfbc_setup_rec {
    uint32_t version;        // backend: NVFBC_SETUP_VERSION
    uint32_t flags;          // backend: NVFBC_SETUP_FLAGS
    uint8_t reserved0[8];
    void** buffer_out;       // backend: where the library stores the frame buffer's address
    uint8_t reserved1[480];
};

// What the library reports about one grab, 108 bytes.
struct nvfbc_grab_info {
    uint32_t width;          // frame width in pixels
    uint32_t height;         // frame height in rows
    uint32_t buffer_width;   // pixels per row of the frame buffer
    uint32_t reserved0[2];
    uint32_t must_recreate;  // non-zero: the session has to be recreated
    uint32_t reserved1[21];
};

// One grab (entry 1), 512 bytes.
struct nvfbc_grab_rec {
    uint32_t version;        // backend: NVFBC_GRAB_VERSION
    uint32_t flags;          // backend: NVFBC_GRAB_FLAGS
    uint8_t reserved0[20];
    uint32_t wait_ms;        // backend: NVFBC_GRAB_WAIT_MS
    nvfbc_grab_info* info;   // backend: filled by the library during the grab
    uint8_t reserved1[472];
};

static_assert(sizeof(nvfbc_status_rec) == 512, "status record size");
static_assert(offsetof(nvfbc_status_rec, flags) == 4, "status flags");
static_assert(offsetof(nvfbc_status_rec, iface_word) == 8, "status iface word");
static_assert((NVFBC_STATUS_VERSION & 0xFFFFu) == sizeof(nvfbc_status_rec), "status version carries its size");

static_assert(sizeof(nvfbc_create_rec) == 512, "create record size");
static_assert(offsetof(nvfbc_create_rec, interface_type) == 4, "create interface type");
static_assert(offsetof(nvfbc_create_rec, tosys) == 40, "create interface pointer");
static_assert((NVFBC_CREATE_VERSION & 0xFFFFu) == sizeof(nvfbc_create_rec), "create version carries its size");

static_assert(sizeof(nvfbc_setup_rec) == 504, "set-up record size");
static_assert(offsetof(nvfbc_setup_rec, flags) == 4, "set-up flags");
static_assert(offsetof(nvfbc_setup_rec, buffer_out) == 16, "set-up buffer variable");
static_assert((NVFBC_SETUP_VERSION & 0xFFFFu) == sizeof(nvfbc_setup_rec), "set-up version carries its size");

static_assert(sizeof(nvfbc_grab_info) == 108, "grab information size");
static_assert(offsetof(nvfbc_grab_info, height) == 4, "grab info height");
static_assert(offsetof(nvfbc_grab_info, buffer_width) == 8, "grab info buffer width");
static_assert(offsetof(nvfbc_grab_info, must_recreate) == 20, "grab info must-recreate word");

static_assert(sizeof(nvfbc_grab_rec) == 512, "grab record size");
static_assert(offsetof(nvfbc_grab_rec, flags) == 4, "grab flags");
static_assert(offsetof(nvfbc_grab_rec, wait_ms) == 28, "grab wait time");
static_assert(offsetof(nvfbc_grab_rec, info) == 32, "grab info pointer");
static_assert((NVFBC_GRAB_VERSION & 0xFFFFu) == sizeof(nvfbc_grab_rec), "grab version carries its size");

// ---- the library's entry points ------------------------------------------------

// The four exports; each takes one argument and returns a signed 32-bit result.
typedef int32_t (*nvfbc_set_global_flags_fn)(uint32_t flags);
typedef int32_t (*nvfbc_enable_fn)(uint32_t enable);
typedef int32_t (*nvfbc_get_status_fn)(nvfbc_status_rec* status);
typedef int32_t (*nvfbc_create_fn)(nvfbc_create_rec* create);

// The session interface: an object whose first word is its method table.
// Entries 2 and 3 are not used by the backend.
struct nvfbc_tosys;
struct nvfbc_tosys_methods {
    int32_t (*setup)(nvfbc_tosys* self, nvfbc_setup_rec* setup);   // 0: set up
    int32_t (*grab)(nvfbc_tosys* self, nvfbc_grab_rec* grab);      // 0: frame in buffer; -3: invalidated
    void* entry2;
    void* entry3;
    int32_t (*release)(nvfbc_tosys* self);                         // result ignored
};
struct nvfbc_tosys {
    const nvfbc_tosys_methods* methods;
};
static_assert(offsetof(nvfbc_tosys_methods, grab) == 8, "entry 1");
static_assert(offsetof(nvfbc_tosys_methods, release) == 32, "entry 4");

// ---- the backend -----------------------------------------------------------------

// Made by nvfbc_init (malloc), owned by the capture thread from its start and
// never freed there; the thread keeps it current across recreations.
struct nvfbc_session {
    nvfbc_tosys* tosys;        // the session interface
    void* buffer;              // the frame buffer the set-up reported
    nvfbc_create_fn create_ex; // NvFBC_CreateEx, to open a new session
};

// The backend's platform calls (the library and its exports, the thread, the
// pauses, the session records, the failing line's clock) go through
// capture_os; the library's own calls through its entry points and the
// session's method table.

// Pauses of the capture thread.
static const DWORD NVFBC_FAIL_PAUSE_MS = 50;     // after a failed grab
static const DWORD NVFBC_REOPEN_PAUSE_MS = 200;  // after a failed attempt to reopen

// nvfbc_init (declared with the table, capture/eyes.h) is the backend_init of
// the row "nvfbc": 1 when the capture thread runs, 0 when the backend is
// unavailable (everything it built released).

// Creates and sets up one session: the interface, or null with whatever it
// created released. *buffer receives the frame buffer's address; it is left
// untouched when the create step itself fails.
nvfbc_tosys* nvfbc_open_session(nvfbc_create_fn create_ex, void** buffer);

// The capture thread's own state.
struct nvfbc_loop {
    struct presenter* presenter;
    nvfbc_session* session;
    nvfbc_tosys* tosys;   // current interface; not used while recreating
    void* buffer;         // current frame buffer (the thread's buffer variable)
    int recreating;       // 1 between an invalidation and the next successful open
    capture_health health;  // failed grabs and reopen attempts, for the failing line
    uint64_t taken_ns;    // present_clock_ns of the last successful grab; 0: none
};

// Thread start: asks for capture priority (support/priority.h), takes the
// presenter and the session out of the capture_args and frees it.
void nvfbc_loop_begin(nvfbc_loop* loop, capture_args* args);
// One step: while grabbing, a sleep when the presenter wants no image yet
// (present_capture_wait_ms: until 2 ms before the publication it would feed
// is due; always while paused or stopped); else one grab and what follows it (hand-off, pause, or
// the start of a recreation with its first attempt); while recreating, one
// further attempt to open a session, with the 200 ms pause when it fails.
// Failed grabs and failed attempts to reopen are failures for capture_health:
// after a second of them "eyes(nvfbc): capture failing for 1 s (%s)" names
// the call that failed last, and the next successful grab writes
// "eyes(nvfbc): capture recovered". After every step the presenter is told
// (present_report_capture) whether capture is blocked: from the failing line
// to the next successful grab, with the cause "failing".
void nvfbc_capture_step(nvfbc_loop* loop);
// The thread body (argument: the capture_args). Never returns.
DWORD WINAPI nvfbc_capture_thread(LPVOID args);
