// The desktop duplication backend against fake Direct3D 11 / DXGI objects.
//
// The fakes are plain C-layout COM objects: this file sees the interfaces in
// their C form (CINTERFACE), so each fake is a struct whose first member points
// to a method table of the interface's real layout, filled with a trap in every
// slot and with a fake in the slots the backend calls. The backend, built
// without CINTERFACE, calls them through the same tables as it would call the
// platform's objects. Every fake counts the references the backend holds and
// writes each call it receives to one ordered call list.
#define CINTERFACE
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "capture/dda.h"
#include "capture/eyes.h"
#include "presenter/presenter.h"
#include "support/log.h"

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
    int refs;                      // references the backend holds
    const IID* qi_iid;             // the one interface QueryInterface answers
    fake_obj* qi_target;           // its answer; null: E_NOINTERFACE
    uint32_t width, height;        // duplication: its mode; texture: its size
    D3D11_TEXTURE2D_DESC desc;     // textures made by the device
};

struct fake_world {
    std::deque<fake_obj> objs;  // stable addresses
    std::vector<std::string> calls;

    fake_obj* device = nullptr;
    fake_obj* context = nullptr;
    fake_obj* dxgi_device = nullptr;
    fake_obj* adapter = nullptr;
    fake_obj* output = nullptr;
    fake_obj* output1 = nullptr;
    fake_obj* resource = nullptr;
    fake_obj* frame_tex = nullptr;

    // Scripts: what the calls answer. An empty queue answers success.
    HRESULT create_device_hr = S_OK;
    HRESULT adapter_hr = S_OK;                  // GetAdapter: a failure gives no adapter
    HRESULT enum_hr = S_OK;                     // EnumOutputs(0): a failure gives no output
    std::deque<HRESULT> duplicate_hrs;
    uint32_t mode_w = 5, mode_h = 3;            // size a new duplication reports
    std::deque<HRESULT> texture_hrs;
    std::deque<HRESULT> acquire_hrs;            // AcquireNextFrame; success hands out `resource`
    bool frame_without_resource = false;
    HRESULT map_hr = S_OK;
    uint32_t tick = 0;                          // GetTickCount
    std::string missing_library;                // LoadLibraryExA of this name fails (error 126)
    bool no_create_export = false;              // d3d11.dll without D3D11CreateDevice
    std::vector<std::string> loads;             // LoadLibraryExA and GetProcAddress, in order
    std::vector<uint8_t> pixels;                // what Map hands out
    UINT row_pitch = 0;
    bool fail_calloc = false, fail_malloc = false;
    HANDLE thread_handle = (HANDLE)(intptr_t)0x7770;
    int park_after_frames = -1;                 // >= 0: AcquireNextFrame parks for ever after this many frames
    HANDLE parked = nullptr;

    int dups_made = 0, textures_made = 0, frames_given = 0, frames_held = 0;
    void* session_block = nullptr;
    void* args_block = nullptr;
    D3D11_TEXTURE2D_DESC last_desc{};
    presenter* pr = nullptr;

    // CreateThread's arguments.
    LPTHREAD_START_ROUTINE thread_start = nullptr;
    capture_args* thread_arg = nullptr;
    bool thread_flags_default = false;

    fake_obj* make(const char* name, const void* vtbl) {
        objs.emplace_back();
        fake_obj* o = &objs.back();
        memset(o, 0, sizeof *o);
        o->vtbl = vtbl;
        snprintf(o->name, sizeof o->name, "%s", name);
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

fake_obj* as_obj(void* p) { return static_cast<fake_obj*>(p); }

template <class T> HRESULT pop_hr(std::deque<T>& q) {
    if (q.empty()) return S_OK;
    HRESULT hr = q.front();
    q.pop_front();
    return hr;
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

// IUnknown of every fake.
HRESULT obj_qi(fake_obj* o, REFIID iid, void** out) {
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
    return (ULONG)--o->refs;
}
template <class I, class VT> void fill_unknown(VT& vt) {
    fill_traps(vt);
    vt.QueryInterface = f_qi<I>;
    vt.AddRef = f_addref<I>;
    vt.Release = f_release<I>;
}

// --- the methods the backend calls ------------------------------------------

HRESULT STDMETHODCALLTYPE f_create_texture(ID3D11Device* self, const D3D11_TEXTURE2D_DESC* desc,
                                          const D3D11_SUBRESOURCE_DATA* init, ID3D11Texture2D** out);
HRESULT STDMETHODCALLTYPE f_get_adapter(IDXGIDevice* self, IDXGIAdapter** out) {
    W->call("GetAdapter");
    *out = nullptr;
    if (FAILED(W->adapter_hr)) return W->adapter_hr;
    W->adapter->refs++;
    *out = reinterpret_cast<IDXGIAdapter*>(W->adapter);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_enum_outputs(IDXGIAdapter* self, UINT index, IDXGIOutput** out) {
    W->call("EnumOutputs " + std::to_string(index));
    *out = nullptr;
    if (FAILED(W->enum_hr)) return W->enum_hr;
    W->output->refs++;
    *out = reinterpret_cast<IDXGIOutput*>(W->output);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_duplicate(IDXGIOutput1* self, IUnknown* device, IDXGIOutputDuplication** out);
void STDMETHODCALLTYPE f_get_desc(IDXGIOutputDuplication* self, DXGI_OUTDUPL_DESC* desc) {
    fake_obj* o = as_obj(self);
    W->call(std::string("GetDesc ") + o->name);
    memset(desc, 0xCD, sizeof *desc);
    desc->ModeDesc.Width = o->width;
    desc->ModeDesc.Height = o->height;
}
HRESULT STDMETHODCALLTYPE f_acquire(IDXGIOutputDuplication* self, UINT timeout, DXGI_OUTDUPL_FRAME_INFO* info,
                                    IDXGIResource** out) {
    W->call(std::string("AcquireNextFrame ") + as_obj(self)->name + " " + std::to_string(timeout));
    if (W->park_after_frames >= 0 && W->frames_given == W->park_after_frames) {
        // The capture thread stays here for the rest of the process.
        SetEvent(W->parked);
        for (;;) Sleep(INFINITE);
    }
    EXPECT_NE(info, nullptr);
    EXPECT_EQ(*out, nullptr);
    HRESULT hr = pop_hr(W->acquire_hrs);
    if (FAILED(hr) || hr == DXGI_ERROR_WAIT_TIMEOUT) return hr;
    W->frames_given++;
    W->frames_held++;
    if (!W->frame_without_resource) {
        W->resource->refs++;
        *out = reinterpret_cast<IDXGIResource*>(W->resource);
    }
    return S_OK;
}
HRESULT STDMETHODCALLTYPE f_release_frame(IDXGIOutputDuplication* self) {
    W->call(std::string("ReleaseFrame ") + as_obj(self)->name);
    if (W->frames_held-- <= 0) ADD_FAILURE() << "ReleaseFrame without a frame";
    return S_OK;
}
void STDMETHODCALLTYPE f_copy(ID3D11DeviceContext* self, ID3D11Resource* dst, ID3D11Resource* src) {
    W->call(std::string("CopyResource ") + W->name_of(dst) + " <- " + W->name_of(src));
}
HRESULT STDMETHODCALLTYPE f_map(ID3D11DeviceContext* self, ID3D11Resource* res, UINT sub, D3D11_MAP type, UINT flags,
                                D3D11_MAPPED_SUBRESOURCE* out) {
    W->call(std::string("Map ") + W->name_of(res) + " " + std::to_string(sub) + " " + std::to_string((int)type) + " " +
            std::to_string(flags));
    if (FAILED(W->map_hr)) return W->map_hr;
    // Never hand out less memory than the texture's rows need.
    fake_obj* t = as_obj(res);
    if (W->row_pitch < t->width * 4 || W->pixels.size() < (size_t)W->row_pitch * t->height) {
        ADD_FAILURE() << "Map of " << t->name << " (" << t->width << "x" << t->height << ") with no frame of that size";
        return E_FAIL;
    }
    out->pData = W->pixels.data();
    out->RowPitch = W->row_pitch;
    out->DepthPitch = 0;
    return S_OK;
}
void STDMETHODCALLTYPE f_unmap(ID3D11DeviceContext* self, ID3D11Resource* res, UINT sub) {
    // The submit count shows whether the frame had been handed over before.
    W->call(std::string("Unmap ") + W->name_of(res) + " " + std::to_string(sub) + " after submit " +
            std::to_string(W->pr ? W->pr->submit_count : 0));
}

// The method tables, one per interface.
struct fake_vtables {
    ID3D11DeviceVtbl device;
    ID3D11DeviceContextVtbl context;
    IDXGIDeviceVtbl dxgi_device;
    IDXGIAdapterVtbl adapter;
    IDXGIOutputVtbl output;
    IDXGIOutput1Vtbl output1;
    IDXGIOutputDuplicationVtbl duplication;
    IDXGIResourceVtbl resource;
    ID3D11Texture2DVtbl texture;
    fake_vtables() {
        fill_unknown<ID3D11Device>(device);
        device.CreateTexture2D = f_create_texture;
        fill_unknown<ID3D11DeviceContext>(context);
        context.CopyResource = f_copy;
        context.Map = f_map;
        context.Unmap = f_unmap;
        fill_unknown<IDXGIDevice>(dxgi_device);
        dxgi_device.GetAdapter = f_get_adapter;
        fill_unknown<IDXGIAdapter>(adapter);
        adapter.EnumOutputs = f_enum_outputs;
        fill_unknown<IDXGIOutput>(output);
        fill_unknown<IDXGIOutput1>(output1);
        output1.DuplicateOutput = f_duplicate;
        fill_unknown<IDXGIOutputDuplication>(duplication);
        duplication.GetDesc = f_get_desc;
        duplication.AcquireNextFrame = f_acquire;
        duplication.ReleaseFrame = f_release_frame;
        fill_unknown<IDXGIResource>(resource);
        fill_unknown<ID3D11Texture2D>(texture);
    }
};
const fake_vtables& vtables() {
    static const fake_vtables v;
    return v;
}

HRESULT STDMETHODCALLTYPE f_create_texture(ID3D11Device* self, const D3D11_TEXTURE2D_DESC* desc,
                                          const D3D11_SUBRESOURCE_DATA* init, ID3D11Texture2D** out) {
    W->call("CreateTexture2D " + std::to_string(desc->Width) + "x" + std::to_string(desc->Height));
    EXPECT_EQ(as_obj(self), W->device);
    EXPECT_EQ(init, nullptr);
    W->last_desc = *desc;
    HRESULT hr = pop_hr(W->texture_hrs);
    if (FAILED(hr)) return hr;
    fake_obj* t = W->make(("staging" + std::to_string(++W->textures_made)).c_str(), &vtables().texture);
    t->width = desc->Width;
    t->height = desc->Height;
    t->desc = *desc;
    t->refs = 1;
    *out = reinterpret_cast<ID3D11Texture2D*>(t);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE f_duplicate(IDXGIOutput1* self, IUnknown* device, IDXGIOutputDuplication** out) {
    W->call(std::string("DuplicateOutput ") + as_obj(self)->name + " " + W->name_of(device));
    HRESULT hr = pop_hr(W->duplicate_hrs);
    if (FAILED(hr)) {
        *out = nullptr;
        return hr;
    }
    fake_obj* d = W->make(("dup" + std::to_string(++W->dups_made)).c_str(), &vtables().duplication);
    d->width = W->mode_w;
    d->height = W->mode_h;
    d->refs = 1;
    *out = reinterpret_cast<IDXGIOutputDuplication*>(d);
    return S_OK;
}

// --- the seam ------------------------------------------------------------------

HRESULT WINAPI f_create_device(IDXGIAdapter* adapter, D3D_DRIVER_TYPE type, HMODULE soft, UINT flags,
                               const D3D_FEATURE_LEVEL* levels, UINT nlevels, UINT sdk, ID3D11Device** dev,
                               D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** ctx) {
    W->call("D3D11CreateDevice");
    EXPECT_EQ(adapter, nullptr);
    EXPECT_EQ((int)type, 1);
    EXPECT_EQ(soft, nullptr);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(levels, nullptr);
    EXPECT_EQ(nlevels, 0u);
    EXPECT_EQ(sdk, 7u);
    EXPECT_NE(level, nullptr);
    if (FAILED(W->create_device_hr)) return W->create_device_hr;
    W->device->refs++;
    W->context->refs++;
    *dev = reinterpret_cast<ID3D11Device*>(W->device);
    *ctx = reinterpret_cast<ID3D11DeviceContext*>(W->context);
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
void WINAPI f_sleep(DWORD ms) { W->call("Sleep " + std::to_string(ms)); }
void* f_calloc(size_t n, size_t size) {
    EXPECT_EQ(n * size, sizeof(dda_session));
    if (W->fail_calloc) return nullptr;
    return W->session_block = calloc(n, size);
}
void* f_malloc(size_t size) {
    EXPECT_EQ(size, sizeof(capture_args));
    if (W->fail_malloc) return nullptr;
    return W->args_block = malloc(size);
}
void f_free(void* p) {
    W->call(p == W->session_block ? "free session" : p == W->args_block ? "free args" : "free other");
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
    W->loads.push_back(std::string("lookup ") + name + (m == D3D11_MODULE ? " in d3d11" : " elsewhere"));
    if (m != D3D11_MODULE || std::string(name) != "D3D11CreateDevice" || W->no_create_export) return nullptr;
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f_create_device));
}
DWORD WINAPI f_last_error() { return 126; }

const dda_os_table fake_os = {f_load,   f_proc,   f_last_error, f_create_thread, f_close_handle,
                              f_sleep,  f_calloc, f_malloc,     f_free,          f_tick};

// The calls that give something up, in order.
std::vector<std::string> releases(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const std::string& c : calls)
        if (c.compare(0, 8, "Release ") == 0 || c.compare(0, 5, "free ") == 0) out.push_back(c);
    return out;
}

const char* DUP_FAILED = "eyes(dda): DuplicateOutput failed\n";

class DdaTest : public ::testing::Test {
protected:
    fake_world world;
    presenter pr;
    region_info region;

    void SetUp() override {
        W = &world;
        build_world(world);
        dda_os = fake_os;
        g_lines.clear();
        log_set_sink(capture_line);
        // present_submit needs only the arena, the lock and the event; the
        // contract pointers stay null.
        memset(&region, 0, sizeof region);
        ASSERT_EQ(present_init(&pr, &region, 30), 0);
        world.pr = &pr;
    }
    void TearDown() override {
        present_fini(&pr);
        dda_os = dda_os_real;
        log_set_sink(nullptr);
    }
    void reset_world() {
        world = fake_world();
        build_world(world);
        world.pr = &pr;
    }
    static void build_world(fake_world& w) {
        const fake_vtables& v = vtables();
        w.device = w.make("device", &v.device);
        w.context = w.make("context", &v.context);
        w.dxgi_device = w.make("dxgi_device", &v.dxgi_device);
        w.adapter = w.make("adapter", &v.adapter);
        w.output = w.make("output", &v.output);
        w.output1 = w.make("output1", &v.output1);
        w.resource = w.make("resource", &v.resource);
        w.frame_tex = w.make("frame_tex", &v.texture);
        w.device->qi_iid = &IID_IDXGIDevice;
        w.device->qi_target = w.dxgi_device;
        w.output->qi_iid = &IID_IDXGIOutput1;
        w.output->qi_target = w.output1;
        w.resource->qi_iid = &IID_ID3D11Texture2D;
        w.resource->qi_target = w.frame_tex;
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
    // Runs a successful init and takes the session from the thread's arguments,
    // as the capture thread would.
    dda_session* started() {
        EXPECT_EQ(dda_init(&pr, 30), 1);
        if (!world.thread_arg) return nullptr;
        dda_session* s = static_cast<dda_session*>(world.thread_arg->session);
        free(world.thread_arg);
        world.thread_arg = nullptr;
        world.take_calls();
        g_lines.clear();
        return s;
    }
    static void end_session(dda_session* s) { free(s); }
    // A mapped frame of w x h pixels, rows `pitch` bytes apart: pixel bytes
    // carry their row and column, padding bytes are 0xEE.
    void map_frame(uint32_t w, uint32_t h, UINT pitch) {
        world.row_pitch = pitch;
        world.pixels.assign((size_t)pitch * h, 0xEE);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w * 4; x++) world.pixels[(size_t)y * pitch + x] = (uint8_t)(y * 64 + x);
    }
    // The capture buffer holds w x h packed rows of the mapped frame.
    void expect_packed(uint32_t w, uint32_t h) {
        EXPECT_EQ(pr.frame_w, w);
        EXPECT_EQ(pr.frame_h, h);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w * 4; x++)
                ASSERT_EQ(pr.capture_buf[(size_t)y * w * 4 + x], (uint8_t)(y * 64 + x)) << "row " << y << " byte " << x;
    }
};

// --- init ---------------------------------------------------------------------

struct init_case {
    const char* name;
    std::function<void(fake_world&)> setup;
    std::vector<std::string> lines;
    std::vector<std::string> given_up;  // releases and frees, in order
};

// The search for the output gives each of its pointers back at once.
#define SEARCH_RELEASES "Release output", "Release adapter", "Release dxgi_device"
#define SESSION_RELEASES "Release output1", "Release context", "Release device", "free session"

const init_case kInitFailures[] = {
    {"session cannot be allocated", [](fake_world& w) { w.fail_calloc = true; }, {}, {}},
    {"no device", [](fake_world& w) { w.create_device_hr = E_FAIL; },
     {"eyes(dda): D3D11CreateDevice failed\n"}, {"free session"}},
    {"no IDXGIDevice", [](fake_world& w) { w.device->qi_target = nullptr; },
     {DUP_FAILED}, {"Release context", "Release device", "free session"}},
    {"no adapter", [](fake_world& w) { w.adapter_hr = DXGI_ERROR_NOT_FOUND; },
     {DUP_FAILED}, {"Release dxgi_device", "Release context", "Release device", "free session"}},
    {"adapter has no output 0", [](fake_world& w) { w.enum_hr = DXGI_ERROR_NOT_FOUND; },
     {DUP_FAILED}, {"Release adapter", "Release dxgi_device", "Release context", "Release device", "free session"}},
    {"output 0 is no IDXGIOutput1", [](fake_world& w) { w.output->qi_target = nullptr; },
     {DUP_FAILED}, {SEARCH_RELEASES, "Release context", "Release device", "free session"}},
    {"DuplicateOutput refused", [](fake_world& w) { w.duplicate_hrs = {E_NOTIMPL}; },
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
        c.setup(world);

        EXPECT_EQ(dda_init(&pr, 30), 0);
        EXPECT_EQ(g_lines, c.lines);
        EXPECT_EQ(releases(world.calls), c.given_up);
        if (world.fail_calloc) {
            EXPECT_TRUE(world.calls.empty());
        }
        for (const fake_obj& o : world.objs) EXPECT_EQ(o.refs, 0) << o.name << " still referenced";
        for (const std::string& call : world.calls) EXPECT_NE(call, "CloseHandle thread");
    }
}

// The two libraries come from the system directory only, dxgi.dll first, and
// D3D11CreateDevice is taken by name; a missing one is the backend's failure
// with one line, before anything else is made.
TEST_F(DdaTest, LibrariesFromTheSystemDirectoryOnly) {
    const std::vector<std::string> all = {"load dxgi.dll system32", "load d3d11.dll system32",
                                          "lookup D3D11CreateDevice in d3d11"};
    struct load_case {
        const char* name;
        std::string missing;
        bool no_export;
        std::vector<std::string> loads;
        std::vector<std::string> lines;
    } cases[] = {
        {"dxgi.dll missing", "dxgi.dll", false, {all[0]}, {"eyes(dda): LoadLibrary dxgi.dll failed (126)\n"}},
        {"d3d11.dll missing", "d3d11.dll", false, {all[0], all[1]}, {"eyes(dda): LoadLibrary d3d11.dll failed (126)\n"}},
        {"no D3D11CreateDevice", "", true, all, {"eyes(dda): d3d11.dll has no D3D11CreateDevice\n"}},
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
    g_lines.clear();
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(world.loads, all);
    end_session(s);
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
        "D3D11CreateDevice",
        "QueryInterface device", "GetAdapter", "EnumOutputs 0", "QueryInterface output",
        SEARCH_RELEASES,
        "DuplicateOutput output1 device",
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
    EXPECT_EQ((void*)s->device, world.device);
    EXPECT_EQ((void*)s->context, world.context);
    EXPECT_EQ((void*)s->output, world.output1);
    EXPECT_EQ((void*)s->duplication, obj("dup1"));
    EXPECT_EQ((void*)s->staging, obj("staging1"));
    EXPECT_EQ(s->width, 1366u);
    EXPECT_EQ(s->height, 768u);
    // The session holds one reference to each of its five interfaces and
    // nothing of the search.
    for (const fake_obj& o : world.objs) {
        const void* p = &o;
        bool held = p == world.device || p == world.context || p == world.output1 || p == s->duplication ||
                    p == s->staging;
        EXPECT_EQ(o.refs, held ? 1 : 0) << o.name;
    }
    free(world.thread_arg);
    end_session(s);
}

// --- capture loop ----------------------------------------------------------------

TEST_F(DdaTest, TimeoutAsksAgainAtOnce) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    world.acquire_hrs = {DXGI_ERROR_WAIT_TIMEOUT, DXGI_ERROR_WAIT_TIMEOUT};
    dda_capture_step(&pr, s);
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"AcquireNextFrame dup1 1000", "AcquireNextFrame dup1 1000"}));
    EXPECT_EQ(pr.submit_count, 0u);
    EXPECT_EQ((void*)s->duplication, obj("dup1"));
    end_session(s);
}

// Turns without a frame for a second: the failing line once, the recovered
// line once at the next frame; time-outs (an idle desktop) are no failure.
struct dda_failing_case {
    const char* name;
    const char* turns;  // per turn: 'e' AcquireNextFrame fails, 'm' Map fails, 't' time-out, '.' a frame
    uint32_t dt;        // ms between turns
    std::vector<std::string> lines;
};

TEST_F(DdaTest, CaptureFailingForASecondIsSaidOnceAndSoIsRecovery) {
    const std::string ACQ = "eyes(dda): capture failing for 1 s (AcquireNextFrame)\n";
    const std::string MAP = "eyes(dda): capture failing for 1 s (Map)\n";
    const std::string OK = "eyes(dda): capture recovered\n";
    const dda_failing_case cases[] = {
        {"time-outs for ten seconds say nothing", ".tttttttttt.", 1000, {}},
        {"failures shorter than a second say nothing", ".eeeee.", 199, {}},
        {"a second of failed acquisitions says it once", ".eeeeeeeeee", 200, {ACQ}},
        {"recovery says it once", ".eeeeee..e.", 200, {ACQ, OK}},
        {"failed maps", ".mmmmmm.", 200, {MAP, OK}},
        {"time-outs between failures do not end the run", ".etetetete.", 150, {ACQ, OK}},
    };
    for (const dda_failing_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        world.tick = 0xFFFFFE00u;  // the runs cross the wrap of the tick
        map_frame(s->width, s->height, s->width * 4);
        g_lines.clear();
        for (const char* t = c.turns; *t; t++) {
            world.acquire_hrs = {*t == 'e' ? E_FAIL : *t == 't' ? DXGI_ERROR_WAIT_TIMEOUT : S_OK};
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
    world.acquire_hrs = {DXGI_ERROR_DEVICE_REMOVED, E_FAIL, DXGI_ERROR_WAIT_TIMEOUT};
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
    for (HRESULT lost : {DXGI_ERROR_ACCESS_LOST, DXGI_ERROR_INVALID_CALL}) {
        SCOPED_TRACE(lost == DXGI_ERROR_ACCESS_LOST ? "access lost" : "invalid call");
        reset_world();
        dda_session* s = started();
        ASSERT_NE(s, nullptr);

        world.acquire_hrs = {lost, DXGI_ERROR_WAIT_TIMEOUT};
        world.duplicate_hrs = {E_ACCESSDENIED, DXGI_ERROR_UNSUPPORTED, S_OK};
        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"AcquireNextFrame dup1 1000", "Release dup1",
                                                                "DuplicateOutput output1 device", "Sleep 200"}));
        EXPECT_EQ(s->duplication, nullptr);
        EXPECT_EQ(refs_of("dup1"), 0);

        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"DuplicateOutput output1 device", "Sleep 200"}));
        EXPECT_EQ(s->duplication, nullptr);

        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"DuplicateOutput output1 device", "GetDesc dup2"}));
        EXPECT_EQ((void*)s->duplication, obj("dup2"));
        EXPECT_EQ(refs_of("dup2"), 1);

        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), std::vector<std::string>{"AcquireNextFrame dup2 1000"});
        EXPECT_TRUE(g_lines.empty());
        end_session(s);
    }
}

TEST_F(DdaTest, ReduplicationThatWorksAtOnceDoesNotPause) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    world.acquire_hrs = {DXGI_ERROR_ACCESS_LOST};
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"AcquireNextFrame dup1 1000", "Release dup1",
                                                            "DuplicateOutput output1 device", "GetDesc dup2"}));
    EXPECT_EQ((void*)s->duplication, obj("dup2"));
    end_session(s);
}

struct frame_case {
    const char* name;
    std::function<void(fake_world&)> setup;
    std::vector<std::string> calls;
    bool submitted;
};

const frame_case kFrames[] = {
    {"frame copied, mapped, submitted, released", [](fake_world&) {},
     {"AcquireNextFrame dup1 1000", "QueryInterface resource", "CopyResource staging1 <- frame_tex", "Map staging1 0 1 0",
      "Unmap staging1 0 after submit 1", "Release frame_tex", "Release resource", "ReleaseFrame dup1"},
     true},
    {"resource gives no texture", [](fake_world& w) { w.resource->qi_target = nullptr; },
     {"AcquireNextFrame dup1 1000", "QueryInterface resource", "Release resource", "ReleaseFrame dup1"}, false},
    {"frame without a resource", [](fake_world& w) { w.frame_without_resource = true; },
     {"AcquireNextFrame dup1 1000", "ReleaseFrame dup1"}, false},
    {"Map fails", [](fake_world& w) { w.map_hr = E_OUTOFMEMORY; },
     {"AcquireNextFrame dup1 1000", "QueryInterface resource", "CopyResource staging1 <- frame_tex", "Map staging1 0 1 0",
      "Release frame_tex", "Release resource", "ReleaseFrame dup1"},
     false},
};

TEST_F(DdaTest, EveryFrameIsReleased) {
    for (const frame_case& c : kFrames) {
        SCOPED_TRACE(c.name);
        reset_world();
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        map_frame(5, 3, 20);
        c.setup(world);
        uint64_t before = pr.submit_count;

        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), c.calls);
        EXPECT_EQ(pr.submit_count, before + (c.submitted ? 1 : 0));
        EXPECT_EQ(world.frames_held, 0);
        EXPECT_EQ(world.resource->refs, 0);
        EXPECT_EQ(world.frame_tex->refs, 0);
        EXPECT_TRUE(g_lines.empty());
        end_session(s);
    }
}

// Rows padded beyond width x 4: the pitch is the stride, and the capture
// buffer receives the pixels alone, rows back to back.
TEST_F(DdaTest, RowPitchIsTheStride) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    map_frame(5, 3, 32);
    dda_capture_step(&pr, s);
    EXPECT_EQ(pr.submit_count, 1u);
    expect_packed(5, 3);
    end_session(s);
}

// After a mode change the new duplication reports another size: a staging
// texture of that size replaces the old one and frames go out at that size.
TEST_F(DdaTest, NewDesktopSizeGetsNewStaging) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    world.acquire_hrs = {DXGI_ERROR_ACCESS_LOST};
    world.mode_w = 7;
    world.mode_h = 2;
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"AcquireNextFrame dup1 1000", "Release dup1",
                                                            "DuplicateOutput output1 device", "GetDesc dup2",
                                                            "CreateTexture2D 7x2", "Release staging1"}));
    EXPECT_EQ((void*)s->staging, obj("staging2"));
    EXPECT_EQ(refs_of("staging1"), 0);
    EXPECT_EQ(refs_of("staging2"), 1);
    EXPECT_EQ(s->width, 7u);
    EXPECT_EQ(s->height, 2u);
    ASSERT_NE(obj("staging2"), nullptr);
    const D3D11_TEXTURE2D_DESC& d = obj("staging2")->desc;
    EXPECT_EQ(d.MipLevels, 1u);
    EXPECT_EQ(d.ArraySize, 1u);
    EXPECT_EQ((int)d.Format, 87);
    EXPECT_EQ(d.SampleDesc.Count, 1u);
    EXPECT_EQ((int)d.Usage, 3);
    EXPECT_EQ(d.BindFlags, 0u);
    EXPECT_EQ(d.CPUAccessFlags, 0x20000u);

    map_frame(7, 2, 64);
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(),
              (std::vector<std::string>{"AcquireNextFrame dup2 1000", "QueryInterface resource",
                                        "CopyResource staging2 <- frame_tex", "Map staging2 0 1 0",
                                        "Unmap staging2 0 after submit 1", "Release frame_tex", "Release resource",
                                        "ReleaseFrame dup2"}));
    expect_packed(7, 2);
    EXPECT_TRUE(g_lines.empty());
    end_session(s);
}

TEST_F(DdaTest, SameDesktopSizeKeepsStaging) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    ID3D11Texture2D* staging = s->staging;
    world.acquire_hrs = {DXGI_ERROR_ACCESS_LOST};
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"AcquireNextFrame dup1 1000", "Release dup1",
                                                            "DuplicateOutput output1 device", "GetDesc dup2"}));
    EXPECT_EQ(s->staging, staging);
    EXPECT_EQ(refs_of("staging1"), 1);
    EXPECT_EQ(s->width, 5u);
    EXPECT_EQ(s->height, 3u);
    end_session(s);
}

// No texture of the new size: the new duplication is given up again, the old
// texture and size stay, and the next turn tries once more after the pause.
TEST_F(DdaTest, NoStagingForNewSizeRetriesDuplication) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    world.acquire_hrs = {DXGI_ERROR_ACCESS_LOST};
    world.mode_w = 7;
    world.mode_h = 2;
    world.texture_hrs = {E_OUTOFMEMORY};
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"AcquireNextFrame dup1 1000", "Release dup1",
                                                            "DuplicateOutput output1 device", "GetDesc dup2",
                                                            "CreateTexture2D 7x2", "Release dup2", "Sleep 200"}));
    EXPECT_EQ(s->duplication, nullptr);
    EXPECT_EQ((void*)s->staging, obj("staging1"));
    EXPECT_EQ(s->width, 5u);
    EXPECT_EQ(s->height, 3u);

    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"DuplicateOutput output1 device", "GetDesc dup3",
                                                            "CreateTexture2D 7x2", "Release staging1"}));
    EXPECT_EQ((void*)s->duplication, obj("dup3"));
    EXPECT_EQ(s->width, 7u);
    end_session(s);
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
    w->row_pitch = 32;
    w->pixels.assign(32 * 3, 0x11);
    dda_os.create_thread = CreateThread;
    dda_os.close_handle = CloseHandle;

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
