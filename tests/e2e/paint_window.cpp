// Test helper: covers the whole primary display with a borderless topmost
// window showing known content, so that a capture of the screen can be
// compared pixel for pixel.
//
//   paint_window solid RRGGBB     one colour
//   paint_window pattern          red = x & 255, green = y & 255,
//                                 blue = 0x80 | (x >> 8) | (y >> 8) << 4
//                                 (every pixel of a display up to 2048 x 2048
//                                 differs from every other)
//   paint_window ... --cursor     also sets its own cursor over the window: a
//                                 16 x 16 opaque square of colour 0x00FF00
//                                 (green) with the hot spot at (0, 0)
//
// Prints "paint: ready WxH" on stdout once the window has been painted, then
// runs its message loop until it is killed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static std::vector<unsigned int> g_pixels;  // 0x00RRGGBB, rows top-down
static int g_w, g_h;
static HCURSOR g_cursor;

static void fill(bool pattern, unsigned int rgb) {
    g_pixels.resize((size_t)g_w * g_h);
    for (int y = 0; y < g_h; y++)
        for (int x = 0; x < g_w; x++) {
            unsigned int v = rgb;
            if (pattern) {
                unsigned int r = x & 255, gr = y & 255, b = 0x80u | ((x >> 8) & 15) | (((y >> 8) & 7) << 4);
                v = (r << 16) | (gr << 8) | b;
            }
            g_pixels[(size_t)y * g_w + x] = v;
        }
}

static HCURSOR make_cursor() {
    const int side = 16;
    BITMAPV5HEADER bh;
    memset(&bh, 0, sizeof bh);
    bh.bV5Size = sizeof bh;
    bh.bV5Width = side;
    bh.bV5Height = -side;
    bh.bV5Planes = 1;
    bh.bV5BitCount = 32;
    bh.bV5Compression = BI_BITFIELDS;
    bh.bV5RedMask = 0x00FF0000;
    bh.bV5GreenMask = 0x0000FF00;
    bh.bV5BlueMask = 0x000000FF;
    bh.bV5AlphaMask = 0xFF000000;
    HDC dc = GetDC(NULL);
    void* bits = NULL;
    HBITMAP color = CreateDIBSection(dc, (BITMAPINFO*)&bh, DIB_RGB_COLORS, &bits, NULL, 0);
    ReleaseDC(NULL, dc);
    if (!color || !bits) return NULL;
    unsigned int* p = static_cast<unsigned int*>(bits);
    for (int i = 0; i < side * side; i++) p[i] = 0xFF00FF00u;
    HBITMAP mask = CreateBitmap(side, side, 1, 1, NULL);
    ICONINFO ii;
    memset(&ii, 0, sizeof ii);
    ii.fIcon = FALSE;
    ii.xHotspot = 0;
    ii.yHotspot = 0;
    ii.hbmMask = mask;
    ii.hbmColor = color;
    HCURSOR c = (HCURSOR)CreateIconIndirect(&ii);
    DeleteObject(color);
    DeleteObject(mask);
    return c;
}

static LRESULT CALLBACK wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        BITMAPINFO bi;
        memset(&bi, 0, sizeof bi);
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = g_w;
        bi.bmiHeader.biHeight = -g_h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        SetDIBitsToDevice(dc, 0, 0, g_w, g_h, 0, 0, 0, g_h, g_pixels.data(), &bi, DIB_RGB_COLORS);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_SETCURSOR:
        if (g_cursor) {
            SetCursor(g_cursor);
            return TRUE;
        }
        break;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: paint_window solid RRGGBB | pattern [--cursor]\n");
        return 2;
    }
    bool pattern = strcmp(argv[1], "pattern") == 0;
    unsigned int rgb = 0;
    int next = 2;
    if (!pattern) {
        if (strcmp(argv[1], "solid") != 0 || argc < 3) {
            fprintf(stderr, "paint_window: unknown content\n");
            return 2;
        }
        rgb = (unsigned int)strtoul(argv[2], NULL, 16) & 0xFFFFFFu;
        next = 3;
    }
    bool cursor = next < argc && strcmp(argv[next], "--cursor") == 0;

    g_w = GetSystemMetrics(SM_CXSCREEN);
    g_h = GetSystemMetrics(SM_CYSCREEN);
    if (g_w <= 0 || g_h <= 0) {
        fprintf(stderr, "paint_window: no screen size\n");
        return 1;
    }
    fill(pattern, rgb);
    if (cursor) {
        g_cursor = make_cursor();
        if (!g_cursor) {
            fprintf(stderr, "paint_window: cursor not made\n");
            return 1;
        }
    }

    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = wndproc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "paint_window";
    wc.hCursor = g_cursor ? g_cursor : LoadCursor(NULL, IDC_ARROW);
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowExA(WS_EX_TOPMOST, "paint_window", "paint", WS_POPUP | WS_VISIBLE, 0, 0, g_w, g_h, NULL,
                                NULL, wc.hInstance, NULL);
    if (!hwnd) {
        fprintf(stderr, "paint_window: no window (%lu)\n", GetLastError());
        return 1;
    }
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, g_w, g_h, SWP_SHOWWINDOW);
    UpdateWindow(hwnd);
    GdiFlush();
    printf("paint: ready %dx%d\n", g_w, g_h);
    fflush(stdout);

    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
