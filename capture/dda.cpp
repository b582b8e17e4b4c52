#include "capture/dda.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dxgi1_6.h>

#include "capture/display_colour.h"
#include "capture/eyes.h"
#include "capture/surface_copy.h"
#include "presenter/cursor_feed.h"
#include "presenter/presenter.h"
#include "support/log.h"
#include "support/priority.h"

// The staging texture: one CPU-readable texture of the delivered surface's
// size and format (8-bit BGRA, or FP16 from an advanced-colour duplication),
// the destination of every CopyResource.
static HRESULT dda_create_staging(ID3D11Device* device, uint32_t width, uint32_t height, uint32_t format,
                                  ID3D11Texture2D** out) {
    D3D11_TEXTURE2D_DESC desc;
    memset(&desc, 0, sizeof desc);
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format == SURFACE_SCRGB16 ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    return device->CreateTexture2D(&desc, NULL, out);
}

template <class T> static void dda_drop(T** p) {
    if (*p) (*p)->Release();
    *p = NULL;
}

// Stage st is no longer mapped: its image is no longer lent. A stale one is
// unmapped on the context it was mapped on, any other on the session's.
static void dda_stage_unmap(dda_session* s, dda_stage* st) {
    if (!st->mapped) return;
    ID3D11DeviceContext* context = st->context ? st->context : s->context;
    if (context) context->Unmap(st->texture, 0);
    st->mapped = 0;
}

static void dda_stage_drop(dda_session* s, dda_stage* st) {
    dda_stage_unmap(s, st);
    dda_drop(&st->texture);
    dda_drop(&st->context);
    memset(st, 0, sizeof *st);
}

// The stages of `mask` (mapped on `context`) given up: those the presenter
// no longer holds at once; one it holds stays, mapped, with a reference to
// its context, and is released by a later call once the presenter has taken
// a newer frame.
static void dda_release_stages(dda_session* s, uint32_t mask, ID3D11DeviceContext* context) {
    uint32_t held = s->presenter ? present_lend_withdraw(s->presenter, mask) : 0;
    for (int i = 0; i < DDA_STAGES; i++) {
        dda_stage* st = &s->stages[i];
        if (!st->texture || !(mask & (1u << i))) continue;
        if (!(held & (1u << i))) {
            dda_stage_drop(s, st);
            continue;
        }
        if (!st->context && context) {
            st->context = context;
            st->context->AddRef();
        }
        st->stale = 1;
    }
}

static uint32_t dda_all_stages(const dda_session* s) {
    uint32_t m = 0;
    for (int i = 0; i < DDA_STAGES; i++)
        if (s->stages[i].texture) m |= 1u << i;
    return m;
}

// The frame acquired last, while the session still holds it, goes back to
// the duplication. ReleaseFrame's result; S_OK when none was held.
static HRESULT dda_give_back_frame(dda_session* s) {
    if (!s->holding) return S_OK;
    s->holding = 0;
    return s->duplication ? s->duplication->ReleaseFrame() : S_OK;
}

// The duplication given up, the frame it holds given back first (whatever
// ReleaseFrame answers: the duplication goes either way).
static void dda_drop_duplication(dda_session* s) {
    dda_give_back_frame(s);
    dda_drop(&s->duplication);
}

// Releases what the session holds, in reverse order of building.
static void dda_release_all(dda_session* s) {
    dda_give_back_frame(s);
    dda_release_stages(s, dda_all_stages(s), s->context);
    dda_drop(&s->duplication);
    dda_drop(&s->output);
    dda_drop(&s->context);
    dda_drop(&s->device);
    dda_drop(&s->factory);
    s->width = 0;
    s->height = 0;
}

static int dda_init_failed(dda_session* s) {
    dda_release_all(s);
    capture_os.free_fn(s);
    return 0;
}

// A device that is gone: every later call on it or on what it made fails the
// same way, so only a new device helps.
static int dda_device_lost(HRESULT hr) {
    return hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET || hr == DXGI_ERROR_DEVICE_HUNG ||
           hr == DXGI_ERROR_DRIVER_INTERNAL_ERROR;
}

// Refusals of DuplicateOutput that pass by themselves: a secure desktop (lock
// screen, elevation prompt), the limit of concurrent duplications, a
// disconnected session.
static int dda_refusal_temporary(HRESULT hr) {
    return hr == E_ACCESSDENIED || hr == DXGI_ERROR_NOT_CURRENTLY_AVAILABLE || hr == DXGI_ERROR_SESSION_DISCONNECTED;
}

// The formats whose pixels are 8-bit blue, green, red, fourth byte (and which
// copy into a DXGI_FORMAT_B8G8R8A8_UNORM staging texture).
static int dda_format_bgra8(DXGI_FORMAT f) {
    return f == DXGI_FORMAT_B8G8R8A8_UNORM || f == DXGI_FORMAT_B8G8R8A8_TYPELESS || f == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB;
}

static uint32_t dda_turn_of(DXGI_MODE_ROTATION r) {
    switch (r) {
    case DXGI_MODE_ROTATION_ROTATE90: return SURFACE_TURN_90;
    case DXGI_MODE_ROTATION_ROTATE180: return SURFACE_TURN_180;
    case DXGI_MODE_ROTATION_ROTATE270: return SURFACE_TURN_270;
    default: return SURFACE_TURN_0;  // identity, unspecified, or a value of no meaning
    }
}

// Exported functions from the system directory's dxgi.dll and d3d11.dll;
// 0 with one log line when a library or D3D11CreateDevice is missing.
// CreateDXGIFactory1 may be missing (null): the default adapter is used.
static int dda_load(dda_create_device_fn* create_device, dda_create_factory_fn* create_factory) {
    HMODULE dxgi = capture_os.load_library_ex("dxgi.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dxgi) {
        unsigned long err = capture_os.get_last_error();
        log_os_error(LOG_CODE_TEXT, err, "", "eyes(dda): LoadLibrary dxgi.dll");
        return 0;
    }
    HMODULE d3d11 = capture_os.load_library_ex("d3d11.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!d3d11) {
        unsigned long err = capture_os.get_last_error();
        log_os_error(LOG_CODE_TEXT, err, "", "eyes(dda): LoadLibrary d3d11.dll");
        return 0;
    }
    FARPROC create = capture_os.get_proc_address(d3d11, "D3D11CreateDevice");
    if (!create) {
        log_line("eyes(dda): d3d11.dll has no D3D11CreateDevice\n");
        return 0;
    }
    *create_device = reinterpret_cast<dda_create_device_fn>(reinterpret_cast<void*>(create));
    FARPROC factory = capture_os.get_proc_address(dxgi, "CreateDXGIFactory1");
    *create_factory = reinterpret_cast<dda_create_factory_fn>(reinterpret_cast<void*>(factory));
    return 1;
}

// The output found to hold the desktop's origin, with its adapter; each
// pointer holds one reference.
struct dda_primary {
    IDXGIAdapter1* adapter;
    IDXGIOutput* output;
    UINT adapter_index;
    UINT output_index;
    WCHAR output_name[32];
    LUID adapter_luid;
};

// The first output, over every adapter of the factory, attached to the
// desktop with (0, 0) inside its desktop coordinates: the primary display.
// 0 and nothing held when there is none.
static int dda_find_primary(IDXGIFactory1* factory, dda_primary* p) {
    memset(p, 0, sizeof *p);
    for (UINT a = 0; a < DDA_MAX_ADAPTERS; a++) {
        IDXGIAdapter1* adapter = NULL;
        if (FAILED(factory->EnumAdapters1(a, &adapter)) || !adapter) break;  // DXGI_ERROR_NOT_FOUND: no more
        for (UINT o = 0; o < DDA_MAX_OUTPUTS; o++) {
            IDXGIOutput* output = NULL;
            if (FAILED(adapter->EnumOutputs(o, &output)) || !output) break;
            DXGI_OUTPUT_DESC desc;
            memset(&desc, 0, sizeof desc);
            HRESULT hr = output->GetDesc(&desc);
            const RECT& r = desc.DesktopCoordinates;
            if (SUCCEEDED(hr) && desc.AttachedToDesktop && r.left <= 0 && r.right > 0 && r.top <= 0 && r.bottom > 0) {
                p->adapter = adapter;
                p->output = output;
                p->adapter_index = a;
                p->output_index = o;
                memcpy(p->output_name, desc.DeviceName, sizeof p->output_name);
                p->output_name[31] = 0;
                DXGI_ADAPTER_DESC1 ad;
                memset(&ad, 0, sizeof ad);
                adapter->GetDesc1(&ad);
                p->adapter_luid = ad.AdapterLuid;
                return 1;
            }
            output->Release();
        }
        adapter->Release();
    }
    return 0;
}

static void dda_utf8(const WCHAR* text, char* out, int size) {
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL) <= 0) out[0] = 0;
}

// An adapter's description, for a log line.
struct dda_adapter_name {
    char text[384];
};
static dda_adapter_name dda_name_of(IDXGIAdapter1* adapter) {
    DXGI_ADAPTER_DESC1 ad;
    memset(&ad, 0, sizeof ad);
    adapter->GetDesc1(&ad);
    ad.Description[127] = 0;
    dda_adapter_name n;
    dda_utf8(ad.Description, n.text, sizeof n.text);
    return n;
}

// The one line that says another display than output 0 of adapter 0 is
// taken; not after the line that said the primary display moved there.
static void dda_say_primary(dda_session* s, const dda_primary* p) {
    int said = s->primary_said;
    s->primary_said = 0;
    if (said || (p->adapter_index == 0 && p->output_index == 0)) return;
    char output_name[96];
    dda_utf8(p->output_name, output_name, sizeof output_name);
    log_line("eyes(dda): primary display: adapter %u (%s), output %u (%s)\n", p->adapter_index,
             dda_name_of(p->adapter).text, p->output_index, output_name);
}

// What the session remembers of the primary display it was opened on: the
// display found, whatever adapter then duplicates it (dda_duplicate_elsewhere).
static void dda_keep_primary(dda_session* s, const dda_primary* p) {
    s->primary_luid = p->adapter_luid;
    s->device_luid = p->adapter_luid;
    memcpy(s->primary_name, p->output_name, sizeof s->primary_name);
}

static int dda_same_luid(LUID a, LUID b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// How dda_open ended.
enum dda_open_result { DDA_OPEN_OK = 0, DDA_OPEN_NO_DEVICE = 1, DDA_OPEN_NO_OUTPUT = 2 };

// Factory, device, context and output of the primary display into the
// session (which holds none of them), and `what` the call that failed.
// On failure the session keeps what was made; the caller releases it.
static dda_open_result dda_open(dda_session* s, const char** what, HRESULT* result) {
    memset(&s->primary_luid, 0, sizeof s->primary_luid);
    memset(&s->device_luid, 0, sizeof s->device_luid);
    memset(s->primary_name, 0, sizeof s->primary_name);
    if (s->create_factory) {
        void* factory = NULL;
        if (SUCCEEDED(s->create_factory(IID_IDXGIFactory1, &factory))) s->factory = static_cast<IDXGIFactory1*>(factory);
    }
    dda_primary primary;
    int found = s->factory && dda_find_primary(s->factory, &primary);

    D3D_FEATURE_LEVEL level;
    HRESULT hr = found ? s->create_device(primary.adapter, D3D_DRIVER_TYPE_UNKNOWN, NULL, 0, NULL, 0, D3D11_SDK_VERSION,
                                          &s->device, &level, &s->context)
                       : s->create_device(NULL, D3D_DRIVER_TYPE_HARDWARE, NULL, 0, NULL, 0, D3D11_SDK_VERSION,
                                          &s->device, &level, &s->context);
    if (FAILED(hr)) {
        if (found) {
            primary.output->Release();
            primary.adapter->Release();
        }
        *what = "D3D11CreateDevice";
        *result = hr;
        return DDA_OPEN_NO_DEVICE;
    }

    if (found) {
        primary.output->QueryInterface(IID_IDXGIOutput1, reinterpret_cast<void**>(&s->output));
        if (s->output) dda_say_primary(s, &primary);
        dda_keep_primary(s, &primary);
        primary.output->Release();
        primary.adapter->Release();
    } else {
        // Output 0 of the device's own adapter. Only the pointers count: a
        // step that gives nothing ends the search with no output.
        IDXGIDevice* dxgi_device = NULL;
        IDXGIAdapter* adapter = NULL;
        IDXGIOutput* output0 = NULL;
        s->device->QueryInterface(IID_IDXGIDevice, reinterpret_cast<void**>(&dxgi_device));
        if (dxgi_device) dxgi_device->GetAdapter(&adapter);
        if (adapter) adapter->EnumOutputs(0, &output0);
        if (output0) output0->QueryInterface(IID_IDXGIOutput1, reinterpret_cast<void**>(&s->output));
        if (output0) output0->Release();
        if (adapter) adapter->Release();
        if (dxgi_device) dxgi_device->Release();
    }
    if (!s->output) {
        *what = "EnumOutputs";
        *result = DXGI_ERROR_NOT_FOUND;
        return DDA_OPEN_NO_OUTPUT;
    }
    return DDA_OPEN_OK;
}

// What a duplication found about colours, said when it differs from what was
// said last (the first advanced-colour duplication, a new white level,
// advanced colour gone).
static void dda_say_colour(dda_session* s, int advanced, uint32_t white) {
    s->advanced_colour = advanced;
    s->sdr_white_level = white;
    if (advanced && (!s->colour_said || s->white_said != white))
        log_line("eyes(dda): advanced colour (DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020), SDR white %.0f nits%s: "
                 "FP16 frames converted to 8-bit\n",
                 scrgb_white_nits(white), white ? "" : " (not reported)");
    else if (!advanced && s->colour_said)
        log_line("eyes(dda): advanced colour off: 8-bit frames\n");
    s->colour_said = advanced;
    s->white_said = white;
}

// The formats DuplicateOutput1 is offered, in order of preference.
static const DXGI_FORMAT DDA_ADVANCED_FORMATS[2] = {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_B8G8R8A8_UNORM};

// One duplication of the session's output. With advanced colour on (the
// output's colour space, IDXGIOutput6::GetDesc1), DuplicateOutput1 offering
// FP16 and 8-bit BGRA; otherwise, without IDXGIOutput6, or when
// DuplicateOutput1 is not supported, DuplicateOutput.
static HRESULT dda_duplicate(dda_session* s, IDXGIOutputDuplication** dup) {
    IDXGIOutput6* output6 = NULL;
    s->output->QueryInterface(IID_IDXGIOutput6, reinterpret_cast<void**>(&output6));
    if (output6) {
        DXGI_OUTPUT_DESC1 desc;
        memset(&desc, 0, sizeof desc);
        int hdr = SUCCEEDED(output6->GetDesc1(&desc)) && desc.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
        if (hdr && !s->colour_built) s->colour_built = scrgb_table_build(&s->colour) == 0;
        if (hdr && s->colour_built) {
            HRESULT hr = output6->DuplicateOutput1(s->device, 0, 2, DDA_ADVANCED_FORMATS, dup);
            output6->Release();
            if (SUCCEEDED(hr)) {
                desc.DeviceName[31] = 0;
                display_colour dc = display_colour_query(desc.DeviceName);
                // The display's target is kept for the white level's re-reads.
                s->white_target_found = dc.found;
                s->white_adapter = dc.target_adapter;
                s->white_target = dc.target_id;
                s->white_read_at = capture_os.get_tick_count();
                dda_say_colour(s, 1, dc.sdr_white_level);
                return hr;
            }
            if (*dup) (*dup)->Release();
            *dup = NULL;
            // A secure desktop, the duplication limit, a disconnected session
            // or a lost device refuse DuplicateOutput as well.
            if (dda_refusal_temporary(hr) || dda_device_lost(hr)) return hr;
        } else {
            output6->Release();
        }
    }
    HRESULT hr = s->output->DuplicateOutput(s->device, dup);
    if (SUCCEEDED(hr)) dda_say_colour(s, 0, 0);
    return hr;
}

// The refusals of DuplicateOutput that mean "not on this adapter": the
// discrete GPU of a hybrid laptop, whose panel the integrated GPU drives,
// answers DXGI_ERROR_UNSUPPORTED (Microsoft's guidance: duplicate on the
// adapter that drives the output); a device of another adapter than the
// output's is refused with E_INVALIDARG.
static int dda_refused_here(HRESULT hr) { return hr == DXGI_ERROR_UNSUPPORTED || hr == E_INVALIDARG; }

// The output of `adapter` attached to the desktop under `name`; null when it
// has none. The reference is the caller's.
static IDXGIOutput* dda_output_named(IDXGIAdapter1* adapter, const WCHAR* name) {
    for (UINT o = 0; o < DDA_MAX_OUTPUTS; o++) {
        IDXGIOutput* output = NULL;
        if (FAILED(adapter->EnumOutputs(o, &output)) || !output) break;
        DXGI_OUTPUT_DESC desc;
        memset(&desc, 0, sizeof desc);
        if (SUCCEEDED(output->GetDesc(&desc)) && desc.AttachedToDesktop && wcsncmp(desc.DeviceName, name, 32) == 0)
            return output;
        output->Release();
    }
    return NULL;
}

// One duplication of `output` on a device made on `adapter`. When it works,
// device, context and output replace the session's (staging goes: it belongs
// to the old device) and the line says where the display is duplicated.
static HRESULT dda_duplicate_on(dda_session* s, IDXGIAdapter1* adapter, IDXGIOutput* output,
                                IDXGIOutputDuplication** dup) {
    ID3D11Device* device = NULL;
    ID3D11DeviceContext* context = NULL;
    IDXGIOutput1* output1 = NULL;
    D3D_FEATURE_LEVEL level;
    HRESULT hr = s->create_device(adapter, D3D_DRIVER_TYPE_UNKNOWN, NULL, 0, NULL, 0, D3D11_SDK_VERSION, &device,
                                  &level, &context);
    if (SUCCEEDED(hr)) output->QueryInterface(IID_IDXGIOutput1, reinterpret_cast<void**>(&output1));
    if (FAILED(hr) || !output1) {
        dda_drop(&output1);
        dda_drop(&context);
        dda_drop(&device);
        return FAILED(hr) ? hr : DXGI_ERROR_NOT_FOUND;
    }
    ID3D11Device* old_device = s->device;
    ID3D11DeviceContext* old_context = s->context;
    IDXGIOutput1* old_output = s->output;
    s->device = device;
    s->context = context;
    s->output = output1;
    hr = dda_duplicate(s, dup);
    if (FAILED(hr)) {
        if (*dup) (*dup)->Release();
        *dup = NULL;
        dda_drop(&s->output);
        dda_drop(&s->context);
        dda_drop(&s->device);
        s->device = old_device;
        s->context = old_context;
        s->output = old_output;
        return hr;
    }
    // The pool belongs to the old device.
    dda_release_stages(s, dda_all_stages(s), old_context);
    dda_drop(&old_output);
    dda_drop(&old_context);
    dda_drop(&old_device);
    DXGI_ADAPTER_DESC1 ad;
    memset(&ad, 0, sizeof ad);
    adapter->GetDesc1(&ad);
    s->device_luid = ad.AdapterLuid;
    char output_name[96];
    dda_utf8(s->primary_name, output_name, sizeof output_name);
    log_line("eyes(dda): %s is duplicated on adapter %s (its own adapter refused)\n", output_name,
             dda_name_of(adapter).text);
    return hr;
}

// DuplicateOutput refused on the primary display's adapter with `refused`:
// the same display (its DeviceName) on every other adapter, the least power
// first where IDXGIFactory6 orders them (DXGI_GPU_PREFERENCE_MINIMUM_POWER),
// else in the factory's order. The result of the last attempt, `refused`
// when there was none.
static HRESULT dda_duplicate_elsewhere(dda_session* s, HRESULT refused, IDXGIOutputDuplication** dup) {
    *dup = NULL;
    if (!s->factory || !s->primary_name[0]) return refused;
    IDXGIFactory6* ordered = NULL;
    s->factory->QueryInterface(IID_IDXGIFactory6, reinterpret_cast<void**>(&ordered));
    HRESULT result = refused;
    for (UINT i = 0; i < DDA_MAX_ADAPTERS && !*dup; i++) {
        IDXGIAdapter1* adapter = NULL;
        HRESULT hr = ordered ? ordered->EnumAdapterByGpuPreference(i, DXGI_GPU_PREFERENCE_MINIMUM_POWER,
                                                                   IID_IDXGIAdapter1, reinterpret_cast<void**>(&adapter))
                             : s->factory->EnumAdapters1(i, &adapter);
        if (FAILED(hr) || !adapter) break;  // DXGI_ERROR_NOT_FOUND: no more
        DXGI_ADAPTER_DESC1 ad;
        memset(&ad, 0, sizeof ad);
        adapter->GetDesc1(&ad);
        IDXGIOutput* output = dda_same_luid(ad.AdapterLuid, s->device_luid) ? NULL
                                                                            : dda_output_named(adapter, s->primary_name);
        if (output) {
            result = dda_duplicate_on(s, adapter, output, dup);
            output->Release();
        }
        adapter->Release();
    }
    if (ordered) ordered->Release();
    return result;
}

// DuplicateOutput on the session's output, and on the other adapters when
// its own refuses it.
static HRESULT dda_duplicate_somewhere(dda_session* s, IDXGIOutputDuplication** dup) {
    HRESULT hr = dda_duplicate(s, dup);
    if (!dda_refused_here(hr)) return hr;
    if (*dup) (*dup)->Release();
    return dda_duplicate_elsewhere(s, hr, dup);
}

// A new duplication is held: its description gives the turn of its images;
// its first frame is a whole desktop image.
static void dda_duplicated(dda_session* s, IDXGIOutputDuplication* dup, DXGI_OUTDUPL_DESC* desc) {
    memset(desc, 0, sizeof *desc);
    dup->GetDesc(desc);
    s->duplication = dup;
    s->turn = dda_turn_of(desc->Rotation);
    s->fresh = 1;
    s->fresh_since = capture_os.get_tick_count();
    s->redup_failing = 0;
    s->in_system_memory = desc->DesktopImageInSystemMemory != 0;
}

// Session 0 (services) has no user's desktop: access to it never comes.
static int dda_in_session_zero(void) {
    DWORD session = 1;
    return capture_os.process_id_to_session_id(capture_os.get_current_process_id(), &session) && session == 0;
}

// Whether a DuplicateOutput refused with `hr` at start is waited for: a
// refusal that passes by itself, outside session 0, where no user's desktop
// ever comes.
static int dda_refusal_waited(HRESULT hr) { return dda_refusal_temporary(hr) && !dda_in_session_zero(); }

// The line that says why the capture thread starts without a duplication.
static void dda_say_waiting(HRESULT hr) {
    if (hr == E_ACCESSDENIED)
        log_line("eyes(dda): waiting for the desktop (access denied: locked or secure desktop)\n");
    else if (hr == DXGI_ERROR_NOT_CURRENTLY_AVAILABLE)
        log_line("eyes(dda): waiting for the desktop (not currently available: too many duplications)\n");
    else
        log_line("eyes(dda): waiting for the desktop (session disconnected)\n");
}

int dda_init(presenter* pr, int32_t fps) {
    dda_create_device_fn create_device = NULL;
    dda_create_factory_fn create_factory = NULL;
    if (!dda_load(&create_device, &create_factory)) return 0;

    dda_session* s = static_cast<dda_session*>(capture_os.calloc_fn(1, sizeof(dda_session)));
    if (!s) return 0;
    s->create_device = create_device;
    s->create_factory = create_factory;
    s->presenter = pr;

    const char* what = NULL;
    HRESULT hr = S_OK;
    dda_open_result opened = dda_open(s, &what, &hr);
    if (opened == DDA_OPEN_NO_DEVICE) {
        log_line("eyes(dda): D3D11CreateDevice failed\n");
        return dda_init_failed(s);
    }
    // The same line serves for no output and for a refused duplication.
    if (opened == DDA_OPEN_NO_OUTPUT) {
        log_line("eyes(dda): DuplicateOutput failed\n");
        return dda_init_failed(s);
    }

    IDXGIOutputDuplication* dup = NULL;
    hr = dda_duplicate_somewhere(s, &dup);
    int waiting = FAILED(hr) && dda_refusal_waited(hr);
    if (FAILED(hr)) {
        if (dup) dup->Release();
        // A refusal that passes by itself (a secure desktop, the duplication
        // limit, a disconnected session): the capture thread waits for the
        // desktop holding no duplication.
        if (!waiting) {
            log_line("eyes(dda): DuplicateOutput failed\n");
            return dda_init_failed(s);
        }
    } else {
        DXGI_OUTDUPL_DESC desc;
        dda_duplicated(s, dup, &desc);
        s->width = desc.ModeDesc.Width;
        s->height = desc.ModeDesc.Height;
        s->format = desc.ModeDesc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT && s->colour_built ? SURFACE_SCRGB16
                                                                                              : SURFACE_BGRA8;
        // A desktop image in system memory is mapped where it is: no staging.
        dda_stage* st = &s->stages[0];
        hr = s->in_system_memory ? S_OK : dda_create_staging(s->device, s->width, s->height, s->format, &st->texture);
        st->width = s->width;
        st->height = s->height;
        st->format = s->format;
        if (FAILED(hr)) {
            log_line("eyes(dda): CreateTexture2D failed\n");
            return dda_init_failed(s);
        }
    }

    capture_args* args = static_cast<capture_args*>(capture_os.malloc_fn(sizeof(capture_args)));
    if (!args) return dda_init_failed(s);
    args->presenter = pr;
    args->fps = fps;
    args->session = s;

    pr->compose_cursor = 1;
    // The pointer as the duplication reports it; without the feed the
    // presenter reads it from the system.
    s->pointer.buffer = s->pointer_buffer;
    int feed = cursor_feed_open(pr) == 0;

    // Once the thread exists the session is its alone (it may change the size
    // after a mode change), so the size for the log line is read before.
    uint32_t width = s->width, height = s->height;
    HANDLE thread = capture_os.create_thread(NULL, 0, dda_capture_thread, args, 0, NULL);
    if (!thread) {
        if (feed) cursor_feed_close(pr);
        capture_os.free_fn(args);
        return dda_init_failed(s);
    }
    capture_os.close_handle(thread);
    if (waiting)
        dda_say_waiting(hr);
    else
        log_line("eyes(dda): desktop %ux%u (content-only; cursor by presenter)\n", width, height);
    return 1;
}

// What the presenter is told of the duplication: told at once, before any
// pause that follows.
static void dda_report(dda_session* s) {
    uint32_t flags = capture_health_flags(&s->health);
    if (s->protected_shown) flags |= DESKRING_CONTRACT_CAPTURE_PROTECTED;
    present_report_capture(s->presenter, flags);
}

// A turn that handed over no frame because of `cause` (a
// DESKRING_CONTRACT_CAPTURE_* cause bit): `what` names the call that failed.
static void dda_turn_blocked(dda_session* s, const char* what, uint32_t cause) {
    if (capture_health_failed_for(&s->health, capture_os.get_tick_count(), cause))
        log_line("eyes(dda): capture failing for 1 s (%s)\n", what);
    dda_report(s);
}

// A turn that handed over no frame because a capture call failed.
static void dda_turn_failed(dda_session* s, const char* what) {
    dda_turn_blocked(s, what, DESKRING_CONTRACT_CAPTURE_FAILING);
}

// Why DuplicateOutput's refusal `hr` leaves the session without a duplication.
static uint32_t dda_refusal_cause(HRESULT hr) {
    if (hr == E_ACCESSDENIED) return DESKRING_CONTRACT_CAPTURE_NO_ACCESS;
    if (hr == DXGI_ERROR_SESSION_DISCONNECTED) return DESKRING_CONTRACT_CAPTURE_DISCONNECTED;
    return DESKRING_CONTRACT_CAPTURE_NO_DUPLICATION;
}

// One attempt at a new factory, device and output; a failed one pauses.
static void dda_rebuild(dda_session* s) {
    const char* what = NULL;
    HRESULT hr = S_OK;
    if (dda_open(s, &what, &hr) != DDA_OPEN_OK) {
        dda_release_all(s);
        dda_turn_blocked(s, what, DESKRING_CONTRACT_CAPTURE_NO_DUPLICATION);
        capture_os.sleep(DDA_REBUILD_PAUSE_MS);
        return;
    }
    s->rebuild_said = 0;
    s->redup_failing = 0;
    log_line("eyes(dda): device rebuilt\n");
}

// The device is of no more use (`what` answered `hr`): everything goes, and
// the first attempt at a new one is made at once.
static void dda_lose_device(dda_session* s, const char* what, HRESULT hr) {
    if (!s->rebuild_said) {
        s->rebuild_said = 1;
        // IsCurrent answers FALSE, no error: the adapters came or went.
        if (FAILED(hr))
            log_os_error(LOG_HRESULT_TEXT, (unsigned long)hr, ", rebuilding the device", "eyes(dda): %s", what);
        else
            log_line("eyes(dda): adapters changed (%s), rebuilding the device\n", what);
    }
    dda_release_all(s);
    dda_turn_blocked(s, what, DESKRING_CONTRACT_CAPTURE_NO_DUPLICATION);
    dda_rebuild(s);
}

// The primary display can move without an adapter coming or going (another
// display made the main one, docking, a display unplugged from the same
// adapter): IsCurrent stays TRUE then. A fresh factory finds the primary
// display again; when it is another than the session's (its adapter's LUID
// or its DeviceName differ), one line says so and everything is built anew
// on it (1: done). Otherwise the fresh factory serves from now on.
static int dda_primary_moved(dda_session* s) {
    if (!s->create_factory) return 0;
    void* made = NULL;
    if (FAILED(s->create_factory(IID_IDXGIFactory1, &made)) || !made) return 0;
    IDXGIFactory1* fresh = static_cast<IDXGIFactory1*>(made);
    dda_primary p;
    int found = dda_find_primary(fresh, &p);
    int moved = found && (!dda_same_luid(p.adapter_luid, s->primary_luid) || wcsncmp(p.output_name, s->primary_name, 32) != 0);
    if (moved) {
        char output_name[96];
        dda_utf8(p.output_name, output_name, sizeof output_name);
        log_line("eyes(dda): primary display moved to adapter %u (%s), output %u (%s): rebuilding\n", p.adapter_index,
                 dda_name_of(p.adapter).text, p.output_index, output_name);
    }
    if (found) {
        p.output->Release();
        p.adapter->Release();
    }
    dda_drop(&s->factory);
    s->factory = fresh;
    if (!moved) return 0;
    s->rebuild_said = 1;
    s->primary_said = 1;
    dda_release_all(s);
    dda_turn_blocked(s, "DuplicateOutput", DESKRING_CONTRACT_CAPTURE_NO_DUPLICATION);
    dda_rebuild(s);
    return 1;
}

// One attempt at a new duplication of the session's output.
static void dda_reduplicate(dda_session* s) {
    // An adapter added or removed makes the factory stale: the output may no
    // longer be the primary display's, nor the device's adapter there.
    if (s->factory && !s->factory->IsCurrent()) {
        dda_lose_device(s, "IsCurrent", (HRESULT)FALSE);
        return;
    }
    if (dda_primary_moved(s)) return;
    IDXGIOutputDuplication* dup = NULL;
    HRESULT hr = dda_duplicate_somewhere(s, &dup);
    if (SUCCEEDED(hr)) {
        DXGI_OUTDUPL_DESC desc;
        dda_duplicated(s, dup, &desc);
        return;
    }
    if (dup) dup->Release();
    if (dda_device_lost(hr)) {
        dda_lose_device(s, "DuplicateOutput", hr);
        return;
    }
    uint32_t now = capture_os.get_tick_count();
    if (dda_refusal_temporary(hr)) {
        s->redup_failing = 0;
    } else if (!s->redup_failing) {
        s->redup_failing = 1;
        s->redup_since = now;
    } else if ((uint32_t)(now - s->redup_since) >= DDA_REDUPLICATE_GIVE_UP_MS) {
        dda_lose_device(s, "DuplicateOutput", hr);
        return;
    }
    dda_turn_blocked(s, "DuplicateOutput", dda_refusal_cause(hr));
    capture_os.sleep(DDA_REDUPLICATE_PAUSE_MS);
}

// The duplication is of no more use (`what` answered lost access or an
// invalid call): it goes, and the first attempt at a new one is made at once.
// Access stays lost while a secure desktop is up.
static void dda_lose_duplication(dda_session* s, const char* what, HRESULT hr) {
    dda_turn_blocked(s, what,
                     hr == DXGI_ERROR_ACCESS_LOST ? DESKRING_CONTRACT_CAPTURE_NO_ACCESS : DESKRING_CONTRACT_CAPTURE_FAILING);
    dda_drop_duplication(s);
    dda_reduplicate(s);
}

// A surface rectangle (as delivered, w x h) in the upright frame's pixels,
// turned as surface_copy_upright turns the pixels: `turn` quarter turns
// clockwise, one taking surface pixel (sx, sy) to (h - 1 - sy, sx).
static pixel_rect dda_upright_rect(const RECT& r, uint32_t turn, uint32_t w, uint32_t h) {
    int32_t x = r.left, y = r.top, rw = r.right - r.left, rh = r.bottom - r.top;
    switch (turn) {
    case SURFACE_TURN_90: return pixel_rect{(int32_t)h - y - rh, x, rh, rw};
    case SURFACE_TURN_180: return pixel_rect{(int32_t)w - x - rw, (int32_t)h - y - rh, rw, rh};
    case SURFACE_TURN_270: return pixel_rect{y, (int32_t)w - x - rw, rh, rw};
    default: return pixel_rect{x, y, rw, rh};
    }
}

// One of the metadata calls (GetFrameMoveRects, GetFrameDirtyRects) into the
// session's buffer, grown once to the size the call asks for when it says
// DXGI_ERROR_MORE_DATA, up to DDA_META_MAX_BYTES. *used: the bytes written.
template <class Get> static HRESULT dda_metadata(dda_session* s, Get get, UINT* used) {
    for (int tries = 0;; tries++) {
        uint8_t* buf = s->meta_heap ? s->meta_heap : s->meta_inline;
        UINT cap = s->meta_heap ? s->meta_heap_bytes : DDA_META_INLINE_BYTES;
        UINT required = 0;
        HRESULT hr = get(cap, buf, &required);
        if (hr != DXGI_ERROR_MORE_DATA) {
            *used = SUCCEEDED(hr) && required <= cap ? required : 0;
            return hr;
        }
        if (tries > 0 || required <= cap || required > DDA_META_MAX_BYTES) return hr;
        uint8_t* grown = static_cast<uint8_t*>(capture_os.malloc_fn(required));
        if (!grown) return hr;
        if (s->meta_heap) capture_os.free_fn(s->meta_heap);
        s->meta_heap = grown;
        s->meta_heap_bytes = required;
    }
}

// What the acquired image changed, into s->damage, in the upright frame's
// pixels (the surface is w x h as delivered): each move's destination (the
// image already holds the moved pixels; the metadata gives moves before
// dirty rectangles, as they apply), then every dirty rectangle. Whole when
// the image brings no metadata, when the duplication has handed over no
// image before, or when a call fails.
static void dda_read_damage(dda_session* s, const DXGI_OUTDUPL_FRAME_INFO* info, uint32_t w, uint32_t h) {
    damage_set* d = &s->damage;
    damage_clear(d);
    uint32_t up_w = s->turn == SURFACE_TURN_90 || s->turn == SURFACE_TURN_270 ? h : w;
    uint32_t up_h = up_w == w ? h : w;
    // An image not handed over (skipped, not mapped) changed what the next
    // one's rectangles are taken against.
    if (s->fresh || s->image_lost || info->TotalMetadataBufferSize == 0) {
        damage_make_whole(d);
        return;
    }
    IDXGIOutputDuplication* dup = s->duplication;
    UINT used = 0;
    HRESULT hr = dda_metadata(s, [dup](UINT cap, uint8_t* buf, UINT* required) {
        return dup->GetFrameMoveRects(cap, reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(buf), required);
    }, &used);
    if (FAILED(hr)) {
        damage_make_whole(d);
        return;
    }
    const uint8_t* buf = s->meta_heap ? s->meta_heap : s->meta_inline;
    for (UINT i = 0; i + sizeof(DXGI_OUTDUPL_MOVE_RECT) <= used; i += sizeof(DXGI_OUTDUPL_MOVE_RECT)) {
        DXGI_OUTDUPL_MOVE_RECT m;
        memcpy(&m, buf + i, sizeof m);
        damage_add(d, dda_upright_rect(m.DestinationRect, s->turn, w, h), up_w, up_h);
    }
    hr = dda_metadata(s, [dup](UINT cap, uint8_t* b, UINT* required) {
        return dup->GetFrameDirtyRects(cap, reinterpret_cast<RECT*>(b), required);
    }, &used);
    if (FAILED(hr)) {
        damage_make_whole(d);
        return;
    }
    buf = s->meta_heap ? s->meta_heap : s->meta_inline;
    for (UINT i = 0; i + sizeof(RECT) <= used; i += sizeof(RECT)) {
        RECT r;
        memcpy(&r, buf + i, sizeof r);
        damage_add(d, dda_upright_rect(r, s->turn, w, h), up_w, up_h);
    }
}

// An image of w x h in `format` has been handed over.
static void dda_handed_over(dda_session* s, uint32_t w, uint32_t h, uint32_t format) {
    s->fresh = 0;
    s->images_taken = 1;
    s->image_w = w;
    s->image_h = h;
    s->image_format = format;
    s->take_first = 0;
    s->forced_redup = 0;
    s->image_lost = 0;
    s->skipped_format = 0;
    s->protected_shown = s->image_protected;
    if (capture_health_succeeded(&s->health)) log_line("eyes(dda): capture recovered\n");
    dda_report(s);
}

// The image as the session turns and converts it: rows `stride` bytes apart
// at `pixels`, width x height in the surface's orientation.
static surface_view dda_view_of(const dda_session* s, const uint8_t* pixels, uint32_t stride, uint32_t width,
                                uint32_t height, uint32_t format) {
    surface_view view;
    view.pixels = pixels;
    view.stride = stride;
    view.width = width;
    view.height = height;
    view.turn = s->turn;
    view.format = format;
    view.colour = &s->colour;
    view.white_scale = scrgb_scale(s->sdr_white_level);
    return view;
}

// One copy out of `view` into the presenter's buffers, upright, converted
// and scaled as the frame needs, with what the image changed.
static void dda_copy_out(presenter* pr, dda_session* s, const surface_view& view) {
    uint32_t width, height;
    surface_upright_size(&view, &width, &height);
    const present_fill_source source = {view};
    present_submit_fill_damage(pr, width, height, surface_fill_shaped, surface_fill_rect, &source, &s->damage);
}

// The desktop image where the duplication keeps it in system memory
// (DXGI_OUTDUPL_DESC.DesktopImageInSystemMemory): mapped with
// MapDesktopSurface and copied out once, with no device copy and no staging.
// DXGI_ERROR_UNSUPPORTED: not in system memory after all (the caller takes
// the staging way); a lost device's result; S_OK otherwise.
static HRESULT dda_take_mapped(presenter* pr, dda_session* s, const D3D11_TEXTURE2D_DESC* desc, uint32_t format,
                               const char** what) {
    DXGI_MAPPED_RECT mapped;
    memset(&mapped, 0, sizeof mapped);
    HRESULT hr = s->duplication->MapDesktopSurface(&mapped);
    if (hr == DXGI_ERROR_UNSUPPORTED) return hr;
    if (SUCCEEDED(hr) && (!mapped.pBits || mapped.Pitch <= 0)) {
        // A map that gives no rows to read is given back at once.
        s->duplication->UnMapDesktopSurface();
        hr = E_UNEXPECTED;
    }
    if (FAILED(hr)) {
        s->image_lost = 1;
        *what = "MapDesktopSurface";
        if (dda_device_lost(hr)) return hr;
        dda_turn_failed(s, "MapDesktopSurface");
        return S_OK;
    }
    // Another size or format: the image before says nothing of this one.
    if (desc->Width != s->image_w || desc->Height != s->image_h || format != s->image_format)
        damage_make_whole(&s->damage);
    // The mapping stays until the rows are copied out.
    dda_copy_out(pr, s, dda_view_of(s, mapped.pBits, (uint32_t)mapped.Pitch, desc->Width, desc->Height, format));
    s->duplication->UnMapDesktopSurface();
    dda_handed_over(s, desc->Width, desc->Height, format);
    return S_OK;
}

// A new stage of the pool's size and format in place i. S_OK or the result
// of CreateTexture2D.
static HRESULT dda_make_stage(dda_session* s, int i) {
    dda_stage* st = &s->stages[i];
    HRESULT hr = dda_create_staging(s->device, s->width, s->height, s->format, &st->texture);
    if (FAILED(hr)) {
        dda_drop(&st->texture);
        return hr;
    }
    st->width = s->width;
    st->height = s->height;
    st->format = s->format;
    return S_OK;
}

static int dda_empty_stage(const dda_session* s) {
    for (int i = 0; i < DDA_STAGES; i++)
        if (!s->stages[i].texture) return i;
    return -1;
}

// The stage the next image is copied into: one of the pool's size and format
// that the presenter does not hold (present_lend_claim), made when there is
// none to be had. Stages of another size or device go, unless the presenter
// still holds them; when there is room, only once the new one is made, so
// that a failure leaves a frame of theirs that waits to be taken waiting.
// -1 with CreateTexture2D's result.
static int dda_claim_stage(presenter* pr, dda_session* s, HRESULT* result) {
    uint32_t stale = 0, usable = 0;
    for (int i = 0; i < DDA_STAGES; i++) {
        const dda_stage& st = s->stages[i];
        if (!st.texture) continue;
        if (!st.stale && st.width == s->width && st.height == s->height && st.format == s->format) usable |= 1u << i;
        else stale |= 1u << i;
    }
    int i = usable ? present_lend_claim(pr, usable, NULL) : -1;
    if (i < 0) {
        // None of this size, or the presenter holds the only one: one more.
        i = dda_empty_stage(s);
        if (i < 0 && stale) {
            dda_release_stages(s, stale, s->context);
            stale = 0;
            i = dda_empty_stage(s);
        }
        // The presenter holds at most one stage, so there is room by now.
        *result = i < 0 ? E_UNEXPECTED : dda_make_stage(s, i);
        if (FAILED(*result)) return -1;
    }
    if (stale) dda_release_stages(s, stale, s->context);
    return i;
}

// The frame's texture into the presenter: staging brought to its size, the
// device copy, the map, one copy out upright, with what the image changed.
// Returns the result of the call named in *what when it says the device is
// lost, S_OK otherwise.
static HRESULT dda_take(presenter* pr, dda_session* s, ID3D11Texture2D* texture, const DXGI_OUTDUPL_FRAME_INFO* info,
                        const char** what) {
    // CopyResource between textures of different size or format does
    // nothing: the frame's own description decides.
    D3D11_TEXTURE2D_DESC desc;
    memset(&desc, 0, sizeof desc);
    texture->GetDesc(&desc);
    // FP16 comes only from an advanced-colour duplication, whose table is built.
    int fp16 = desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT && s->colour_built;
    if (!fp16 && !dda_format_bgra8(desc.Format)) {
        if ((uint32_t)desc.Format != s->skipped_format) {
            s->skipped_format = (uint32_t)desc.Format;
            log_line("eyes(dda): desktop format %u is not 8-bit BGRA; its frames are skipped\n", s->skipped_format);
        }
        s->image_lost = 1;
        return S_OK;
    }
    uint32_t format = fp16 ? SURFACE_SCRGB16 : SURFACE_BGRA8;
    dda_read_damage(s, info, desc.Width, desc.Height);
    if (s->in_system_memory) {
        HRESULT hr = dda_take_mapped(pr, s, &desc, format, what);
        if (hr != DXGI_ERROR_UNSUPPORTED) return hr;
        s->in_system_memory = 0;
    }
    if (desc.Width != s->width || desc.Height != s->height || format != s->format) {
        // Another size or format: the frame before says nothing of this one.
        damage_make_whole(&s->damage);
        s->width = desc.Width;
        s->height = desc.Height;
        s->format = format;
    }
    HRESULT hr = S_OK;
    int i = dda_claim_stage(pr, s, &hr);
    if (i < 0) {
        // No texture of the new size: the frame is skipped (not handed over
        // black); the next tries again.
        s->image_lost = 1;
        *what = "CreateTexture2D";
        if (dda_device_lost(hr)) return hr;
        dda_turn_failed(s, "CreateTexture2D");
        return S_OK;
    }
    dda_stage* st = &s->stages[i];
    // The presenter holds a newer frame than this texture's (or its frame
    // was dropped for this one): the mapping goes before it is written again.
    dda_stage_unmap(s, st);
    s->context->CopyResource(st->texture, texture);
    D3D11_MAPPED_SUBRESOURCE mapped;
    memset(&mapped, 0, sizeof mapped);
    hr = s->context->Map(st->texture, 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) {
        s->image_lost = 1;
        *what = "Map";
        if (dda_device_lost(hr)) return hr;
        dda_turn_failed(s, "Map");
        return S_OK;
    }
    st->mapped = 1;
    const surface_view view = dda_view_of(s, static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, s->width,
                                          s->height, s->format);
    frame_shape shape;
    int whole = frame_shape_of(view.width, view.height, &shape) == 0 && shape.scale == 1;
    if (whole && s->turn == SURFACE_TURN_0 && s->format == SURFACE_BGRA8) {
        // Lent as it is mapped: the presenter publishes from the mapping,
        // which stays until it holds a newer frame (dda_claim_stage). Upright
        // already, so the surface's size is the frame's.
        present_lend(pr, i, view.pixels, view.width, view.height, view.stride, &s->damage);
    } else {
        // Converted, turned or scaled on the way: copied out into the
        // presenter's buffers, and the mapping given up at once.
        dda_copy_out(pr, s, view);
        dda_stage_unmap(s, st);
    }
    dda_handed_over(s, s->width, s->height, s->format);
    return S_OK;
}

// Whether a new duplication's first frame, which says no new image came
// (LastPresentTime 0), is taken as a desktop image. Such a frame can be all
// zeros; it is taken only when no image has been handed over since the start,
// when its size or format differs from the last image's (the desktop changed
// and the image held is of no use), or when a forced re-duplication asks for
// it.
static int dda_first_frame_taken(dda_session* s, ID3D11Texture2D* texture) {
    if (!s->images_taken || s->take_first) return 1;
    D3D11_TEXTURE2D_DESC desc;
    memset(&desc, 0, sizeof desc);
    texture->GetDesc(&desc);
    uint32_t format = desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT ? SURFACE_SCRGB16 : SURFACE_BGRA8;
    return desc.Width != s->image_w || desc.Height != s->image_h || format != s->image_format;
}

// A new duplication that has brought no image for 2 s, on a desktop that was
// delivering images (a still desktop brings none: nothing changed), is made
// again once, and its first frame is taken whatever it says. 1: done.
static int dda_force_first_image(dda_session* s) {
    if (!s->fresh || !s->images_taken || s->forced_redup) return 0;
    if ((uint32_t)(capture_os.get_tick_count() - s->fresh_since) < DDA_FIRST_IMAGE_MS) return 0;
    s->forced_redup = 1;
    s->take_first = 1;
    dda_drop_duplication(s);
    dda_reduplicate(s);
    return 1;
}

// Windows reports the SDR white level's current setting, which the user's
// slider changes without a new duplication: while advanced colour is on it is
// read again about once a second (one call about the display's target), and
// the next image is converted at the new level, with the colour line.
static void dda_follow_white_level(dda_session* s) {
    if (!s->advanced_colour || !s->white_target_found) return;
    uint32_t now = capture_os.get_tick_count();
    if ((uint32_t)(now - s->white_read_at) < DDA_WHITE_REREAD_MS) return;
    s->white_read_at = now;
    uint32_t level = 0;
    if (display_colour_white_level(s->white_adapter, s->white_target, &level) && level != s->sdr_white_level)
        dda_say_colour(s, 1, level);
}

void dda_capture_step(presenter* pr, dda_session* s) {
    if (!s->device) {
        dda_rebuild(s);
        return;
    }
    if (!s->duplication) {
        dda_reduplicate(s);
        return;
    }
    if (dda_force_first_image(s)) return;
    dda_follow_white_level(s);

    // No image before a publication will want it: the desktop's updates
    // accumulate in the duplication meanwhile, and the next acquisition
    // brings them all (and the pointer's newest position).
    uint32_t wait_ms = present_capture_wait_ms(pr, s->taken_ns);
    if (wait_ms) {
        capture_os.sleep(wait_ms);
        return;
    }

    // The frame held since the last acquisition goes back just before the
    // next one (Microsoft's documented pattern): while the session holds it
    // the OS does not copy the desktop's updates into the surface but
    // accumulates them (dirty and move rectangles, AccumulatedFrames), and
    // the next acquisition hands them over at once.
    HRESULT hr = dda_give_back_frame(s);
    if (hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_INVALID_CALL) {
        dda_lose_duplication(s, "ReleaseFrame", hr);
        return;
    }
    if (dda_device_lost(hr)) {
        dda_lose_device(s, "ReleaseFrame", hr);
        return;
    }

    IDXGIResource* resource = NULL;
    DXGI_OUTDUPL_FRAME_INFO info;
    memset(&info, 0, sizeof info);
    hr = s->duplication->AcquireNextFrame(DDA_ACQUIRE_TIMEOUT_MS, &info, &resource);
    // A time-out is an idle desktop, not a failure: nothing is noted.
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return;
    if (SUCCEEDED(hr)) {
        s->taken_ns = present_clock_ns();
        s->holding = 1;
    }
    if (hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_INVALID_CALL) {
        // Every frame acquired is given back before the next acquisition, so
        // an invalid call means the duplication itself has become unusable,
        // as after lost access.
        dda_lose_duplication(s, "AcquireNextFrame", hr);
        return;
    }
    if (dda_device_lost(hr)) {
        dda_lose_device(s, "AcquireNextFrame", hr);
        return;
    }
    if (FAILED(hr)) {
        dda_turn_failed(s, "AcquireNextFrame");
        capture_os.sleep(DDA_ERROR_PAUSE_MS);
        return;
    }

    // The pointer's news go to the presenter whatever the image does: a
    // pointer-only acquisition carries nothing else.
    dda_pointer_update(pr, &s->pointer, s->duplication, &info);

    // LastPresentTime 0: the desktop image has not changed since the last
    // acquisition; only the pointer moved or changed shape, which the
    // presenter's own cursor poll publishes. A new duplication's first frame
    // may be a whole desktop image whatever it says (dda_first_frame_taken).
    const char* lost_in = NULL;
    HRESULT lost = S_OK;
    if (info.LastPresentTime.QuadPart != 0 || s->fresh) {
        ID3D11Texture2D* texture = NULL;
        if (resource) resource->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(&texture));
        if (texture) {
            if (info.LastPresentTime.QuadPart != 0 || dda_first_frame_taken(s, texture)) {
                s->image_protected = info.ProtectedContentMaskedOut != 0;
                lost = dda_take(pr, s, texture, &info, &lost_in);
            }
            texture->Release();
        } else {
            s->image_lost = 1;
            dda_turn_failed(s, "QueryInterface");
        }
    }
    if (resource) resource->Release();
    // The frame stays held until the next acquiring turn (or until the
    // duplication goes).
    if (FAILED(lost)) dda_lose_device(s, lost_in, lost);
}

void dda_capture_begin(capture_args* args, presenter** pr, dda_session** s) {
    priority_raise("eyes(dda)");
    *pr = args->presenter;
    *s = static_cast<dda_session*>(args->session);
    capture_os.free_fn(args);
}

DWORD WINAPI dda_capture_thread(LPVOID arg) {
    presenter* pr;
    dda_session* s;
    dda_capture_begin(static_cast<capture_args*>(arg), &pr, &s);
    for (;;) dda_capture_step(pr, s);
}
