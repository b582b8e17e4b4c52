// A fake Direct3D 11 / DXGI world for the tests of the desktop duplication
// backend and of the pointer it reports: adapters and their outputs, the
// devices made, duplications, the desktop surface and the pointer's shape.
//
// The fakes are plain C-layout COM objects (dxgi_fake.cpp sees the interfaces
// in their C form, CINTERFACE): each fake is a fake_obj whose first member
// points to a method table of the interface's real layout, filled with a trap
// in every slot and with a fake in the slots the backend calls. The backend,
// built without CINTERFACE, calls them through the same tables as it would
// call the platform's objects. Every fake counts the references the backend
// holds and writes each call it receives to one ordered call list.
//
// The fakes answer as Microsoft documents the platform, unkind cases
// included; each such case names the documented behaviour beside it. One
// world serves every test: a test makes a fake_world, points W at it and
// builds it (build_world); the scripts below say what the calls answer.
// Test code, on the thread that runs the test (the world is not locked).
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <dxgi1_6.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "capture/capture_os.h"
#include "capture/dda.h"
#include "presenter/presenter.h"

namespace dxgi_fake {

// A pointer shape as GetFramePointerShape hands it out: its
// DXGI_OUTDUPL_POINTER_SHAPE_INFO and its bytes.
struct dxgi_shape {
    UINT type;
    UINT width, height, pitch;  // height: scan lines (twice the pointer's for monochrome)
    POINT hotspot;
    std::vector<uint8_t> bytes;
};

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

// Time spent inside the fake's methods (those the backend calls through the
// method tables), when a world has a meter: what the platform's part of each
// frame costs, told apart from the backend's own (the benchmark). Wall time
// on the calling thread, in QueryPerformanceCounter ticks, by kind of method.
// Written by the thread that calls the methods, read by any.
enum fake_meter_kind { METER_ACQUIRE, METER_COPY, METER_MAP, METER_UNMAP, METER_OTHER, METER_KINDS };
struct fake_meter {
    std::atomic<int64_t> ticks[METER_KINDS] = {};
    std::atomic<int64_t> calls[METER_KINDS] = {};
    // Of the ticks, those a desktop of the caller's own (fake_world::desktop)
    // spent waiting for its next image, doing nothing: it adds them itself.
    std::atomic<int64_t> waited = {0};
};

inline const fake_adapter_layout ONE_DISPLAY = {L"Adapter Zero", {{{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY1"}}};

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
    // GetFramePointerShape answers this shape instead when it is set (any
    // type), or fails with pointer_shape_hr when that is set.
    const dxgi_shape* pointer_shape = nullptr;
    HRESULT pointer_shape_hr = S_OK;
    std::deque<HRESULT> texture_hrs;
    std::deque<acquisition> acquire;    // empty: IMAGE
    // What the next IMAGE acquisitions change, one entry each; empty: the
    // whole surface is drawn anew and no metadata is reported.
    std::deque<frame_meta> metas;
    // A desktop of the caller's own (the benchmark's, on a real thread and
    // the real clock), when set: every acquisition the scripts leave as IMAGE
    // asks it for the image instead of drawing one. It waits until the
    // desktop presents its next image (AcquireNextFrame waits for an update),
    // changes the surface's pixels and says in *told what changed, moves
    // before dirty rectangles as the duplication reports them (none: the
    // whole surface), and how many images it presented since the last
    // acquisition (AccumulatedFrames). Runs on the acquiring thread.
    std::function<void(fake_obj* surface, frame_meta* told)> desktop;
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
    // Device memory as the platform leaves it, for the benchmark:
    // CopyResource writes with streaming stores (a device's copy leaves the
    // staging texture in memory, not in this processor's caches) and Map
    // hands out the texture's own pixels, which Unmap leaves as they are (the
    // platform copies nothing at Map). The default maps a copy of them that
    // Unmap poisons, so that a read through the pointer after Unmap shows.
    bool platform_memory = false;
    fake_meter* meter = nullptr;        // see fake_meter; null: not metered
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
inline fake_world* W;  // the world every fake answers from


inline fake_obj* as_obj(const void* p) { return static_cast<fake_obj*>(const_cast<void*>(p)); }
inline bool gone(const fake_obj* o) { return o->device && o->device->removed; }

template <class T> inline HRESULT pop_hr(std::deque<T>& q) {
    if (q.empty()) return S_OK;
    HRESULT hr = q.front();
    q.pop_front();
    return hr;
}

inline uint32_t content_pixel(uint32_t content, uint32_t x, uint32_t y) { return content << 24 | y << 12 | x; }

// An advanced-colour surface: FP16 red, green, blue, alpha. Its pixels take
// values from a palette whose bytes at 240 nits are worked out by hand
// (0; 0.5: 113; 1.0: 156; 2.0: 213; 10.0: clipped, 255).
const uint16_t FP16_PALETTE[5] = {0x0000, 0x3800, 0x3C00, 0x4000, 0x4900};
const uint8_t FP16_AT_240_NITS[5] = {0, 113, 156, 213, 255};
// At 120 nits every value is twice as bright as at 240: entry i is entry
// i + 1's at 240 nits, 2.0 and 10.0 clipped.
const uint8_t FP16_AT_120_NITS[5] = {0, 156, 213, 255, 255};
// Frame `content`'s FP16 pixel (x, y): palette entries for red, green, blue.
inline void fp16_entries(uint32_t content, uint32_t x, uint32_t y, int e[3]) {
    e[0] = (int)((x + content) % 5);
    e[1] = (int)((y + content) % 5);
    e[2] = (int)((x + y) % 5);
}
inline uint32_t bytes_per_pixel(DXGI_FORMAT f) { return f == DXGI_FORMAT_R16G16B16A16_FLOAT ? 8 : 4; }

// Draws frame `content` into a texture's pixels.
inline void draw(fake_obj* t, uint32_t content) {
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
inline void change(fake_obj* t, const frame_meta& m, uint32_t content) {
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
inline void give_pixels(fake_obj* t) {
    uint32_t row = t->desc.Width * bytes_per_pixel(t->desc.Format);
    t->pitch = (row + W->pitch_align - 1) / W->pitch_align * W->pitch_align;
    W->buffers.emplace_back((size_t)t->pitch * t->desc.Height, 0);
    t->data = (int)W->buffers.size() - 1;
}

// The seam: the capture table the backend's platform calls go through
// (libraries, their exports, the thread, sleeps, heap blocks, the tick, the
// session), all answering from W.
extern const capture_os_table fake_os;
inline int g_heap_blocks = 0;  // blocks the backend holds from the table's allocation entries
inline DWORD g_session = 1;    // the session ProcessIdToSessionId reports

// The desktop surface (the size and format every frame has) and W pointed
// at the world.
void build_world(fake_world& w);
void set_surface(fake_world& w, uint32_t width, uint32_t height, DXGI_FORMAT format);
// A duplication on a device of its own holding a frame, as after an
// AcquireNextFrame: what the pointer code asks for the shape.
IDXGIOutputDuplication* held_duplication(fake_world& w);

}  // namespace dxgi_fake
