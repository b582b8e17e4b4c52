#include "presenter/cursor.h"

#include "presenter/presenter.h"

const cursor_os_table cursor_os_real = {
    GetCursorInfo, GetIconInfo, GetObjectA, GetDIBits, GetDC, ReleaseDC, DeleteObject,
};
cursor_os_table cursor_os = cursor_os_real;

int cursor_poll(presenter* pr) { return 0; }
void mono_mask_expand(HBITMAP bitmap, int32_t width, int32_t count, uint8_t* dest) {}
void cursor_composite(presenter* pr, uint8_t* frame, int32_t width, int32_t height) {}
