// Cursor capture (cursor_poll, mono_mask_expand) and cursor compositing
// (cursor_composite). Main thread only (the presenter loop), outside
// frame_lock. The cache lives in the presenter record and its arena blocks;
// mono_scratch is a static buffer owned by this module, safe because there is
// only this one caller.
#pragma once

#include <cstdint>
#include <windows.h>

struct presenter;

// Platform calls of the cursor code; tests replace entries with synthetic
// cursors.
struct cursor_os_table {
    BOOL(WINAPI* get_cursor_info)(PCURSORINFO);
    BOOL(WINAPI* get_icon_info)(HICON, PICONINFO);
    int(WINAPI* get_object)(HANDLE, int, LPVOID);
    int(WINAPI* get_dibits)(HDC, HBITMAP, UINT, UINT, LPVOID, LPBITMAPINFO, UINT);
    HDC(WINAPI* get_dc)(HWND);
    int(WINAPI* release_dc)(HWND, HDC);
    BOOL(WINAPI* delete_object)(HGDIOBJ);
};
extern cursor_os_table cursor_os;
extern const cursor_os_table cursor_os_real;

// 1 when the cursor changed (visibility, position or handle) since the last poll.
int cursor_poll(struct presenter* pr);
// Expands a 1-bit bitmap into one byte (0/1) per pixel, at most 512 rows.
void mono_mask_expand(HBITMAP bitmap, int32_t width, int32_t count, uint8_t* dest);
// Draws the cached cursor into a packed 32-bit frame (blue, green, red only).
void cursor_composite(struct presenter* pr, uint8_t* frame, int32_t width, int32_t height);
