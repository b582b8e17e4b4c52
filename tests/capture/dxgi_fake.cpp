// The fake Direct3D 11 / DXGI world (dxgi_fake.h): the objects' methods, in
// the interfaces' C form, and the seam.
#define CINTERFACE
#include "tests/capture/dxgi_fake.h"

#include <gtest/gtest.h>

#include "shared_region/fence.h"
#include "shared_region/frame_copy.h"

namespace dxgi_fake {

// A fault in the backend under test ends this program with a message instead
// of waiting for a debugger.
LONG WINAPI crash_filter(EXCEPTION_POINTERS* e) {
    fprintf(stderr, "test: exception 0x%08lx at %p\n", (unsigned long)e->ExceptionRecord->ExceptionCode,
            e->ExceptionRecord->ExceptionAddress);
    fflush(stderr);
    ExitProcess(3);
}
const LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = SetUnhandledExceptionFilter(crash_filter);

// A slot the backend must never call.
void unexpected_method() {
    fprintf(stderr, "test: the backend called a method no fake implements\n");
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

// One call of a method through the world's meter, when it has one.
struct meter_span {
    fake_meter* meter;
    int kind;
    LARGE_INTEGER t0;
    explicit meter_span(int k) : meter(W ? W->meter : nullptr), kind(k) {
        if (meter) QueryPerformanceCounter(&t0);
    }
    ~meter_span() {
        if (!meter) return;
        LARGE_INTEGER t1;
        QueryPerformanceCounter(&t1);
        meter->ticks[kind] += t1.QuadPart - t0.QuadPart;
        meter->calls[kind]++;
    }
    meter_span(const meter_span&) = delete;
    meter_span& operator=(const meter_span&) = delete;
};
// The method F as the method tables hold it: metered as kind K.
template <int K, auto F> struct metered;
template <int K, class R, class... A, R (*F)(A...)> struct metered<K, F> {
    static R STDMETHODCALLTYPE call(A... a) {
        meter_span span(K);
        return F(a...);
    }
};
#define METERED(kind, fn) metered<kind, fn>::call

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
    vt.QueryInterface = METERED(METER_OTHER, f_qi<I>);
    vt.AddRef = METERED(METER_OTHER, f_addref<I>);
    vt.Release = METERED(METER_OTHER, f_release<I>);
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
        if (W->metas.empty() && !W->desktop) {
            draw(W->surface, ++W->content);
            W->told = frame_meta();
            info->AccumulatedFrames = 1;
        } else {
            // DXGI_OUTDUPL_FRAME_INFO.TotalMetadataBufferSize: the bytes of
            // this frame's move and dirty rectangles (0: none reported); the
            // image already holds the moves' results and the dirty
            // rectangles' new pixels.
            if (W->desktop) {
                W->told = frame_meta();
                W->desktop(W->surface, &W->told);
                ++W->content;
            } else {
                W->told = W->metas.front();
                W->metas.pop_front();
                change(W->surface, W->told, ++W->content);
            }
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
            info->PointerShapeBufferSize =
                W->pointer_shape ? (UINT)W->pointer_shape->bytes.size() : W->pointer_w * W->pointer_h * 4;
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
    if (FAILED(W->pointer_shape_hr)) return W->pointer_shape_hr;
    if (const dxgi_shape* s = W->pointer_shape) {
        *required = (UINT)s->bytes.size();
        if (size < *required) return DXGI_ERROR_MORE_DATA;
        memcpy(buf, s->bytes.data(), s->bytes.size());
        info->Type = s->type;
        info->Width = s->width;
        info->Height = s->height;
        info->Pitch = s->pitch;
        info->HotSpot = s->hotspot;
        return S_OK;
    }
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
    void (*copy)(void*, const void*, size_t) = W->platform_memory ? frame_copy_stream : frame_copy_plain;
    for (uint32_t y = 0; y < s->desc.Height; y++)
        copy(&W->buffers[d->data][(size_t)y * d->pitch], &W->buffers[s->data][(size_t)y * s->pitch],
             (size_t)s->desc.Width * bytes_per_pixel(s->desc.Format));
    if (W->platform_memory) store_fence();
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
    out->RowPitch = t->pitch;
    out->DepthPitch = t->pitch * t->desc.Height;
    t->mapped = 1;
    if (W->platform_memory) {
        out->pData = W->buffers[t->data].data();
        return S_OK;
    }
    if (t->view < 0) {
        W->buffers.emplace_back(W->buffers[t->data].size(), 0);
        t->view = (int)W->buffers.size() - 1;
    }
    W->buffers[t->view] = W->buffers[t->data];
    out->pData = W->buffers[t->view].data();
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
    if (t->view >= 0) poison_view(t);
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
    // Every method through the meter (fake_meter), which does nothing while
    // the world has none.
    fake_vtables() {
        fill_unknown<IDXGIFactory6>(factory);
        factory.EnumAdapters1 = METERED(METER_OTHER, f_enum_adapters);
        factory.IsCurrent = METERED(METER_OTHER, f_is_current);
        factory.EnumAdapterByGpuPreference = METERED(METER_OTHER, f_enum_by_preference);
        fill_unknown<ID3D11Device>(device);
        device.CreateTexture2D = METERED(METER_OTHER, f_create_texture);
        fill_unknown<ID3D11DeviceContext>(context);
        context.CopyResource = METERED(METER_COPY, f_copy);
        context.Map = METERED(METER_MAP, f_map);
        context.Unmap = METERED(METER_UNMAP, f_unmap);
        fill_unknown<IDXGIDevice>(dxgi_device);
        dxgi_device.GetAdapter = METERED(METER_OTHER, f_get_adapter);
        fill_unknown<IDXGIAdapter1>(adapter);
        adapter.EnumOutputs = METERED(METER_OTHER, f_enum_outputs1);
        adapter.GetDesc1 = METERED(METER_OTHER, f_adapter_desc1);
        // One object serves as IDXGIOutput and as IDXGIOutput1 (whose method
        // table begins with IDXGIOutput's).
        fill_unknown<IDXGIOutput1>(output);
        output.GetDesc = METERED(METER_OTHER, f_output_desc);
        output.DuplicateOutput = METERED(METER_OTHER, f_duplicate);
        fill_unknown<IDXGIOutput6>(output6);
        output6.GetDesc1 = METERED(METER_OTHER, f_output_desc1);
        output6.DuplicateOutput1 = METERED(METER_OTHER, f_duplicate1);
        fill_unknown<IDXGIOutputDuplication>(duplication);
        duplication.GetDesc = METERED(METER_OTHER, f_dupl_desc);
        duplication.AcquireNextFrame = METERED(METER_ACQUIRE, f_acquire);
        duplication.ReleaseFrame = METERED(METER_OTHER, f_release_frame);
        duplication.GetFramePointerShape = METERED(METER_OTHER, f_pointer_shape);
        duplication.MapDesktopSurface = METERED(METER_OTHER, f_map_desktop);
        duplication.UnMapDesktopSurface = METERED(METER_OTHER, f_unmap_desktop);
        duplication.GetFrameMoveRects = METERED(METER_OTHER, f_move_rects);
        duplication.GetFrameDirtyRects = METERED(METER_OTHER, f_dirty_rects);
        fill_unknown<IDXGIResource>(resource);
        fill_unknown<ID3D11Texture2D>(texture);
        texture.GetDesc = METERED(METER_OTHER, f_texture_desc);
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
DWORD WINAPI f_pid() { return 4242; }
BOOL WINAPI f_session_of(DWORD pid, DWORD* session) {
    EXPECT_EQ(pid, 4242u);
    *session = g_session;
    return TRUE;
}

const capture_os_table fake_os = {f_load,   f_proc,   f_last_error, f_create_thread, f_close_handle, f_sleep,
                              f_calloc, f_malloc, f_free,       f_tick,          f_pid,          f_session_of};

// The desktop surface: the size and format every frame has.
void build_world(fake_world& w) {
    const fake_vtables& v = vtables();
    w.resource = w.make("resource", &v.resource);
    w.surface = w.make("surface", &v.texture);
    w.resource->qi_iid = &IID_ID3D11Texture2D;
    w.resource->qi_target = w.surface;
    W = &w;
    set_surface(w, 5, 3, DXGI_FORMAT_B8G8R8A8_UNORM);
}
void set_surface(fake_world& w, uint32_t width, uint32_t height, DXGI_FORMAT format) {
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

IDXGIOutputDuplication* held_duplication(fake_world& w) {
    W = &w;
    fake_obj* dev = w.make("device", &vtables().device);
    dev->refs = 1;
    IDXGIOutputDuplication* dup = make_duplication(dev, DXGI_FORMAT_B8G8R8A8_UNORM);
    fake_obj* d = as_obj(dup);
    d->frames = 1;
    d->acquisitions = 1;
    w.frames_held++;
    return dup;
}

}  // namespace dxgi_fake
