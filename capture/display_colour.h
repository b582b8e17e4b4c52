// What the display configuration says about one display's colours: whether
// advanced colour (HDR) is on, and the SDR white level the user set for it.
//
// Threads: any thread, but the backends call display_colour_query only while
// they start (and the duplication when it duplicates again); it allocates the
// configuration's arrays for the call and frees them before it returns.
// Nothing is kept. display_colour_white_level is one platform call, cheap
// enough for a capture loop to make about once a second.
#pragma once

#include <cstdint>
#include <windows.h>

// Platform calls; filled with the real functions, tests replace entries.
struct display_colour_os_table {
    LONG(WINAPI* get_buffer_sizes)(UINT32, UINT32*, UINT32*);
    LONG(WINAPI* query_config)(UINT32, UINT32*, DISPLAYCONFIG_PATH_INFO*, UINT32*, DISPLAYCONFIG_MODE_INFO*,
                               DISPLAYCONFIG_TOPOLOGY_ID*);
    LONG(WINAPI* get_device_info)(DISPLAYCONFIG_DEVICE_INFO_HEADER*);
    void* (*calloc_fn)(size_t count, size_t size);
    void (*free_fn)(void* p);
};
extern display_colour_os_table display_colour_os;
extern const display_colour_os_table display_colour_os_real;

struct display_colour {
    int32_t found;             // 1: the display is one of the active paths
    int32_t advanced_colour;   // 1: advanced colour is on for an HDR display (0 also when it cannot be asked)
    uint32_t sdr_white_level;  // SDRWhiteLevel: 1000 is 80 nits; 0: not known
    LUID target_adapter;       // the path's target, when found: what display_colour_white_level asks about
    uint32_t target_id;
};

// The display whose GDI device name is `gdi_name` (as DXGI_OUTPUT_DESC's
// DeviceName, e.g. "\\.\DISPLAY1"), or with a null name the primary display
// (the source whose desktop position is (0, 0)). Every failure of the
// platform calls gives what is known so far (a display not found: all 0).
display_colour display_colour_query(const wchar_t* gdi_name);

// The current SDR white level of a target that display_colour_query found
// (its target_adapter and target_id): one DisplayConfigGetDeviceInfo call,
// nothing allocated. 1 with *level when the platform answered.
int display_colour_white_level(LUID target_adapter, uint32_t target_id, uint32_t* level);
