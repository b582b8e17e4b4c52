#include "capture/nvfbc.h"

#include <cstdlib>
#include <cstring>

#include "presenter/presenter.h"
#include "support/log.h"
#include "support/priority.h"

// An export's address (null when missing), to be cast to its own type.
static void* nvfbc_export(HMODULE lib, const char* name) {
    return reinterpret_cast<void*>(capture_os.get_proc_address(lib, name));
}

nvfbc_tosys* nvfbc_open_session(nvfbc_create_fn create_ex, void** buffer) {
    nvfbc_create_rec create;
    memset(&create, 0, sizeof create);
    create.version = NVFBC_CREATE_VERSION;
    create.interface_type = NVFBC_INTERFACE_TOSYS;
    if (create_ex(&create) != 0) return NULL;
    nvfbc_tosys* tosys = static_cast<nvfbc_tosys*>(create.tosys);
    if (!tosys) return NULL;

    *buffer = NULL;
    nvfbc_setup_rec setup;
    memset(&setup, 0, sizeof setup);
    setup.version = NVFBC_SETUP_VERSION;
    setup.flags = NVFBC_SETUP_FLAGS;
    setup.buffer_out = buffer;
    if (tosys->methods->setup(tosys, &setup) == 0 && *buffer != NULL) return tosys;
    tosys->methods->release(tosys);
    return NULL;
}

int nvfbc_init(presenter* pr, int32_t fps) {
    // Only the system directory, where the driver installs the library: the
    // ordinary search order would also take a copy from the current directory
    // or PATH and run it inside this process.
    HMODULE lib = capture_os.load_library_ex("NvFBC64.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) {
        unsigned long err = capture_os.get_last_error();
        log_os_error(LOG_CODE, err, "", "eyes(nvfbc): LoadLibrary NvFBC64.dll");
        return 0;
    }
    // From here on the library stays loaded on every path.

    // All four are looked up, in this order, before any is tested.
    nvfbc_set_global_flags_fn set_global_flags =
        reinterpret_cast<nvfbc_set_global_flags_fn>(nvfbc_export(lib, "NvFBC_SetGlobalFlags"));
    nvfbc_enable_fn enable = reinterpret_cast<nvfbc_enable_fn>(nvfbc_export(lib, "NvFBC_Enable"));
    nvfbc_create_fn create_ex = reinterpret_cast<nvfbc_create_fn>(nvfbc_export(lib, "NvFBC_CreateEx"));
    nvfbc_get_status_fn get_status = reinterpret_cast<nvfbc_get_status_fn>(nvfbc_export(lib, "NvFBC_GetStatusEx"));
    if (!enable || !create_ex || !get_status) {
        log_line("eyes(nvfbc): missing exports\n");
        return 0;
    }
    if (set_global_flags) set_global_flags(NVFBC_GLOBAL_FLAGS);

    if (enable(NVFBC_ENABLE) != 0) {
        log_line("eyes(nvfbc): NvFBC_Enable failed\n");
        return 0;
    }

    nvfbc_status_rec status;
    memset(&status, 0, sizeof status);
    status.version = NVFBC_STATUS_VERSION;
    if (get_status(&status) != 0 || (status.flags & NVFBC_STATUS_CAN_CAPTURE) == 0) {
        log_line("eyes(nvfbc): capture NOT possible on this GPU/license\n");
        return 0;
    }

    void* buffer = NULL;
    nvfbc_tosys* tosys = nvfbc_open_session(create_ex, &buffer);
    if (!tosys) {
        log_line("eyes(nvfbc): CreateEx/ToSysSetUp failed\n");
        return 0;
    }

    nvfbc_session* session = static_cast<nvfbc_session*>(capture_os.malloc_fn(sizeof *session));
    if (!session) {
        tosys->methods->release(tosys);
        return 0;
    }
    session->tosys = tosys;
    session->buffer = buffer;
    session->create_ex = create_ex;

    capture_args* args = static_cast<capture_args*>(capture_os.malloc_fn(sizeof *args));
    if (!args) {
        tosys->methods->release(tosys);
        capture_os.free_fn(session);
        return 0;
    }
    args->presenter = pr;
    args->fps = fps;
    args->session = session;

    pr->compose_cursor = 0;  // the library's frames are used as they come

    // The session record is complete before the thread that owns it starts.
    HANDLE thread = capture_os.create_thread(NULL, 0, nvfbc_capture_thread, args, 0, NULL);
    if (!thread) {
        tosys->methods->release(tosys);
        capture_os.free_fn(session);
        capture_os.free_fn(args);
        return 0;
    }
    capture_os.close_handle(thread);
    log_line("eyes(nvfbc): session up (ToSys ARGB/BGRA), iface=0x%lx\n", (unsigned long)status.iface_word);
    return 1;
}

void nvfbc_loop_begin(nvfbc_loop* loop, capture_args* args) {
    priority_raise("eyes(nvfbc)");
    memset(loop, 0, sizeof *loop);
    loop->presenter = args->presenter;
    loop->session = static_cast<nvfbc_session*>(args->session);
    capture_os.free_fn(args);
    loop->tosys = loop->session->tosys;
    loop->buffer = loop->session->buffer;
    loop->recreating = 0;
}

// A failed capture call: `what` names it.
static void nvfbc_turn_failed(nvfbc_loop* loop, const char* what) {
    if (capture_health_failed(&loop->health, capture_os.get_tick_count()))
        log_line("eyes(nvfbc): capture failing for 1 s (%s)\n", what);
}

// One attempt to open a new session; pauses when it fails.
static void nvfbc_reopen_attempt(nvfbc_loop* loop) {
    nvfbc_tosys* tosys = nvfbc_open_session(loop->session->create_ex, &loop->buffer);
    if (!tosys) {
        nvfbc_turn_failed(loop, "CreateEx/ToSysSetUp");
        capture_os.sleep(NVFBC_REOPEN_PAUSE_MS);
        return;
    }
    loop->tosys = tosys;
    loop->session->tosys = tosys;
    loop->session->buffer = loop->buffer;
    loop->recreating = 0;
}

static void nvfbc_capture_turn(nvfbc_loop* loop) {
    if (loop->recreating) {
        nvfbc_reopen_attempt(loop);
        return;
    }
    // No grab before a publication will want its image.
    uint32_t wait_ms = present_capture_wait_ms(loop->presenter, loop->taken_ns);
    if (wait_ms) {
        capture_os.sleep(wait_ms);
        return;
    }

    // Both records are rebuilt on the stack for every grab: nothing is
    // allocated per frame, and the library sees zeros in every word it is
    // not given.
    nvfbc_grab_info info;
    nvfbc_grab_rec grab;
    memset(&info, 0, sizeof info);
    memset(&grab, 0, sizeof grab);
    grab.version = NVFBC_GRAB_VERSION;
    grab.flags = NVFBC_GRAB_FLAGS;
    grab.wait_ms = NVFBC_GRAB_WAIT_MS;
    grab.info = &info;

    int32_t r = loop->tosys->methods->grab(loop->tosys, &grab);
    if (r == 0) {
        loop->taken_ns = present_clock_ns();
        // The must-recreate word means nothing after a successful grab. The
        // next grab is issued only after the hand-off has copied the buffer.
        if (info.width != 0 && info.height != 0)
            present_submit(loop->presenter, loop->buffer, info.width, info.height, info.buffer_width * 4u);
        if (capture_health_succeeded(&loop->health)) log_line("eyes(nvfbc): capture recovered\n");
        return;
    }
    nvfbc_turn_failed(loop, "grab");
    if (r == NVFBC_GRAB_INVALIDATED || info.must_recreate != 0) {
        log_line("eyes(nvfbc): session invalidated (r=%d), recreating\n", (int)r);
        loop->tosys->methods->release(loop->tosys);
        loop->tosys = NULL;
        loop->recreating = 1;
        nvfbc_reopen_attempt(loop);  // the first attempt follows the release at once
        return;
    }
    capture_os.sleep(NVFBC_FAIL_PAUSE_MS);
}

void nvfbc_capture_step(nvfbc_loop* loop) {
    nvfbc_capture_turn(loop);
    present_report_capture(loop->presenter, capture_health_flags(&loop->health));
}

DWORD WINAPI nvfbc_capture_thread(LPVOID args) {
    nvfbc_loop loop;
    nvfbc_loop_begin(&loop, static_cast<capture_args*>(args));
    for (;;) nvfbc_capture_step(&loop);
}
