// The desktop duplication backend against fake Direct3D 11 / DXGI objects.
//
// The fakes are plain C-layout COM objects: this file sees the interfaces in
// their C form (CINTERFACE), so each fake is a struct whose first member points
// to a method table of the interface's real layout, filled with a trap in every
// slot and with a fake in the slots the backend calls. The backend, built
// without CINTERFACE, calls them through the same tables as it would call the
// platform's objects. Every fake counts the references the backend holds and
// writes each call it receives to one ordered call list.
//
// The fakes answer as Microsoft documents the platform, unkind cases included;
// each such case names the documented behaviour beside it. One world (the
// adapters and their outputs, the devices made, the desktop surface) serves
// every test.
#define CINTERFACE
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <dxgi1_6.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "capture/dda.h"
#include "capture/display_colour.h"
#include "capture/eyes.h"
#include "consumer/deskring_consumer.h"
#include "presenter/cursor.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "support/log.h"
#include "tests/support/system_text.h"
#include "tests/support/upright.h"
#include "tests/support/watch_page.h"

namespace {

// A fault in the backend under test ends this program with a message instead
// of waiting for a debugger.
LONG WINAPI crash_filter(EXCEPTION_POINTERS* e) {
    fprintf(stderr, "dda_test: exception 0x%08lx at %p\n", (unsigned long)e->ExceptionRecord->ExceptionCode,
            e->ExceptionRecord->ExceptionAddress);
    fflush(stderr);
    ExitProcess(3);
}
const LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = SetUnhandledExceptionFilter(crash_filter);

std::vector<std::string> g_lines;
void capture_line(const char* line) { g_lines.push_back(line); }

// One fake COM object. `vtbl` must stay the first member: the backend reads
// the method table pointer from the object's first word.
struct fake_obj {
    const void* vtbl;
    char name[24];
    int refs;                   // references the backend holds
    const IID* qi_iid;          // the one interface QueryInterface answers
    fake_obj* qi_target;        // its answer; null: E_NOINTERFACE
    fake_obj* device;           // what a device made (context, textures, duplications): that device
    int removed;                // a device: removed (every later call on it and its children fails)
    uint32_t generation;        // a factory: the display layout it was made in
    uint32_t adapter, output;   // adapters, outputs, devices: where they are
    D3D11_TEXTURE2D_DESC desc;  // textures
    uint32_t pitch;             // textures: bytes per row of their pixels
    int data;                   // textures: index of their pixels in the world's buffers
    DXGI_OUTDUPL_DESC dupl;     // duplications
    fake_obj* output6;          // outputs: their IDXGIOutput6 (a fake of its own); null: they have none
    int shape_told;             // duplications: the pointer shape has been reported
    POINT pointer_told;         // duplications: the pointer position last reported
    int pointer_said;           //   (1: one was)
    int frames;                 // duplications: frames acquired and not released
    int acquisitions;           // duplications: frames acquired
    int mapped;                 // duplications: the desktop surface is mapped (MapDesktopSurface); textures: Map'ped
    int view;                   // textures: index of the buffer their mapping points to; -1: none yet
};

struct fake_output_layout {
    RECT coords;         // DesktopCoordinates
    BOOL attached;
    const wchar_t* name; // DeviceName
};
struct fake_adapter_layout {
    const wchar_t* description;
    std::vector<fake_output_layout> outputs;
    // DuplicateOutput on this adapter's outputs: DXGI_ERROR_UNSUPPORTED on
    // the discrete GPU of a hybrid laptop, which lists the panel that the
    // integrated GPU drives; S_OK: as for any other adapter.
    HRESULT duplicate_hr = S_OK;
    bool integrated = false;  // first in DXGI_GPU_PREFERENCE_MINIMUM_POWER order
};

// What one AcquireNextFrame does.
enum acquisition {
    IMAGE,    // a new desktop image (LastPresentTime set)
    POINTER,  // only the pointer moved: LastPresentTime 0, no new image
    TIMEOUT,  // DXGI_ERROR_WAIT_TIMEOUT
    LOST,     // DXGI_ERROR_ACCESS_LOST
    REMOVED,  // the device is removed now: DXGI_ERROR_DEVICE_REMOVED, and from now on
    RESET,    // the device is reset: DXGI_ERROR_DEVICE_RESET, and removed from now on
    FAILS,    // E_FAIL, nothing else changes
};

// What one image changed, as the duplication reports it: moves, then dirty
// rectangles, in the surface's own (un-turned) orientation.
struct frame_meta {
    std::vector<DXGI_OUTDUPL_MOVE_RECT> moves;
    std::vector<RECT> dirty;
    UINT accumulated = 1;  // AccumulatedFrames
};

const fake_adapter_layout ONE_DISPLAY = {L"Adapter Zero", {{{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY1"}}};

struct fake_world {
    std::deque<fake_obj> objs;  // stable addresses
    std::deque<std::vector<uint8_t>> buffers;
    std::vector<std::string> calls;

    // The display layout the factories enumerate. Adding or removing an
    // adapter makes the factories made before stale (layout_generation + 1);
    // a change of outputs alone does not.
    std::vector<fake_adapter_layout> layout = {ONE_DISPLAY};
    uint32_t layout_generation = 1;
    bool factory6 = false;  // factories have IDXGIFactory6 (Windows 10 1803 and later)

    // The desktop surface every frame hands out, and its content: frame
    // `content` draws pixel (x, y) as content << 24 | y << 12 | x.
    fake_obj* resource = nullptr;
    fake_obj* surface = nullptr;
    uint32_t content = 0;

    // Scripts: what the calls answer.
    HRESULT create_device_hr = S_OK;
    HRESULT factory_hr = S_OK;          // CreateDXGIFactory1
    bool no_factory_export = false;     // dxgi.dll without CreateDXGIFactory1
    bool no_dxgi_device = false;        // the device answers no IDXGIDevice
    bool no_output1 = false;            // outputs answer no IDXGIOutput1
    std::deque<HRESULT> duplicate_hrs;  // DuplicateOutput; empty: the documented answer
    // DuplicateOutput and DuplicateOutput1 refuse with this while it is set:
    // E_ACCESSDENIED while the secure desktop is up (lock screen, elevation
    // prompt, Ctrl+Alt+Del); DXGI_ERROR_NOT_CURRENTLY_AVAILABLE while the
    // system's limit of duplications of the output is reached;
    // DXGI_ERROR_SESSION_DISCONNECTED while the session is disconnected.
    HRESULT refusal = S_OK;
    bool protected_content = false;     // new images have protected content masked out
    bool first_frame_black = false;     // see POINTER in f_acquire
    bool system_memory = false;         // new duplications keep the desktop image in system memory
    HRESULT map_desktop_hr = S_OK;      // MapDesktopSurface fails with this
    uint32_t mode_w = 5, mode_h = 3;    // the mode a new duplication reports
    DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;
    bool output6 = false;               // outputs have IDXGIOutput6 (Windows 10 1703 and later)
    DXGI_COLOR_SPACE_TYPE colour_space = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;  // what GetDesc1 reports
    HRESULT duplicate1_hr = S_OK;       // DuplicateOutput1 refuses with this
    ULONG sdr_white_level = 3000;       // the display configuration's, for the display named DISPLAY1
    // The pointer as the duplication reports it, when pointer_pos is set:
    // the hot spot's desktop position, and a colour shape (blue, green, red,
    // alpha words). An acquisition reports the position (LastMouseUpdateTime,
    // PointerPosition: the shape's top-left) when it differs from the last
    // reported, and the shape (PointerShapeBufferSize) on a duplication's
    // first acquisition.
    const POINT* pointer_pos = nullptr;
    POINT pointer_hot = {0, 0};
    UINT pointer_w = 0, pointer_h = 0;
    std::vector<uint32_t> pointer_pixels;
    std::deque<HRESULT> texture_hrs;
    std::deque<acquisition> acquire;    // empty: IMAGE
    // What the next IMAGE acquisitions change, one entry each; empty: the
    // whole surface is drawn anew and no metadata is reported.
    std::deque<frame_meta> metas;
    frame_meta told;                    // the metadata of the frame held
    int meta_calls = 0;                 // GetFrameMoveRects and GetFrameDirtyRects
    bool frame_without_resource = false;
    HRESULT map_hr = S_OK;
    // ReleaseFrame answers this once when set: DXGI_ERROR_ACCESS_LOST when
    // the duplication has become invalid while the frame was held (a mode
    // change, a full-screen application, a secure desktop).
    HRESULT release_frame_hr = S_OK;
    bool remove_at_map = false;         // the device is removed just before Map
    uint32_t pitch_align = 64;          // staging rows are padded to this
    uint32_t tick = 0;                  // GetTickCount
    std::function<void()> on_sleep;     // runs as a Sleep begins (what another thread does meanwhile)
    std::string missing_library;        // LoadLibraryExA of this name fails (error 126)
    bool no_create_export = false;      // d3d11.dll without D3D11CreateDevice
    std::vector<std::string> loads;     // LoadLibraryExA and GetProcAddress, in order
    bool fail_calloc = false, fail_malloc = false;
    HANDLE thread_handle = (HANDLE)(intptr_t)0x7770;
    // A desktop presenting a new image every vsync_ns of *clock (0: untimed):
    // AcquireNextFrame returns at once when one was presented since the last
    // acquisition, else at the next (it waits for an update, as documented).
    uint64_t vsync_ns = 0;
    uint64_t* clock = nullptr;
    uint64_t last_acquire_ns = 0;
    std::vector<std::pair<uint64_t, int32_t>> acquired_at;  // when, and the pointer's x it reported
    DWORD slept_ms = 0;                 // Sleep's total
    int park_after_frames = -1;         // >= 0: AcquireNextFrame parks for ever after this many frames
    HANDLE parked = nullptr;

    int factories_made = 0, devices_made = 0, dups_made = 0, textures_made = 0;
    int frames_given = 0, frames_held = 0, copies = 0, maps = 0;
    LONGLONG qpc = 1000;
    void* session_block = nullptr;
    void* args_block = nullptr;
    D3D11_TEXTURE2D_DESC last_desc{};
    presenter* pr = nullptr;

    // CreateThread's arguments.
    LPTHREAD_START_ROUTINE thread_start = nullptr;
    capture_args* thread_arg = nullptr;
    bool thread_flags_default = false;

    fake_obj* make(const std::string& name, const void* vtbl) {
        objs.emplace_back();
        fake_obj* o = &objs.back();
        memset(o, 0, sizeof *o);
        o->vtbl = vtbl;
        o->data = -1;
        o->view = -1;
        snprintf(o->name, sizeof o->name, "%s", name.c_str());
        return o;
    }
    const char* name_of(const void* p) {
        for (fake_obj& o : objs)
            if (&o == p) return o.name;
        return p ? "unknown" : "null";
    }
    void call(const std::string& s) { calls.push_back(s); }
    std::vector<std::string> take_calls() {
        std::vector<std::string> c;
        c.swap(calls);
        return c;
    }
};
fake_world* W;

fake_obj* as_obj(const void* p) { return static_cast<fake_obj*>(const_cast<void*>(p)); }
bool gone(const fake_obj* o) { return o->device && o->device->removed; }

template <class T> HRESULT pop_hr(std::deque<T>& q) {
    if (q.empty()) return S_OK;
    HRESULT hr = q.front();
    q.pop_front();
    return hr;
}

uint32_t content_pixel(uint32_t content, uint32_t x, uint32_t y) { return content << 24 | y << 12 | x; }

// An advanced-colour surface: FP16 red, green, blue, alpha. Its pixels take
// values from a palette whose bytes at 240 nits are worked out by hand
// (0; 0.5: 113; 1.0: 156; 2.0: 213; 10.0: clipped, 255).
const uint16_t FP16_PALETTE[5] = {0x0000, 0x3800, 0x3C00, 0x4000, 0x4900};
const uint8_t FP16_AT_240_NITS[5] = {0, 113, 156, 213, 255};
// At 120 nits every value is twice as bright as at 240: entry i is entry
// i + 1's at 240 nits, 2.0 and 10.0 clipped.
const uint8_t FP16_AT_120_NITS[5] = {0, 156, 213, 255, 255};
// Frame `content`'s FP16 pixel (x, y): palette entries for red, green, blue.
void fp16_entries(uint32_t content, uint32_t x, uint32_t y, int e[3]) {
    e[0] = (int)((x + content) % 5);
    e[1] = (int)((y + content) % 5);
    e[2] = (int)((x + y) % 5);
}
uint32_t bytes_per_pixel(DXGI_FORMAT f) { return f == DXGI_FORMAT_R16G16B16A16_FLOAT ? 8 : 4; }

// Draws frame `content` into a texture's pixels.
void draw(fake_obj* t, uint32_t content) {
    std::vector<uint8_t>& px = W->buffers[t->data];
    for (uint32_t y = 0; y < t->desc.Height; y++)
        for (uint32_t x = 0; x < t->desc.Width; x++) {
            if (t->desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT) {
                int e[3];
                fp16_entries(content, x, y, e);
                uint16_t h[4] = {FP16_PALETTE[e[0]], FP16_PALETTE[e[1]], FP16_PALETTE[e[2]], 0x3C00};
                memcpy(&px[(size_t)y * t->pitch + x * 8], h, 8);
                continue;
            }
            uint32_t v = content_pixel(content, x, y);
            memcpy(&px[(size_t)y * t->pitch + x * 4], &v, 4);
        }
}
// An image that changed only as `m` says (8-bit surfaces): each move copies
// its source rectangle to its destination, as of the image before, then each
// dirty rectangle gets frame `content`'s pixels.
void change(fake_obj* t, const frame_meta& m, uint32_t content) {
    std::vector<uint8_t>& px = W->buffers[t->data];
    const std::vector<uint8_t> before = px;
    for (const DXGI_OUTDUPL_MOVE_RECT& mv : m.moves)
        for (LONG y = mv.DestinationRect.top; y < mv.DestinationRect.bottom; y++)
            for (LONG x = mv.DestinationRect.left; x < mv.DestinationRect.right; x++) {
                LONG sx = mv.SourcePoint.x + x - mv.DestinationRect.left, sy = mv.SourcePoint.y + y - mv.DestinationRect.top;
                memcpy(&px[(size_t)y * t->pitch + x * 4], &before[(size_t)sy * t->pitch + sx * 4], 4);
            }
    for (const RECT& r : m.dirty)
        for (LONG y = r.top; y < r.bottom; y++)
            for (LONG x = r.left; x < r.right; x++) {
                uint32_t v = content_pixel(content, (uint32_t)x, (uint32_t)y);
                memcpy(&px[(size_t)y * t->pitch + x * 4], &v, 4);
            }
}
// Gives a texture pixels: rows padded to the world's alignment, zero (black).
void give_pixels(fake_obj* t) {
    uint32_t row = t->desc.Width * bytes_per_pixel(t->desc.Format);
    t->pitch = (row + W->pitch_align - 1) / W->pitch_align * W->pitch_align;
    W->buffers.emplace_back((size_t)t->pitch * t->desc.Height, 0);
    t->data = (int)W->buffers.size() - 1;
}

// A slot the backend must never call.
void unexpected_method() {
    fprintf(stderr, "dda_test: the backend called a method no fake implements\n");
    fflush(stderr);
    abort();
}

template <class VT> void fill_traps(VT& vt) {
    typedef void (*slot)();
    slot* slots = reinterpret_cast<slot*>(&vt);
    for (size_t i = 0; i < sizeof vt / sizeof(slot); i++) slots[i] = unexpected_method;
}

// What a texture's mapping pointed to after Unmap (or the texture's end):
// Map's pointer is invalid then, and a read through it shows this.
const uint8_t POISON = 0xA5;
void poison_view(fake_obj* t) {
    std::vector<uint8_t>& v = W->buffers[t->view];
    std::fill(v.begin(), v.end(), POISON);
}

// IUnknown of every fake.
HRESULT obj_qi(fake_obj* o, REFIID iid, void** out) {
    if (memcmp(&iid, &IID_IDXGIFactory6, sizeof(IID)) == 0) {
        // Asked of factories only: E_NOINTERFACE before Windows 10 1803.
        W->call(std::string("QueryInterface ") + o->name + " IDXGIFactory6");
        *out = nullptr;
        EXPECT_EQ(strncmp(o->name, "factory", 7), 0) << o->name << " is not a factory";
        if (!W->factory6) return E_NOINTERFACE;
        o->refs++;
        *out = o;
        return S_OK;
    }
    if (memcmp(&iid, &IID_IDXGIOutput6, sizeof(IID)) == 0) {
        // Asked of outputs only. QueryInterface: E_NOINTERFACE for an
        // interface the object does not have (IDXGIOutput6 before Windows 10
        // 1703).
        W->call(std::string("QueryInterface ") + o->name + " IDXGIOutput6");
        *out = nullptr;
        EXPECT_EQ(o->qi_iid, &IID_IDXGIOutput1) << o->name << " is not an output";
        if (!o->output6) return E_NOINTERFACE;
        o->output6->refs++;
        *out = o->output6;
        return S_OK;
    }
    W->call(std::string("QueryInterface ") + o->name);
    *out = nullptr;
    if (!o->qi_iid || memcmp(&iid, o->qi_iid, sizeof(IID)) != 0) {
        ADD_FAILURE() << "QueryInterface on " << o->name << " for an interface it was not expected to be asked for";
        return E_NOINTERFACE;
    }
    if (!o->qi_target) return E_NOINTERFACE;
    o->qi_target->refs++;
    *out = o->qi_target;
    return S_OK;
}
template <class I> HRESULT STDMETHODCALLTYPE f_qi(I* self, REFIID iid, void** out) { return obj_qi(as_obj(self), iid, out); }
template <class I> ULONG STDMETHODCALLTYPE f_addref(I* self) { return (ULONG)++as_obj(self)->refs; }
template <class I> ULONG STDMETHODCALLTYPE f_release(I* self) {
    fake_obj* o = as_obj(self);
    W->call(std::string("Release ") + o->name);
    if (o->refs <= 0) ADD_FAILURE() << o->name << " released more often than referenced";
    if (o->refs == 1 && o->view >= 0) poison_view(o);  // the texture's memory is gone with it
    if (--o->refs == 0 && o->frames > 0) {
        // A duplication released with a frame held gives the frame up too.
        W->frames_held -= o->frames;
        o->frames = 0;
    }
    return (ULONG)o->refs;
}
template <class I, class VT> void fill_unknown(VT& vt) {
    fill_traps(vt);
    vt.QueryInterface = f_qi<I>;
    vt.AddRef = f_addref<I>;
    vt.Release = f_release<I>;
}

// --- the methods the backend calls ------------------------------------------

HRESULT STDMETHODCALLTYPE f_enum_adapters(IDXGIFactory6* self, UINT index, IDXGIAdapter1** out);
HRESULT STDMETHODCALLTYPE f_enum_by_preference(IDXGIFactory6* self, UINT index, DXGI_GPU_PREFERENCE pref, REFIID iid,
                                               void** out);
BOOL STDMETHODCALLTYPE f_is_current(IDXGIFactory6* self) {
    W->call(std::string("IsCurrent ") + as_obj(self)->name);
    // IsCurrent: FALSE only when an adapter became available or went away
    // after the factory was made. A primary display moved to another output
    // (another display made the main one, docking, a monitor unplugged from
    // the same adapter) leaves it TRUE.
    return as_obj(self)->generation == W->layout_generation;
}
HRESULT STDMETHODCALLTYPE f_enum_outputs(IDXGIAdapter* self, UINT index, IDXGIOutput** out);
HRESULT STDMETHODCALLTYPE f_enum_outputs1(IDXGIAdapter1* self, UINT index, IDXGIOutput** out) {
    return f_enum_outputs(reinterpret_cast<IDXGIAdapter*>(self), index, out);
}
HRESULT STDMETHODCALLTYPE f_adapter_desc1(IDXGIAdapter1* self, DXGI_ADAPTER_DESC1* desc) {
    fake_obj* a = as_obj(self);
    W->call(std::string("GetDesc1 ") + a->name);
    memset(desc, 0, sizeof *desc);
    wcsncpy(desc->Description, W->layout[a->adapter].description, 127);
    desc->AdapterLuid.LowPart = 0x100 + a->adapter;
    return S_OK;
}
// What DXGI_OUTPUT_DESC and DXGI_OUTPUT_DESC1 share, for output `o`.
template <class D> void output_desc(const fake_obj* o, D* desc) {
    const fake_output_layout& out = W->layout[o->adapter].outputs[o->output];
    memset(desc, 0, sizeof *desc);
    wcsncpy(desc->DeviceName, out.name, 31);
    desc->DesktopCoordinates = out.coords;
    desc->AttachedToDesktop = out.attached;
    desc->Rotation = W->rotation;
}
HRESULT STDMETHODCALLTYPE f_output_desc(IDXGIOutput1* self, DXGI_OUTPUT_DESC* desc) {
    fake_obj* o = as_obj(self);
    W->call(std::string("GetDesc ") + o->name);
    output_desc(o, desc);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_get_adapter(IDXGIDevice* self, IDXGIAdapter** out);
HRESULT STDMETHODCALLTYPE f_duplicate(IDXGIOutput1* self, IUnknown* device, IDXGIOutputDuplication** out);
HRESULT STDMETHODCALLTYPE f_output_desc1(IDXGIOutput6* self, DXGI_OUTPUT_DESC1* desc) {
    fake_obj* o = as_obj(self);
    W->call(std::string("GetDesc1 ") + o->name);
    output_desc(o, desc);
    desc->ColorSpace = W->colour_space;
    desc->BitsPerColor = W->colour_space == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020 ? 10 : 8;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_duplicate1(IDXGIOutput6* self, IUnknown* device, UINT flags, UINT count,
                                       const DXGI_FORMAT* formats, IDXGIOutputDuplication** out);
void STDMETHODCALLTYPE f_dupl_desc(IDXGIOutputDuplication* self, DXGI_OUTDUPL_DESC* desc) {
    fake_obj* o = as_obj(self);
    W->call(std::string("GetDesc ") + o->name);
    *desc = o->dupl;
}
HRESULT STDMETHODCALLTYPE f_acquire(IDXGIOutputDuplication* self, UINT timeout, DXGI_OUTDUPL_FRAME_INFO* info,
                                    IDXGIResource** out) {
    fake_obj* dup = as_obj(self);
    W->call(std::string("AcquireNextFrame ") + dup->name + " " + std::to_string(timeout));
    if (W->park_after_frames >= 0 && W->frames_given == W->park_after_frames) {
        // The capture thread stays here for the rest of the process.
        SetEvent(W->parked);
        for (;;) Sleep(INFINITE);
    }
    EXPECT_NE(info, nullptr);
    EXPECT_EQ(*out, nullptr);
    memset(info, 0, sizeof *info);
    if (gone(dup)) return DXGI_ERROR_DEVICE_REMOVED;
    // AcquireNextFrame: DXGI_ERROR_INVALID_CALL when the previous frame was
    // not released.
    if (dup->frames > 0) return DXGI_ERROR_INVALID_CALL;
    if (W->vsync_ns) {
        uint64_t now = *W->clock;
        uint64_t last_vsync = now / W->vsync_ns * W->vsync_ns;
        if (last_vsync <= W->last_acquire_ns) *W->clock = last_vsync + W->vsync_ns;
        W->last_acquire_ns = *W->clock;
        W->acquired_at.push_back({*W->clock, W->pointer_pos ? W->pointer_pos->x : 0});
    }
    acquisition a = IMAGE;
    if (!W->acquire.empty()) {
        a = W->acquire.front();
        W->acquire.pop_front();
    }
    switch (a) {
    case TIMEOUT: return DXGI_ERROR_WAIT_TIMEOUT;
    case LOST: return DXGI_ERROR_ACCESS_LOST;
    case FAILS: return E_FAIL;
    case REMOVED: dup->device->removed = 1; return DXGI_ERROR_DEVICE_REMOVED;
    case RESET: dup->device->removed = 1; return DXGI_ERROR_DEVICE_RESET;
    case IMAGE:
        // A new desktop image: LastPresentTime is its time stamp.
        if (W->metas.empty()) {
            draw(W->surface, ++W->content);
            W->told = frame_meta();
            info->AccumulatedFrames = 1;
        } else {
            // DXGI_OUTDUPL_FRAME_INFO.TotalMetadataBufferSize: the bytes of
            // this frame's move and dirty rectangles; the image already holds
            // the moves' results and the dirty rectangles' new pixels.
            W->told = W->metas.front();
            W->metas.pop_front();
            change(W->surface, W->told, ++W->content);
            info->TotalMetadataBufferSize = (UINT)(W->told.moves.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT) +
                                                   W->told.dirty.size() * sizeof(RECT));
            info->AccumulatedFrames = W->told.accumulated;
        }
        info->LastPresentTime.QuadPart = ++W->qpc;
        // ProtectedContentMaskedOut: TRUE when the desktop image holds
        // protected content (DRM video, a window excluded from capture) that
        // the system has blackened in it.
        info->ProtectedContentMaskedOut = W->protected_content;
        break;
    case POINTER:
        // DXGI_OUTDUPL_FRAME_INFO: LastPresentTime 0 means the desktop image
        // was not updated since the last acquisition; only the pointer moved
        // (LastMouseUpdateTime). AccumulatedFrames and TotalMetadataBufferSize
        // are 0. The surface handed out is the same, unchanged.
        info->LastMouseUpdateTime.QuadPart = ++W->qpc;
        info->PointerPosition.Visible = TRUE;
        // Users' reports: a new duplication's first frame, saying no new
        // image (LastPresentTime 0), can hand out a surface of all zeros.
        if (W->first_frame_black && dup->acquisitions == 0) {
            std::vector<uint8_t>& px = W->buffers[W->surface->data];
            std::fill(px.begin(), px.end(), 0);
        }
        break;
    }
    dup->acquisitions++;
    if (W->pointer_pos) {
        // PointerPosition.Position is where the shape's top-left is drawn.
        POINT at = {W->pointer_pos->x - W->pointer_hot.x, W->pointer_pos->y - W->pointer_hot.y};
        if (!dup->pointer_said || at.x != dup->pointer_told.x || at.y != dup->pointer_told.y) {
            info->LastMouseUpdateTime.QuadPart = ++W->qpc;
            info->PointerPosition.Position = at;
            info->PointerPosition.Visible = TRUE;
            dup->pointer_told = at;
            dup->pointer_said = 1;
        }
        if (!dup->shape_told) {
            info->PointerShapeBufferSize = W->pointer_w * W->pointer_h * 4;
            dup->shape_told = 1;
        }
    }
    W->frames_given++;
    W->frames_held++;
    dup->frames++;
    if (!W->frame_without_resource) {
        W->resource->refs++;
        *out = reinterpret_cast<IDXGIResource*>(W->resource);
    }
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_pointer_shape(IDXGIOutputDuplication* self, UINT size, void* buf, UINT* required,
                                          DXGI_OUTDUPL_POINTER_SHAPE_INFO* info) {
    fake_obj* dup = as_obj(self);
    W->call(std::string("GetFramePointerShape ") + dup->name);
    if (gone(dup)) return DXGI_ERROR_DEVICE_REMOVED;
    // GetFramePointerShape: DXGI_ERROR_INVALID_CALL without a frame held;
    // DXGI_ERROR_MORE_DATA, with the size required, when the buffer is too small.
    if (dup->frames <= 0) return DXGI_ERROR_INVALID_CALL;
    *required = W->pointer_w * W->pointer_h * 4;
    if (size < *required) return DXGI_ERROR_MORE_DATA;
    memcpy(buf, W->pointer_pixels.data(), *required);
    info->Type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR;
    info->Width = W->pointer_w;
    info->Height = W->pointer_h;
    info->Pitch = W->pointer_w * 4;
    info->HotSpot = W->pointer_hot;
    return S_OK;
}
// GetFrameMoveRects and GetFrameDirtyRects: DXGI_ERROR_INVALID_CALL without a
// frame held; DXGI_ERROR_MORE_DATA, with the size required, when the buffer
// is too small; else the rectangles, and the bytes written in *required.
template <class T> HRESULT give_rects(fake_obj* dup, const std::vector<T>& rects, UINT size, void* buf, UINT* required) {
    W->meta_calls++;
    if (gone(dup)) return DXGI_ERROR_DEVICE_REMOVED;
    if (dup->frames <= 0) return DXGI_ERROR_INVALID_CALL;
    *required = (UINT)(rects.size() * sizeof(T));
    if (size < *required) return DXGI_ERROR_MORE_DATA;
    if (!rects.empty()) memcpy(buf, rects.data(), *required);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_move_rects(IDXGIOutputDuplication* self, UINT size, DXGI_OUTDUPL_MOVE_RECT* buf,
                                       UINT* required) {
    W->call(std::string("GetFrameMoveRects ") + as_obj(self)->name);
    return give_rects(as_obj(self), W->told.moves, size, buf, required);
}
HRESULT STDMETHODCALLTYPE f_dirty_rects(IDXGIOutputDuplication* self, UINT size, RECT* buf, UINT* required) {
    W->call(std::string("GetFrameDirtyRects ") + as_obj(self)->name);
    return give_rects(as_obj(self), W->told.dirty, size, buf, required);
}
HRESULT STDMETHODCALLTYPE f_map_desktop(IDXGIOutputDuplication* self, DXGI_MAPPED_RECT* out) {
    fake_obj* dup = as_obj(self);
    W->call(std::string("MapDesktopSurface ") + dup->name);
    memset(out, 0, sizeof *out);
    if (gone(dup)) return DXGI_ERROR_DEVICE_REMOVED;
    // MapDesktopSurface: DXGI_ERROR_UNSUPPORTED when the desktop image is not
    // in system memory (DesktopImageInSystemMemory FALSE); DXGI_ERROR_INVALID_CALL
    // without a frame held or with the surface mapped already.
    if (!dup->dupl.DesktopImageInSystemMemory) return DXGI_ERROR_UNSUPPORTED;
    if (dup->frames <= 0 || dup->mapped) return DXGI_ERROR_INVALID_CALL;
    if (FAILED(W->map_desktop_hr)) return W->map_desktop_hr;
    dup->mapped = 1;
    out->Pitch = (INT)W->surface->pitch;
    out->pBits = W->buffers[W->surface->data].data();
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_unmap_desktop(IDXGIOutputDuplication* self) {
    fake_obj* dup = as_obj(self);
    W->call(std::string("UnMapDesktopSurface ") + dup->name + " after submit " +
            std::to_string(W->pr ? W->pr->submit_count : 0));
    // UnMapDesktopSurface: DXGI_ERROR_INVALID_CALL when nothing is mapped.
    if (!dup->mapped) {
        ADD_FAILURE() << "UnMapDesktopSurface without a map";
        return DXGI_ERROR_INVALID_CALL;
    }
    dup->mapped = 0;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_release_frame(IDXGIOutputDuplication* self) {
    fake_obj* dup = as_obj(self);
    W->call(std::string("ReleaseFrame ") + dup->name);
    // On a removed device the frame stays with the duplication until that
    // is released.
    if (gone(dup)) return DXGI_ERROR_DEVICE_REMOVED;
    // ReleaseFrame: DXGI_ERROR_INVALID_CALL when no frame is held.
    if (dup->frames <= 0) {
        ADD_FAILURE() << "ReleaseFrame without a frame";
        return DXGI_ERROR_INVALID_CALL;
    }
    HRESULT hr = W->release_frame_hr;
    W->release_frame_hr = S_OK;
    // The frame stays with an invalid duplication until that is released.
    if (FAILED(hr)) return hr;
    dup->frames--;
    W->frames_held--;
    return S_OK;
}
void STDMETHODCALLTYPE f_texture_desc(ID3D11Texture2D* self, D3D11_TEXTURE2D_DESC* desc) {
    W->call(std::string("GetDesc ") + as_obj(self)->name);
    *desc = as_obj(self)->desc;
}
// Formats of one type group copy into each other.
bool same_group(DXGI_FORMAT a, DXGI_FORMAT b) {
    auto group = [](DXGI_FORMAT f) {
        return f == DXGI_FORMAT_B8G8R8A8_UNORM || f == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB ? DXGI_FORMAT_B8G8R8A8_TYPELESS : f;
    };
    return group(a) == group(b);
}
void STDMETHODCALLTYPE f_copy(ID3D11DeviceContext* self, ID3D11Resource* dst, ID3D11Resource* src) {
    W->call(std::string("CopyResource ") + W->name_of(dst) + " <- " + W->name_of(src));
    W->copies++;
    fake_obj* d = as_obj(dst);
    fake_obj* s = as_obj(src);
    // A mapped resource cannot be the GPU's destination (ID3D11DeviceContext::Map:
    // the application must unmap it before the GPU may use it).
    if (d->mapped) ADD_FAILURE() << "CopyResource into " << d->name << " while it is mapped";
    // CopyResource: source and destination must have identical dimensions and
    // compatible formats; otherwise the call does nothing (it returns nothing
    // to say so). On a removed device nothing happens either.
    if (gone(as_obj(self))) return;
    if (d->desc.Width != s->desc.Width || d->desc.Height != s->desc.Height || !same_group(d->desc.Format, s->desc.Format))
        return;
    for (uint32_t y = 0; y < s->desc.Height; y++)
        memcpy(&W->buffers[d->data][(size_t)y * d->pitch], &W->buffers[s->data][(size_t)y * s->pitch],
               (size_t)s->desc.Width * bytes_per_pixel(s->desc.Format));
}
HRESULT STDMETHODCALLTYPE f_map(ID3D11DeviceContext* self, ID3D11Resource* res, UINT sub, D3D11_MAP type, UINT flags,
                                D3D11_MAPPED_SUBRESOURCE* out) {
    W->call(std::string("Map ") + W->name_of(res) + " " + std::to_string(sub) + " " + std::to_string((int)type) + " " +
            std::to_string(flags));
    W->maps++;
    memset(out, 0, sizeof *out);
    if (W->remove_at_map) {
        W->remove_at_map = false;
        as_obj(self)->device->removed = 1;
    }
    if (gone(as_obj(self))) return DXGI_ERROR_DEVICE_REMOVED;
    if (FAILED(W->map_hr)) return W->map_hr;
    // Map: the row pitch may be larger than a row of pixels. The pointer
    // stays valid until Unmap: the fake hands out a view of the texture's
    // pixels, poisoned at Unmap.
    fake_obj* t = as_obj(res);
    if (t->mapped) {
        ADD_FAILURE() << t->name << " mapped twice";
        return E_INVALIDARG;
    }
    if (t->view < 0) {
        W->buffers.emplace_back(W->buffers[t->data].size(), 0);
        t->view = (int)W->buffers.size() - 1;
    }
    W->buffers[t->view] = W->buffers[t->data];
    t->mapped = 1;
    out->pData = W->buffers[t->view].data();
    out->RowPitch = t->pitch;
    out->DepthPitch = t->pitch * t->desc.Height;
    return S_OK;
}
void STDMETHODCALLTYPE f_unmap(ID3D11DeviceContext* self, ID3D11Resource* res, UINT sub) {
    // The submit count shows whether the frame had been handed over before.
    W->call(std::string("Unmap ") + W->name_of(res) + " " + std::to_string(sub) + " after submit " +
            std::to_string(W->pr ? W->pr->submit_count : 0));
    fake_obj* t = as_obj(res);
    if (!t->mapped) {
        ADD_FAILURE() << "Unmap of " << t->name << ", which is not mapped";
        return;
    }
    // Unmap: the pointer Map returned is invalid from now on.
    t->mapped = 0;
    poison_view(t);
}
HRESULT STDMETHODCALLTYPE f_create_texture(ID3D11Device* self, const D3D11_TEXTURE2D_DESC* desc,
                                          const D3D11_SUBRESOURCE_DATA* init, ID3D11Texture2D** out);

// The method tables, one per interface.
struct fake_vtables {
    IDXGIFactory6Vtbl factory;  // one object serves as IDXGIFactory1 and IDXGIFactory6
    ID3D11DeviceVtbl device;
    ID3D11DeviceContextVtbl context;
    IDXGIDeviceVtbl dxgi_device;
    IDXGIAdapter1Vtbl adapter;
    IDXGIOutput1Vtbl output;
    IDXGIOutput6Vtbl output6;
    IDXGIOutputDuplicationVtbl duplication;
    IDXGIResourceVtbl resource;
    ID3D11Texture2DVtbl texture;
    fake_vtables() {
        fill_unknown<IDXGIFactory6>(factory);
        factory.EnumAdapters1 = f_enum_adapters;
        factory.IsCurrent = f_is_current;
        factory.EnumAdapterByGpuPreference = f_enum_by_preference;
        fill_unknown<ID3D11Device>(device);
        device.CreateTexture2D = f_create_texture;
        fill_unknown<ID3D11DeviceContext>(context);
        context.CopyResource = f_copy;
        context.Map = f_map;
        context.Unmap = f_unmap;
        fill_unknown<IDXGIDevice>(dxgi_device);
        dxgi_device.GetAdapter = f_get_adapter;
        fill_unknown<IDXGIAdapter1>(adapter);
        adapter.EnumOutputs = f_enum_outputs1;
        adapter.GetDesc1 = f_adapter_desc1;
        // One object serves as IDXGIOutput and as IDXGIOutput1 (whose method
        // table begins with IDXGIOutput's).
        fill_unknown<IDXGIOutput1>(output);
        output.GetDesc = f_output_desc;
        output.DuplicateOutput = f_duplicate;
        fill_unknown<IDXGIOutput6>(output6);
        output6.GetDesc1 = f_output_desc1;
        output6.DuplicateOutput1 = f_duplicate1;
        fill_unknown<IDXGIOutputDuplication>(duplication);
        duplication.GetDesc = f_dupl_desc;
        duplication.AcquireNextFrame = f_acquire;
        duplication.ReleaseFrame = f_release_frame;
        duplication.GetFramePointerShape = f_pointer_shape;
        duplication.MapDesktopSurface = f_map_desktop;
        duplication.UnMapDesktopSurface = f_unmap_desktop;
        duplication.GetFrameMoveRects = f_move_rects;
        duplication.GetFrameDirtyRects = f_dirty_rects;
        fill_unknown<IDXGIResource>(resource);
        fill_unknown<ID3D11Texture2D>(texture);
        texture.GetDesc = f_texture_desc;
    }
};
const fake_vtables& vtables() {
    static const fake_vtables v;
    return v;
}

IDXGIAdapter1* make_adapter(UINT index) {
    fake_obj* a = W->make("adapter" + std::to_string(index), &vtables().adapter);
    a->adapter = index;
    a->refs = 1;
    return reinterpret_cast<IDXGIAdapter1*>(a);
}
HRESULT STDMETHODCALLTYPE f_enum_adapters(IDXGIFactory6* self, UINT index, IDXGIAdapter1** out) {
    W->call("EnumAdapters1 " + std::to_string(index));
    *out = nullptr;
    // EnumAdapters1: DXGI_ERROR_NOT_FOUND past the last adapter.
    if (index >= W->layout.size()) return DXGI_ERROR_NOT_FOUND;
    *out = make_adapter(index);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_enum_by_preference(IDXGIFactory6* self, UINT index, DXGI_GPU_PREFERENCE pref, REFIID iid,
                                               void** out) {
    W->call("EnumAdapterByGpuPreference " + std::to_string(index));
    EXPECT_EQ((int)pref, (int)DXGI_GPU_PREFERENCE_MINIMUM_POWER);
    EXPECT_EQ(memcmp(&iid, &IID_IDXGIAdapter1, sizeof(IID)), 0);
    *out = nullptr;
    // EnumAdapterByGpuPreference, DXGI_GPU_PREFERENCE_MINIMUM_POWER: the
    // integrated adapters first, then the others; DXGI_ERROR_NOT_FOUND past
    // the last.
    std::vector<UINT> order;
    for (int pass = 0; pass < 2; pass++)
        for (UINT a = 0; a < W->layout.size(); a++)
            if (W->layout[a].integrated == (pass == 0)) order.push_back(a);
    if (index >= order.size()) return DXGI_ERROR_NOT_FOUND;
    *out = make_adapter(order[index]);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_enum_outputs(IDXGIAdapter* self, UINT index, IDXGIOutput** out) {
    fake_obj* a = as_obj(self);
    W->call(std::string("EnumOutputs ") + a->name + " " + std::to_string(index));
    *out = nullptr;
    // EnumOutputs: DXGI_ERROR_NOT_FOUND past the last output, and at once for
    // an adapter that owns none (the discrete GPU of a hybrid laptop).
    if (index >= W->layout[a->adapter].outputs.size()) return DXGI_ERROR_NOT_FOUND;
    fake_obj* o = W->make("output" + std::to_string(a->adapter) + "." + std::to_string(index), &vtables().output);
    o->adapter = a->adapter;
    o->output = index;
    o->refs = 1;
    o->qi_iid = &IID_IDXGIOutput1;
    o->qi_target = W->no_output1 ? nullptr : o;
    if (W->output6) {
        o->output6 = W->make(std::string(o->name) + "/6", &vtables().output6);
        o->output6->adapter = o->adapter;
        o->output6->output = o->output;
    }
    *out = reinterpret_cast<IDXGIOutput*>(o);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_get_adapter(IDXGIDevice* self, IDXGIAdapter** out) {
    W->call("GetAdapter");
    // The default adapter a device made without one is on: adapter 0.
    fake_obj* a = W->make("adapter0", &vtables().adapter);
    a->refs = 1;
    *out = reinterpret_cast<IDXGIAdapter*>(a);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE f_create_texture(ID3D11Device* self, const D3D11_TEXTURE2D_DESC* desc,
                                          const D3D11_SUBRESOURCE_DATA* init, ID3D11Texture2D** out) {
    W->call("CreateTexture2D " + std::to_string(desc->Width) + "x" + std::to_string(desc->Height));
    EXPECT_EQ(init, nullptr);
    W->last_desc = *desc;
    *out = nullptr;
    if (as_obj(self)->removed) return DXGI_ERROR_DEVICE_REMOVED;
    HRESULT hr = pop_hr(W->texture_hrs);
    if (FAILED(hr)) return hr;
    fake_obj* t = W->make("staging" + std::to_string(++W->textures_made), &vtables().texture);
    t->desc = *desc;
    t->device = as_obj(self);
    t->refs = 1;
    give_pixels(t);
    *out = reinterpret_cast<ID3D11Texture2D*>(t);
    return S_OK;
}

IDXGIOutputDuplication* make_duplication(fake_obj* dev, DXGI_FORMAT format) {
    fake_obj* d = W->make("dup" + std::to_string(++W->dups_made), &vtables().duplication);
    d->device = dev;
    d->refs = 1;
    memset(&d->dupl, 0, sizeof d->dupl);
    d->dupl.ModeDesc.Width = W->mode_w;
    d->dupl.ModeDesc.Height = W->mode_h;
    d->dupl.ModeDesc.Format = format;
    d->dupl.Rotation = W->rotation;
    d->dupl.DesktopImageInSystemMemory = W->system_memory;
    return reinterpret_cast<IDXGIOutputDuplication*>(d);
}
HRESULT STDMETHODCALLTYPE f_duplicate(IDXGIOutput1* self, IUnknown* device, IDXGIOutputDuplication** out) {
    fake_obj* output = as_obj(self);
    fake_obj* dev = as_obj(device);
    W->call(std::string("DuplicateOutput ") + output->name + " " + W->name_of(device));
    *out = nullptr;
    if (dev->removed) return DXGI_ERROR_DEVICE_REMOVED;
    if (!W->duplicate_hrs.empty()) {
        HRESULT hr = pop_hr(W->duplicate_hrs);
        if (FAILED(hr)) return hr;
    }
    // DuplicateOutput: the passing refusals (see `refusal`), E_INVALIDARG for
    // a device not made on the output's adapter.
    if (FAILED(W->refusal)) return W->refusal;
    if (FAILED(W->layout[output->adapter].duplicate_hr)) return W->layout[output->adapter].duplicate_hr;
    if (dev->adapter != output->adapter) return E_INVALIDARG;
    // DuplicateOutput on an advanced-colour desktop: the legacy 8-bit form.
    *out = make_duplication(dev, DXGI_FORMAT_B8G8R8A8_UNORM);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_duplicate1(IDXGIOutput6* self, IUnknown* device, UINT flags, UINT count,
                                       const DXGI_FORMAT* formats, IDXGIOutputDuplication** out) {
    fake_obj* output = as_obj(self);
    fake_obj* dev = as_obj(device);
    std::string offered;
    for (UINT i = 0; i < count; i++) offered += (i ? "," : "") + std::to_string((int)formats[i]);
    W->call(std::string("DuplicateOutput1 ") + output->name + " " + W->name_of(device) + " flags " +
            std::to_string(flags) + " formats " + offered);
    *out = nullptr;
    if (dev->removed) return DXGI_ERROR_DEVICE_REMOVED;
    if (FAILED(W->duplicate1_hr)) return W->duplicate1_hr;
    if (FAILED(W->refusal)) return W->refusal;
    if (FAILED(W->layout[output->adapter].duplicate_hr)) return W->layout[output->adapter].duplicate_hr;
    // DuplicateOutput1: E_INVALIDARG for flags other than 0 or no formats;
    // the duplication's format is the desktop's own when it is offered
    // (FP16 on an advanced-colour desktop), else the first offered it can
    // convert to.
    if (flags != 0 || count == 0 || dev->adapter != output->adapter) return E_INVALIDARG;
    bool hdr = W->colour_space == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
    DXGI_FORMAT chosen = formats[0];
    for (UINT i = 0; i < count; i++)
        if ((formats[i] == DXGI_FORMAT_R16G16B16A16_FLOAT) == hdr) {
            chosen = formats[i];
            break;
        }
    *out = make_duplication(dev, chosen);
    return S_OK;
}

// --- the seam ------------------------------------------------------------------

HRESULT WINAPI f_create_factory(REFIID iid, void** out) {
    W->call("CreateDXGIFactory1");
    EXPECT_EQ(memcmp(&iid, &IID_IDXGIFactory1, sizeof(IID)), 0);
    *out = nullptr;
    if (FAILED(W->factory_hr)) return W->factory_hr;
    fake_obj* f = W->make("factory" + std::to_string(++W->factories_made), &vtables().factory);
    f->generation = W->layout_generation;
    f->refs = 1;
    *out = f;
    return S_OK;
}
HRESULT WINAPI f_create_device(IDXGIAdapter* adapter, D3D_DRIVER_TYPE type, HMODULE soft, UINT flags,
                               const D3D_FEATURE_LEVEL* levels, UINT nlevels, UINT sdk, ID3D11Device** dev,
                               D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** ctx) {
    W->call(std::string("D3D11CreateDevice ") + (adapter ? as_obj(adapter)->name : "default") +
            (type == D3D_DRIVER_TYPE_UNKNOWN ? " unknown" : type == D3D_DRIVER_TYPE_HARDWARE ? " hardware" : " other"));
    // D3D11CreateDevice: E_INVALIDARG for an adapter with a driver type other
    // than UNKNOWN, or for no adapter with UNKNOWN.
    if ((adapter != nullptr) != (type == D3D_DRIVER_TYPE_UNKNOWN)) return E_INVALIDARG;
    EXPECT_EQ(soft, nullptr);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(levels, nullptr);
    EXPECT_EQ(nlevels, 0u);
    EXPECT_EQ(sdk, 7u);
    EXPECT_NE(level, nullptr);
    if (FAILED(W->create_device_hr)) return W->create_device_hr;
    int n = ++W->devices_made;
    fake_obj* d = W->make("device" + std::to_string(n), &vtables().device);
    fake_obj* c = W->make("context" + std::to_string(n), &vtables().context);
    d->refs = c->refs = 1;
    d->adapter = adapter ? as_obj(adapter)->adapter : 0;
    c->device = d;
    if (!W->no_dxgi_device) {
        fake_obj* dx = W->make("dxgi_device" + std::to_string(n), &vtables().dxgi_device);
        d->qi_iid = &IID_IDXGIDevice;
        d->qi_target = dx;
    } else {
        d->qi_iid = &IID_IDXGIDevice;
    }
    *dev = reinterpret_cast<ID3D11Device*>(d);
    *ctx = reinterpret_cast<ID3D11DeviceContext*>(c);
    *level = D3D_FEATURE_LEVEL_11_0;
    return S_OK;
}
HANDLE WINAPI f_create_thread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID arg,
                              DWORD flags, LPDWORD tid) {
    W->call("CreateThread");
    W->thread_flags_default = sa == nullptr && stack == 0 && flags == 0 && tid == nullptr;
    W->thread_start = start;
    W->thread_arg = static_cast<capture_args*>(arg);
    return W->thread_handle;
}
BOOL WINAPI f_close_handle(HANDLE h) {
    W->call(h == W->thread_handle ? "CloseHandle thread" : "CloseHandle other");
    return TRUE;
}
void WINAPI f_sleep(DWORD ms) {
    W->call("Sleep " + std::to_string(ms));
    if (W->on_sleep) W->on_sleep();
    W->tick += ms;
    W->slept_ms += ms;
}
int g_heap_blocks = 0;  // blocks the backend holds from its allocation entries
void* f_calloc(size_t n, size_t size) {
    EXPECT_EQ(n * size, sizeof(dda_session));
    if (W->fail_calloc) return nullptr;
    g_heap_blocks++;
    return W->session_block = calloc(n, size);
}
void* f_malloc(size_t size) {
    // The capture_args, or a grown metadata buffer.
    if (size > DDA_META_INLINE_BYTES) {
        if (W->fail_malloc) return nullptr;
        g_heap_blocks++;
        return malloc(size);
    }
    EXPECT_EQ(size, sizeof(capture_args));
    if (W->fail_malloc) return nullptr;
    g_heap_blocks++;
    return W->args_block = malloc(size);
}
void f_free(void* p) {
    W->call(p == W->session_block ? "free session" : p == W->args_block ? "free args" : "free other");
    g_heap_blocks--;
    free(p);
}

DWORD WINAPI f_tick() { return W->tick; }
HMODULE const DXGI_MODULE = (HMODULE)(uintptr_t)0xD6100000, D3D11_MODULE = (HMODULE)(uintptr_t)0xD3D00000;
HMODULE WINAPI f_load(LPCSTR name, HANDLE file, DWORD flags) {
    W->loads.push_back(std::string("load ") + name + (file ? " with a file" : "") +
                       (flags == LOAD_LIBRARY_SEARCH_SYSTEM32 ? " system32" : " other search"));
    if (W->missing_library == name) return nullptr;
    return std::string(name) == "d3d11.dll" ? D3D11_MODULE : std::string(name) == "dxgi.dll" ? DXGI_MODULE : nullptr;
}
FARPROC WINAPI f_proc(HMODULE m, LPCSTR name) {
    W->loads.push_back(std::string("lookup ") + name +
                       (m == D3D11_MODULE ? " in d3d11" : m == DXGI_MODULE ? " in dxgi" : " elsewhere"));
    if (m == D3D11_MODULE && std::string(name) == "D3D11CreateDevice" && !W->no_create_export)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f_create_device));
    if (m == DXGI_MODULE && std::string(name) == "CreateDXGIFactory1" && !W->no_factory_export)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f_create_factory));
    return nullptr;
}
DWORD WINAPI f_last_error() { return 126; }
DWORD g_session = 1;
DWORD WINAPI f_pid() { return 4242; }
BOOL WINAPI f_session_of(DWORD pid, DWORD* session) {
    EXPECT_EQ(pid, 4242u);
    *session = g_session;
    return TRUE;
}

const capture_os_table fake_os = {f_load,   f_proc,   f_last_error, f_create_thread, f_close_handle, f_sleep,
                              f_calloc, f_malloc, f_free,       f_tick,          f_pid,          f_session_of};

// The calls that give something up, in order.
std::vector<std::string> releases(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const std::string& c : calls)
        if (c.compare(0, 8, "Release ") == 0 || c.compare(0, 5, "free ") == 0) out.push_back(c);
    return out;
}
// The calls of one kind ("Release ", "D3D11CreateDevice"...), in order.
int count_calls(const std::vector<std::string>& calls, const std::string& prefix) {
    int n = 0;
    for (const std::string& c : calls) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
}

const char* DUP_FAILED = "eyes(dda): DuplicateOutput failed\n";

// The calls with which a re-duplication finds the primary display again on a
// fresh factory (one display, not moved), which takes the place of factory
// number `old`.
std::vector<std::string> refresh(int old) {
    return {"CreateDXGIFactory1", "EnumAdapters1 0", "EnumOutputs adapter0 0", "GetDesc output0.0", "GetDesc1 adapter0",
            "Release output0.0", "Release adapter0", "Release factory" + std::to_string(old)};
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const char* REBUILT = "eyes(dda): device rebuilt\n";
const char* WAITING = "eyes(dda): waiting for the desktop (access denied: locked or secure desktop)\n";

const uint32_t EVERY_FRAME_FPS = 2000000000u;  // an interval of 0

class DdaTest : public ::testing::Test {
protected:
    system_text_scope texts;
    fake_world world;
    presenter pr;
    region_info region;
    bool real_region = false;  // a fixture that publishes sets it before SetUp

    void SetUp() override {
        W = &world;
        build_world(world);
        capture_os = fake_os;
        g_session = 1;
        g_lines.clear();
        log_set_sink(capture_line);
        if (real_region) {
            ASSERT_EQ(region_create(&region), 0);
            g_lines.clear();
        } else {
            // present_submit needs only the arena, the lock and the event; the
            // contract pointers stay null.
            memset(&region, 0, sizeof region);
        }
        ASSERT_EQ(present_init(&pr, &region, 30), 0);
        // A presenter that publishes every new frame: no turn waits for a
        // publication to come due (the pacing tests set a rate of their own).
        pr.pace.rate = present_rate_of(EVERY_FRAME_FPS, 30);
        world.pr = &pr;
    }
    void TearDown() override {
        present_fini(&pr);
        if (real_region) region_destroy(&region);
        capture_os = capture_os_real;
        log_set_sink(nullptr);
    }
    void reset_world() {
        world = fake_world();
        build_world(world);
        world.pr = &pr;
    }
    // The desktop surface: the size and format every frame has.
    static void build_world(fake_world& w) {
        const fake_vtables& v = vtables();
        w.resource = w.make("resource", &v.resource);
        w.surface = w.make("surface", &v.texture);
        w.resource->qi_iid = &IID_ID3D11Texture2D;
        w.resource->qi_target = w.surface;
        W = &w;
        set_surface(w, 5, 3, DXGI_FORMAT_B8G8R8A8_UNORM);
    }
    static void set_surface(fake_world& w, uint32_t width, uint32_t height, DXGI_FORMAT format) {
        fake_obj* t = w.surface;
        memset(&t->desc, 0, sizeof t->desc);
        t->desc.Width = width;
        t->desc.Height = height;
        t->desc.MipLevels = 1;
        t->desc.ArraySize = 1;
        t->desc.Format = format;
        t->desc.SampleDesc.Count = 1;
        t->desc.Usage = D3D11_USAGE_DEFAULT;
        t->desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        give_pixels(t);
        draw(t, w.content);
    }
    // A display turned by `r`, delivering a 37 x 21 surface; its mode is
    // the upright size, as a turned display's mode is (the surface is not).
    void turned_world(DXGI_MODE_ROTATION r, uint32_t upright_w, uint32_t upright_h) {
        reset_world();
        world.rotation = r;
        world.mode_w = upright_w;
        world.mode_h = upright_h;
        set_surface(world, 37, 21, DXGI_FORMAT_B8G8R8A8_UNORM);
    }
    fake_obj* obj(const char* name) {
        for (fake_obj& o : world.objs)
            if (strcmp(o.name, name) == 0) return &o;
        return nullptr;
    }
    // The references the backend holds to a fake; -1 when there is no such fake.
    int refs_of(const char* name) {
        fake_obj* o = obj(name);
        return o ? o->refs : -1;
    }
    // Every reference the backend holds, over all fakes.
    int refs_held() {
        int n = 0;
        for (const fake_obj& o : world.objs) n += o.refs;
        return n;
    }
    // Runs a successful init and takes the session from the thread's arguments,
    // as the capture thread would.
    dda_session* started() {
        EXPECT_EQ(dda_init(&pr, 30), 1);
        if (!world.thread_arg) return nullptr;
        dda_session* s = static_cast<dda_session*>(world.thread_arg->session);
        free(world.thread_arg);
        g_heap_blocks--;
        world.thread_arg = nullptr;
        world.take_calls();
        g_lines.clear();
        return s;
    }
    // The session's end, in a test (in the program it never ends): the
    // presenter holds nothing of it any more (no lent staging texture, no
    // frame waiting in one), as after its frames were all replaced.
    void end_session(dda_session* s) {
        EnterCriticalSection(&pr.frame_lock);
        if (pr.held_lent >= 0 || pr.capture_lent >= 0) {
            pr.held_lent = pr.capture_lent = -1;
            pr.held_pixels = pr.held_buf;
            pr.capture_newest = 0;
            pr.frame_w = pr.frame_h = 0;
        }
        LeaveCriticalSection(&pr.frame_lock);
        if (s->meta_heap) {
            free(s->meta_heap);
            g_heap_blocks--;
        }
        free(s);
        g_heap_blocks--;
    }
    // Pixel (x, y) of the newest frame handed in: lent (the staging texture's
    // mapping) or copied into the capture buffer, rows packed.
    const uint8_t* newest_at(uint32_t x, uint32_t y) {
        if (pr.capture_lent >= 0) return pr.lent_pixels + (size_t)y * pr.lent_stride + (size_t)x * 4;
        return pr.capture_buf + ((size_t)y * pr.frame_w + x) * 4;
    }
    // The newest frame handed in holds w x h pixels of frame `content`, each
    // upright pixel (x, y) taken from surface pixel at(x, y).
    void expect_frame(uint32_t w, uint32_t h, uint32_t content,
                      const std::function<void(uint32_t x, uint32_t y, uint32_t* sx, uint32_t* sy)>& at = nullptr) {
        EXPECT_EQ(pr.frame_w, w);
        EXPECT_EQ(pr.frame_h, h);
        size_t wrong = 0;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint32_t sx = x, sy = y, v;
                if (at) at(x, y, &sx, &sy);
                memcpy(&v, newest_at(x, y), 4);
                wrong += v != content_pixel(content, sx, sy);
            }
        EXPECT_EQ(wrong, 0u) << "pixels not of frame " << content;
    }
};

// --- init ---------------------------------------------------------------------

struct init_case {
    const char* name;
    std::function<void(fake_world&)> setup;
    std::vector<std::string> lines;
    std::vector<std::string> given_up;  // releases and frees, in order
};

// A display that does not hold the desktop's origin: no output is the
// primary display, and the device is made the old way.
const fake_adapter_layout NO_ORIGIN = {L"Adapter Zero", {{{1920, 0, 1925, 3}, TRUE, L"\\\\.\\DISPLAY2"}}};

// What the search through the factory gives back at once.
#define SEARCH_RELEASES "Release output0.0", "Release adapter0"
#define SESSION_RELEASES "Release output0.0", "Release context1", "Release device1", "Release factory1", "free session"

const init_case kInitFailures[] = {
    {"session cannot be allocated", [](fake_world& w) { w.fail_calloc = true; }, {}, {}},
    {"no device", [](fake_world& w) { w.create_device_hr = E_FAIL; },
     {"eyes(dda): D3D11CreateDevice failed\n"}, {"Release output0.0", "Release adapter0", "Release factory1", "free session"}},
    {"no primary display, no IDXGIDevice", [](fake_world& w) { w.layout = {NO_ORIGIN}; w.no_dxgi_device = true; },
     {DUP_FAILED}, {"Release output0.0", "Release adapter0", "Release context1", "Release device1", "Release factory1",
                    "free session"}},
    {"no primary display, adapter without outputs",
     [](fake_world& w) { w.layout = {{L"Adapter Zero", {}}}; },
     {DUP_FAILED}, {"Release adapter0", "Release adapter0", "Release dxgi_device1", "Release context1", "Release device1",
                    "Release factory1", "free session"}},
    {"output is no IDXGIOutput1", [](fake_world& w) { w.no_output1 = true; },
     {DUP_FAILED}, {SEARCH_RELEASES, "Release context1", "Release device1", "Release factory1", "free session"}},
    {"DuplicateOutput refused", [](fake_world& w) { w.duplicate_hrs = {E_NOTIMPL}; },
     {DUP_FAILED}, {SEARCH_RELEASES, SESSION_RELEASES}},
    {"DuplicateOutput unsupported, no other adapter", [](fake_world& w) { w.duplicate_hrs = {DXGI_ERROR_UNSUPPORTED}; },
     {DUP_FAILED}, {SEARCH_RELEASES, "Release adapter0", SESSION_RELEASES}},
    {"access denied in session 0 (no user's desktop to wait for)",
     [](fake_world& w) { w.refusal = E_ACCESSDENIED; g_session = 0; },
     {DUP_FAILED}, {SEARCH_RELEASES, SESSION_RELEASES}},
    {"no staging texture", [](fake_world& w) { w.texture_hrs = {E_OUTOFMEMORY}; },
     {"eyes(dda): CreateTexture2D failed\n"}, {SEARCH_RELEASES, "Release dup1", SESSION_RELEASES}},
    {"thread arguments cannot be allocated", [](fake_world& w) { w.fail_malloc = true; },
     {}, {SEARCH_RELEASES, "Release staging1", "Release dup1", SESSION_RELEASES}},
    {"thread cannot be created", [](fake_world& w) { w.thread_handle = nullptr; },
     {}, {SEARCH_RELEASES, "free args", "Release staging1", "Release dup1", SESSION_RELEASES}},
};

TEST_F(DdaTest, InitFailureReleasesExactlyWhatExists) {
    for (const init_case& c : kInitFailures) {
        SCOPED_TRACE(c.name);
        reset_world();
        g_lines.clear();
        g_heap_blocks = 0;
        c.setup(world);

        EXPECT_EQ(dda_init(&pr, 30), 0);
        EXPECT_EQ(g_lines, c.lines);
        EXPECT_EQ(releases(world.calls), c.given_up);
        if (world.fail_calloc) {
            EXPECT_TRUE(world.calls.empty());
        }
        for (const fake_obj& o : world.objs) EXPECT_EQ(o.refs, 0) << o.name << " still referenced";
        for (const std::string& call : world.calls) EXPECT_NE(call, "CloseHandle thread");
        EXPECT_EQ(g_heap_blocks, 0);
    }
}

// The two libraries come from the system directory only, dxgi.dll first, and
// D3D11CreateDevice is taken by name; a missing one is the backend's failure
// with one line, before anything else is made. CreateDXGIFactory1 may be
// missing: the device is then made on the default adapter.
TEST_F(DdaTest, LibrariesFromTheSystemDirectoryOnly) {
    const std::vector<std::string> all = {"load dxgi.dll system32", "load d3d11.dll system32",
                                          "lookup D3D11CreateDevice in d3d11", "lookup CreateDXGIFactory1 in dxgi"};
    struct load_case {
        const char* name;
        std::string missing;
        bool no_export;
        std::vector<std::string> loads;
        std::vector<std::string> lines;
    } cases[] = {
        {"dxgi.dll missing", "dxgi.dll", false, {all[0]}, {"eyes(dda): LoadLibrary dxgi.dll failed (126: The specified module could not be found)\n"}},
        {"d3d11.dll missing", "d3d11.dll", false, {all[0], all[1]}, {"eyes(dda): LoadLibrary d3d11.dll failed (126: The specified module could not be found)\n"}},
        {"no D3D11CreateDevice", "", true, {all[0], all[1], all[2]}, {"eyes(dda): d3d11.dll has no D3D11CreateDevice\n"}},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        g_lines.clear();
        world.missing_library = c.missing;
        world.no_create_export = c.no_export;
        EXPECT_EQ(dda_init(&pr, 30), 0);
        EXPECT_EQ(world.loads, c.loads);
        EXPECT_EQ(g_lines, c.lines);
        EXPECT_TRUE(world.calls.empty()) << "nothing made, nothing allocated";
    }
    // Found: the device is made through the export.
    reset_world();
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(world.loads, all);
    end_session(s);

    // No factory: the default adapter and its output 0, as before.
    reset_world();
    world.no_factory_export = true;
    EXPECT_EQ(dda_init(&pr, 30), 1);
    EXPECT_EQ(world.calls, (std::vector<std::string>{
                               "D3D11CreateDevice default hardware", "QueryInterface device1", "GetAdapter",
                               "EnumOutputs adapter0 0", "QueryInterface output0.0", "Release output0.0",
                               "Release adapter0", "Release dxgi_device1", "QueryInterface output0.0 IDXGIOutput6", "DuplicateOutput output0.0 device1",
                               "GetDesc dup1", "CreateTexture2D 5x3", "CreateThread", "CloseHandle thread"}));
    free(world.thread_arg);
    free(world.session_block);
}

TEST_F(DdaTest, ThreadFailureLeavesPresenterFieldsSet) {
    world.thread_handle = nullptr;
    pr.backend_id = 0;
    pr.compose_cursor = 0;
    EXPECT_EQ(dda_init(&pr, 30), 0);
    EXPECT_EQ(pr.backend_id, 0u);  // the entry point's, from the table's row
    EXPECT_EQ(pr.compose_cursor, 1);
}

TEST_F(DdaTest, InitStartsCaptureThreadWithSession) {
    world.mode_w = 1366;
    world.mode_h = 768;
    pr.backend_id = 9;
    pr.compose_cursor = 0;

    ASSERT_EQ(dda_init(&pr, 144), 1);
    const std::vector<std::string> expected = {
        "CreateDXGIFactory1", "EnumAdapters1 0", "EnumOutputs adapter0 0", "GetDesc output0.0", "GetDesc1 adapter0",
        "D3D11CreateDevice adapter0 unknown", "QueryInterface output0.0", SEARCH_RELEASES,
        "QueryInterface output0.0 IDXGIOutput6", "DuplicateOutput output0.0 device1",
        "GetDesc dup1",
        "CreateTexture2D 1366x768",
        "CreateThread",
        "CloseHandle thread",
    };
    EXPECT_EQ(world.calls, expected);
    EXPECT_EQ(g_lines, std::vector<std::string>{"eyes(dda): desktop 1366x768 (content-only; cursor by presenter)\n"});
    EXPECT_EQ(pr.backend_id, 9u);  // left to the entry point
    EXPECT_EQ(pr.compose_cursor, 1);

    const D3D11_TEXTURE2D_DESC& d = world.last_desc;
    EXPECT_EQ(d.Width, 1366u);
    EXPECT_EQ(d.Height, 768u);
    EXPECT_EQ(d.MipLevels, 1u);
    EXPECT_EQ(d.ArraySize, 1u);
    EXPECT_EQ((int)d.Format, 87);
    EXPECT_EQ(d.SampleDesc.Count, 1u);
    EXPECT_EQ(d.SampleDesc.Quality, 0u);
    EXPECT_EQ((int)d.Usage, 3);
    EXPECT_EQ(d.BindFlags, 0u);
    EXPECT_EQ(d.CPUAccessFlags, 0x20000u);
    EXPECT_EQ(d.MiscFlags, 0u);

    EXPECT_TRUE(world.thread_flags_default);
    EXPECT_EQ(world.thread_start, dda_capture_thread);
    ASSERT_EQ((void*)world.thread_arg, world.args_block);
    EXPECT_EQ(world.thread_arg->presenter, &pr);
    EXPECT_EQ(world.thread_arg->fps, 144);
    ASSERT_EQ(world.thread_arg->session, world.session_block);

    dda_session* s = static_cast<dda_session*>(world.thread_arg->session);
    EXPECT_EQ((void*)s->factory, obj("factory1"));
    EXPECT_EQ((void*)s->device, obj("device1"));
    EXPECT_EQ((void*)s->context, obj("context1"));
    EXPECT_EQ((void*)s->output, obj("output0.0"));
    EXPECT_EQ((void*)s->duplication, obj("dup1"));
    EXPECT_EQ((void*)s->stages[0].texture, obj("staging1"));
    EXPECT_EQ(s->width, 1366u);
    EXPECT_EQ(s->height, 768u);
    // The session holds one reference to each of its six interfaces and
    // nothing of the search.
    for (const fake_obj& o : world.objs) {
        const void* p = &o;
        bool held = p == s->factory || p == s->device || p == s->context || p == s->output || p == s->duplication ||
                    p == s->stages[0].texture;
        EXPECT_EQ(o.refs, held ? 1 : 0) << o.name;
    }
    free(world.thread_arg);
    end_session(s);
}

// The primary display is the output holding (0, 0), wherever it is; the
// device is made on its adapter. Output 0 of adapter 0 says nothing more than
// before; no output holding (0, 0) keeps the old rule.
TEST_F(DdaTest, TheOutputHoldingTheOriginIsDuplicated) {
    const fake_output_layout left = {{-1920, 0, -1915, 3}, TRUE, L"\\\\.\\DISPLAY1"};
    const fake_output_layout primary = {{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY2"};
    const fake_output_layout detached = {{0, 0, 5, 3}, FALSE, L"\\\\.\\DISPLAY9"};
    struct adapter_case {
        const char* name;
        std::vector<fake_adapter_layout> layout;
        const char* device_call;
        const char* duplicated;
        std::vector<std::string> lines;  // before the desktop line
    } cases[] = {
        {"primary on adapter 1 output 0 (hybrid laptop: adapter 0 owns no output)",
         {{L"Discrete", {}}, {L"Integrated \u00e9", {primary}}},
         "D3D11CreateDevice adapter1 unknown", "output1.0",
         {"eyes(dda): primary display: adapter 1 (Integrated \xc3\xa9), output 0 (\\\\.\\DISPLAY2)\n"}},
        {"primary on adapter 0 output 1", {{L"Adapter Zero", {left, primary}}},
         "D3D11CreateDevice adapter0 unknown", "output0.1",
         {"eyes(dda): primary display: adapter 0 (Adapter Zero), output 1 (\\\\.\\DISPLAY2)\n"}},
        {"primary on adapter 0 output 0", {{L"Adapter Zero", {primary, left}}, {L"Other", {left}}},
         "D3D11CreateDevice adapter0 unknown", "output0.0", {}},
        {"a detached output at (0, 0) is not it", {{L"Adapter Zero", {detached, primary}}},
         "D3D11CreateDevice adapter0 unknown", "output0.1",
         {"eyes(dda): primary display: adapter 0 (Adapter Zero), output 1 (\\\\.\\DISPLAY2)\n"}},
        {"no output holds (0, 0): the old rule", {{L"Adapter Zero", {left}}, {L"Other", {left}}},
         "D3D11CreateDevice default hardware", "output0.0", {}},
    };
    for (const adapter_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        world.layout = c.layout;
        g_lines.clear();
        dda_session* s = nullptr;
        ASSERT_EQ(dda_init(&pr, 30), 1);
        s = static_cast<dda_session*>(world.thread_arg->session);
        free(world.thread_arg);
        EXPECT_EQ(count_calls(world.calls, c.device_call), 1);
        EXPECT_EQ(count_calls(world.calls, "D3D11CreateDevice"), 1);
        EXPECT_EQ(count_calls(world.calls, std::string("DuplicateOutput ") + c.duplicated + " device1"), 1);
        EXPECT_STREQ(world.name_of(s->output), c.duplicated);
        std::vector<std::string> lines = c.lines;
        lines.push_back("eyes(dda): desktop 5x3 (content-only; cursor by presenter)\n");
        EXPECT_EQ(g_lines, lines);
        // Only the session's six references are held.
        EXPECT_EQ(refs_held(), 6);
        // And it captures.
        world.take_calls();
        dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count, (uint64_t)1);
        pr.submit_count = 0;
        end_session(s);
    }
}

// A hybrid laptop: the primary display found on an adapter that refuses to
// duplicate it (the discrete GPU lists the panel the integrated GPU drives:
// DXGI_ERROR_UNSUPPORTED; or E_INVALIDARG) is duplicated on another adapter
// that has the same display, the least power first where IDXGIFactory6
// orders them, with one line; it stays there through a lost duplication.
// When no adapter duplicates it, the backend gives up.
TEST_F(DdaTest, APrimaryDisplayRefusedByItsAdapterIsDuplicatedOnAnother) {
    const fake_output_layout panel = {{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY1"};
    auto adapter = [&](const wchar_t* name, HRESULT hr, bool integrated) {
        fake_adapter_layout a = {name, {panel}};
        a.duplicate_hr = hr;
        a.integrated = integrated;
        return a;
    };
    struct hybrid_case {
        const char* name;
        std::vector<fake_adapter_layout> layout;
        bool factory6;
        const char* duplicated;  // the output duplicated; null: none, the backend gives up
        const char* adapter;     // the adapter named in the line
    } cases[] = {
        {"discrete refuses (unsupported), integrated holds it",
         {adapter(L"Discrete", DXGI_ERROR_UNSUPPORTED, false), adapter(L"Integrated", S_OK, true)}, true, "output1.0",
         "Integrated"},
        {"the same without IDXGIFactory6",
         {adapter(L"Discrete", DXGI_ERROR_UNSUPPORTED, false), adapter(L"Integrated", S_OK, true)}, false,
         "output1.0", "Integrated"},
        {"E_INVALIDARG", {adapter(L"Discrete", E_INVALIDARG, false), adapter(L"Integrated", S_OK, true)}, true,
         "output1.0", "Integrated"},
        {"the least power first",
         {adapter(L"Discrete", DXGI_ERROR_UNSUPPORTED, false), adapter(L"Second discrete", S_OK, false),
          adapter(L"Integrated", S_OK, true)},
         true, "output2.0", "Integrated"},
        {"in the factory's order without IDXGIFactory6",
         {adapter(L"Discrete", DXGI_ERROR_UNSUPPORTED, false), adapter(L"Second discrete", S_OK, false),
          adapter(L"Integrated", S_OK, true)},
         false, "output1.0", "Second discrete"},
        {"no adapter duplicates it",
         {adapter(L"Discrete", DXGI_ERROR_UNSUPPORTED, false), adapter(L"Integrated", E_INVALIDARG, true)}, true,
         nullptr, nullptr},
    };
    for (const hybrid_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        world.layout = c.layout;
        world.factory6 = c.factory6;
        g_lines.clear();
        pr.submit_count = 0;
        if (!c.duplicated) {
            EXPECT_EQ(dda_init(&pr, 30), 0);
            EXPECT_EQ(g_lines, std::vector<std::string>{DUP_FAILED});
            EXPECT_EQ(refs_held(), 0) << "everything tried is given back";
            continue;
        }
        ASSERT_EQ(dda_init(&pr, 30), 1);
        dda_session* s = static_cast<dda_session*>(world.thread_arg->session);
        free(world.thread_arg);
        world.thread_arg = nullptr;
        EXPECT_STREQ(world.name_of(s->output), c.duplicated);
        EXPECT_EQ(g_lines, (std::vector<std::string>{
                               std::string("eyes(dda): \\\\.\\DISPLAY1 is duplicated on adapter ") + c.adapter +
                                   " (its own adapter refused)\n",
                               "eyes(dda): desktop 5x3 (content-only; cursor by presenter)\n"}));
        EXPECT_EQ(refs_held(), 6) << "the refusing adapter's device is given back";
        world.take_calls();
        g_lines.clear();
        dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count, 1u);

        // Lost and duplicated again: on the same adapter, nothing rebuilt.
        int devices = world.devices_made;
        world.acquire = {LOST};
        dda_capture_step(&pr, s);
        dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count, 2u);
        EXPECT_STREQ(world.name_of(s->output), c.duplicated);
        EXPECT_EQ(world.devices_made, devices);
        EXPECT_TRUE(g_lines.empty());
        EXPECT_EQ(refs_held(), 6);
        end_session(s);
    }
}

// The primary display moves: another output of the same adapter made the
// main one, or the primary detached (IsCurrent stays TRUE for both), or an
// adapter comes with a display that becomes the primary (IsCurrent FALSE).
// The next duplication is of the new primary display, built anew on it.
TEST_F(DdaTest, TheNextDuplicationIsOfTheNewPrimaryDisplay) {
    const fake_output_layout a_primary = {{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY1"};
    const fake_output_layout a_left = {{-5, 0, 0, 3}, TRUE, L"\\\\.\\DISPLAY1"};
    const fake_output_layout a_detached = {{0, 0, 5, 3}, FALSE, L"\\\\.\\DISPLAY1"};
    const fake_output_layout b_right = {{5, 0, 10, 3}, TRUE, L"\\\\.\\DISPLAY2"};
    const fake_output_layout b_primary = {{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY2"};
    const fake_output_layout c_primary = {{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY3"};
    const std::string MOVED_B = "eyes(dda): primary display moved to adapter 0 (Adapter Zero), output 1 "
                                "(\\\\.\\DISPLAY2): rebuilding\n";
    struct topology_case {
        const char* name;
        std::vector<fake_adapter_layout> after;
        bool adapter_added;  // IsCurrent is FALSE afterwards
        const char* duplicated;
        std::vector<std::string> lines;
    } cases[] = {
        {"nothing moved", {{L"Adapter Zero", {a_primary, b_right}}}, false, "output0.0", {}},
        {"another output of the same adapter made the primary", {{L"Adapter Zero", {a_left, b_primary}}}, false,
         "output0.1", {MOVED_B, REBUILT}},
        {"the primary detached", {{L"Adapter Zero", {a_detached, b_primary}}}, false, "output0.1", {MOVED_B, REBUILT}},
        {"an adapter added, its display the primary",
         {{L"Adapter Zero", {a_left, b_right}}, {L"Dock", {c_primary}}}, true, "output1.0",
         {"eyes(dda): adapters changed (IsCurrent), rebuilding the device\n",
          "eyes(dda): primary display: adapter 1 (Dock), output 0 (\\\\.\\DISPLAY3)\n", REBUILT}},
    };
    for (const topology_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        world.layout = {{L"Adapter Zero", {a_primary, b_right}}};
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        ASSERT_STREQ(world.name_of(s->output), "output0.0");

        world.layout = c.after;
        if (c.adapter_added) world.layout_generation++;
        world.acquire = {LOST};
        for (int i = 0; i < 4 && pr.submit_count == 1; i++) dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count, 2u);
        EXPECT_STREQ(world.name_of(s->output), c.duplicated);
        std::vector<std::string> lines;
        for (const std::string& l : g_lines)
            if (l.find("capture") == std::string::npos) lines.push_back(l);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(world.devices_made, c.lines.empty() ? 1 : 2);
        EXPECT_EQ(refs_held(), 6);
        end_session(s);
    }
}

// A refusal at start that passes by itself (a locked desktop, the limit of
// duplications, a disconnected session): the thread starts holding no
// duplication, says why it waits, asks every 200 ms without rebuilding
// anything, and delivers frames once the refusal is over. In session 0 none
// of them is waited for.
TEST_F(DdaTest, PassingRefusalsAtInitWaitForTheDesktop) {
    struct refusal_case {
        HRESULT hr;
        DWORD session;
        const char* line;  // null: no wait, the backend gives up
    } cases[] = {
        {E_ACCESSDENIED, 1, WAITING},
        {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, 1,
         "eyes(dda): waiting for the desktop (not currently available: too many duplications)\n"},
        {DXGI_ERROR_SESSION_DISCONNECTED, 1, "eyes(dda): waiting for the desktop (session disconnected)\n"},
        {E_ACCESSDENIED, 0, nullptr},
        {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, 0, nullptr},
        {DXGI_ERROR_SESSION_DISCONNECTED, 0, nullptr},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (unsigned long)c.hr << " in session " << c.session);
        reset_world();
        g_lines.clear();
        g_session = c.session;
        world.refusal = c.hr;
        pr.submit_count = 0;
        if (!c.line) {
            EXPECT_EQ(dda_init(&pr, 30), 0);
            EXPECT_EQ(g_lines, std::vector<std::string>{DUP_FAILED});
            continue;
        }
        ASSERT_EQ(dda_init(&pr, 30), 1);
        EXPECT_EQ(g_lines, std::vector<std::string>{c.line});
        EXPECT_EQ(pr.backend_id, 0u);  // the entry point's, from the table's row
        dda_session* s = static_cast<dda_session*>(world.thread_arg->session);
        free(world.thread_arg);
        world.thread_arg = nullptr;
        EXPECT_EQ(s->duplication, nullptr);
        EXPECT_EQ(s->stages[0].texture, nullptr);
        EXPECT_EQ(count_calls(world.calls, "CreateTexture2D"), 0);
        world.take_calls();
        g_lines.clear();

        for (int i = 0; i < 50; i++) dda_capture_step(&pr, s);  // 10 s
        std::vector<std::string> calls = world.take_calls();
        EXPECT_EQ(count_calls(calls, "DuplicateOutput"), 50);
        EXPECT_EQ(count_calls(calls, "Sleep 200"), 50);
        EXPECT_EQ(count_calls(calls, "D3D11CreateDevice"), 0) << "a passing refusal is no reason to rebuild";
        EXPECT_EQ(g_lines, std::vector<std::string>{"eyes(dda): capture failing for 1 s (DuplicateOutput)\n"});
        EXPECT_EQ(pr.submit_count, 0u);

        world.refusal = S_OK;
        dda_capture_step(&pr, s);
        dda_capture_step(&pr, s);
        int f = world.factories_made - 1;  // the fresh one made in this turn replaces it
        EXPECT_EQ(world.take_calls(),
                  (std::vector<std::string>(1, "IsCurrent factory" + std::to_string(f)) + refresh(f) +
                   std::vector<std::string>{"QueryInterface output0.0 IDXGIOutput6",
                                            "DuplicateOutput output0.0 device1", "GetDesc dup1",
                                            "AcquireNextFrame dup1 1000", "QueryInterface resource", "GetDesc surface",
                                            "CreateTexture2D 5x3", "CopyResource staging1 <- surface",
                                            "Map staging1 0 1 0", "Release surface", "Release resource"}));
        expect_frame(5, 3, 1);
        EXPECT_EQ(g_lines.back(), "eyes(dda): capture recovered\n");
        end_session(s);
    }
}

// --- capture loop ----------------------------------------------------------------

// Per acquisition: what the backend did with it.
struct acquired {
    acquisition kind;
    int copies, maps, submits;  // CopyResource, Map, present_submit in that turn
    int rebuilt;                // 1: the device was made anew in that turn
};
struct sequence_case {
    const char* name;
    std::vector<acquired> turns;
    uint64_t submit_count;  // at the end
    uint32_t content;       // the frame the capture buffer holds at the end
};

TEST_F(DdaTest, AcquisitionSequences) {
    const sequence_case cases[] = {
        {"image, pointer-only, pointer-only, image",
         {{IMAGE, 1, 1, 1, 0}, {POINTER, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0}, {IMAGE, 1, 1, 1, 0}}, 2, 2},
        {"the first frame of a duplication is kept even when pointer-only",
         {{POINTER, 1, 1, 1, 0}, {POINTER, 0, 0, 0, 0}, {IMAGE, 1, 1, 1, 0}}, 2, 1},
        {"time-outs between",
         {{IMAGE, 1, 1, 1, 0}, {TIMEOUT, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0}, {TIMEOUT, 0, 0, 0, 0}, {IMAGE, 1, 1, 1, 0}},
         2, 2},
        {"lost access: the new duplication's pointer-only first frame is not taken (it may be black)",
         {{IMAGE, 1, 1, 1, 0}, {POINTER, 0, 0, 0, 0}, {LOST, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0},
          {IMAGE, 1, 1, 1, 0}},
         2, 2},
        {"device removed: rebuilt, the pointer-only first frame is not taken",
         {{IMAGE, 1, 1, 1, 0}, {REMOVED, 0, 0, 0, 1}, {POINTER, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0}, {IMAGE, 1, 1, 1, 0}},
         2, 2},
        {"a failure between", {{IMAGE, 1, 1, 1, 0}, {FAILS, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0}, {IMAGE, 1, 1, 1, 0}}, 2, 2},
    };
    for (const sequence_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        for (size_t i = 0; i < c.turns.size(); i++) {
            const acquired& t = c.turns[i];
            SCOPED_TRACE(testing::Message() << "turn " << i);
            int copies = world.copies, maps = world.maps, devices = world.devices_made;
            uint64_t submitted = pr.submit_count;
            world.acquire = {t.kind};
            dda_capture_step(&pr, s);
            // A turn that gave up its duplication makes the next one first.
            while (!s->duplication || !s->device) dda_capture_step(&pr, s);
            EXPECT_EQ(world.copies - copies, t.copies);
            EXPECT_EQ(world.maps - maps, t.maps);
            EXPECT_EQ(pr.submit_count - submitted, (uint64_t)t.submits);
            EXPECT_EQ(world.devices_made - devices, t.rebuilt);
            // A frame acquired is held until the next acquisition, and only it.
            EXPECT_EQ(world.frames_held, t.kind == IMAGE || t.kind == POINTER ? 1 : 0);
        }
        EXPECT_EQ(pr.submit_count, c.submit_count);
        expect_frame(5, 3, c.content);
        end_session(s);
    }
}

// A new duplication's first frame that says no new image came
// (LastPresentTime 0) may be all zeros: it is taken only when no image was
// handed over since the start, or when its size differs from the last
// image's; otherwise the image held stays.
TEST_F(DdaTest, ANewDuplicationsPointerOnlyFirstFrameIsTakenOnlyWhenNothingBetterIsHeld) {
    struct first_case {
        const char* name;
        bool image_before;  // an image handed over, then access lost
        bool resized;       // the surface has another size afterwards
        bool taken;
    } cases[] = {
        {"no image since the start: taken", false, false, true},
        {"an image before, the same size: not taken", true, false, false},
        {"an image before, another size: taken", true, true, true},
    };
    for (const first_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        if (c.image_before) {
            dda_capture_step(&pr, s);
            ASSERT_EQ(pr.submit_count, 1u);
            world.acquire = {LOST};
            dda_capture_step(&pr, s);
            ASSERT_NE(s->duplication, nullptr);
        }
        world.first_frame_black = true;
        if (c.resized) set_surface(world, 7, 2, DXGI_FORMAT_B8G8R8A8_UNORM);
        uint64_t before = pr.submit_count;
        world.acquire = {POINTER};
        dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count - before, c.taken ? 1u : 0u);
        if (!c.taken) expect_frame(5, 3, 1);
        if (c.resized) {
            EXPECT_EQ(pr.frame_w, 7u);
        }
        EXPECT_EQ(world.frames_held, 1) << "the frame acquired, until the next acquisition";
        end_session(s);
    }
}

// A new duplication that brings no image for 2 s, on a desktop that was
// delivering images, is made again once and its first frame taken; a
// desktop that never delivered one, or an idle duplication that did, is not.
TEST_F(DdaTest, NoImageFor2sAfterANewDuplicationDuplicatesOnceMore) {
    struct force_case {
        const char* name;
        bool image_before, lost;
        int duplications;  // made in all after 12 s of time-outs
    } cases[] = {
        {"a new duplication on a desktop that delivered images", true, true, 3},
        {"an idle duplication that delivered its image", true, false, 1},
        {"no image since the start", false, false, 1},
    };
    for (const force_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        if (c.image_before) dda_capture_step(&pr, s);
        if (c.lost) {
            world.acquire = {LOST};
            dda_capture_step(&pr, s);
        }
        uint64_t before = pr.submit_count;
        world.acquire = std::deque<acquisition>(12, TIMEOUT);
        for (int i = 0; i < 12; i++) {
            dda_capture_step(&pr, s);
            world.tick += 1000;  // AcquireNextFrame's time-out
        }
        EXPECT_EQ(world.dups_made, c.duplications) << "made again once at most";
        EXPECT_EQ(pr.submit_count, before);
        if (c.duplications == 3) {
            // The forced duplication's first frame is taken, pointer-only as it is.
            world.acquire = {POINTER};
            dda_capture_step(&pr, s);
            EXPECT_EQ(pr.submit_count, before + 1);
            expect_frame(5, 3, world.content);
        }
        end_session(s);
    }
}

// A pointer-only acquisition touches nothing; it is held, as every frame,
// until the next acquisition.
TEST_F(DdaTest, PointerOnlyAcquisitionTouchesNothing) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    world.take_calls();
    world.acquire = {POINTER, TIMEOUT};
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(),
              (std::vector<std::string>{"ReleaseFrame dup1", "AcquireNextFrame dup1 1000", "Release resource"}));
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"ReleaseFrame dup1", "AcquireNextFrame dup1 1000"}));
    EXPECT_EQ(world.frames_held, 0);
    end_session(s);
}

TEST_F(DdaTest, TimeoutAsksAgainAtOnce) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    world.acquire = {TIMEOUT, TIMEOUT};
    dda_capture_step(&pr, s);
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"AcquireNextFrame dup1 1000", "AcquireNextFrame dup1 1000"}));
    EXPECT_EQ(pr.submit_count, 0u);
    EXPECT_EQ((void*)s->duplication, obj("dup1"));
    end_session(s);
}

// Turns without a frame for a second: the failing line once, the recovered
// line once at the next frame; time-outs (an idle desktop) and pointer-only
// acquisitions are no failure and no success.
struct dda_failing_case {
    const char* name;
    const char* turns;  // per turn: 'e' AcquireNextFrame fails, 'm' Map fails, 't' time-out, 'p' pointer-only, '.' a frame
    uint32_t dt;        // ms between turns
    std::vector<std::string> lines;
};

TEST_F(DdaTest, CaptureFailingForASecondIsSaidOnceAndSoIsRecovery) {
    const std::string ACQ = "eyes(dda): capture failing for 1 s (AcquireNextFrame)\n";
    const std::string MAP = "eyes(dda): capture failing for 1 s (Map)\n";
    const std::string OK = "eyes(dda): capture recovered\n";
    const dda_failing_case cases[] = {
        {"time-outs for ten seconds say nothing", ".tttttttttt.", 1000, {}},
        {"pointer moves for ten seconds say nothing", ".pppppppppp.", 1000, {}},
        {"failures shorter than a second say nothing", ".eeeee.", 199, {}},
        {"a second of failed acquisitions says it once", ".eeeeeeeeee", 200, {ACQ}},
        {"recovery says it once", ".eeeeee..e.", 200, {ACQ, OK}},
        {"failed maps", ".mmmmmm.", 200, {MAP, OK}},
        {"time-outs between failures do not end the run", ".etetetete.", 150, {ACQ, OK}},
        {"pointer moves between failures do not end the run", ".epepepepe.", 150, {ACQ, OK}},
    };
    for (const dda_failing_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        world.tick = 0xFFFFFE00u;  // the runs cross the wrap of the tick
        g_lines.clear();
        for (const char* t = c.turns; *t; t++) {
            world.acquire = {*t == 'e' ? FAILS : *t == 't' ? TIMEOUT : *t == 'p' ? POINTER : IMAGE};
            world.map_hr = *t == 'm' ? E_OUTOFMEMORY : S_OK;
            dda_capture_step(&pr, s);
            world.tick += c.dt;
        }
        EXPECT_EQ(g_lines, c.lines);
        end_session(s);
    }
}

TEST_F(DdaTest, OtherAcquireFailurePausesAndKeepsDuplication) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    world.acquire = {FAILS, FAILS, TIMEOUT};
    for (int i = 0; i < 3; i++) dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"AcquireNextFrame dup1 1000", "Sleep 50",
                                                            "AcquireNextFrame dup1 1000", "Sleep 50",
                                                            "AcquireNextFrame dup1 1000"}));
    EXPECT_EQ(refs_of("dup1"), 1);
    EXPECT_TRUE(g_lines.empty());
    end_session(s);
}

// Lost access, and an invalid call, which means the same: the duplication is
// given up and made again, one attempt per 200 ms while the attempts fail,
// with no frame asked for in between and nothing logged.
TEST_F(DdaTest, LostDuplicationIsMadeAgainEvery200ms) {
    for (bool invalid_call : {false, true}) {
        SCOPED_TRACE(invalid_call ? "invalid call" : "access lost");
        reset_world();
        dda_session* s = started();
        ASSERT_NE(s, nullptr);

        if (invalid_call) {
            obj("dup1")->frames = 1;  // a frame the fake believes is held
            world.frames_held = 1;
        } else {
            world.acquire = {LOST};
        }
        world.duplicate_hrs = {E_ACCESSDENIED, DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, S_OK};
        const std::vector<std::string> duplicate = {"QueryInterface output0.0 IDXGIOutput6",
                                                    "DuplicateOutput output0.0 device1"};
        dda_capture_step(&pr, s);
        EXPECT_EQ(world.frames_held, 0);
        std::vector<std::string> want = {"AcquireNextFrame dup1 1000", "Release dup1", "IsCurrent factory1"};
        EXPECT_EQ(world.take_calls(), want + refresh(1) + duplicate + std::vector<std::string>(1, "Sleep 200"));
        EXPECT_EQ(s->duplication, nullptr);
        EXPECT_EQ(refs_of("dup1"), 0);

        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), std::vector<std::string>(1, "IsCurrent factory2") + refresh(2) + duplicate +
                                          std::vector<std::string>(1, "Sleep 200"));
        EXPECT_EQ(s->duplication, nullptr);

        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), std::vector<std::string>(1, "IsCurrent factory3") + refresh(3) + duplicate +
                                          std::vector<std::string>(1, "GetDesc dup2"));
        EXPECT_EQ((void*)s->duplication, obj("dup2"));
        EXPECT_EQ(refs_of("dup2"), 1);

        world.acquire = {TIMEOUT};
        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), std::vector<std::string>{"AcquireNextFrame dup2 1000"});
        EXPECT_TRUE(g_lines.empty());
        end_session(s);
    }
}

struct frame_case {
    const char* name;
    std::function<void(fake_world&)> setup;
    std::vector<std::string> calls;
    bool submitted;
};

const frame_case kFrames[] = {
    {"frame copied, mapped, lent", [](fake_world&) {},
     {"AcquireNextFrame dup1 1000", "QueryInterface resource", "GetDesc surface", "CopyResource staging1 <- surface",
      "Map staging1 0 1 0", "Release surface", "Release resource"},
     true},
    {"resource gives no texture", [](fake_world& w) { w.resource->qi_target = nullptr; },
     {"AcquireNextFrame dup1 1000", "QueryInterface resource", "Release resource"}, false},
    {"frame without a resource", [](fake_world& w) { w.frame_without_resource = true; },
     {"AcquireNextFrame dup1 1000"}, false},
    {"Map fails", [](fake_world& w) { w.map_hr = E_OUTOFMEMORY; },
     {"AcquireNextFrame dup1 1000", "QueryInterface resource", "GetDesc surface", "CopyResource staging1 <- surface",
      "Map staging1 0 1 0", "Release surface", "Release resource"},
     false},
};

// Every frame acquired is held, whatever became of it, and given back just
// before the next acquisition.
TEST_F(DdaTest, EveryFrameIsReleasedBeforeTheNextAcquisition) {
    for (const frame_case& c : kFrames) {
        SCOPED_TRACE(c.name);
        reset_world();
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        c.setup(world);
        uint64_t before = pr.submit_count;

        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), c.calls);
        EXPECT_EQ(pr.submit_count, before + (c.submitted ? 1 : 0));
        EXPECT_EQ(world.frames_held, 1);
        EXPECT_EQ(world.resource->refs, 0);
        EXPECT_EQ(world.surface->refs, 0);

        world.acquire = {TIMEOUT};
        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"ReleaseFrame dup1", "AcquireNextFrame dup1 1000"}));
        EXPECT_EQ(world.frames_held, 0);
        EXPECT_TRUE(g_lines.empty());
        end_session(s);
    }
}

// Whether `calls` give duplication `dup` up, and give the frame it acquired
// last back before (a ReleaseFrame between its last acquisition and its
// release).
::testing::AssertionResult frame_given_back_before_release(const std::vector<std::string>& calls,
                                                           const std::string& dup) {
    long acquired = -1, given = -1, released = -1;
    for (size_t i = 0; i < calls.size() && released < 0; i++) {
        if (calls[i] == "AcquireNextFrame " + dup + " 1000") acquired = (long)i;
        if (calls[i] == "ReleaseFrame " + dup) given = (long)i;
        if (calls[i] == "Release " + dup) released = (long)i;
    }
    if (released < 0) return ::testing::AssertionFailure() << dup << " was not released";
    if (given < acquired) return ::testing::AssertionFailure() << dup << " was released with its frame held";
    return ::testing::AssertionSuccess();
}

// Every path that gives up a duplication while its frame is held gives the
// frame back first, and capture goes on from a new duplication (or device).
TEST_F(DdaTest, EveryPathThatDropsTheDuplicationGivesItsFrameBackFirst) {
    struct drop_case {
        const char* name;
        const char* dup;  // the duplication given up
        std::function<void(dda_session*)> trigger;  // with a frame of dup1 held
    } cases[] = {
        {"ReleaseFrame answers lost access", "dup1",
         [](dda_session*) { W->release_frame_hr = DXGI_ERROR_ACCESS_LOST; }},
        {"the device is removed while the frame is held", "dup1",
         [](dda_session* s) { as_obj(s->device)->removed = 1; }},
        {"the device is removed at the map", "dup1", [](dda_session*) { W->remove_at_map = true; }},
        {"the device is lost making staging of a new size", "dup1",
         [](dda_session*) {
             set_surface(*W, 7, 2, DXGI_FORMAT_B8G8R8A8_UNORM);
             W->texture_hrs = {DXGI_ERROR_DEVICE_REMOVED};
         }},
        {"a new duplication's pointer-only frame held for 2 s: made again", "dup2",
         [](dda_session* s) {
             W->acquire = {LOST, POINTER};
             dda_capture_step(W->pr, s);  // lost: dup2
             dda_capture_step(W->pr, s);  // its first frame, pointer-only, not taken but held
             ASSERT_EQ(W->frames_held, 1);
             W->tick += DDA_FIRST_IMAGE_MS;
         }},
    };
    for (const drop_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        ASSERT_EQ(world.frames_held, 1);
        world.take_calls();
        c.trigger(s);
        uint64_t before = pr.submit_count;
        std::vector<std::string> calls = world.take_calls();
        for (int i = 0; i < 4 && pr.submit_count == before; i++) {
            dda_capture_step(&pr, s);
            calls = calls + world.take_calls();
        }
        EXPECT_TRUE(frame_given_back_before_release(calls, c.dup));
        EXPECT_EQ(refs_of(c.dup), 0);
        EXPECT_EQ(pr.submit_count, before + 1) << "capture goes on";
        EXPECT_EQ(world.frames_held, 1) << "only the new duplication's frame";
        end_session(s);
    }
}

// Rows padded beyond width x 4: the pitch is the stride, and the capture
// buffer receives the pixels alone, rows back to back.
TEST_F(DdaTest, RowPitchIsTheStride) {
    for (uint32_t align : {4u, 64u, 256u}) {
        SCOPED_TRACE(align);
        reset_world();
        world.pitch_align = align;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        EXPECT_EQ(obj("staging1")->pitch, align == 4 ? 20u : align);
        expect_frame(5, 3, 1);
        end_session(s);
    }
}

// --- the acquired surface decides ------------------------------------------------

// The surface's own description, not the duplication's mode, decides the
// staging texture: a portrait display reports one mode and delivers another
// size, a mode change delivers a new size. No black frame is ever handed over.
TEST_F(DdaTest, SurfaceSizeDecidesStaging) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    expect_frame(5, 3, 1);
    world.take_calls();

    set_surface(world, 7, 2, DXGI_FORMAT_B8G8R8A8_UNORM);
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(),
              (std::vector<std::string>{"ReleaseFrame dup1", "AcquireNextFrame dup1 1000", "QueryInterface resource",
                                        "GetDesc surface", "CreateTexture2D 7x2", "Unmap staging1 0 after submit 1",
                                        "Release staging1", "CopyResource staging2 <- surface", "Map staging2 0 1 0",
                                        "Release surface", "Release resource"}));
    EXPECT_EQ(refs_of("staging1"), 0);
    EXPECT_EQ(refs_of("staging2"), 1);
    EXPECT_EQ(s->width, 7u);
    EXPECT_EQ(s->height, 2u);
    const D3D11_TEXTURE2D_DESC& d = obj("staging2")->desc;
    EXPECT_EQ(d.MipLevels, 1u);
    EXPECT_EQ(d.ArraySize, 1u);
    EXPECT_EQ((int)d.Format, 87);
    EXPECT_EQ(d.SampleDesc.Count, 1u);
    EXPECT_EQ((int)d.Usage, 3);
    EXPECT_EQ(d.BindFlags, 0u);
    EXPECT_EQ(d.CPUAccessFlags, 0x20000u);
    expect_frame(7, 2, 2);

    // The same size again: the same texture.
    dda_capture_step(&pr, s);
    EXPECT_EQ(count_calls(world.take_calls(), "CreateTexture2D"), 0);
    expect_frame(7, 2, 3);

    // No texture of the new size: the frame is skipped (not handed over black),
    // the old texture stays, with its frame, the next frame tries again.
    set_surface(world, 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
    world.texture_hrs = {E_OUTOFMEMORY};
    dda_capture_step(&pr, s);
    std::vector<std::string> calls = world.take_calls();
    EXPECT_EQ(count_calls(calls, "CopyResource"), 0);
    EXPECT_EQ(count_calls(calls, "Map"), 0);
    EXPECT_EQ(pr.submit_count, 3u);
    EXPECT_EQ((void*)s->stages[1].texture, obj("staging2"));
    expect_frame(7, 2, 3);
    dda_capture_step(&pr, s);
    expect_frame(4, 4, 5);
    EXPECT_TRUE(g_lines.empty());
    end_session(s);
}

// A surface not of 8-bit BGRA (a 10-bit or floating-point desktop) is skipped,
// one line per change of format; BGRA frames flow again after it.
TEST_F(DdaTest, SurfaceFormatOtherThanBgraIsSkippedWithOneLine) {
    const std::string F10 = "eyes(dda): desktop format 24 is not 8-bit BGRA; its frames are skipped\n";
    const std::string F16 = "eyes(dda): desktop format 10 is not 8-bit BGRA; its frames are skipped\n";
    struct step {
        DXGI_FORMAT format;
        bool submitted;
    } steps[] = {
        {DXGI_FORMAT_B8G8R8A8_UNORM, true},       {DXGI_FORMAT_R10G10B10A2_UNORM, false},
        {DXGI_FORMAT_R10G10B10A2_UNORM, false},   {DXGI_FORMAT_R16G16B16A16_FLOAT, false},
        {DXGI_FORMAT_R16G16B16A16_FLOAT, false},  {DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, true},
        {DXGI_FORMAT_R10G10B10A2_UNORM, false},   {DXGI_FORMAT_B8G8R8A8_UNORM, true},
    };
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    uint32_t last_submitted = 0;
    for (const step& st : steps) {
        SCOPED_TRACE(st.format);
        set_surface(world, 5, 3, st.format);
        uint64_t before = pr.submit_count;
        int copies = world.copies;
        dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count - before, st.submitted ? 1u : 0u);
        EXPECT_EQ(world.copies - copies, st.submitted ? 1 : 0);
        if (st.submitted) last_submitted = world.content;
        // What the capture buffer holds is always a whole frame, never black.
        expect_frame(5, 3, last_submitted);
    }
    EXPECT_EQ(g_lines, (std::vector<std::string>{F10, F16, F10}));
    EXPECT_EQ(world.frames_held, 1);
    end_session(s);
}

// --- rotation ---------------------------------------------------------------------

// DXGI_MODE_ROTATION_ROTATE90, 180 and 270: the display shows the surface
// turned clockwise by one, two, three quarters.
uint32_t quarters_of(DXGI_MODE_ROTATION r) {
    return r == DXGI_MODE_ROTATION_ROTATE90 ? 1 : r == DXGI_MODE_ROTATION_ROTATE180 ? 2 : r == DXGI_MODE_ROTATION_ROTATE270 ? 3 : 0;
}

TEST_F(DdaTest, TurnedDisplaysArePublishedUpright) {
    struct turn_case {
        DXGI_MODE_ROTATION rotation;
        uint32_t up_w, up_h;  // of a 37 x 21 surface
    } cases[] = {
        {DXGI_MODE_ROTATION_UNSPECIFIED, 37, 21}, {DXGI_MODE_ROTATION_IDENTITY, 37, 21},
        {DXGI_MODE_ROTATION_ROTATE90, 21, 37},    {DXGI_MODE_ROTATION_ROTATE180, 37, 21},
        {DXGI_MODE_ROTATION_ROTATE270, 21, 37},
    };
    for (const turn_case& c : cases) {
        SCOPED_TRACE(c.rotation);
        turned_world(c.rotation, c.up_w, c.up_h);
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        expect_frame(c.up_w, c.up_h, 1, [&](uint32_t x, uint32_t y, uint32_t* sx, uint32_t* sy) {
            upright_source(quarters_of(c.rotation), 37, 21, x, y, sx, sy);
        });
        end_session(s);
    }
}

// --- a desktop image in system memory ------------------------------------------

// A duplication that keeps the desktop image in system memory
// (DesktopImageInSystemMemory): the image is mapped where it is and copied
// out once, upright, with no staging texture and no device copy; the map is
// given up after the copy and before the frame. A failed map hands over
// nothing; a map refused as unsupported after all takes the staging way.
TEST_F(DdaTest, ADesktopImageInSystemMemoryIsMappedWhereItIs) {
    const std::vector<std::string> mapped = {
        "AcquireNextFrame dup1 1000", "QueryInterface resource", "GetDesc surface", "MapDesktopSurface dup1",
        "UnMapDesktopSurface dup1 after submit 1", "Release surface", "Release resource"};
    for (DXGI_MODE_ROTATION r : {DXGI_MODE_ROTATION_IDENTITY, DXGI_MODE_ROTATION_ROTATE90}) {
        SCOPED_TRACE(r);
        bool turned = r == DXGI_MODE_ROTATION_ROTATE90;
        turned_world(r, turned ? 21 : 37, turned ? 37 : 21);
        pr.submit_count = 0;
        world.system_memory = true;
        world.pitch_align = 256;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(world.textures_made, 0) << "no staging";
        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), mapped);
        expect_frame(turned ? 21 : 37, turned ? 37 : 21, 1, [&](uint32_t x, uint32_t y, uint32_t* sx, uint32_t* sy) {
            upright_source(quarters_of(r), 37, 21, x, y, sx, sy);
        });
        end_session(s);
    }

    reset_world();
    pr.submit_count = 0;
    world.system_memory = true;
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    world.map_desktop_hr = E_OUTOFMEMORY;
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(),
              (std::vector<std::string>{"AcquireNextFrame dup1 1000", "QueryInterface resource", "GetDesc surface",
                                        "MapDesktopSurface dup1", "Release surface", "Release resource"}));
    EXPECT_EQ(pr.submit_count, 0u);

    world.map_desktop_hr = DXGI_ERROR_UNSUPPORTED;
    dda_capture_step(&pr, s);
    dda_capture_step(&pr, s);
    std::vector<std::string> calls = world.take_calls();
    EXPECT_EQ(count_calls(calls, "MapDesktopSurface"), 1) << "asked once, then the staging way";
    EXPECT_EQ(count_calls(calls, "CopyResource staging1 <- surface"), 2);
    EXPECT_EQ(pr.submit_count, 2u);
    expect_frame(5, 3, 3);
    EXPECT_EQ(world.frames_held, 1);
    end_session(s);
}

// --- rebuilds -----------------------------------------------------------------------

// What makes the backend give up its device and build everything anew, and
// what does not.
struct rebuild_case {
    const char* name;
    std::function<void(fake_world&)> trigger;  // then turns run until a frame is handed over
    const char* line;                          // the rebuilding line; null: no rebuild
    int turns_at_most;
};

TEST_F(DdaTest, LostDevicesAreRebuiltOnANewFactory) {
    const rebuild_case cases[] = {
        {"removed during an acquisition", [](fake_world& w) { w.acquire = {REMOVED}; },
         "eyes(dda): AcquireNextFrame failed (0x887a0005: The GPU device instance has been suspended. Use GetDeviceRemovedReason to "
         "determine the appropriate action), rebuilding the device\n", 3},
        {"removed at the map", [](fake_world& w) { w.remove_at_map = true; },
         "eyes(dda): Map failed (0x887a0005: The GPU device instance has been suspended. Use GetDeviceRemovedReason to "
         "determine the appropriate action), rebuilding the device\n", 3},
        {"reset during an acquisition", [](fake_world& w) { w.acquire = {RESET}; },
         "eyes(dda): AcquireNextFrame failed (0x887a0007), rebuilding the device\n", 3},
        {"factory stale after lost access (an adapter added or removed)",
         [](fake_world& w) { w.acquire = {LOST}; w.layout_generation++; },
         "eyes(dda): adapters changed (IsCurrent), rebuilding the device\n", 3},
        {"re-duplication failing for 2 s",
         [](fake_world& w) {
             w.acquire = {LOST};
             w.duplicate_hrs = std::deque<HRESULT>(11, DXGI_ERROR_UNSUPPORTED);
         },
         "eyes(dda): DuplicateOutput failed (0x887a0004), rebuilding the device\n", 14},
        {"a secure desktop for 10 s is no reason",
         [](fake_world& w) { w.acquire = {LOST}; w.duplicate_hrs = std::deque<HRESULT>(50, E_ACCESSDENIED); },
         nullptr, 60},
        {"too many duplications for 10 s is no reason",
         [](fake_world& w) { w.acquire = {LOST}; w.duplicate_hrs = std::deque<HRESULT>(50, DXGI_ERROR_NOT_CURRENTLY_AVAILABLE); },
         nullptr, 60},
        {"a disconnected session for 10 s is no reason",
         [](fake_world& w) { w.acquire = {LOST}; w.duplicate_hrs = std::deque<HRESULT>(50, DXGI_ERROR_SESSION_DISCONNECTED); },
         nullptr, 60},
    };
    for (const rebuild_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        ASSERT_EQ(pr.submit_count, 1u);
        fake_obj* old_device = as_obj(s->device);
        fake_obj* old_output = as_obj(s->output);
        c.trigger(world);
        int turns = 0;
        while (pr.submit_count == 1 && turns < c.turns_at_most) {
            dda_capture_step(&pr, s);
            turns++;
        }
        EXPECT_EQ(pr.submit_count, 2u) << "frames flow again within " << c.turns_at_most << " turns";
        std::vector<std::string> rebuild_lines;
        for (const std::string& l : g_lines)
            if (l.find("rebuil") != std::string::npos) rebuild_lines.push_back(l);
        if (c.line) {
            EXPECT_EQ(rebuild_lines, (std::vector<std::string>{c.line, REBUILT}));
            EXPECT_NE((void*)s->device, old_device);
            EXPECT_NE((void*)s->output, old_output);
            // The session's factory is the newest made (a re-duplication
            // takes a fresh one).
            EXPECT_EQ((void*)s->factory, obj(("factory" + std::to_string(world.factories_made)).c_str()));
            EXPECT_GE(world.factories_made, 2);
            EXPECT_EQ(world.devices_made, 2);
        } else {
            EXPECT_TRUE(rebuild_lines.empty());
            EXPECT_EQ((void*)s->device, old_device);
            EXPECT_EQ(world.devices_made, 1);
        }
        // The old objects are all given back; the session holds six, and
        // the new duplication's frame.
        EXPECT_EQ(refs_held(), 6);
        EXPECT_EQ(world.frames_held, 1);
        end_session(s);
    }
}

// A rebuild that cannot find a device yet tries again after a pause, with
// no hot loop; the lines come once per rebuild, not per attempt.
TEST_F(DdaTest, RebuildRetriesWithAPause) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    world.acquire = {REMOVED};
    world.create_device_hr = DXGI_ERROR_DEVICE_REMOVED;
    for (int i = 0; i < 5; i++) dda_capture_step(&pr, s);
    std::vector<std::string> calls = world.take_calls();
    EXPECT_EQ(count_calls(calls, "D3D11CreateDevice"), 5);
    EXPECT_EQ(count_calls(calls, "Sleep 1000"), 5);
    EXPECT_EQ(s->device, nullptr);
    EXPECT_EQ(refs_held(), 0) << "nothing is held between attempts";
    world.create_device_hr = S_OK;
    for (int i = 0; i < 3; i++) dda_capture_step(&pr, s);
    EXPECT_EQ(pr.submit_count, 2u);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"eyes(dda): AcquireNextFrame failed (0x887a0005: The GPU device instance has "
                                                 "been suspended. Use GetDeviceRemovedReason to determine the "
                                                 "appropriate action), rebuilding the device\n",
                                                 "eyes(dda): capture failing for 1 s (D3D11CreateDevice)\n", REBUILT,
                                                 "eyes(dda): capture recovered\n"}));
    end_session(s);
}

// A thousand rebuilds: every reference, heap block and handle given back.
TEST_F(DdaTest, AThousandRebuildsLeaveNothingBehind) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    int refs = refs_held();
    int blocks = g_heap_blocks;
    DWORD handles = 0, handles_after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles));
    const acquisition causes[] = {REMOVED, LOST};
    for (int i = 0; i < 1000; i++) {
        world.acquire = {causes[i % 2]};
        if (causes[i % 2] == LOST) world.layout_generation++;
        uint64_t before = pr.submit_count;
        for (int t = 0; t < 4 && pr.submit_count == before; t++) dda_capture_step(&pr, s);
        ASSERT_EQ(pr.submit_count, before + 1) << "rebuild " << i;
        ASSERT_EQ(refs_held(), refs) << "rebuild " << i;
    }
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_after));
    EXPECT_EQ(world.devices_made, 1001);
    EXPECT_EQ(g_heap_blocks, blocks);
    EXPECT_EQ(handles_after, handles);
    end_session(s);
}

// --- with the presenter publishing ------------------------------------------------

// A 3 x 2 colour cursor, opaque, hot spot (1, 1), every pixel its own colour.
const HCURSOR TEST_CURSOR = (HCURSOR)0x333;
const int32_t CURSOR_W = 3, CURSOR_H = 2, HOT_X = 1, HOT_Y = 1;
uint32_t cursor_pixel(int32_t x, int32_t y) { return 0xFF000000u | (uint32_t)(0x40 + y * CURSOR_W + x) << 8 | 0x11; }
CURSORINFO g_cursor;
uint64_t g_ns;
// With dda the presenter draws the pointer the duplication reports: the
// system's cursor is not asked for.
BOOL WINAPI t_cursor_info(PCURSORINFO ci) {
    ADD_FAILURE() << "the presenter polled the system's cursor";
    *ci = g_cursor;
    return TRUE;
}
BOOL WINAPI t_icon_info(HICON icon, PICONINFO ii) {
    if (icon != TEST_CURSOR) return FALSE;
    memset(ii, 0, sizeof *ii);
    ii->xHotspot = HOT_X;
    ii->yHotspot = HOT_Y;
    ii->hbmColor = (HBITMAP)icon;
    return TRUE;
}
int WINAPI t_object(HANDLE h, int, LPVOID out) {
    BITMAP* bm = static_cast<BITMAP*>(out);
    memset(bm, 0, sizeof *bm);
    bm->bmWidth = CURSOR_W;
    bm->bmHeight = CURSOR_H;
    return (int)sizeof *bm;
}
int WINAPI t_dibits(HDC, HBITMAP, UINT, UINT rows, LPVOID bits, LPBITMAPINFO, UINT) {
    uint32_t* p = static_cast<uint32_t*>(bits);
    for (int32_t y = 0; y < (int32_t)rows; y++)
        for (int32_t x = 0; x < CURSOR_W; x++) *p++ = cursor_pixel(x, y);
    return (int)rows;
}
HDC WINAPI t_dc(HWND) { return (HDC)0x1; }
int WINAPI t_release_dc(HWND, HDC) { return 1; }
BOOL WINAPI t_delete(HGDIOBJ) { return TRUE; }
BOOL WINAPI t_wait(PCONDITION_VARIABLE, PCRITICAL_SECTION, DWORD) { return FALSE; }
DWORD WINAPI t_tick() { return 1000; }
BOOL WINAPI t_freq(LARGE_INTEGER* f) { f->QuadPart = 1000000000; return TRUE; }
BOOL WINAPI t_counter(LARGE_INTEGER* c) { c->QuadPart = (LONGLONG)g_ns; return TRUE; }

// The backend feeding a presenter that publishes into a real region, read
// back as a consumer reads it.
class DdaPublishTest : public DdaTest {
protected:
    present_loop loop;
    consumer_local local;
    consumer_access access;

    void SetUp() override {
        real_region = true;
        DdaTest::SetUp();
        present_os.wait = t_wait;
        present_os.get_tick_count = t_tick;
        present_os.query_perf_frequency = t_freq;
        present_os.query_perf_counter = t_counter;
        g_ns = 10000000000ull;
        cursor_os.get_cursor_info = t_cursor_info;
        cursor_os.get_icon_info = t_icon_info;
        cursor_os.get_object = t_object;
        cursor_os.get_dibits = t_dibits;
        cursor_os.get_dc = t_dc;
        cursor_os.release_dc = t_release_dc;
        cursor_os.delete_object = t_delete;
        memset(&g_cursor, 0, sizeof g_cursor);
        g_cursor.cbSize = sizeof g_cursor;
        g_cursor.flags = CURSOR_SHOWING;
        g_cursor.hCursor = TEST_CURSOR;
        local = {(uint8_t*)region.base, DESKRING_CONTRACT_REGION_BYTES};
        access = consumer_local_access(&local);
        region.control->fps = EVERY_FRAME_FPS;  // as DdaTest's
        present_loop_init(&pr, &loop);
        pointer_like_cursor();
    }
    void TearDown() override {
        present_os = present_os_real;
        cursor_os = cursor_os_real;
        DdaTest::TearDown();
    }
    // The duplication reports the test cursor: its shape and its position
    // (g_cursor's), as Windows draws it.
    void pointer_like_cursor() {
        world.pointer_pos = &g_cursor.ptScreenPos;
        world.pointer_hot = {HOT_X, HOT_Y};
        world.pointer_w = CURSOR_W;
        world.pointer_h = CURSOR_H;
        world.pointer_pixels.clear();
        for (int32_t y = 0; y < CURSOR_H; y++)
            for (int32_t x = 0; x < CURSOR_W; x++) world.pointer_pixels.push_back(cursor_pixel(x, y));
    }
    uint64_t published() { return region.producer->frame_count; }
    void pass() {
        g_ns += 100000000;  // always due
        present_pass(&pr, &loop);
    }
    std::vector<uint32_t> newest(uint32_t w, uint32_t h) {
        std::vector<uint32_t> out((size_t)w * h);
        consumer_frame f;
        EXPECT_EQ(consumer_read_frame(&access, &f, out.data(), out.size() * 4, 1), DESKRING_OK);
        EXPECT_EQ(f.desc.width, w);
        EXPECT_EQ(f.desc.height, h);
        return out;
    }
    // Frame `content` upright, with the cursor drawn over it at desktop
    // position (cx, cy): its opaque pixels replace blue, green and red.
    std::vector<uint32_t> expected(DXGI_MODE_ROTATION r, uint32_t sw, uint32_t sh, uint32_t w, uint32_t h,
                                   uint32_t content, int32_t cx, int32_t cy) {
        std::vector<uint32_t> e((size_t)w * h);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint32_t sx, sy;
                upright_source(quarters_of(r), sw, sh, x, y, &sx, &sy);
                e[(size_t)y * w + x] = content_pixel(content, sx, sy);
            }
        for (int32_t y = 0; y < CURSOR_H; y++)
            for (int32_t x = 0; x < CURSOR_W; x++) {
                int32_t fx = cx - HOT_X + x, fy = cy - HOT_Y + y;
                if (fx < 0 || fy < 0 || fx >= (int32_t)w || fy >= (int32_t)h) continue;
                uint32_t& px = e[(size_t)fy * w + fx];
                px = (px & 0xFF000000u) | (cursor_pixel(x, y) & 0x00FFFFFFu);
            }
        return e;
    }
};

// A pointer that moves over a still desktop: the duplication hands over
// nothing, and the presenter republishes the frame it holds with only the
// cursor redrawn: no take (the buffers are not exchanged, the frame taken is
// the same), and once every ring slot holds the frame, the middle of the held
// frame is not read again. A new image, by contrast, is taken.
TEST_F(DdaPublishTest, PointerOnlyAcquisitionLeadsToACursorOnlyRepublication) {
    set_surface(world, 256, 256, DXGI_FORMAT_B8G8R8A8_UNORM);
    world.mode_w = world.mode_h = 256;
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    g_cursor.ptScreenPos = {20, 10};
    dda_capture_step(&pr, s);
    pass();
    ASSERT_EQ(published(), 1u);
    ASSERT_EQ(pr.submit_count, 1u);

    const int32_t moves[][2] = {{21, 10}, {40, 12}, {255, 0}, {3, 200}, {4, 201}, {30, 30}};
    for (size_t i = 0; i < sizeof moves / sizeof moves[0]; i++) {
        SCOPED_TRACE(testing::Message() << "cursor at " << moves[i][0] << "," << moves[i][1]);
        g_cursor.ptScreenPos = {moves[i][0], moves[i][1]};
        world.acquire = {POINTER};
        int maps = world.maps;
        dda_capture_step(&pr, s);
        EXPECT_EQ(world.maps, maps);
        EXPECT_EQ(pr.submit_count, 1u);
        uint64_t before = published(), taken = loop.last_taken;
        const uint8_t* held = pr.held_pixels;
        ASSERT_EQ(pr.held_stride, 256u * 4);
        watch_page w;
        watch_start(&w, const_cast<uint8_t*>(pr.held_pixels) + (size_t)128 * 256 * 4);  // rows 128 to 131
        pass();
        watch_stop(&w);
        EXPECT_EQ(published(), before + 1) << "the move is published";
        EXPECT_EQ(pr.held_pixels, held) << "a take replaced the frame held";
        EXPECT_EQ(loop.last_taken, taken);
        if (i >= 3) {
            EXPECT_TRUE(w.log.empty()) << "the whole held frame was copied again";
        }
        std::vector<uint32_t> want = expected(DXGI_MODE_ROTATION_IDENTITY, 256, 256, 256, 256, 1, moves[i][0], moves[i][1]);
        EXPECT_TRUE(newest(256, 256) == want);
    }

    // A new image is taken: it is in another staging texture.
    const uint8_t* held = pr.held_pixels;
    dda_capture_step(&pr, s);
    EXPECT_EQ(pr.submit_count, 2u);
    pass();
    EXPECT_NE(pr.held_pixels, held);
    EXPECT_TRUE(newest(256, 256) == expected(DXGI_MODE_ROTATION_IDENTITY, 256, 256, 256, 256, 2, 30, 30));
    end_session(s);
}

// ---- staging textures lent to the presenter ------------------------------------

// Whether the frame held (its pixels, rows held_stride apart) is frame
// `content` of a w x h surface, upright and unpoisoned.
::testing::AssertionResult holds_frame(const presenter& p, uint32_t w, uint32_t h, uint32_t content) {
    if (p.held_w != w || p.held_h != h) return ::testing::AssertionFailure() << "held " << p.held_w << "x" << p.held_h;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t v;
            memcpy(&v, p.held_pixels + (size_t)y * p.held_stride + (size_t)x * 4, 4);
            if (v != content_pixel(content, x, y))
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << std::hex << v;
        }
    return ::testing::AssertionSuccess();
}

// Which images are lent as they are mapped and which are copied out (and
// unmapped at once): only an upright 8-bit image kept whole is lent.
TEST_F(DdaTest, UprightEightBitImagesAreLentOthersCopied) {
    struct lend_case {
        const char* name;
        bool turned;
        std::function<void()> world_setup;
        bool lent;
    } cases[] = {
        {"8-bit BGRA", false, [] {}, true},
        {"sRGB 8-bit", false, [] { set_surface(*W, 5, 3, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB); }, true},
        {"a turned display", true, [] {}, false},
        {"a surface scaled to fit", false, [] { set_surface(*W, 3845, 2163, DXGI_FORMAT_B8G8R8A8_UNORM); }, false},
        {"in system memory (MapDesktopSurface)", false, [] { W->system_memory = true; }, false},
    };
    for (const lend_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.turned) turned_world(DXGI_MODE_ROTATION_ROTATE90, 21, 37);
        else reset_world();
        c.world_setup();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        std::vector<std::string> calls = world.take_calls();
        ASSERT_EQ(pr.submit_count, 1u);
        EXPECT_EQ(pr.capture_lent >= 0, c.lent);
        // A copied image gives its mapping up before the turn ends.
        EXPECT_EQ(count_calls(calls, "Unmap") + count_calls(calls, "UnMapDesktopSurface"), c.lent ? 0 : 1);
        if (c.lent) {
            const fake_obj* st = obj("staging1");
            ASSERT_NE(st, nullptr);
            EXPECT_EQ(st->mapped, 1);
            EXPECT_EQ(pr.lent_pixels, world.buffers[st->view].data()) << "lent as it is mapped";
            EXPECT_EQ(pr.lent_stride, st->pitch);
        }
        end_session(s);
    }
}

// The presenter publishes from the staging texture it holds, which stays
// mapped (never written, never poisoned) until it holds a newer frame: the
// next image goes into another texture (one more is made), an image after
// that into the one whose frame waits (dropped for it), never into the one
// held; a texture given back is unmapped and reused. A lost device leaves
// the texture held mapped, with its context, until a newer frame is taken;
// then it goes, and nothing of the old device is held.
TEST_F(DdaPublishTest, ALentStagingTextureIsReusedOnlyOnceThePresenterHoldsANewerOne) {
    set_surface(world, 64, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
    world.mode_w = 64;
    world.mode_h = 32;
    world.pointer_pos = nullptr;
    g_cursor.flags = 0;  // no pointer drawn: the frames are the images
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    auto publishes = [&](uint32_t content) {
        pass();
        EXPECT_TRUE(newest(64, 32) == expected(DXGI_MODE_ROTATION_IDENTITY, 64, 32, 64, 32, content, -100, -100));
        EXPECT_TRUE(holds_frame(pr, 64, 32, content));
    };
    dda_capture_step(&pr, s);
    publishes(1);
    EXPECT_EQ(pr.held_lent, 0);

    dda_capture_step(&pr, s);  // 2, into a new texture: the first is held
    dda_capture_step(&pr, s);  // 3, into the same: its frame 2 was not taken
    EXPECT_EQ(world.textures_made, 2);
    EXPECT_EQ(obj("staging1")->mapped, 1);
    EXPECT_TRUE(holds_frame(pr, 64, 32, 1)) << "the texture held was written or unmapped";
    publishes(3);
    EXPECT_EQ(pr.held_lent, 1);

    world.take_calls();
    dda_capture_step(&pr, s);  // 4: the first texture, given back, is unmapped and reused
    std::vector<std::string> calls = world.take_calls();
    EXPECT_EQ(count_calls(calls, "CreateTexture2D"), 0);
    EXPECT_EQ(count_calls(calls, "Unmap staging1"), 1);
    EXPECT_EQ(count_calls(calls, "CopyResource staging1 <- surface"), 1);
    publishes(4);

    // The device goes while the presenter holds staging1.
    world.acquire = {REMOVED};
    for (int i = 0; i < 4 && pr.submit_count == 4; i++) dda_capture_step(&pr, s);
    ASSERT_EQ(pr.submit_count, 5u);
    EXPECT_EQ(obj("staging1")->mapped, 1);
    EXPECT_EQ(refs_of("staging1"), 1);
    EXPECT_EQ(refs_of("context1"), 1) << "kept to unmap the texture on";
    EXPECT_TRUE(holds_frame(pr, 64, 32, 4));
    publishes(5);
    dda_capture_step(&pr, s);
    publishes(6);
    EXPECT_EQ(refs_of("staging1"), 0);
    EXPECT_EQ(refs_of("context1"), 0);
    EXPECT_EQ(refs_of("device1"), 0);
    // The session's five interfaces and its two textures of the new device.
    EXPECT_EQ(refs_held(), 7);
    end_session(s);
}

// ---- capture paced by publication ---------------------------------------------

// A 240 Hz desktop, every image new, at fps 30, with the capture thread and
// the presenter loop interleaved on one simulated clock (each runs at the
// time its sleep or wait ends; a hand-in wakes the presenter), the pointer
// moving every 4 ms: no more images are copied than are published (plus one
// or two), every acquisition's pointer position reaches a publication within
// one interval, and a request is served at once from the newest image held.
TEST_F(DdaPublishTest, At240HzAndFps30CaptureCopiesNoMoreThanIsPublished) {
    set_surface(world, 64, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
    world.mode_w = 64;
    world.mode_h = 32;
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    region.control->fps = 30;
    world.vsync_ns = 1000000000ull / 240;
    world.clock = &g_ns;
    const uint64_t interval = 33333333, start = g_ns, end = start + 3000000000ull;
    uint64_t capture_at = g_ns, present_at = g_ns, handed = pr.submit_count;
    std::vector<std::pair<uint64_t, int32_t>> published_at;  // when, and the pointer's x drawn
    uint32_t token = 0;
    uint64_t asked_at = 0, next_ask = start + 1000000000ull;
    int served = 0, asked = 0;
    int copies0 = world.copies;
    auto pointer_now = [&] { g_cursor.ptScreenPos = {(int32_t)((g_ns - start) / 4000000 % 50) + 2, 5}; };
    while (g_ns < end) {
        if (capture_at <= present_at) {
            g_ns = std::max(g_ns, capture_at);
            pointer_now();
            world.slept_ms = 0;
            dda_capture_step(&pr, s);
            capture_at = g_ns + (world.slept_ms ? world.slept_ms * 1000000ull : 1000);
            if (pr.submit_count != handed) {
                handed = pr.submit_count;
                present_at = std::min(present_at, g_ns);  // the loop woken
            }
        } else {
            g_ns = std::max(g_ns, present_at);
            if (g_ns >= next_ask) {
                next_ask += 400000000ull;
                asked_at = g_ns;
                asked++;
                deskring_control cc = {DESKRING_SET_REQUEST, 1, 30, 1, ++token};
                uint32_t seq;
                ASSERT_EQ(consumer_write_control(&access, &cc, &seq), DESKRING_OK);
            }
            uint64_t before = published();
            present_pass(&pr, &loop);
            if (published() != before) published_at.push_back({g_ns, loop.drawn.x});
            if (asked_at && region.producer->request_ack == token) {
                served += published() != before && g_ns == asked_at;
                asked_at = 0;
            }
            present_at = g_ns + loop.wait_ms * 1000000ull + 100000;
        }
    }
    double secs = (double)(end - start) / 1e9;
    double copied = (double)(world.copies - copies0) / secs;
    EXPECT_LE(copied, 31.0) << "images copied a second";
    EXPECT_GE(copied, 29.0);
    EXPECT_GE((double)published_at.size() / secs, 29.0 + asked / secs);
    EXPECT_EQ(served, asked) << "requests served in the pass that saw them";
    // Every acquisition's pointer news is drawn by a publication within one
    // interval (a later position drawn instead counts: it is newer news).
    size_t late = 0;
    for (const auto& a : world.acquired_at) {
        if (a.first + interval >= end) break;
        bool seen = false;
        for (const auto& p : published_at)
            if (p.first >= a.first && p.first <= a.first + interval && p.second >= a.second) {
                seen = true;
                break;
            }
        late += !seen;
    }
    EXPECT_EQ(late, 0u) << "of " << world.acquired_at.size() << " acquisitions";
    world.vsync_ns = 0;
    end_session(s);
}

// ---- what the header says of capture ------------------------------------------

const uint32_t CAPTURE_BLOCKED = DESKRING_CONTRACT_CAPTURE_BLOCKED;

// Capture blocked: the header says so, with the cause, once no image could
// be taken for a second, within 1.5 s of the block, and not before; the next
// image clears it. An idle desktop's time-outs never set it.
TEST_F(DdaPublishTest, CaptureFlagsSayWhenCaptureIsBlockedAndWhy) {
    struct blocked_case {
        const char* name;
        std::function<void(fake_world&)> block;    // from the next turn on
        std::function<void(fake_world&)> unblock;
        uint32_t flags;                            // after 1.5 s
    } cases[] = {
        {"secure desktop: access lost, then refused",
         [](fake_world& w) { w.acquire = {LOST}; w.refusal = E_ACCESSDENIED; },
         [](fake_world& w) { w.refusal = S_OK; }, CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_NO_ACCESS},
        {"session disconnected",
         [](fake_world& w) { w.acquire = {LOST}; w.refusal = DXGI_ERROR_SESSION_DISCONNECTED; },
         [](fake_world& w) { w.refusal = S_OK; }, CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_DISCONNECTED},
        {"too many duplications",
         [](fake_world& w) { w.acquire = {LOST}; w.refusal = DXGI_ERROR_NOT_CURRENTLY_AVAILABLE; },
         [](fake_world& w) { w.refusal = S_OK; }, CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_NO_DUPLICATION},
        {"device removed and none to be had",
         [](fake_world& w) { w.acquire = {REMOVED}; w.create_device_hr = DXGI_ERROR_DEVICE_REMOVED; },
         [](fake_world& w) { w.create_device_hr = S_OK; },
         CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_NO_DUPLICATION},
        {"Map failing", [](fake_world& w) { w.map_hr = E_OUTOFMEMORY; }, [](fake_world& w) { w.map_hr = S_OK; },
         CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_FAILING},
        {"an idle desktop is not blocked",
         [](fake_world& w) { w.acquire = std::deque<acquisition>(1000, TIMEOUT); },
         [](fake_world& w) { w.acquire.clear(); }, 0},
    };
    for (const blocked_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pointer_like_cursor();
        present_loop_init(&pr, &loop);
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        pass();
        uint64_t frames = published();
        ASSERT_GE(frames, 1u);
        EXPECT_EQ(region.producer->capture_flags, 0u);

        c.block(world);
        const uint32_t t0 = world.tick;
        uint32_t set_after = 0;  // ms from the block to the first pass that showed it; 0: none yet
        // The presenter runs beside the capture thread: a pass after every
        // turn and whenever the capture thread pauses.
        auto observe = [&] {
            pass();
            uint32_t flags = region.producer->capture_flags;
            if (flags && !set_after) set_after = world.tick - t0;
            if (world.tick - t0 < 1000) {
                EXPECT_EQ(flags, 0u) << "blocked after " << world.tick - t0 << " ms";
            }
        };
        world.on_sleep = observe;
        while (world.tick - t0 < 1500) {
            dda_capture_step(&pr, s);
            world.tick += 100;
            observe();
        }
        world.on_sleep = nullptr;
        EXPECT_EQ(region.producer->capture_flags, c.flags);
        if (c.flags) {
            EXPECT_GE(set_after, 1000u);
            EXPECT_LE(set_after, 1500u);
        }
        EXPECT_EQ(published(), frames) << "nothing new while blocked";

        c.unblock(world);
        for (int i = 0; i < 4 && pr.submit_count == frames; i++) dda_capture_step(&pr, s);
        pass();
        EXPECT_EQ(published(), frames + 1);
        EXPECT_EQ(region.producer->capture_flags, 0u) << "cleared with the next image";
        end_session(s);
    }
}

// Protected content masked out in an image: the header says so for as long
// as that image is the newest, pointer-only updates included.
TEST_F(DdaPublishTest, CaptureFlagsSayProtectedContentWasMaskedOut) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    struct step {
        acquisition kind;
        bool masked;
        uint32_t flags;
    } steps[] = {
        {IMAGE, false, 0},
        {IMAGE, true, DESKRING_CONTRACT_CAPTURE_PROTECTED},
        {POINTER, false, DESKRING_CONTRACT_CAPTURE_PROTECTED},
        {TIMEOUT, false, DESKRING_CONTRACT_CAPTURE_PROTECTED},
        {IMAGE, false, 0},
    };
    for (const step& st : steps) {
        world.acquire = {st.kind};
        world.protected_content = st.masked;
        dda_capture_step(&pr, s);
        pass();
        EXPECT_EQ(region.producer->capture_flags, st.flags);
    }
    end_session(s);
}

// ---- advanced colour ------------------------------------------------------------

// The display configuration: one active path whose source is DISPLAY1 at
// (0, 0); its SDR white level is the world's, its advanced colour the
// colour space's.
int g_dc_configs = 0, g_dc_infos = 0;  // configurations asked for, device-info calls
LONG WINAPI dc_sizes(UINT32, UINT32* paths, UINT32* modes) {
    g_dc_configs++;
    *paths = 1;
    *modes = 2;
    return ERROR_SUCCESS;
}
LONG WINAPI dc_query(UINT32, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32* mode_count,
                     DISPLAYCONFIG_MODE_INFO* modes, DISPLAYCONFIG_TOPOLOGY_ID*) {
    memset(paths, 0, sizeof *paths);
    memset(modes, 0, 2 * sizeof *modes);
    paths[0].sourceInfo.modeInfoIdx = 0;
    paths[0].targetInfo.modeInfoIdx = 1;
    modes[0].infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
    modes[1].infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
    *path_count = 1;
    *mode_count = 2;
    return ERROR_SUCCESS;
}
LONG WINAPI dc_info(DISPLAYCONFIG_DEVICE_INFO_HEADER* h) {
    g_dc_infos++;
    switch (h->type) {
    case DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME:
        wcscpy(reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(h)->viewGdiDeviceName, L"\\\\.\\DISPLAY1");
        return ERROR_SUCCESS;
    case DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL:
        reinterpret_cast<DISPLAYCONFIG_SDR_WHITE_LEVEL*>(h)->SDRWhiteLevel = W->sdr_white_level;
        return ERROR_SUCCESS;
    case DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO:
        reinterpret_cast<DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO*>(h)->advancedColorEnabled =
            W->colour_space == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
        return ERROR_SUCCESS;
    default:
        return ERROR_NOT_SUPPORTED;
    }
}

class DdaColourTest : public DdaPublishTest {
protected:
    void SetUp() override {
        DdaPublishTest::SetUp();
        display_colour_os.get_buffer_sizes = dc_sizes;
        display_colour_os.query_config = dc_query;
        display_colour_os.get_device_info = dc_info;
        g_cursor.ptScreenPos = {-100, -100};  // the pointer away: frames alone
    }
    void TearDown() override {
        display_colour_os = display_colour_os_real;
        DdaPublishTest::TearDown();
    }
    // An init, its calls from the colour question to the staging texture,
    // and the session as the capture thread would take it.
    dda_session* init(std::vector<std::string>* duplicating) {
        EXPECT_EQ(dda_init(&pr, 30), 1);
        if (!world.thread_arg) return nullptr;
        std::vector<std::string> calls = world.take_calls();
        size_t from = 0, to = 0;
        for (size_t i = 0; i < calls.size(); i++) {
            if (!from && calls[i].find("IDXGIOutput6") != std::string::npos) from = i;
            if (calls[i] == "CreateThread") to = i;
        }
        duplicating->assign(calls.begin() + (long)from, calls.begin() + (long)to);
        dda_session* s = static_cast<dda_session*>(world.thread_arg->session);
        free(world.thread_arg);
        g_heap_blocks--;
        world.thread_arg = nullptr;
        return s;
    }
    // A session on an advanced-colour display delivering 5 x 3 FP16 frames.
    dda_session* advanced_colour_session() {
        world.output6 = true;
        world.colour_space = DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
        set_surface(world, 5, 3, DXGI_FORMAT_R16G16B16A16_FLOAT);
        std::vector<std::string> calls;
        return init(&calls);
    }
    // Frame `content` of an FP16 surface as published at the level `table` gives (240 nits unless told).
    std::vector<uint32_t> converted(uint32_t w, uint32_t h, uint32_t content,
                                    const uint8_t* table = FP16_AT_240_NITS) {
        std::vector<uint32_t> e((size_t)w * h);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                int c[3];
                fp16_entries(content, x, y, c);
                e[(size_t)y * w + x] = 0xFF000000u | (uint32_t)table[c[0]] << 16 | (uint32_t)table[c[1]] << 8 | table[c[2]];
            }
        return e;
    }
};

const char* const DESKTOP_5X3 = "eyes(dda): desktop 5x3 (content-only; cursor by presenter)\n";
const char* const ADVANCED_240 =
    "eyes(dda): advanced colour (DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020), SDR white 240 nits: FP16 frames "
    "converted to 8-bit\n";

// An advanced-colour output is duplicated with DuplicateOutput1 offering FP16
// and 8-bit BGRA, and its FP16 frames are published converted at the SDR
// white level; an SDR output, an output without IDXGIOutput6 (older Windows)
// and a DuplicateOutput1 that is not supported take the path of before, with
// the lines of before.
TEST_F(DdaColourTest, AdvancedColourOutputsAreDuplicatedInFp16AndConverted) {
    struct colour_case {
        const char* name;
        bool output6;
        DXGI_COLOR_SPACE_TYPE space;
        HRESULT duplicate1_hr;
        std::vector<std::string> calls;  // from the colour question to the staging texture
        std::vector<std::string> lines;
        int fp16;                        // frames are FP16 and published converted
    };
    const DXGI_COLOR_SPACE_TYPE SDR = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, HDR = DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
    const colour_case cases[] = {
        {"advanced colour", true, HDR, S_OK,
         {"QueryInterface output0.0 IDXGIOutput6", "GetDesc1 output0.0/6",
          "DuplicateOutput1 output0.0/6 device1 flags 0 formats 10,87", "Release output0.0/6", "GetDesc dup1",
          "CreateTexture2D 5x3"},
         {ADVANCED_240, DESKTOP_5X3}, 1},
        {"SDR colour space", true, SDR, S_OK,
         {"QueryInterface output0.0 IDXGIOutput6", "GetDesc1 output0.0/6", "Release output0.0/6",
          "DuplicateOutput output0.0 device1", "GetDesc dup1", "CreateTexture2D 5x3"},
         {DESKTOP_5X3}, 0},
        {"no IDXGIOutput6", false, HDR, S_OK,
         {"QueryInterface output0.0 IDXGIOutput6", "DuplicateOutput output0.0 device1", "GetDesc dup1",
          "CreateTexture2D 5x3"},
         {DESKTOP_5X3}, 0},
        {"DuplicateOutput1 not supported", true, HDR, DXGI_ERROR_UNSUPPORTED,
         {"QueryInterface output0.0 IDXGIOutput6", "GetDesc1 output0.0/6",
          "DuplicateOutput1 output0.0/6 device1 flags 0 formats 10,87", "Release output0.0/6",
          "DuplicateOutput output0.0 device1", "GetDesc dup1", "CreateTexture2D 5x3"},
         {DESKTOP_5X3}, 0},
    };
    for (const colour_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pointer_like_cursor();
        world.output6 = c.output6;
        world.colour_space = c.space;
        world.duplicate1_hr = c.duplicate1_hr;
        // What the duplication delivers: FP16 from DuplicateOutput1 on an
        // advanced-colour desktop, 8-bit BGRA from DuplicateOutput.
        set_surface(world, 5, 3, c.fp16 ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_B8G8R8A8_UNORM);
        present_loop_init(&pr, &loop);
        g_lines.clear();
        std::vector<std::string> calls;
        dda_session* s = init(&calls);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(g_lines, c.lines);
        EXPECT_EQ((int)world.last_desc.Format, c.fp16 ? (int)DXGI_FORMAT_R16G16B16A16_FLOAT : (int)DXGI_FORMAT_B8G8R8A8_UNORM);

        uint64_t before = published();
        dda_capture_step(&pr, s);
        pass();
        ASSERT_EQ(published(), before + 1);
        std::vector<uint32_t> want = c.fp16 ? converted(5, 3, 1) : expected(DXGI_MODE_ROTATION_IDENTITY, 5, 3, 5, 3, 1, -100, -100);
        EXPECT_TRUE(newest(5, 3) == want);
        EXPECT_EQ(count_calls(world.take_calls(), "CreateTexture2D"), 0) << "staging of the frame's own format from the start";
        end_session(s);
    }
}

// Every new duplication asks again: one line when the white level changed or
// advanced colour went off, none when nothing changed; FP16 frames after a
// turn to 8-bit make staging anew in their format.
TEST_F(DdaColourTest, ANewDuplicationSaysWhatChanged) {
    dda_session* s = advanced_colour_session();
    ASSERT_NE(s, nullptr);
    g_lines.clear();
    struct step {
        const char* name;
        DXGI_COLOR_SPACE_TYPE space;
        ULONG white;
        DXGI_FORMAT surface;
        std::vector<std::string> lines;
        int check_frame;  // 1: the frame published is the converted image
    };
    const step steps[] = {
        {"the same", DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, 3000, DXGI_FORMAT_R16G16B16A16_FLOAT, {}, 0},
        {"white level 80 nits", DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, 1000, DXGI_FORMAT_R16G16B16A16_FLOAT,
         {"eyes(dda): advanced colour (DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020), SDR white 80 nits: FP16 frames "
          "converted to 8-bit\n"},
         0},
        {"white level not reported: 80 nits", DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, 0,
         DXGI_FORMAT_R16G16B16A16_FLOAT,
         {"eyes(dda): advanced colour (DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020), SDR white 80 nits (not reported): "
          "FP16 frames converted to 8-bit\n"},
         0},
        {"advanced colour off", DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, 1000, DXGI_FORMAT_B8G8R8A8_UNORM,
         {"eyes(dda): advanced colour off: 8-bit frames\n"}, 0},
        {"on again at 240 nits", DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, 3000, DXGI_FORMAT_R16G16B16A16_FLOAT,
         {ADVANCED_240}, 1},
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.name);
        world.colour_space = st.space;
        world.sdr_white_level = st.white;
        world.acquire = {LOST};
        dda_capture_step(&pr, s);  // lost, and duplicated again
        ASSERT_NE(s->duplication, nullptr);
        EXPECT_EQ(g_lines, st.lines);
        g_lines.clear();
        fake_obj* surface = world.surface;
        surface->desc.Format = st.surface;
        give_pixels(surface);
        dda_capture_step(&pr, s);
        EXPECT_EQ((int)world.last_desc.Format, (int)st.surface) << "staging in the frame's format";
        uint64_t before = published();
        pass();
        ASSERT_EQ(published(), before + 1);
        if (st.check_frame) {
            EXPECT_TRUE(newest(5, 3) == converted(5, 3, world.content));
        }
        world.take_calls();
    }
    end_session(s);
}

// The user's SDR content slider changes the white level without a new
// duplication: it is read again about once a second, with one call about the
// display's target (the configuration is not queried again), and the next
// image is converted at the new level, with the colour line.
TEST_F(DdaColourTest, TheWhiteLevelIsReadAgainAboutOnceASecond) {
    dda_session* s = advanced_colour_session();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    pass();
    EXPECT_TRUE(newest(5, 3) == converted(5, 3, world.content));
    g_lines.clear();
    const int configs = g_dc_configs;

    world.sdr_white_level = 1500;  // 120 nits
    struct step {
        uint32_t dt;           // ms before the turn
        const uint8_t* table;  // the published image's conversion
        int infos;             // device-info calls in the turn
        std::vector<std::string> lines;
    } steps[] = {
        {500, FP16_AT_240_NITS, 0, {}},
        {500, FP16_AT_120_NITS, 1,
         {"eyes(dda): advanced colour (DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020), SDR white 120 nits: FP16 frames "
          "converted to 8-bit\n"}},
        {400, FP16_AT_120_NITS, 0, {}},
        {700, FP16_AT_120_NITS, 1, {}},  // read again, unchanged: no line
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        world.tick += steps[i].dt;
        int infos = g_dc_infos;
        dda_capture_step(&pr, s);
        pass();
        EXPECT_EQ(g_dc_infos - infos, steps[i].infos);
        EXPECT_TRUE(newest(5, 3) == converted(5, 3, world.content, steps[i].table));
        EXPECT_EQ(g_lines, steps[i].lines);
        g_lines.clear();
    }
    EXPECT_EQ(g_dc_configs, configs) << "the configuration is not queried again";
    EXPECT_EQ(world.dups_made, 1) << "no new duplication";
    end_session(s);
}

// A turned display: the frame is published upright and the cursor, placed
// in desktop coordinates, lands on the pixel the user sees it on.
TEST_F(DdaPublishTest, TurnedDisplayPublishesUprightWithTheCursorInPlace) {
    struct turn_case {
        DXGI_MODE_ROTATION rotation;
        uint32_t w, h;       // upright, of a 37 x 21 surface
        int32_t cx, cy;      // cursor, desktop coordinates
    } cases[] = {
        {DXGI_MODE_ROTATION_ROTATE90, 21, 37, 4, 30},
        {DXGI_MODE_ROTATION_ROTATE180, 37, 21, 30, 4},
        {DXGI_MODE_ROTATION_ROTATE270, 21, 37, 17, 2},
    };
    for (const turn_case& c : cases) {
        SCOPED_TRACE(c.rotation);
        turned_world(c.rotation, c.w, c.h);
        pointer_like_cursor();
        present_loop_init(&pr, &loop);
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        g_cursor.ptScreenPos = {c.cx, c.cy};
        dda_capture_step(&pr, s);
        uint64_t before = published();
        pass();
        ASSERT_EQ(published(), before + 1);
        std::vector<uint32_t> got = newest(c.w, c.h);
        std::vector<uint32_t> want = expected(c.rotation, 37, 21, c.w, c.h, 1, c.cx, c.cy);
        size_t wrong = 0;
        for (size_t i = 0; i < want.size(); i++) wrong += got[i] != want[i];
        EXPECT_EQ(wrong, 0u);
        // The cursor's top-left pixel, by hand: desktop (cx-1, cy-1).
        EXPECT_EQ(got[(size_t)(c.cy - HOT_Y) * c.w + (c.cx - HOT_X)] & 0xFFFFFFu, cursor_pixel(0, 0) & 0xFFFFFFu);
        end_session(s);
    }
}

// ---- what changed -------------------------------------------------------------------

RECT rect_of(LONG x, LONG y, LONG w, LONG h) { return RECT{x, y, x + w, y + h}; }
DXGI_OUTDUPL_MOVE_RECT move_of(LONG sx, LONG sy, LONG x, LONG y, LONG w, LONG h) {
    DXGI_OUTDUPL_MOVE_RECT m;
    m.SourcePoint = POINT{sx, sy};
    m.DestinationRect = rect_of(x, y, w, h);
    return m;
}

// 1 when upright pixel (x, y) lies in one of the set's rectangles.
bool covered(const damage_set& d, uint32_t x, uint32_t y) {
    for (uint32_t i = 0; i < d.count; i++)
        if ((int32_t)x >= d.rects[i].x && (int32_t)y >= d.rects[i].y && (int32_t)x < d.rects[i].x + d.rects[i].w &&
            (int32_t)y < d.rects[i].y + d.rects[i].h)
            return true;
    return false;
}

// The damage an image is handed over with: the moves' destinations and the
// dirty rectangles, turned as the pixels are: upright pixel (x, y) is in it
// exactly when its surface pixel is in one of them. Whole for the
// duplication's first image, an image without metadata, a size change and
// metadata past the bound; the buffer grows for metadata past its own size.
TEST_F(DdaTest, DamageIsTheMovesAndDirtyRectanglesTurnedAsThePixels) {
    const DXGI_MODE_ROTATION turns[] = {DXGI_MODE_ROTATION_IDENTITY, DXGI_MODE_ROTATION_ROTATE90,
                                        DXGI_MODE_ROTATION_ROTATE180, DXGI_MODE_ROTATION_ROTATE270};
    frame_meta m;
    m.moves = {move_of(0, 0, 10, 3, 14, 7)};
    m.dirty = {rect_of(0, 0, 2, 2), rect_of(30, 18, 7, 3), rect_of(5, 19, 1, 2)};
    for (DXGI_MODE_ROTATION r : turns) {
        SCOPED_TRACE(r);
        uint32_t up_w = quarters_of(r) % 2 ? 21 : 37, up_h = quarters_of(r) % 2 ? 37 : 21;
        turned_world(r, up_w, up_h);
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        world.metas = {m};
        dda_capture_step(&pr, s);
        EXPECT_EQ(s->damage.whole, 1u) << "the duplication's first image";
        EXPECT_EQ(world.meta_calls, 0);
        world.metas = {m};
        dda_capture_step(&pr, s);
        ASSERT_EQ(s->damage.whole, 0u);
        EXPECT_EQ(world.take_calls().size() > 0, true);
        size_t wrong = 0;
        for (uint32_t y = 0; y < up_h; y++)
            for (uint32_t x = 0; x < up_w; x++) {
                uint32_t sx, sy;
                upright_source(quarters_of(r), 37, 21, x, y, &sx, &sy);
                bool in = false;
                for (const DXGI_OUTDUPL_MOVE_RECT& mv : m.moves)
                    in |= (LONG)sx >= mv.DestinationRect.left && (LONG)sx < mv.DestinationRect.right &&
                          (LONG)sy >= mv.DestinationRect.top && (LONG)sy < mv.DestinationRect.bottom;
                for (const RECT& d : m.dirty)
                    in |= (LONG)sx >= d.left && (LONG)sx < d.right && (LONG)sy >= d.top && (LONG)sy < d.bottom;
                wrong += in != covered(s->damage, x, y);
            }
        EXPECT_EQ(wrong, 0u);
        // No metadata: whole.
        dda_capture_step(&pr, s);
        EXPECT_EQ(s->damage.whole, 1u);
        end_session(s);
    }

    // More rectangles than the session's own buffer holds: asked again into
    // a grown one. More than the bound: whole.
    reset_world();
    set_surface(world, 640, 480, DXGI_FORMAT_B8G8R8A8_UNORM);
    world.mode_w = 640;
    world.mode_h = 480;
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    frame_meta many;
    for (LONG i = 0; i < 300; i++) many.dirty.push_back(rect_of(i * 2 % 640, i, 1, 1));
    world.metas = {many};
    int blocks = g_heap_blocks;
    dda_capture_step(&pr, s);
    EXPECT_EQ(s->damage.whole, 0u);
    EXPECT_EQ(g_heap_blocks, blocks + 1);
    EXPECT_EQ(s->meta_heap_bytes, 300u * sizeof(RECT));
    frame_meta too_many;
    for (LONG i = 0; i < 70000; i++) too_many.dirty.push_back(rect_of(i % 640, i % 480, 1, 1));
    world.metas = {too_many};
    dda_capture_step(&pr, s);
    EXPECT_EQ(s->damage.whole, 1u);
    EXPECT_EQ(g_heap_blocks, blocks + 1);
    end_session(s);
}

// Every publication of a run of images with random moves and dirty
// rectangles (overlapping, at the edges, accumulated), on every turn, some
// images never taken by the presenter and a pointer that moves, equals the
// whole surface turned upright with the pointer drawn; so does a reader's
// kept frame brought up to date by the damage records alone. Once the ring
// holds the run, publications copy no whole frame.
TEST_F(DdaPublishTest, RandomDamageRunsPublishWhatWholeCopiesWould) {
    int whole_copies = 0;
    static int* counter;
    counter = &whole_copies;
    ring_copy.whole = [](void* d, const void* src, size_t n) {
        (*counter)++;
        ring_copy_real.whole(d, src, n);
    };
    const DXGI_MODE_ROTATION turns[] = {DXGI_MODE_ROTATION_IDENTITY, DXGI_MODE_ROTATION_ROTATE90,
                                        DXGI_MODE_ROTATION_ROTATE180, DXGI_MODE_ROTATION_ROTATE270};
    const uint32_t SW = 96, SH = 64;
    uint32_t seed = 7;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    size_t wrong_frames = 0, wrong_updates = 0, publications = 0, late_whole = 0;
    for (DXGI_MODE_ROTATION r : turns) {
        SCOPED_TRACE(r);
        uint32_t w = quarters_of(r) % 2 ? SH : SW, h = quarters_of(r) % 2 ? SW : SH;
        turned_world(r, w, h);
        set_surface(world, SW, SH, DXGI_FORMAT_B8G8R8A8_UNORM);
        pointer_like_cursor();
        ring_forget(&pr.contract);
        present_loop_init(&pr, &loop);
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        g_cursor.ptScreenPos = {10, 10};
        std::vector<uint32_t> kept((size_t)w * h);
        deskring_slot_desc have;
        memset(&have, 0, sizeof have);
        for (int i = 0; i < 40; i++) {
            // The duplication reports the pointer with the images.
            if (rnd(3) == 0) g_cursor.ptScreenPos = {(LONG)rnd(w), (LONG)rnd(h)};
            int images = 1 + (int)rnd(3) / 2;  // now and then two before a pass
            for (int k = 0; k < images; k++) {
                frame_meta m;
                m.accumulated = 1 + rnd(3);
                for (uint32_t j = rnd(3); j > 0; j--) {
                    LONG mw = 1 + rnd(20), mh = 1 + rnd(20);
                    m.moves.push_back(move_of(rnd(SW - mw + 1), rnd(SH - mh + 1), rnd(SW - mw + 1), rnd(SH - mh + 1), mw, mh));
                }
                for (uint32_t j = 1 + rnd(4); j > 0; j--) {  // an image without metadata is whole
                    LONG dw = 1 + rnd(30), dh = 1 + rnd(30);
                    m.dirty.push_back(rect_of(rnd(SW - dw + 1), rnd(SH - dh + 1), dw, dh));
                }
                if (rnd(4) == 0) m.dirty.push_back(rect_of(SW - 3, SH - 2, 3, 2));  // the far corner
                world.metas.push_back(m);
                dda_capture_step(&pr, s);
            }
            int whole0 = whole_copies;
            uint64_t before = published();
            pass();
            if (published() == before) continue;
            publications++;
            if (i >= 4 && whole_copies != whole0) late_whole++;
            std::vector<uint32_t> want((size_t)w * h);
            const std::vector<uint8_t>& px = world.buffers[world.surface->data];
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x++) {
                    uint32_t sx, sy;
                    upright_source(quarters_of(r), SW, SH, x, y, &sx, &sy);
                    memcpy(&want[(size_t)y * w + x], &px[(size_t)sy * world.surface->pitch + sx * 4], 4);
                }
            for (int32_t y = 0; y < CURSOR_H; y++)
                for (int32_t x = 0; x < CURSOR_W; x++) {
                    int32_t fx = g_cursor.ptScreenPos.x - HOT_X + x, fy = g_cursor.ptScreenPos.y - HOT_Y + y;
                    if (fx < 0 || fy < 0 || fx >= (int32_t)w || fy >= (int32_t)h) continue;
                    uint32_t& p = want[(size_t)fy * w + fx];
                    p = (p & 0xFF000000u) | (cursor_pixel(x, y) & 0x00FFFFFFu);
                }
            {
                std::vector<uint32_t> got = newest(w, h);
                if (got != want && wrong_frames < 3) {
                    size_t n = 0, first = 0;
                    for (size_t q = 0; q < got.size(); q++)
                        if (got[q] != want[q]) { if (!n) first = q; n++; }
                    ADD_FAILURE() << "i " << i << " wrong " << n << " first at " << first % w << "," << first / w;
                }
                wrong_frames += got != want;
            }
            consumer_frame f;
            deskring_update up;
            ASSERT_EQ(consumer_read_update(&access, &have, &f, kept.data(), kept.size() * 4, 1, &up), DESKRING_OK);
            have = f.desc;
            wrong_updates += kept != want;
        }
        end_session(s);
    }
    ring_copy = ring_copy_real;
    EXPECT_EQ(wrong_frames, 0u);
    EXPECT_EQ(wrong_updates, 0u);
    EXPECT_GT(publications, 100u);
    EXPECT_EQ(late_whole, 0u);
}

// The real thread body: it frees its arguments and hands the duplication's
// frames to the presenter. The fakes of this world stay alive for ever: the
// thread parks inside AcquireNextFrame once it has had its frames.
TEST_F(DdaTest, CaptureThreadSubmitsFrames) {
    fake_world* w = new fake_world();  // never freed: the parked thread holds it
    W = w;
    build_world(*w);
    w->pr = &pr;
    w->park_after_frames = 3;
    w->parked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(w->parked, nullptr);
    capture_os.create_thread = CreateThread;
    capture_os.close_handle = CloseHandle;

    ASSERT_EQ(dda_init(&pr, 30), 1);
    ASSERT_EQ(WaitForSingleObject(w->parked, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(pr.submit_count, 3u);
    EXPECT_EQ(pr.frame_w, 5u);
    EXPECT_EQ(pr.frame_h, 3u);
    EXPECT_EQ(w->frames_held, 0);
    int args_freed = 0;
    for (const std::string& c : w->calls) args_freed += c == "free args";
    EXPECT_EQ(args_freed, 1);
    // The parked thread no longer touches the presenter; the fixture's world
    // is what the rest of the test run uses.
    W = &world;
}

}  // namespace
