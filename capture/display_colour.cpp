#include "capture/display_colour.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

static void* display_calloc(size_t count, size_t size) { return calloc(count, size); }
static void display_free(void* p) { free(p); }

const display_colour_os_table display_colour_os_real = {
    GetDisplayConfigBufferSizes, QueryDisplayConfig, DisplayConfigGetDeviceInfo, display_calloc, display_free,
};
display_colour_os_table display_colour_os = display_colour_os_real;

namespace {

// A DisplayConfigGetDeviceInfo request of `type` and `size` about one source
// or target; 1 when the platform answered it.
int device_info(DISPLAYCONFIG_DEVICE_INFO_HEADER* h, DISPLAYCONFIG_DEVICE_INFO_TYPE type, UINT32 size, LUID adapter,
                UINT32 id) {
    h->type = type;
    h->size = size;
    h->adapterId = adapter;
    h->id = id;
    return display_colour_os.get_device_info(h) == ERROR_SUCCESS;
}

// The source of one path matches: by GDI name, or with none by its desktop
// position (0, 0).
int path_matches(const DISPLAYCONFIG_PATH_INFO& path, const DISPLAYCONFIG_MODE_INFO* modes, UINT32 mode_count,
                 const wchar_t* gdi_name) {
    if (!gdi_name) {
        UINT32 idx = path.sourceInfo.modeInfoIdx;
        if (idx == DISPLAYCONFIG_PATH_MODE_IDX_INVALID || idx >= mode_count) return 0;
        const DISPLAYCONFIG_MODE_INFO& m = modes[idx];
        return m.infoType == DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE && m.sourceMode.position.x == 0 &&
               m.sourceMode.position.y == 0;
    }
    DISPLAYCONFIG_SOURCE_DEVICE_NAME name;
    memset(&name, 0, sizeof name);
    if (!device_info(&name.header, DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, sizeof name, path.sourceInfo.adapterId,
                     path.sourceInfo.id))
        return 0;
    name.viewGdiDeviceName[CCHDEVICENAME - 1] = 0;
    return wcscmp(name.viewGdiDeviceName, gdi_name) == 0;
}

void target_colour(const DISPLAYCONFIG_PATH_INFO& path, display_colour* out) {
    const LUID adapter = path.targetInfo.adapterId;
    const UINT32 id = path.targetInfo.id;
    out->target_adapter = adapter;
    out->target_id = id;
    DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO colour;
    memset(&colour, 0, sizeof colour);
    // Advanced colour on an SDR display (wide colour enforced) composes in
    // SDR range: only an HDR display's counts.
    if (device_info(&colour.header, DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO, sizeof colour, adapter, id))
        out->advanced_colour = colour.advancedColorEnabled && !colour.wideColorEnforced ? 1 : 0;

    uint32_t level = 0;
    if (display_colour_white_level(adapter, id, &level)) out->sdr_white_level = level;
}

}  // namespace

int display_colour_white_level(LUID target_adapter, uint32_t target_id, uint32_t* level) {
    DISPLAYCONFIG_SDR_WHITE_LEVEL white;
    memset(&white, 0, sizeof white);
    if (!device_info(&white.header, DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL, sizeof white, target_adapter,
                     target_id))
        return 0;
    *level = white.SDRWhiteLevel;
    return 1;
}

display_colour display_colour_query(const wchar_t* gdi_name) {
    display_colour out;
    memset(&out, 0, sizeof out);
    // The configuration can change between the size query and the query
    // itself (ERROR_INSUFFICIENT_BUFFER): asked again a few times.
    for (int attempt = 0; attempt < 3; attempt++) {
        UINT32 path_count = 0, mode_count = 0;
        if (display_colour_os.get_buffer_sizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS)
            return out;
        if (path_count == 0 || path_count > 1024 || mode_count > 2048) return out;
        DISPLAYCONFIG_PATH_INFO* paths =
            static_cast<DISPLAYCONFIG_PATH_INFO*>(display_colour_os.calloc_fn(path_count, sizeof *paths));
        DISPLAYCONFIG_MODE_INFO* modes = static_cast<DISPLAYCONFIG_MODE_INFO*>(
            display_colour_os.calloc_fn(mode_count ? mode_count : 1, sizeof *modes));
        LONG rc = ERROR_OUTOFMEMORY;
        if (paths && modes) rc = display_colour_os.query_config(QDC_ONLY_ACTIVE_PATHS, &path_count, paths, &mode_count, modes, NULL);
        if (rc == ERROR_SUCCESS) {
            for (UINT32 i = 0; i < path_count; i++) {
                if (!path_matches(paths[i], modes, mode_count, gdi_name)) continue;
                out.found = 1;
                target_colour(paths[i], &out);
                break;
            }
        }
        if (paths) display_colour_os.free_fn(paths);
        if (modes) display_colour_os.free_fn(modes);
        if (rc != ERROR_INSUFFICIENT_BUFFER) return out;
    }
    return out;
}
