#include "capture/dda.h"

#include <cstdlib>
#include <cstring>

#include "capture/eyes.h"
#include "presenter/presenter.h"
#include "support/log.h"
#include "support/priority.h"

static void* dda_calloc(size_t count, size_t size) { return calloc(count, size); }
static void* dda_malloc(size_t size) { return malloc(size); }
static void dda_free(void* p) { free(p); }

const dda_os_table dda_os_real = {
    LoadLibraryExA, GetProcAddress, GetLastError, CreateThread, CloseHandle, Sleep, dda_calloc, dda_malloc, dda_free,
    GetTickCount,
};
dda_os_table dda_os = dda_os_real;

// The staging texture: one CPU-readable BGRA texture of the desktop's size,
// the destination of every CopyResource.
static HRESULT dda_create_staging(ID3D11Device* device, uint32_t width, uint32_t height, ID3D11Texture2D** out) {
    D3D11_TEXTURE2D_DESC desc;
    memset(&desc, 0, sizeof desc);
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    return device->CreateTexture2D(&desc, NULL, out);
}

// Releases what the session holds, in reverse order of building, and frees it.
static int dda_init_failed(dda_session* s) {
    if (s->staging) s->staging->Release();
    if (s->duplication) s->duplication->Release();
    if (s->output) s->output->Release();
    if (s->context) s->context->Release();
    if (s->device) s->device->Release();
    dda_os.free_fn(s);
    return 0;
}

// D3D11CreateDevice from d3d11.dll of the system directory (dxgi.dll, which
// it loads in turn, first, from there too); null with one log line when a
// library or the export is missing.
static dda_create_device_fn dda_load_create_device(void) {
    HMODULE dxgi = dda_os.load_library_ex("dxgi.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dxgi) {
        unsigned long err = dda_os.get_last_error();
        log_line("eyes(dda): LoadLibrary dxgi.dll failed (%lu)\n", err);
        return NULL;
    }
    HMODULE d3d11 = dda_os.load_library_ex("d3d11.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!d3d11) {
        unsigned long err = dda_os.get_last_error();
        log_line("eyes(dda): LoadLibrary d3d11.dll failed (%lu)\n", err);
        return NULL;
    }
    FARPROC create = dda_os.get_proc_address(d3d11, "D3D11CreateDevice");
    if (!create) {
        log_line("eyes(dda): d3d11.dll has no D3D11CreateDevice\n");
        return NULL;
    }
    return reinterpret_cast<dda_create_device_fn>(reinterpret_cast<void*>(create));
}

int dda_init(presenter* pr, int32_t fps) {
    dda_create_device_fn create_device = dda_load_create_device();
    if (!create_device) return 0;

    dda_session* s = static_cast<dda_session*>(dda_os.calloc_fn(1, sizeof(dda_session)));
    if (!s) return 0;

    D3D_FEATURE_LEVEL level;
    HRESULT hr = create_device(NULL, D3D_DRIVER_TYPE_HARDWARE, NULL, 0, NULL, 0, D3D11_SDK_VERSION, &s->device, &level,
                               &s->context);
    if (FAILED(hr)) {
        log_line("eyes(dda): D3D11CreateDevice failed\n");
        return dda_init_failed(s);
    }

    // Output 0 of the device's own adapter. Only the pointers count: a step
    // that gives nothing ends the search with no output.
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
    if (!s->output) {
        log_line("eyes(dda): DuplicateOutput failed\n");
        return dda_init_failed(s);
    }

    hr = s->output->DuplicateOutput(s->device, &s->duplication);
    if (FAILED(hr)) {
        log_line("eyes(dda): DuplicateOutput failed\n");
        return dda_init_failed(s);
    }

    DXGI_OUTDUPL_DESC desc;
    memset(&desc, 0, sizeof desc);
    s->duplication->GetDesc(&desc);
    s->width = desc.ModeDesc.Width;
    s->height = desc.ModeDesc.Height;

    hr = dda_create_staging(s->device, s->width, s->height, &s->staging);
    if (FAILED(hr)) {
        log_line("eyes(dda): CreateTexture2D failed\n");
        return dda_init_failed(s);
    }

    capture_args* args = static_cast<capture_args*>(dda_os.malloc_fn(sizeof(capture_args)));
    if (!args) return dda_init_failed(s);
    args->presenter = pr;
    args->fps = fps;
    args->session = s;

    pr->compose_cursor = 1;

    // Once the thread exists the session is its alone (it may change the size
    // after a mode change), so the size for the log line is read before.
    uint32_t width = s->width, height = s->height;
    HANDLE thread = dda_os.create_thread(NULL, 0, dda_capture_thread, args, 0, NULL);
    if (!thread) {
        dda_os.free_fn(args);
        return dda_init_failed(s);
    }
    dda_os.close_handle(thread);
    log_line("eyes(dda): desktop %ux%u (content-only; cursor by presenter)\n", width, height);
    return 1;
}

// A turn that handed over no frame: `what` names the call that failed.
static void dda_turn_failed(dda_session* s, const char* what) {
    if (capture_health_failed(&s->health, dda_os.get_tick_count()))
        log_line("eyes(dda): capture failing for 1 s (%s)\n", what);
}

// One attempt at a new duplication of the session's output, with the staging
// texture brought to the new desktop size when it differs.
static void dda_reduplicate(dda_session* s) {
    IDXGIOutputDuplication* dup = NULL;
    HRESULT hr = s->output->DuplicateOutput(s->device, &dup);
    if (FAILED(hr)) {
        if (dup) dup->Release();
        dda_turn_failed(s, "DuplicateOutput");
        dda_os.sleep(DDA_REDUPLICATE_PAUSE_MS);
        return;
    }

    // A mode change is what usually costs the duplication its access. Copying
    // between textures of different sizes does nothing, so a staging texture
    // of the old size would repeat the old image for ever.
    DXGI_OUTDUPL_DESC desc;
    memset(&desc, 0, sizeof desc);
    dup->GetDesc(&desc);
    uint32_t width = desc.ModeDesc.Width, height = desc.ModeDesc.Height;
    if (width != s->width || height != s->height) {
        ID3D11Texture2D* staging = NULL;
        hr = dda_create_staging(s->device, width, height, &staging);
        if (FAILED(hr)) {
            // Keep the old texture and size, hold no duplication, and try again.
            if (staging) staging->Release();
            dup->Release();
            dda_turn_failed(s, "CreateTexture2D");
            dda_os.sleep(DDA_REDUPLICATE_PAUSE_MS);
            return;
        }
        s->staging->Release();
        s->staging = staging;
        s->width = width;
        s->height = height;
    }
    s->duplication = dup;
}

void dda_capture_step(presenter* pr, dda_session* s) {
    if (!s->duplication) {
        dda_reduplicate(s);
        return;
    }

    IDXGIResource* resource = NULL;
    DXGI_OUTDUPL_FRAME_INFO info;  // filled by the platform, never read
    HRESULT hr = s->duplication->AcquireNextFrame(DDA_ACQUIRE_TIMEOUT_MS, &info, &resource);
    // A time-out is an idle desktop, not a failure: nothing is noted.
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return;
    if (hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_INVALID_CALL) {
        // The loop releases every frame it acquires, so an invalid call means
        // the duplication itself has become unusable, as after lost access.
        dda_turn_failed(s, "AcquireNextFrame");
        s->duplication->Release();
        s->duplication = NULL;
        dda_reduplicate(s);
        return;
    }
    if (FAILED(hr)) {
        dda_turn_failed(s, "AcquireNextFrame");
        dda_os.sleep(DDA_ERROR_PAUSE_MS);
        return;
    }

    ID3D11Texture2D* texture = NULL;
    if (resource) resource->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(&texture));
    if (texture) {
        s->context->CopyResource(s->staging, texture);
        D3D11_MAPPED_SUBRESOURCE mapped;
        memset(&mapped, 0, sizeof mapped);
        if (SUCCEEDED(s->context->Map(s->staging, 0, D3D11_MAP_READ, 0, &mapped))) {
            // present_submit has copied the rows out when it returns; only
            // then may the mapping go and the next copy overwrite staging.
            present_submit(pr, mapped.pData, s->width, s->height, mapped.RowPitch);
            s->context->Unmap(s->staging, 0);
            if (capture_health_succeeded(&s->health)) log_line("eyes(dda): capture recovered\n");
        } else {
            dda_turn_failed(s, "Map");
        }
        texture->Release();
    } else {
        dda_turn_failed(s, "QueryInterface");
    }
    if (resource) resource->Release();
    s->duplication->ReleaseFrame();
}

void dda_capture_begin(capture_args* args, presenter** pr, dda_session** s) {
    priority_raise("eyes(dda)");
    *pr = args->presenter;
    *s = static_cast<dda_session*>(args->session);
    dda_os.free_fn(args);
}

DWORD WINAPI dda_capture_thread(LPVOID arg) {
    presenter* pr;
    dda_session* s;
    dda_capture_begin(static_cast<capture_args*>(arg), &pr, &s);
    for (;;) dda_capture_step(pr, s);
}
