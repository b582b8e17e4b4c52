// Cursor images read through the real platform by cursor_poll and drawn by
// cursor_composite, against the platform's own drawing of the same cursor
// (DrawIconEx, DI_NORMAL) onto the same background in a 32-bit DIB section.
//
// Only GetCursorInfo is replaced: it reports the cursor under test as showing
// at a chosen position. Everything else (GetIconInfo, GetObjectA, GetDIBits,
// the screen's device context, DeleteObject) is the platform's.
//
// Tolerated difference: for a colour pixel whose alpha is strictly between 0
// and 255, the platform premultiplies the colour by alpha and adds the
// background's share, rounding each of the two products to the nearest
// integer, while the compositor truncates the quotient of the whole sum once.
// The two differ by at most one in a channel (under Wine most such pixels
// differ by exactly one). Every other pixel (alpha 0 or 255,
// monochrome, and the mask-derived alpha of a colour cursor without alpha)
// must be identical.
//
// Not compared, because the two drawings differ by design: the platform's
// drawing writes the fourth byte (the compositor leaves it as captured), and
// a colour cursor without alpha whose colour is not 0 where its mask bit is
// set is XORed onto the background by the platform, while the compositor takes
// such pixels as transparent (alpha 0). Ordinary cursors are 0 there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "presenter/cursor.h"
#include "presenter/presenter.h"
#include "tests/support/os_guard.h"

namespace {

HCURSOR g_handle;
POINT g_pos;

BOOL WINAPI report_cursor(PCURSORINFO ci) {
    if (ci->cbSize != sizeof(CURSORINFO)) return FALSE;
    ci->flags = CURSOR_SHOWING;
    ci->hCursor = g_handle;
    ci->ptScreenPos = g_pos;
    return TRUE;
}

const int FW = 96, FH = 80;

uint8_t bg_byte(int x, int y, int k) {
    switch (k) {
    case 0: return (uint8_t)(x * 5 + y * 3);
    case 1: return (uint8_t)((x * 11) ^ (y * 7));
    case 2: return (uint8_t)(255 - (x + y) * 2);
    default: return 0x5A;
    }
}
void fill_background(uint8_t* p) {
    for (int y = 0; y < FH; y++)
        for (int x = 0; x < FW; x++)
            for (int k = 0; k < 4; k++) p[(y * FW + x) * 4 + k] = bg_byte(x, y, k);
}

// Bit patterns without a short period, so that a shifted row or column shows.
int pattern_a(int j, int r) { return ((j * 131 + r * 71 + j * r * 17) >> 3) & 1; }
int pattern_b(int j, int r) { return ((j * 29 + r * 113 + j * j * 5) >> 4) & 1; }

// Packs a 32x32 1-bit plane, rows of 4 bytes, leftmost pixel in the top bit.
std::vector<uint8_t> plane(int (*bit)(int, int)) {
    std::vector<uint8_t> out(32 * 4, 0);
    for (int r = 0; r < 32; r++)
        for (int j = 0; j < 32; j++)
            if (bit(j, r)) out[r * 4 + j / 8] |= (uint8_t)(0x80 >> (j % 8));
    return out;
}

// A 32-bit top-down DIB section of w x h, filled by `px` (0xAARRGGBB).
HBITMAP make_dib(int w, int h, uint32_t (*px)(int, int)) {
    BITMAPINFO bi;
    memset(&bi, 0, sizeof bi);
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP b = CreateDIBSection(NULL, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
    if (!b) return NULL;
    uint32_t* p = static_cast<uint32_t*>(bits);
    for (int r = 0; r < h; r++)
        for (int j = 0; j < w; j++) p[r * w + j] = px(j, r);
    return b;
}

// Monochrome: all four AND/XOR pairs, in an irregular layout.
HCURSOR make_mono() {
    std::vector<uint8_t> a = plane(pattern_a), x = plane(pattern_b);
    return CreateCursor(GetModuleHandleA(NULL), 5, 6, 32, 32, a.data(), x.data());
}

// Colour with alpha 0 everywhere: drawn through its mask. The colour is 0
// where the mask is set, as in an ordinary icon.
uint32_t no_alpha_px(int j, int r) {
    return pattern_a(j, r) ? 0u : (uint32_t)((j * 8) << 16 | (r * 8) << 8 | (255 - j * 8));
}
HCURSOR make_no_alpha() {
    std::vector<uint8_t> a = plane(pattern_a);
    ICONINFO ii;
    memset(&ii, 0, sizeof ii);
    ii.fIcon = FALSE;
    ii.xHotspot = 2;
    ii.yHotspot = 3;
    ii.hbmMask = CreateBitmap(32, 32, 1, 1, a.data());
    ii.hbmColor = make_dib(32, 32, no_alpha_px);
    HCURSOR h = CreateIconIndirect(&ii);
    DeleteObject(ii.hbmMask);
    DeleteObject(ii.hbmColor);
    return h;
}

// Colour with every alpha value from 0 to 255 and varied colours.
uint32_t alpha_px(int j, int r) {
    uint32_t a = (uint32_t)((r * 16 + j / 2) & 0xFF);
    if (j % 2) a = 255 - a;
    return a << 24 | (uint32_t)((j * 37 + r) & 0xFF) << 16 | (uint32_t)((r * 29) & 0xFF) << 8 | (uint32_t)((j * r) & 0xFF);
}
HCURSOR make_alpha() {
    std::vector<uint8_t> a(32 * 4, 0);  // AND mask all 0: alpha decides
    ICONINFO ii;
    memset(&ii, 0, sizeof ii);
    ii.fIcon = FALSE;
    ii.xHotspot = 9;
    ii.yHotspot = 1;
    ii.hbmMask = CreateBitmap(32, 32, 1, 1, a.data());
    ii.hbmColor = make_dib(32, 32, alpha_px);
    HCURSOR h = CreateIconIndirect(&ii);
    DeleteObject(ii.hbmMask);
    DeleteObject(ii.hbmColor);
    return h;
}

struct cursor_case {
    const char* name;
    HCURSOR (*make)();
    bool created;  // destroyed after the test (system cursors are shared)
};

HCURSOR arrow() { return LoadCursor(NULL, IDC_ARROW); }
HCURSOR ibeam() { return LoadCursor(NULL, IDC_IBEAM); }
HCURSOR hand() { return LoadCursor(NULL, IDC_HAND); }

const cursor_case kCursors[] = {
    {"system arrow", arrow, false},
    {"system I-beam", ibeam, false},
    {"system hand", hand, false},
    {"monochrome (CreateCursor)", make_mono, true},
    {"colour without alpha", make_no_alpha, true},
    {"colour with every alpha", make_alpha, true},
};

// Where the image's top-left corner goes: inside, off the top-left corner,
// off the bottom-right corner.
const POINT kPlaces[] = {{20, 16}, {-5, -7}, {FW - 20, FH - 12}};

class CursorPlatformTest : public ::testing::Test {
protected:
    os_guard<cursor_os_table> keep_cursor{cursor_os};
    presenter pr;
    void SetUp() override {
        region_info info;
        memset(&info, 0, sizeof info);
        ASSERT_EQ(present_init(&pr, &info, 30), 0);
        cursor_os = cursor_os_real;
        cursor_os.get_cursor_info = report_cursor;
    }
    void TearDown() override {
        keep_cursor.restore();  // the platform's own calls release what the presenter made
        present_fini(&pr);
    }
};

TEST_F(CursorPlatformTest, CompositeMatchesDrawIconEx) {
    BITMAPINFO bi;
    memset(&bi, 0, sizeof bi);
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = FW;
    bi.bmiHeader.biHeight = -FH;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(NULL, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
    ASSERT_NE(dib, (HBITMAP)NULL);
    HDC mem = CreateCompatibleDC(NULL);
    ASSERT_NE(mem, (HDC)NULL);
    HGDIOBJ old = SelectObject(mem, dib);
    uint8_t* ref = static_cast<uint8_t*>(bits);
    std::vector<uint8_t> frame(FW * FH * 4);

    for (const cursor_case& c : kCursors) {
        SCOPED_TRACE(c.name);
        HCURSOR h = c.make();
        ASSERT_NE(h, (HCURSOR)NULL);

        // What the platform says about this cursor.
        ICONINFO ii;
        ASSERT_TRUE(GetIconInfo(h, &ii));
        bool mono = ii.hbmColor == NULL;
        BITMAP bm;
        ASSERT_NE(GetObjectA(mono ? ii.hbmMask : ii.hbmColor, sizeof bm, &bm), 0);
        int want_w = bm.bmWidth, want_h = mono ? bm.bmHeight / 2 : bm.bmHeight;
        if (ii.hbmColor) DeleteObject(ii.hbmColor);
        if (ii.hbmMask) DeleteObject(ii.hbmMask);

        int exact_bad = 0, partial = 0, partial_off = 0, max_off = 0;
        for (const POINT& at : kPlaces) {
            SCOPED_TRACE(testing::Message() << "image at (" << at.x << ", " << at.y << ")");
            // The cache is read afresh for every placement.
            pr.cursor_handle = NULL;
            pr.cursor_visible = 0;
            g_handle = h;
            g_pos.x = at.x + (LONG)ii.xHotspot;
            g_pos.y = at.y + (LONG)ii.yHotspot;
            ASSERT_EQ(cursor_poll(&pr), 1);
            ASSERT_EQ(pr.cursor_handle, h);
            ASSERT_EQ(pr.cursor_mono, mono ? 1 : 0);
            ASSERT_EQ(pr.cursor_w, want_w);
            ASSERT_EQ(pr.cursor_h, want_h);
            EXPECT_EQ(pr.hotspot_x, ii.xHotspot);
            EXPECT_EQ(pr.hotspot_y, ii.yHotspot);

            fill_background(frame.data());
            cursor_composite(&pr, frame.data(), FW, FH);

            fill_background(ref);
            ASSERT_TRUE(DrawIconEx(mem, at.x, at.y, h, 0, 0, 0, NULL, DI_NORMAL));
            GdiFlush();
            // The platform drew something: the comparison is not between two
            // untouched backgrounds.
            int drawn = 0;
            for (int i = 0; i < FW * FH * 4; i++) drawn += (i % 4 != 3) && ref[i] != bg_byte(i / 4 % FW, i / 4 / FW, i % 4);
            EXPECT_GT(drawn, 0);

            for (int y = 0; y < FH; y++)
                for (int x = 0; x < FW; x++) {
                    const uint8_t* p = &frame[(y * FW + x) * 4];
                    const uint8_t* q = ref + (y * FW + x) * 4;
                    // The compositor never writes the fourth byte.
                    if (p[3] != bg_byte(x, y, 3)) exact_bad++;
                    int j = x - at.x, r = y - at.y;
                    bool covered = j >= 0 && r >= 0 && j < pr.cursor_w && r < pr.cursor_h;
                    int alpha = covered && !mono ? pr.cursor_rgba[(r * pr.cursor_w + j) * 4 + 3] : 255;
                    int off = 0;
                    for (int k = 0; k < 3; k++) off = std::max(off, abs((int)p[k] - (int)q[k]));
                    if (alpha > 0 && alpha < 255) {
                        partial++;
                        if (off) partial_off++;
                        if (off > max_off) max_off = off;
                        if (off > 1) exact_bad++;
                    } else if (off) {
                        if (exact_bad++ == 0)
                            ADD_FAILURE() << "pixel (" << x << ", " << y << ") composited " << (int)p[0] << ","
                                          << (int)p[1] << "," << (int)p[2] << " drawn " << (int)q[0] << ","
                                          << (int)q[1] << "," << (int)q[2];
                    }
                }
        }
        EXPECT_EQ(exact_bad, 0);
        EXPECT_LE(max_off, 1);
        printf("[ cursor   ] %s: %dx%d %s, %d partly transparent pixel(s) compared, %d differ by %d at most\n",
               c.name, want_w, want_h, mono ? "monochrome" : "colour", partial, partial_off, max_off);
        if (c.created) DestroyCursor(h);
    }
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(dib);
}

}  // namespace
