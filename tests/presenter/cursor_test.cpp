// Cursor capture through a synthetic platform (cursor_os replaced entry by
// entry), mask expansion, and compositing into frames with guard bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "presenter/cursor.h"
#include "presenter/frame_shape.h"
#include "presenter/presenter.h"
#include "tests/support/os_guard.h"

namespace {

// A fault (a read of a protected page below, or a stray write) ends the
// program at once with a line naming it, instead of waiting for a debugger.
LONG WINAPI report_fault(EXCEPTION_POINTERS* e) {
    // The handler runs inside a process that has already faulted, so it does no more than print
    // the exception code and the faulting instruction's address. The cast matches the %lx in the
    // format.
    fprintf(stderr, "cursor_tests: exception 0x%08lx at %p\n", (unsigned long)e->ExceptionRecord->ExceptionCode,
            e->ExceptionRecord->ExceptionAddress);
    // Flushed by hand because returning from this filter leads to the end of the process, and the
    // line naming the fault has to be out before that.
    fflush(stderr);
    // From a top-level filter this value lets the system end the process without the error dialog,
    // so an unattended run stops instead of hanging.
    return EXCEPTION_EXECUTE_HANDLER;
}
// The call sits in the initialiser of a namespace-scope constant so that it runs during static
// initialisation, before main and so before the first test. The earlier filter comes back as its
// result.
const LPTOP_LEVEL_EXCEPTION_FILTER kPreviousFilter = SetUnhandledExceptionFilter(report_fault);

// ---------------------------------------------------------------------------
// A synthetic platform: cursors, their icon records and their bitmaps.

struct fake_bitmap {
    // Signed, because some cases describe a bitmap with a zero or negative size. The builders then
    // leave px empty, so such a bitmap can be described by f_object but has no pixels to deliver.
    int32_t width = 0;   // as GetObjectA describes it
    int32_t height = 0;
    // 32 for a colour bitmap, 1 for a mask. f_dibits serves a request only in this depth: it
    // converts nothing and returns 0 when the caller's biBitCount differs.
    int bpp = 32;
    // Pixels top-down, width x height: colour bitmaps 0xAARRGGBB (blue in the
    // low byte, as stored), masks 0 or 1.
    std::vector<uint32_t> px;
    // 1-bit only: rows exactly as the platform delivers them (overrides px).
    std::vector<uint8_t> raw;
    // The three switches below fail separate calls. This one makes f_object return 0, so the size
    // is unknown; the next makes f_dibits return 0 after the size was learned; deliver_rows makes
    // f_dibits succeed with too few rows, where 0 means that none arrive.
    bool object_fails = false;
    bool dibits_fails = false;
    int deliver_rows = -1;  // >= 0: deliver at most this many rows
};

// What f_icon_info reports for one cursor. With colour left at -1 the cursor is monochrome and its
// mask bitmap holds both halves, one above the other, so a 16 x 16 cursor has a mask 16 wide and
// 32 high.
struct fake_icon {
    BOOL ok = TRUE;
    DWORD hot_x = 0, hot_y = 0;
    int colour = -1;  // bitmap index, -1 for none
    int mask = -1;
};

// One GetDIBits call as it arrived. f_dibits stores it before it decides whether to fail, so the
// number of requests counts failed reads too.
struct dib_request {
    int bitmap;
    UINT lines;
    BITMAPINFOHEADER header;
};

// The handle values in this fake are plain numbers that nothing dereferences. They differ from one
// another so that a handle passed to the wrong call fails a comparison.
const HDC kScreenDC = (HDC)(uintptr_t)0x5C5C;

// Everything the f_ functions read and record. A test starts over by assigning a new fake_platform
// to the same object, which clears the counters and lists while its address, held in F, stays
// valid.
struct fake_platform {
    // What GetCursorInfo reports.
    BOOL info_ok = TRUE;
    // Bit 0 is the showing bit. The change-rule test below sends 3 and still expects a visible
    // cursor, and sends 2 and expects a hidden one.
    DWORD flags = 1;
    HCURSOR handle = NULL;
    LONG x = 0, y = 0;
    bool dc_fails = false;

    // Looked up by f_icon_info. A handle missing here fails there in the same way as one whose ok
    // is FALSE.
    std::map<HCURSOR, fake_icon> icons;
    // The position in this list is what a bitmap handle encodes, so bitmaps are only appended
    // within a test case; removing one would shift the handles of those after it.
    std::vector<fake_bitmap> bitmaps;

    // Animated cursors, as DrawIconEx treats them: each step's image, drawn
    // over the bitmap's pixels; a step past the last is refused. A cursor not
    // listed is not animated: the step is ignored and it is drawn (nothing is
    // drawn here).
    struct anim_step {
        // 0xAARRGGBB colour over the pixel, or, monochrome, AND and XOR
        // bytes (0x00 / 0xFF) applied to each colour byte.
        std::vector<uint32_t> px;
        // A filled and_mask is what makes f_draw_icon_ex draw the step as monochrome. It then
        // needs an xor_mask of the same length and leaves px unread.
        std::vector<uint8_t> and_mask, xor_mask;
    };
    // Having an entry here, even one with a single step, makes a cursor animated: f_draw_icon_ex
    // then refuses steps past the end. Without an entry it accepts whatever step it is given.
    std::map<HCURSOR, std::vector<anim_step>> anims;
    // Makes f_create_dib return NULL, which leaves the presenter with no bitmap to draw steps
    // into.
    bool step_dib_fails = false;
    std::vector<UINT> draws;  // istepIfAniCur of every DrawIconEx
    // The time f_tick returns. It moves only when a test changes it, so the 50 ms steps are
    // checked without waiting and without depending on the machine's speed.
    uint32_t tick = 1000;

    int info_calls = 0, icon_calls = 0, object_calls = 0, dc_calls = 0;
    // Raised by f_get_dc and lowered by f_release_dc. It has to be 1 during a read and 0 once a
    // poll has returned; a value above 0 then means a device context was not given back.
    int open_dcs = 0;
    std::vector<dib_request> requests;
    // Handles in the order they were deleted. Tests compare the whole list, so a bitmap missed,
    // deleted twice or deleted in another order shows.
    std::vector<HGDIOBJ> deleted;
};
// The platform's function signatures leave no room for a context argument, so the fakes reach
// their state through this pointer. The fixture has to set it before any entry of fake_os can be
// called.
fake_platform* F;

// Bitmap 2 becomes handle 0x1002, and bitmap_index turns that back into 2. The offset keeps bitmap
// 0 from looking like a null handle.
HBITMAP bitmap_handle(int index) { return (HBITMAP)(uintptr_t)(0x1000 + index); }
// Gives -1 for a handle that names no bitmap in the current list, NULL included. Callers report
// that as a test failure and return early instead of indexing with it.
int bitmap_index(HANDLE h) {
    intptr_t i = (intptr_t)(uintptr_t)h - 0x1000;
    return (i >= 0 && i < (intptr_t)F->bitmaps.size()) ? (int)i : -1;
}
// Small n stays below the bitmap range that starts at 0x1000: cursor_handle(9) is 0x109, so a
// cursor handle passed where a bitmap is wanted is not taken for one.
HCURSOR cursor_handle(int n) { return (HCURSOR)(uintptr_t)(0x100 + n); }

BOOL WINAPI f_cursor_info(PCURSORINFO ci) {
    F->info_calls++;
    // 24 is the size in a 64-bit build: two 4-byte fields, an 8-byte handle and an 8-byte point.
    // The real call refuses a structure whose size is not filled in, so the caller must set it
    // each time.
    EXPECT_EQ(ci->cbSize, 24u);
    if (!F->info_ok) return FALSE;
    ci->flags = F->flags;
    ci->hCursor = F->handle;
    ci->ptScreenPos.x = F->x;
    ci->ptScreenPos.y = F->y;
    return TRUE;
}

// Hands out handles to the cursor's bitmaps, which on the real platform are fresh copies that the
// caller has to delete. That is why the tests follow them into the deleted list. On failure the
// output is left as it was.
BOOL WINAPI f_icon_info(HICON h, PICONINFO ii) {
    F->icon_calls++;
    auto it = F->icons.find(h);
    if (it == F->icons.end() || !it->second.ok) return FALSE;
    ii->fIcon = FALSE;
    ii->xHotspot = it->second.hot_x;
    ii->yHotspot = it->second.hot_y;
    ii->hbmColor = it->second.colour >= 0 ? bitmap_handle(it->second.colour) : NULL;
    ii->hbmMask = it->second.mask >= 0 ? bitmap_handle(it->second.mask) : NULL;
    return TRUE;
}

int WINAPI f_object(HANDLE h, int size, LPVOID out) {
    F->object_calls++;
    // 32 is the size of BITMAP in a 64-bit build: four 4-byte fields, two 2-byte ones, 4 bytes of
    // padding and an 8-byte pointer.
    EXPECT_EQ(size, 32);
    int i = bitmap_index(h);
    EXPECT_GE(i, 0);
    if (i < 0 || F->bitmaps[i].object_fails) return 0;
    const fake_bitmap& b = F->bitmaps[i];
    BITMAP bm;
    memset(&bm, 0, sizeof bm);
    bm.bmWidth = b.width;
    bm.bmHeight = b.height;
    // Rows of a device bitmap are padded to 2 bytes, unlike the 4-byte rows GetDIBits delivers. A
    // mask 33 wide has (33 + 15) / 16 * 2 = 6 bytes here but a stride of 8 in f_dibits, so this
    // field is no guide to the stride of a read.
    bm.bmWidthBytes = b.bpp == 1 ? ((b.width + 15) / 16) * 2 : b.width * 4;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = (WORD)b.bpp;
    memcpy(out, &bm, sizeof bm);
    return (int)sizeof bm;
}

int WINAPI f_dibits(HDC dc, HBITMAP h, UINT start, UINT lines, LPVOID bits, LPBITMAPINFO info, UINT usage) {
    EXPECT_EQ(dc, kScreenDC);
    // A read is valid only between getting the screen's device context and releasing it, and with
    // one context held at a time.
    EXPECT_EQ(F->open_dcs, 1);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(usage, (UINT)DIB_RGB_COLORS);
    int i = bitmap_index(h);
    EXPECT_GE(i, 0);
    const BITMAPINFOHEADER& hd = info->bmiHeader;
    // Recorded ahead of the checks and the failure returns, so a refused read is still counted.
    F->requests.push_back({i, lines, hd});
    EXPECT_EQ(hd.biSize, 40u);
    // A negative height asks for rows from the top down. With a positive one the platform would
    // deliver the bottom row first, and the AND and XOR halves of a mask would change places.
    EXPECT_EQ(hd.biHeight, -(LONG)lines);
    EXPECT_EQ(hd.biPlanes, 1);
    EXPECT_EQ(hd.biCompression, (DWORD)BI_RGB);
    EXPECT_EQ(hd.biSizeImage, 0u);
    EXPECT_EQ(hd.biXPelsPerMeter, 0);
    EXPECT_EQ(hd.biYPelsPerMeter, 0);
    EXPECT_EQ(hd.biClrUsed, 0u);
    EXPECT_EQ(hd.biClrImportant, 0u);
    if (i < 0) return 0;
    const fake_bitmap& b = F->bitmaps[i];
    EXPECT_EQ(hd.biBitCount, b.bpp);
    if (b.dibits_fails || hd.biBitCount != b.bpp) return 0;

    // The row length is the caller's, not the bitmap's. When 256 columns of a 300-wide bitmap are
    // asked for, each row delivers its first 256 pixels and the output rows are packed at 256.
    int32_t w = hd.biWidth;
    // The smallest of the rows asked for, the rows the bitmap has and deliver_rows if set. Asking
    // a 600-row mask for 512 gives 512; a 64-row mask with deliver_rows 40 gives 40.
    int rows = (int)lines < b.height ? (int)lines : b.height;
    if (b.deliver_rows >= 0 && b.deliver_rows < rows) rows = b.deliver_rows;
    uint8_t* out = static_cast<uint8_t*>(bits);
    if (b.bpp == 32) {
        // The colour table has to arrive zeroed. It is read as one 32-bit number to compare the
        // four bytes of the entry at once.
        EXPECT_EQ(*(const uint32_t*)&info->bmiColors[0], 0u);
        for (int r = 0; r < rows; r++)
            for (int32_t j = 0; j < w; j++) {
                // Columns past the bitmap's own width read as 0, so that asking for more than it
                // has does not run into the next row of px.
                uint32_t v = j < b.width ? b.px[(size_t)r * b.width + j] : 0;
                memcpy(out + ((size_t)r * w + j) * 4, &v, 4);
            }
    } else {
        EXPECT_EQ(*(const uint32_t*)&info->bmiColors[0], 0u);
        EXPECT_EQ(*(const uint32_t*)&info->bmiColors[1], 0u);
        // 1-bit rows are padded to 4 bytes: a width of 3 gives a stride of 4, a width of 33 gives
        // 8 and a width of 257 gives 36.
        size_t stride = ((size_t)w + 31) / 32 * 4;
        for (int r = 0; r < rows; r++) {
            uint8_t* row = out + r * stride;
            // Raw rows must already be stride bytes long each, since they are copied whole with
            // their padding. px may be empty in that case.
            if (!b.raw.empty()) {
                memcpy(row, b.raw.data() + r * stride, stride);
                continue;
            }
            // Padding bits past the width are set: they must be ignored.
            memset(row, 0xFF, stride);
            for (int32_t j = 0; j < w; j++) {
                uint32_t bit = j < b.width ? b.px[(size_t)r * b.width + j] : 0;
                // The leftmost pixel is the top bit of its byte. Column 10 is in byte 1 with the
                // mask 0x80 >> 2 = 0x20. A 0 pixel has to clear its bit because the row was filled
                // with ones beforehand.
                uint8_t m = (uint8_t)(0x80 >> (j % 8));
                row[j / 8] = bit ? (uint8_t)(row[j / 8] | m) : (uint8_t)(row[j / 8] & ~m);
            }
        }
        // A 1-bit image's colour table: black, white.
        RGBQUAD black = {0, 0, 0, 0}, white = {255, 255, 255, 0};
        // The read writes two colour entries back, as the real call does for a 1-bit image.
        // BITMAPINFO declares only one, so the caller has to pass a larger block; with a plain
        // BITMAPINFO the second entry would land on whatever follows it.
        info->bmiColors[0] = black;
        info->bmiColors[1] = white;
    }
    // The row count is all a caller has to tell a short read from a full one: 40 when 64 were
    // asked for is not an error code, yet the image is incomplete.
    return rows;
}

HDC WINAPI f_get_dc(HWND w) {
    F->dc_calls++;
    EXPECT_EQ(w, (HWND)NULL);
    if (F->dc_fails) return NULL;
    // Counted only when a context is really handed out, so a caller that releases after a failed
    // GetDC takes the count to -1.
    F->open_dcs++;
    return kScreenDC;
}
int WINAPI f_release_dc(HWND w, HDC dc) {
    EXPECT_EQ(w, (HWND)NULL);
    EXPECT_EQ(dc, kScreenDC);
    F->open_dcs--;
    return 1;
}
// Only records the handle. Whether the right objects were deleted, and how often, is judged by the
// tests afterwards.
BOOL WINAPI f_delete(HGDIOBJ h) {
    F->deleted.push_back(h);
    return TRUE;
}

const HDC kStepDC = (HDC)(uintptr_t)0x5D5D;
// What the step DC holds: the presenter keeps its DC across fakes reset.
HGDIOBJ g_step_selected = NULL;
// The step DIB section's pixels (outside the fake platform, which tests reset
// while a presenter holds the section).
uint32_t g_step_bits[256 * 256];
const HBITMAP kStepBitmap = (HBITMAP)(uintptr_t)0x5E5E;
// Stands for the bitmap a new memory DC holds before anything is selected. f_select returns it the
// first time, so the caller has something to put back before deleting its own bitmap.
const HGDIOBJ kStepOriginal = (HGDIOBJ)(uintptr_t)0x5F5F;

// DrawIconEx: istepIfAniCur is the step of an animated cursor and is ignored
// for any other; drawing fails for a step the cursor does not have.
BOOL WINAPI f_draw_icon_ex(HDC dc, int x, int y, HICON h, int cx, int cy, UINT step, HBRUSH brush, UINT flags) {
    EXPECT_EQ(dc, kStepDC);
    // Drawing lands in g_step_bits only because the section is selected into the DC at this
    // moment, so a draw made before selecting it, or after putting the original back, is reported.
    EXPECT_EQ(g_step_selected, (HGDIOBJ)kStepBitmap);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(brush, (HBRUSH)NULL);
    EXPECT_EQ(flags, (UINT)DI_NORMAL);
    // Noted before the step is looked up, so refused steps appear in the list as well. That is how
    // the tests see the one failed draw at the end of an animation.
    F->draws.push_back(step);
    auto it = F->anims.find(h);
    // A cursor without steps accepts any step number and an animated one refuses those it lacks. A
    // first draw with a step far out of range therefore tells the two apart, which is the
    // difference the expected CURSOR_STEP_PROBE draws rest on.
    if (it == F->anims.end()) return TRUE;
    if (step >= it->second.size()) return FALSE;
    const fake_platform::anim_step& s = it->second[step];
    for (int r = 0; r < cy; r++)
        for (int j = 0; j < cx; j++) {
            // The section's rows are 256 pixels apart while the step's own rows are cx apart. For
            // cx = 6, pixel (2, 1) is entry 258 of the section but entry 8 of the step.
            uint8_t* d = reinterpret_cast<uint8_t*>(&g_step_bits[(size_t)r * 256 + j]);
            size_t e = (size_t)r * cx + j;
            for (int k = 0; k < 3; k++) {
                if (!s.and_mask.empty()) {
                    // AND first, then XOR: the pair (0, 0) gives black, (0, 0xFF) white, (0xFF, 0)
                    // keeps the background and (0xFF, 0xFF) inverts it. Over black the result is
                    // the XOR byte itself; over white it is the AND byte XORed with that.
                    d[k] = (uint8_t)((d[k] & s.and_mask[e]) ^ s.xor_mask[e]);
                } else {
                    uint32_t a = s.px[e] >> 24, c = s.px[e] >> (8 * k) & 0xFF;
                    // Source over background, rounded to nearest by the 127. Colour 0x40 at alpha
                    // 0x80 gives 8,319 / 255 = 32 over black and 40,704 / 255 = 159 over white.
                    // The difference, 127, is 255 minus the alpha, so two draws are enough to
                    // recover both alpha and colour.
                    d[k] = (uint8_t)((c * a + d[k] * (255 - a) + 127) / 255);
                }
            }
        }
    return TRUE;
}
HDC WINAPI f_create_dc(HDC dc) {
    EXPECT_EQ(dc, (HDC)NULL);
    return kStepDC;
}
HBITMAP WINAPI f_create_dib(HDC dc, const BITMAPINFO* bi, UINT usage, void** bits, HANDLE section, DWORD offset) {
    EXPECT_EQ(dc, kStepDC);
    EXPECT_EQ(bi->bmiHeader.biWidth, 256);
    // Top-down, so that row r of the section starts at entry r * 256 of g_step_bits, which is
    // where f_draw_icon_ex writes it.
    EXPECT_EQ(bi->bmiHeader.biHeight, -256);
    EXPECT_EQ(bi->bmiHeader.biBitCount, 32);
    EXPECT_EQ(usage, (UINT)DIB_RGB_COLORS);
    EXPECT_EQ(section, (HANDLE)NULL);
    EXPECT_EQ(offset, 0u);
    if (F->step_dib_fails) return NULL;
    *bits = g_step_bits;
    return kStepBitmap;
}
HGDIOBJ WINAPI f_select(HDC dc, HGDIOBJ obj) {
    EXPECT_EQ(dc, kStepDC);
    // Returns what was selected before, as SelectObject does. Nothing has been selected before the
    // first call, so the DC's original bitmap stands in for it.
    HGDIOBJ before = g_step_selected ? g_step_selected : kStepOriginal;
    g_step_selected = obj;
    return before;
}
BOOL WINAPI f_delete_dc(HDC dc) {
    EXPECT_EQ(dc, kStepDC);
    return TRUE;
}
BOOL WINAPI f_flush(void) { return TRUE; }
DWORD WINAPI f_tick(void) { return F->tick; }

// The entries are matched to cursor_os_table by position, so this list has to follow the order of
// the table's members, and a member added there needs its fake in the same place here.
const cursor_os_table fake_os = {
    f_cursor_info, f_icon_info, f_object, f_dibits, f_get_dc, f_release_dc, f_delete,
    f_draw_icon_ex, f_create_dc, f_create_dib, f_select, f_delete_dc, f_flush, f_tick,
};

// Bitmap builders.
int add_colour(fake_platform& f, int32_t w, int32_t h, std::function<uint32_t(int, int)> px) {
    fake_bitmap b;
    b.width = w;
    b.height = h;
    b.bpp = 32;
    // With a zero or negative size the pixel function is not called at all, which is why such
    // cases can pass nullptr for it. The check also keeps a negative size from turning into a huge
    // one in the cast to size_t.
    if (w > 0 && h > 0) {
        b.px.resize((size_t)w * h);
        for (int r = 0; r < h; r++)
            for (int j = 0; j < w; j++) b.px[(size_t)r * w + j] = px(j, r);
    }
    // The index returned below is the bitmap's place in the list, ready to be stored in a
    // fake_icon. The pixels are copied in, so later changes to a bitmap go through f.bitmaps.
    f.bitmaps.push_back(b);
    return (int)f.bitmaps.size() - 1;
}
// For a monochrome cursor h counts both halves, the AND rows and then the XOR rows. For the mask
// of a colour cursor it is the image's own height.
int add_mask(fake_platform& f, int32_t w, int32_t h, std::function<int(int, int)> bit) {
    fake_bitmap b;
    b.width = w;
    b.height = h;
    b.bpp = 1;
    if (w > 0 && h > 0) {
        b.px.resize((size_t)w * h);
        for (int r = 0; r < h; r++)
            for (int j = 0; j < w; j++) b.px[(size_t)r * w + j] = bit(j, r) ? 1 : 0;
    }
    f.bitmaps.push_back(b);
    return (int)f.bitmaps.size() - 1;
}

// Irregular bit patterns, so that a shifted or swapped row shows.
int pattern_a(int j, int r) { return ((j * 7 + r * 3) % 5) < 2; }
// Sets one column in three, starting one column further on with each row: columns 0, 3, 6 in row 0
// and 1, 4, 7 in row 1. It differs from pattern_a, so exchanged AND and XOR halves do not compare
// equal.
int pattern_b(int j, int r) { return ((j + r * 2) % 3) == 0; }
// A colour pixel that names its own column and row.
uint32_t colour_px(int j, int r, uint32_t alpha) {
    // Blue is the column, green the row and red a mix of both. Pixel (3, 1) with alpha 255 is
    // 0xFF0E0103, where 0x0E is 3 * 3 + 1 * 5. Within 256 columns and rows, no two pixels share a
    // value.
    return (alpha << 24) | ((uint32_t)((j * 3 + r * 5) & 0xFF) << 16) | ((uint32_t)(r & 0xFF) << 8) | (uint32_t)(j & 0xFF);
}

// Neither 0 nor 1, the only values an expanded mask byte takes, so a stray write of either shows
// against it.
const uint8_t kGuard = 0xCD;

// Bytes of a block from `from` up to `size` that all still hold the guard.
bool untouched(const uint8_t* block, size_t from, size_t size) {
    for (size_t i = from; i < size; i++)
        if (block[i] != kGuard) return false;
    return true;
}

// Runs a real presenter on the fake platform. keep_cursor takes the platform's table while the
// fixture is being built, before SetUp replaces it, and fake has to outlive each call that goes
// through F.
class CursorPollTest : public ::testing::Test {
protected:
    os_guard<cursor_os_table> keep_cursor{cursor_os};
    fake_platform fake;
    presenter pr;
    void SetUp() override {
        F = &fake;
        // The table is exchanged before present_init, so whatever the presenter asks of the
        // platform from its first moment on goes to the fakes.
        cursor_os = fake_os;
        region_info info;
        memset(&info, 0, sizeof info);
        ASSERT_EQ(present_init(&pr, &info, 30), 0);
        // Comes after present_init because the three buffers are reached through pointers in the
        // presenter, and those are set only then.
        fill_guards();
    }
    void TearDown() override {
        keep_cursor.restore();  // the platform's own calls release what the presenter made
        present_fini(&pr);
    }
    void fill_guards() {
        // The sizes are those of the largest image, 256 x 256: four bytes a pixel for colour and
        // one byte a pixel for each mask half.
        memset(pr.cursor_rgba, kGuard, 262144);
        memset(pr.cursor_and, kGuard, 65536);
        memset(pr.cursor_xor, kGuard, 65536);
    }
    // Sets what the next poll will see. It also clears an earlier GetCursorInfo failure, so a test
    // that wants the failure must set info_ok without calling this afterwards.
    void report(HCURSOR h, LONG x, LONG y, DWORD flags = 1) {
        fake.info_ok = TRUE;
        fake.handle = h;
        fake.x = x;
        fake.y = y;
        fake.flags = flags;
    }
};

// ---------------------------------------------------------------------------
// The change rule and when the image is read, over a sequence of polls.

TEST_F(CursorPollTest, ChangeRuleAndImageReads) {
    // The three cursors cover the kinds of read: a colour one, a monochrome one whose 16 x 32 mask
    // makes a 16 x 16 image, and one for which GetIconInfo fails.
    HCURSOR arrow = cursor_handle(1), ibeam = cursor_handle(2), broken = cursor_handle(3);
    int colour = add_colour(fake, 32, 32, [](int j, int r) { return colour_px(j, r, 255); });
    int arrow_mask = add_mask(fake, 32, 32, pattern_a);
    fake.icons[arrow] = {TRUE, 0, 0, colour, arrow_mask};
    int ibeam_mask = add_mask(fake, 16, 32, pattern_b);
    fake.icons[ibeam] = {TRUE, 4, 8, -1, ibeam_mask};
    fake.icons[broken].ok = FALSE;

    // One poll: what the platform reports, then the result and the presenter's whole cursor state
    // afterwards. Fields that should stay as they were are spelled out too, so an unwanted change
    // shows.
    struct step {
        const char* what;
        BOOL ok;
        DWORD flags;
        HCURSOR handle;
        LONG x, y;
        int result;
        int reads;            // GetIconInfo calls in this poll
        int32_t visible;      // cursor_visible afterwards
        int32_t x_after, y_after;
        HCURSOR cached;       // cursor_handle afterwards
        int32_t w, h, mono;   // cache afterwards
        uint32_t hot_x, hot_y;
    };
    // The order of the rows matters, since each starts from the state the one before it left. The
    // I-beam can show again with 0 reads only because the hidden polls in between left its image
    // cached, even while they reported the arrow's handle.
    const step steps[] = {
        {"first sight of the arrow", TRUE, 1, arrow, 100, 200, 1, 1, 1, 100, 200, arrow, 32, 32, 0, 0, 0},
        {"at rest", TRUE, 1, arrow, 100, 200, 0, 0, 1, 100, 200, arrow, 32, 32, 0, 0, 0},
        {"one pixel right", TRUE, 1, arrow, 101, 200, 1, 0, 1, 101, 200, arrow, 32, 32, 0, 0, 0},
        {"one pixel down", TRUE, 1, arrow, 101, 201, 1, 0, 1, 101, 201, arrow, 32, 32, 0, 0, 0},
        {"other flag bits ignored", TRUE, 3, arrow, 101, 201, 0, 0, 1, 101, 201, arrow, 32, 32, 0, 0, 0},
        {"arrow becomes text cursor", TRUE, 1, ibeam, 101, 201, 1, 1, 1, 101, 201, ibeam, 16, 16, 1, 4, 8},
        {"hidden, stale arrow handle", TRUE, 0, arrow, 300, 301, 1, 0, 0, 300, 301, ibeam, 16, 16, 1, 4, 8},
        // A hidden cursor whose handle differs from the cached image's is no
        // change as long as what it reports stays the same.
        {"still hidden, same stale handle", TRUE, 0, arrow, 300, 301, 0, 0, 0, 300, 301, ibeam, 16, 16, 1, 4, 8},
        {"hidden, stale handle, third poll", TRUE, 0, arrow, 300, 301, 0, 0, 0, 300, 301, ibeam, 16, 16, 1, 4, 8},
        {"hidden with a null handle", TRUE, 0, NULL, 300, 301, 1, 0, 0, 300, 301, ibeam, 16, 16, 1, 4, 8},
        {"still hidden with a null handle", TRUE, 0, NULL, 300, 301, 0, 0, 0, 300, 301, ibeam, 16, 16, 1, 4, 8},
        {"suppressed (bit 0 clear), handle back", TRUE, 2, ibeam, 300, 301, 1, 0, 0, 300, 301, ibeam, 16, 16, 1, 4, 8},
        {"still suppressed", TRUE, 2, ibeam, 300, 301, 0, 0, 0, 300, 301, ibeam, 16, 16, 1, 4, 8},
        {"hidden cursor moves", TRUE, 0, ibeam, 302, 301, 1, 0, 0, 302, 301, ibeam, 16, 16, 1, 4, 8},
        {"hidden cursor back", TRUE, 0, ibeam, 300, 301, 1, 0, 0, 300, 301, ibeam, 16, 16, 1, 4, 8},
        {"shows again: cached image reused", TRUE, 1, ibeam, 300, 301, 1, 0, 1, 300, 301, ibeam, 16, 16, 1, 4, 8},
        {"GetCursorInfo fails while showing", FALSE, 1, arrow, 5, 5, 1, 0, 0, 300, 301, ibeam, 16, 16, 1, 4, 8},
        {"fails again while hidden", FALSE, 1, arrow, 5, 5, 0, 0, 0, 300, 301, ibeam, 16, 16, 1, 4, 8},
        {"showing with a null handle", TRUE, 1, NULL, 300, 301, 1, 0, 1, 300, 301, ibeam, 16, 16, 1, 4, 8},
        {"unreadable cursor", TRUE, 1, broken, 300, 301, 1, 1, 1, 300, 301, broken, 0, 0, 0, 4, 8},
        {"unreadable cursor is not retried", TRUE, 1, broken, 300, 301, 0, 0, 1, 300, 301, broken, 0, 0, 0, 4, 8},
        {"back to the arrow", TRUE, 1, arrow, 300, 301, 1, 1, 1, 300, 301, arrow, 32, 32, 0, 0, 0},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        fake.info_ok = s.ok;
        // In the failing rows report is skipped, so the platform keeps its older values and the
        // row's position (5, 5) is never offered. The presenter has to keep its own last position,
        // (300, 301).
        if (s.ok) report(s.handle, s.x, s.y, s.flags);
        int icon_calls = fake.icon_calls;
        // Taken before the poll, like icon_calls, because both go on growing over the whole
        // sequence and only the difference belongs to this row.
        size_t deleted = fake.deleted.size();
        EXPECT_EQ(cursor_poll(&pr), s.result);
        EXPECT_EQ(fake.icon_calls - icon_calls, s.reads);
        EXPECT_EQ(pr.cursor_visible, s.visible);
        EXPECT_EQ(pr.cursor_x, s.x_after);
        EXPECT_EQ(pr.cursor_y, s.y_after);
        EXPECT_EQ(pr.cursor_handle, s.cached);
        EXPECT_EQ(pr.cursor_w, s.w);
        EXPECT_EQ(pr.cursor_h, s.h);
        EXPECT_EQ(pr.cursor_mono, s.mono);
        EXPECT_EQ(pr.hotspot_x, s.hot_x);
        EXPECT_EQ(pr.hotspot_y, s.hot_y);
        EXPECT_EQ(fake.open_dcs, 0);
        if (s.reads == 0) {
            EXPECT_EQ(fake.deleted.size(), deleted);
        }
    }
    // Every poll asked the platform once; the arrow was read twice, the text
    // cursor once, with their bitmaps released each time.
    EXPECT_EQ(fake.info_calls, (int)(sizeof steps / sizeof steps[0]));
    // The order is that of the reads, colour before mask in each. The unreadable cursor adds
    // nothing, because a failed GetIconInfo hands out no bitmaps.
    std::vector<HGDIOBJ> want = {bitmap_handle(colour), bitmap_handle(arrow_mask), bitmap_handle(ibeam_mask),
                                 bitmap_handle(colour), bitmap_handle(arrow_mask)};
    EXPECT_EQ(fake.deleted, want);
}

// ---------------------------------------------------------------------------
// Reading one cursor image: sizes, halves, alpha, and the unreadable cases.

struct image_case {
    const char* name;
    // Adds the bitmaps to a fresh platform and fills in the icon that refers to them. The first
    // bitmap added is index 0, which the check functions rely on.
    std::function<void(fake_platform&, fake_icon&)> build;
    int32_t w, h, mono;
    uint32_t hot_x, hot_y;
    // Counts reads attempted, failed ones included. It shows whether a mask was consulted at all:
    // 1 for a colour image that has alpha, 2 for one whose alpha is 0 everywhere and that has a
    // mask.
    int dibits;  // GetDIBits calls expected
    std::function<void(const presenter&, const fake_platform&)> check;
};

// AND row r is bitmap row r, XOR row r is bitmap row n + r.
void expect_halves(const presenter& pr, const fake_bitmap& mask) {
    // n is the cached height, half the bitmap's rows rounded down. For a 33-row mask n is 16: rows
    // 0 to 15 are the AND half, 16 to 31 the XOR half, and row 32 belongs to neither.
    int32_t w = pr.cursor_w, n = pr.cursor_h;
    int bad = 0;
    for (int r = 0; r < n; r++)
        for (int j = 0; j < w; j++) {
            // The cache is packed at its own width but the source at the bitmap's, and the two
            // differ for the mask 300 wide that is read as 256 columns.
            bad += pr.cursor_and[r * w + j] != mask.px[(size_t)r * mask.width + j];
            bad += pr.cursor_xor[r * w + j] != mask.px[(size_t)(n + r) * mask.width + j];
        }
    EXPECT_EQ(bad, 0);
    // Nothing written past the halves.
    for (size_t i = (size_t)n * w; i < 65536; i++) {
        if (pr.cursor_and[i] != kGuard || pr.cursor_xor[i] != kGuard) { ADD_FAILURE() << "byte " << i; break; }
    }
}

// The colour pixels as read, alpha replaced by `alpha(j, r)` when given.
void expect_colour(const presenter& pr, const fake_bitmap& c, std::function<int(int, int)> alpha = nullptr) {
    int32_t w = pr.cursor_w, h = pr.cursor_h;
    int bad = 0;
    for (int r = 0; r < h; r++)
        for (int j = 0; j < w; j++) {
            uint32_t v = c.px[(size_t)r * c.width + j];
            // Replaces only the top byte, so the colour bytes still have to be exactly those read,
            // even where the mask makes the pixel transparent.
            if (alpha) v = (v & 0x00FFFFFFu) | ((uint32_t)alpha(j, r) << 24);
            uint32_t got;
            // Copied out as one number to compare the four bytes together. On a little-endian
            // machine the stored order blue, green, red, alpha reads back as 0xAARRGGBB.
            memcpy(&got, pr.cursor_rgba + ((size_t)r * w + j) * 4, 4);
            bad += got != v;
        }
    EXPECT_EQ(bad, 0);
    for (size_t i = (size_t)w * h * 4; i < 262144; i++)
        if (pr.cursor_rgba[i] != kGuard) { ADD_FAILURE() << "rgba byte " << i; break; }
}

// Rows that cannot be read expect width, height and kind all 0, yet mostly a hot spot of (0, 0),
// not the (77, 78) left from before: the hot spot comes from GetIconInfo and is taken over even
// when the bitmaps then fail. It stays as it was only when GetIconInfo itself fails.
const image_case kImages[] = {
    {"monochrome 32x32 from a 32x64 mask",
     [](fake_platform& f, fake_icon& ic) {
         ic.hot_x = 5; ic.hot_y = 6;
         ic.mask = add_mask(f, 32, 64, [](int j, int r) { return r < 32 ? pattern_a(j, r) : pattern_b(j, r); });
     },
     32, 32, 1, 5, 6, 1,
     [](const presenter& pr, const fake_platform& f) {
         expect_halves(pr, f.bitmaps[0]);
         EXPECT_EQ(f.requests[0].header.biWidth, 32);
         EXPECT_EQ(f.requests[0].lines, 64u);
     }},
    {"33-row mask: 16 rows, last bitmap row unused",
     [](fake_platform& f, fake_icon& ic) {
         // The last row is all ones and so differs from the pattern. Were the split made one row
         // too low, that row would end up in the XOR half and be noticed.
         ic.mask = add_mask(f, 32, 33, [](int j, int r) { return r == 32 ? 1 : pattern_a(j, r); });
     },
     32, 16, 1, 0, 0, 1,
     [](const presenter& pr, const fake_platform& f) { expect_halves(pr, f.bitmaps[0]); }},
    {"1-row mask: nothing to draw",
     [](fake_platform& f, fake_icon& ic) { ic.mask = add_mask(f, 32, 1, pattern_a); },
     32, 0, 1, 0, 0, 1, nullptr},
    {"512-row mask: the largest monochrome cursor",
     [](fake_platform& f, fake_icon& ic) { ic.mask = add_mask(f, 8, 512, pattern_b); },
     8, 256, 1, 0, 0, 1,
     [](const presenter& pr, const fake_platform& f) { expect_halves(pr, f.bitmaps[0]); }},
    {"mask taller than 512 rows is not taken",
     [](fake_platform& f, fake_icon& ic) { ic.mask = add_mask(f, 32, 514, pattern_a); },
     0, 0, 0, 0, 0, 0, nullptr},
    {"300-wide mask read as 256 columns",
     [](fake_platform& f, fake_icon& ic) { ic.mask = add_mask(f, 300, 64, pattern_a); },
     256, 32, 1, 0, 0, 1,
     [](const presenter& pr, const fake_platform& f) {
         expect_halves(pr, f.bitmaps[0]);
         EXPECT_EQ(f.requests[0].header.biWidth, 256);
     }},
    {"48x48 colour with alpha, taken as read",
     [](fake_platform& f, fake_icon& ic) {
         ic.hot_x = 7; ic.hot_y = 9;
         // Alpha is 0 over most of the image: one pixel with alpha is enough.
         ic.colour = add_colour(f, 48, 48, [](int j, int r) { return colour_px(j, r, (j == 47 && r == 47) ? 9 : 0); });
         // A mask is present but must not be read, since one pixel with alpha settles that the
         // colour bitmap carries its own. The expected count of one read checks this.
         ic.mask = add_mask(f, 48, 48, pattern_a);
     },
     48, 48, 0, 7, 9, 1,
     [](const presenter& pr, const fake_platform& f) { expect_colour(pr, f.bitmaps[0]); }},
    {"colour with all alpha 0: alpha from the AND mask",
     [](fake_platform& f, fake_icon& ic) {
         ic.colour = add_colour(f, 32, 32, [](int j, int r) { return colour_px(j, r, 0); });
         ic.mask = add_mask(f, 32, 32, pattern_a);
     },
     32, 32, 0, 0, 0, 2,
     [](const presenter& pr, const fake_platform& f) {
         expect_colour(pr, f.bitmaps[0], [](int j, int r) { return pattern_a(j, r) ? 0 : 255; });
         EXPECT_EQ(f.requests[1].bitmap, 1);
         // 32 lines, not 64: beside a colour bitmap the mask has a single half, as high as the
         // image.
         EXPECT_EQ(f.requests[1].lines, 32u);
     }},
    {"colour with all alpha 0 and no mask stays transparent",
     [](fake_platform& f, fake_icon& ic) {
         ic.colour = add_colour(f, 32, 32, [](int j, int r) { return colour_px(j, r, 0); });
     },
     32, 32, 0, 0, 0, 1,
     [](const presenter& pr, const fake_platform& f) { expect_colour(pr, f.bitmaps[0]); }},
    {"300x300 colour requested as 256x256",
     [](fake_platform& f, fake_icon& ic) {
         // The hot spot lies outside the 256 x 256 part that is kept and is still expected as
         // reported. It places the image, so limiting it to the kept size would shift the cursor
         // on screen.
         ic.hot_x = 280; ic.hot_y = 290;
         ic.colour = add_colour(f, 300, 300, [](int j, int r) { return colour_px(j, r, 200); });
         ic.mask = add_mask(f, 300, 300, pattern_a);
     },
     256, 256, 0, 280, 290, 1,
     [](const presenter& pr, const fake_platform& f) {
         expect_colour(pr, f.bitmaps[0]);
         EXPECT_EQ(f.requests[0].header.biWidth, 256);
         EXPECT_EQ(f.requests[0].lines, 256u);
         // The colour block is exactly full; the block after it is untouched.
         EXPECT_TRUE(untouched(pr.cursor_and, 0, 65536));
     }},
    {"colour read fails: black where the AND bit is 0",
     [](fake_platform& f, fake_icon& ic) {
         ic.colour = add_colour(f, 16, 16, [](int j, int r) { return colour_px(j, r, 255); });
         // Only the pixels fail and the description still works, so the size 16 x 16 is known. The
         // colour then counts as having no alpha, and the mask supplies it.
         f.bitmaps[ic.colour].dibits_fails = true;
         ic.mask = add_mask(f, 16, 16, pattern_b);
     },
     16, 16, 0, 0, 0, 2,
     [](const presenter& pr, const fake_platform&) {
         int bad = 0;
         for (int i = 0; i < 256; i++) {
             const uint8_t* p = pr.cursor_rgba + i * 4;
             bad += p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != (pattern_b(i % 16, i / 16) ? 0 : 255);
         }
         EXPECT_EQ(bad, 0);
     }},
    {"colour description unreadable",
     [](fake_platform& f, fake_icon& ic) {
         ic.colour = add_colour(f, 32, 32, [](int j, int r) { return colour_px(j, r, 255); });
         f.bitmaps[ic.colour].object_fails = true;
         ic.mask = add_mask(f, 32, 32, pattern_a);
     },
     0, 0, 0, 0, 0, 0, nullptr},
    {"colour width 0",
     [](fake_platform& f, fake_icon& ic) { ic.colour = add_colour(f, 0, 32, nullptr); },
     0, 0, 0, 0, 0, 0, nullptr},
    {"colour height negative",
     [](fake_platform& f, fake_icon& ic) { ic.colour = add_colour(f, 32, -32, nullptr); },
     0, 0, 0, 0, 0, 0, nullptr},
    {"colour without alpha, mask read fails",
     [](fake_platform& f, fake_icon& ic) {
         ic.colour = add_colour(f, 32, 32, [](int j, int r) { return colour_px(j, r, 0); });
         ic.mask = add_mask(f, 32, 32, pattern_a);
         // The description of the colour bitmap and its pixels were fine, but with no alpha and no
         // mask to derive it from, the whole image is given up after two reads.
         f.bitmaps[ic.mask].dibits_fails = true;
     },
     0, 0, 0, 0, 0, 2, nullptr},
    {"mask description unreadable",
     [](fake_platform& f, fake_icon& ic) {
         ic.mask = add_mask(f, 32, 64, pattern_a);
         f.bitmaps[ic.mask].object_fails = true;
     },
     0, 0, 0, 0, 0, 0, nullptr},
    {"mask height 0",
     [](fake_platform& f, fake_icon& ic) { ic.mask = add_mask(f, 32, 0, pattern_a); },
     0, 0, 0, 0, 0, 0, nullptr},
    {"mask width negative",
     [](fake_platform& f, fake_icon& ic) { ic.mask = add_mask(f, -32, 64, pattern_a); },
     0, 0, 0, 0, 0, 0, nullptr},
    {"mask read fails",
     [](fake_platform& f, fake_icon& ic) {
         ic.mask = add_mask(f, 32, 64, pattern_a);
         f.bitmaps[ic.mask].dibits_fails = true;
     },
     0, 0, 0, 0, 0, 1, nullptr},
    {"mask delivers fewer rows than asked",
     [](fake_platform& f, fake_icon& ic) {
         ic.mask = add_mask(f, 32, 64, pattern_a);
         // 40 rows would cover the complete AND half and a quarter of the XOR half. The image is
         // dropped all the same instead of being kept in part.
         f.bitmaps[ic.mask].deliver_rows = 40;
     },
     0, 0, 0, 0, 0, 1, nullptr},
    {"no screen device context",
     [](fake_platform& f, fake_icon& ic) {
         ic.mask = add_mask(f, 32, 64, pattern_a);
         // The mask can be described without a device context but not read. The read gives up
         // before GetDIBits is reached, hence 0 requests.
         f.dc_fails = true;
     },
     0, 0, 0, 0, 0, 0, nullptr},
    {"neither bitmap: hot spot kept, nothing cached",
     [](fake_platform&, fake_icon& ic) { ic.hot_x = 3; ic.hot_y = 4; },
     0, 0, 0, 3, 4, 0, nullptr},
    {"GetIconInfo fails: hot spot not touched",
     [](fake_platform&, fake_icon& ic) { ic.ok = FALSE; },
     0, 0, 0, 77, 78, 0, nullptr},
};

TEST_F(CursorPollTest, ImageOfANewHandle) {
    for (const image_case& c : kImages) {
        SCOPED_TRACE(c.name);
        // Resets counters, lists and bitmaps in place. The presenter is kept across the cases, so
        // each one also has to replace whatever the one before it left in the cache.
        fake = fake_platform();
        fill_guards();
        HCURSOR h = cursor_handle(9);
        fake_icon icon;
        c.build(fake, icon);
        fake.icons[h] = icon;
        // A different image is cached from before, and the last poll saw it.
        pr.cursor_handle = cursor_handle(8);
        pr.cursor_seen = cursor_handle(8);
        pr.cursor_visible = 1;
        // The old kind is set to the opposite of the expected one and the old size to 9 x 9, which
        // no case expects, so a field the poll failed to update cannot pass by accident.
        pr.cursor_w = 9; pr.cursor_h = 9; pr.cursor_mono = c.mono ? 0 : 1;
        pr.hotspot_x = 77; pr.hotspot_y = 78;
        report(h, 10, 20);

        EXPECT_EQ(cursor_poll(&pr), 1);
        EXPECT_EQ(pr.cursor_handle, h);
        EXPECT_EQ(pr.cursor_w, c.w);
        EXPECT_EQ(pr.cursor_h, c.h);
        EXPECT_EQ(pr.cursor_mono, c.mono);
        EXPECT_EQ(pr.hotspot_x, c.hot_x);
        EXPECT_EQ(pr.hotspot_y, c.hot_y);
        EXPECT_EQ((int)fake.requests.size(), c.dibits);
        EXPECT_EQ(fake.open_dcs, 0);
        // The bitmaps GetIconInfo made are released once each, colour first.
        std::vector<HGDIOBJ> want;
        // Nothing is expected back when GetIconInfo failed. Otherwise the bitmaps must be released
        // whether or not reading them worked.
        if (icon.ok && icon.colour >= 0) want.push_back(bitmap_handle(icon.colour));
        if (icon.ok && icon.mask >= 0) want.push_back(bitmap_handle(icon.mask));
        EXPECT_EQ(fake.deleted, want);
        if (c.check) c.check(pr, fake);
        // Same handle again: nothing is read.
        size_t requests = fake.requests.size();
        // Also covers the unreadable cursors: their handle is remembered although no image was
        // cached, so they are not read again on each poll.
        EXPECT_EQ(cursor_poll(&pr), 0);
        EXPECT_EQ(fake.icon_calls, 1);
        EXPECT_EQ(fake.requests.size(), requests);
    }
}

// ---------------------------------------------------------------------------
// mono_mask_read (what cursor_poll expands masks with) on its own.

// ---------------------------------------------------------------------------
// Animated cursors: stepped every 50 ms, each step drawn once, wrapping at the
// first step refused.

class CursorStepTest : public CursorPollTest {
protected:
    HCURSOR busy = cursor_handle(7);
    // A 6 x 4 colour cursor of `steps` steps: step k opaque in its own colour
    // except a transparent column 0 and a half-transparent pixel (2, 1).
    void colour_anim(int steps) {
        // The bitmaps show colour_px and not one of the step colours, so a cache filled from the
        // bitmaps can be told from one filled by drawing a step.
        int first = add_colour(fake, 6, 4, [](int j, int r) { return colour_px(j, r, 255); });
        fake.icons[busy] = {TRUE, 1, 1, first, -1};
        for (int k = 0; k < steps; k++) {
            fake_platform::anim_step st;
            for (int r = 0; r < 4; r++)
                for (int j = 0; j < 6; j++)
                    st.px.push_back(j == 0 ? 0u : j == 2 && r == 1 ? 0x80406080u : step_colour(k));
            fake.anims[busy].push_back(st);
        }
    }
    // Only red changes with the step: 0xFF2000A0, 0xFF5000A0 and 0xFF8000A0 for steps 0 to 2.
    // These pixels are opaque and must come back exactly.
    static uint32_t step_colour(int k) { return 0xFF000000u | (uint32_t)(0x20 + 0x30 * k) << 16 | 0x0000A0u; }
    // The cache holds colour step k.
    ::testing::AssertionResult holds_step(int k) {
        if (pr.cursor_w != 6 || pr.cursor_h != 4 || pr.cursor_mono != 0)
            return ::testing::AssertionFailure() << "size or kind";
        for (int r = 0; r < 4; r++)
            for (int j = 0; j < 6; j++) {
                const uint8_t* p = pr.cursor_rgba + ((size_t)r * 6 + j) * 4;
                uint32_t v;
                memcpy(&v, p, 4);
                if (j == 0) {
                    // Only alpha is checked here, because the colour of a fully transparent pixel
                    // cannot be recovered from what was drawn.
                    if (p[3] != 0) return ::testing::AssertionFailure() << "column 0 not transparent";
                } else if (j == 2 && r == 1) {
                    // Half-transparent: back to within rounding of what was drawn.
                    const int want[4] = {0x80, 0x60, 0x40, 0x80};
                    // The wanted bytes are 0x80406080 in memory order: blue, green, red, alpha.
                    // Drawing rounds, so red 64 at alpha 128 becomes 32 over black, and scaling
                    // back gives 32 * 255 / 128, just under 64. Hence the tolerance of 2.
                    for (int c = 0; c < 4; c++)
                        if (std::abs(p[c] - want[c]) > 2)
                            return ::testing::AssertionFailure() << "alpha pixel byte " << c << " is " << (int)p[c];
                } else if (v != step_colour(k)) {
                    return ::testing::AssertionFailure() << "pixel (" << j << ", " << r << ") is " << std::hex << v;
                }
            }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(CursorStepTest, ColourStepsEveryFiftyMsWrappingAtTheFirstRefusal) {
    colour_anim(3);
    // Times count from the first poll, not from the row before. Steps fall due at multiples of 50
    // ms, so a poll at 99 still finds step 1.
    struct poll {
        const char* what;
        uint32_t at;              // ms after the first poll
        int result;               // cursor_poll's
        std::vector<UINT> draws;  // DrawIconEx steps in this poll
        int step;                 // the step the cache holds
    };
    // Step 3 is drawn once and refused at 150 ms, which reveals that there are three steps. From
    // then on the step is computed: at 400 ms, 200 ms after step 1, it is (1 + 4) % 3 = 2, with no
    // refused draw and none of the skipped steps drawn.
    const poll polls[] = {
        {"first sight: probed, step 0 drawn over black and white", 0, 1, {CURSOR_STEP_PROBE, 0, 0}, 0},
        {"within the step: nothing drawn", 20, 0, {}, 0},
        {"step 1", 50, 1, {1, 1}, 1},
        {"just before step 2", 99, 0, {}, 1},
        {"step 2", 100, 1, {2, 2}, 2},
        {"step 3 refused: back to 0", 150, 1, {3, 0, 0}, 0},
        {"step 1 again", 200, 1, {1, 1}, 1},
        {"the steps known: 1 + 4 late steps is step 2", 400, 1, {2, 2}, 2},
    };
    uint32_t start = fake.tick;
    // Read before the first poll, so the total of 5 at the end also shows that the first sight
    // does not add to it: six polls return 1 and one of them is the first sight.
    uint32_t shapes = pr.cursor_shapes;
    for (const poll& p : polls) {
        SCOPED_TRACE(p.what);
        fake.tick = start + p.at;
        fake.draws.clear();
        // The same handle and position each time, so after the first row a result of 1 can only
        // come from a new step.
        report(busy, 40, 30);
        EXPECT_EQ(cursor_poll(&pr), p.result);
        EXPECT_EQ(fake.draws, p.draws);
        EXPECT_EQ(pr.cursor_step, (uint32_t)p.step);
        EXPECT_TRUE(holds_step(p.step));
        EXPECT_EQ(pr.hotspot_x, 1u);
    }
    // Each step after the first sight counted as a new shape.
    EXPECT_EQ(pr.cursor_shapes - shapes, 5u);
    EXPECT_EQ(fake.icon_calls, 1);  // the handle's image was read once
}

TEST_F(CursorStepTest, StepsLikeTheLastAreNoChange) {
    colour_anim(2);
    // Two steps with equal pixels. The second has to be drawn over both backgrounds before it can
    // be compared, so the draws are expected while the result and the shape count stay as they
    // were.
    fake.anims[busy][1] = fake.anims[busy][0];
    report(busy, 40, 30);
    cursor_poll(&pr);
    uint32_t shapes = pr.cursor_shapes;
    fake.tick += 50;
    fake.draws.clear();
    EXPECT_EQ(cursor_poll(&pr), 0);
    EXPECT_EQ(fake.draws, (std::vector<UINT>{1, 1}));
    EXPECT_EQ(pr.cursor_shapes, shapes);
}

TEST_F(CursorStepTest, MonochromeStepsKeepTheirAndXorPairs) {
    // A 4 x 2 monochrome cursor (mask bitmap 4 x 4): the four kinds of pixel,
    // in another order in step 1.
    int mask = add_mask(fake, 4, 4, [](int, int) { return 0; });
    // The mask bitmap is all 0, which reads as solid black. The varied pairs checked below can
    // therefore come only from the drawn steps.
    fake.icons[busy] = {TRUE, 0, 0, -1, mask};
    // Columns of the two tables pair up: in step 0 entry 0 is black, entry 1 white, entry 2
    // transparent and entry 3 inverted. Step 1 begins with transparent, inverted, black and white
    // instead.
    const uint8_t a[2][8] = {{0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF}, {0xFF, 0xFF, 0, 0, 0xFF, 0, 0xFF, 0}};
    const uint8_t x[2][8] = {{0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF}, {0, 0xFF, 0, 0xFF, 0xFF, 0, 0, 0xFF}};
    for (int k = 0; k < 2; k++) {
        fake_platform::anim_step st;
        st.and_mask.assign(a[k], a[k] + 8);
        st.xor_mask.assign(x[k], x[k] + 8);
        fake.anims[busy].push_back(st);
    }
    report(busy, 10, 10);
    // The third poll would be step 2, which this cursor lacks, so it wraps back to step 0 and has
    // to restore the first pairs.
    for (int k : {0, 1, 0}) {
        SCOPED_TRACE(k);
        cursor_poll(&pr);
        EXPECT_EQ(pr.cursor_mono, 1);
        ASSERT_EQ(pr.cursor_w, 4);
        ASSERT_EQ(pr.cursor_h, 2);
        for (int e = 0; e < 8; e++) {
            // The steps use 0xFF for a set bit because they act on whole colour bytes. The cache
            // stores 1, the form the compositor expects.
            EXPECT_EQ(pr.cursor_and[e], a[k][e] ? 1 : 0) << e;
            EXPECT_EQ(pr.cursor_xor[e], x[k][e] ? 1 : 0) << e;
        }
        fake.tick += 50;
    }
}

// Cursors that are not stepped: one that ignores the step (not animated),
// one with a single step, one whose steps cannot be drawn at all. Each keeps
// the image read from its bitmaps (or its step 0) and asks for no more
// drawing once that is known.
TEST_F(CursorStepTest, CursorsThatAreNotStepped) {
    struct not_stepped {
        const char* what;
        int steps;      // -1: not animated
        bool dib_fails;
        std::vector<UINT> first, later;  // DrawIconEx steps at first sight, and over the next 200 ms
    } cases[] = {
        {"not animated: the probe is drawn", -1, false, {CURSOR_STEP_PROBE}, {}},
        {"one step: step 1 refused once", 1, false, {CURSOR_STEP_PROBE, 0, 0}, {1}},
        {"no bitmap to draw into", 3, true, {}, {}},
    };
    for (const not_stepped& c : cases) {
        SCOPED_TRACE(c.what);
        fake.anims.clear();
        fake.icons.clear();
        fake.bitmaps.clear();
        fake.step_dib_fails = c.dib_fails;
        // Each case needs a presenter without a step bitmap, since one that already had it would
        // not have to create it and step_dib_fails would have no effect. It is closed while the
        // fakes are still in place, because what it holds came from them.
        present_fini(&pr);
        region_info info;
        memset(&info, 0, sizeof info);
        ASSERT_EQ(present_init(&pr, &info, 30), 0);
        colour_anim(c.steps < 0 ? 0 : c.steps);
        // A still cursor must have no entry at all. An entry with an empty list would count as
        // animated and refuse every step.
        if (c.steps < 0) fake.anims.erase(busy);
        fake.draws.clear();
        report(busy, 40, 30);
        cursor_poll(&pr);
        EXPECT_EQ(fake.draws, c.first);
        fake.draws.clear();
        uint32_t shapes = pr.cursor_shapes;
        // Four polls 50 ms apart, each at a time when a step would be due. For the single-step
        // cursor only the first may try step 1; after that refusal the other three must not draw.
        for (int t = 0; t < 4; t++) {
            fake.tick += 50;
            EXPECT_EQ(cursor_poll(&pr), 0);
        }
        EXPECT_EQ(fake.draws, c.later);
        EXPECT_EQ(pr.cursor_shapes, shapes);
        EXPECT_EQ(pr.cursor_animated, 0);
        // The image read from the bitmaps (colour_px) or, stepped once, step 0.
        uint32_t v;
        memcpy(&v, pr.cursor_rgba + (1 * 6 + 3) * 4, 4);
        // Pixel (3, 1) avoids both column 0 and the half-transparent pixel. It is 0xFF0E0103 when
        // the bitmaps' image was kept and 0xFF2000A0 when step 0 was drawn.
        EXPECT_EQ(v, c.steps == 1 ? step_colour(0) : colour_px(3, 1, 255));
    }
}

// Uses the presenter fixture only for its fake platform: these tests call mono_mask_read directly
// with a buffer of their own.
class MaskExpandTest : public CursorPollTest {};

TEST_F(MaskExpandTest, FiveHundredTwelveRowsAtTheLimit) {
    // The pattern is inverted from row 512 on, so rows taken from the wrong end of the 600 would
    // not match.
    int m = add_mask(fake, 256, 600, [](int j, int r) { return pattern_a(j, r) ^ (r >= 512); });
    std::vector<uint8_t> dest(131072 + 64, kGuard);
    EXPECT_EQ(mono_mask_read(bitmap_handle(m), 256, 600, dest.data()), 1);
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].header.biWidth, 256);
    // Only 512 of the 600 rows asked for are read, and the call still succeeds. At 256 columns a
    // row packs into 32 bytes, so this is 16,384 packed bytes and 131,072 expanded ones.
    EXPECT_EQ(fake.requests[0].lines, 512u);
    int bad = 0;
    for (int r = 0; r < 512; r++)
        for (int j = 0; j < 256; j++) bad += dest[(size_t)r * 256 + j] != pattern_a(j, r);
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(untouched(dest.data(), 131072, dest.size()));
    EXPECT_EQ(fake.open_dcs, 0);
}

TEST_F(MaskExpandTest, NothingDoneOutsideTheLimits) {
    struct shape { int32_t width, count; };
    // The limit is on packed bytes, not on width alone: the first two shapes are above 16,384
    // while 4096 x 32, tried below, is exactly that. INT32_MAX is there because adding 31 to it to
    // round up to a whole row no longer fits in 32 bits.
    const shape shapes[] = {
        {257, 512},        // stride 36: 18,432 packed bytes
        {4096, 33},        // 16,896
        {INT32_MAX, 1},
        {0, 10}, {-5, 10}, {8, 0}, {8, -1}, {8, INT32_MIN},
    };
    int m = add_mask(fake, 8, 8, pattern_a);
    for (const shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.width << " x " << s.count);
        std::vector<uint8_t> dest(64, kGuard);
        EXPECT_EQ(mono_mask_read(bitmap_handle(m), s.width, s.count, dest.data()), 0);
        // Refused before a device context is asked for. The destination is left alone too, unlike
        // after a failed read, because with such sizes there is no telling how much of it could be
        // cleared.
        EXPECT_EQ(fake.dc_calls, 0);
        EXPECT_TRUE(fake.requests.empty());
        EXPECT_TRUE(untouched(dest.data(), 0, dest.size()));
    }
    // A wide row exactly at the limit is expanded.
    int wide = add_mask(fake, 4096, 32, pattern_b);
    std::vector<uint8_t> dest(4096 * 32, kGuard);
    EXPECT_EQ(mono_mask_read(bitmap_handle(wide), 4096, 32, dest.data()), 1);
    // The last column of the first row and a pixel of the last row: together they show that the
    // long rows are spaced 4096 apart in the destination.
    EXPECT_EQ(dest[4095], pattern_b(4095, 0));
    EXPECT_EQ(dest[31 * 4096 + 17], pattern_b(17, 31));
}

TEST_F(MaskExpandTest, BitOrderMostSignificantFirst) {
    struct row_case {
        int32_t width;
        std::vector<uint8_t> packed;  // one row as delivered, stride bytes
        std::vector<uint8_t> want;
    };
    // 0xA5 is 10100101 and 0x0F is 00001111, read from the top bit. At width 33 the last pixel is
    // the top bit of the fifth byte, so a row needs 8 bytes and the 0x7F after the leading bit is
    // padding.
    const row_case rows[] = {
        {8, {0x80, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
        {8, {0x01, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1}},
        {16, {0xA5, 0x0F, 0, 0}, {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1}},
        // Padding bits past the width are not pixels.
        {3, {0x5F, 0xFF, 0xFF, 0xFF}, {0, 1, 0}},
        {33, {0, 0, 0, 0, 0x80, 0x7F, 0xFF, 0xFF},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const row_case& c : rows) {
        SCOPED_TRACE(testing::Message() << "width " << c.width);
        fake = fake_platform();
        fake_bitmap b;
        b.width = c.width;
        b.height = 1;
        b.bpp = 1;
        // The raw row takes the place of px, so the test controls each bit delivered, padding
        // included.
        b.raw = c.packed;
        fake.bitmaps.push_back(b);
        std::vector<uint8_t> dest(c.width + 8, kGuard);
        EXPECT_EQ(mono_mask_read(bitmap_handle(0), c.width, 1, dest.data()), 1);
        EXPECT_EQ(std::vector<uint8_t>(dest.begin(), dest.begin() + c.width), c.want);
        EXPECT_TRUE(untouched(dest.data(), c.width, dest.size()));
    }
}

TEST_F(MaskExpandTest, FailedReadLeavesZeros) {
    struct fail_case { const char* name; bool fails; int deliver; };
    const fail_case cases[] = {{"read fails", true, -1}, {"short read", false, 5}, {"nothing delivered", false, 0}};
    for (const fail_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = fake_platform();
        // A mask of ones, so that rows copied before the failure was noticed would show up among
        // the zeros. In the short read five of the ten rows really do arrive as ones and must not
        // reach the destination.
        int m = add_mask(fake, 24, 10, [](int, int) { return 1; });
        fake.bitmaps[m].dibits_fails = c.fails;
        fake.bitmaps[m].deliver_rows = c.deliver;
        std::vector<uint8_t> dest(24 * 10 + 16, kGuard);
        EXPECT_EQ(mono_mask_read(bitmap_handle(m), 24, 10, dest.data()), 0);
        // 24 * 10 = 240 bytes, the whole destination and not only the missing rows, have to be 0.
        // The 16 guard bytes behind them have to stay.
        EXPECT_EQ(std::vector<uint8_t>(dest.begin(), dest.begin() + 240), std::vector<uint8_t>(240, 0));
        EXPECT_TRUE(untouched(dest.data(), 240, dest.size()));
        EXPECT_EQ(fake.open_dcs, 0);
    }
}

// ---------------------------------------------------------------------------
// Compositing on a presenter record filled by hand.

struct bgr { uint8_t b, g, r; };

// Supplies images and frames without a platform or present_init. The presenter only borrows the
// fixture's vectors, so there is nothing to release and present_fini must not be called on it.
class CompositeTest : public ::testing::Test {
protected:
    static const size_t kPad = 64;
    std::vector<uint8_t> rgba = std::vector<uint8_t>(262144);
    std::vector<uint8_t> and_mask = std::vector<uint8_t>(65536);
    std::vector<uint8_t> xor_mask = std::vector<uint8_t>(65536);
    std::vector<uint8_t> buf;   // guard, frame, guard
    int32_t fw = 0, fh = 0;
    presenter pr;

    void SetUp() override {
        // All zeros also means an empty held_shape, with which the frame is treated as full size.
        // Tests that set a shape or a hot spot start from this state.
        memset(&pr, 0, sizeof pr);
        pr.cursor_rgba = rgba.data();
        pr.cursor_and = and_mask.data();
        pr.cursor_xor = xor_mask.data();
        pr.cursor_visible = 1;
    }
    uint8_t* frame() { return buf.data() + kPad; }
    // Each channel depends on the position in its own way: pixel (3, 2) is 0x13, 0x22, 0x35 with a
    // fourth byte of 0x81. A pixel copied from a neighbour or a pair of swapped channels therefore
    // shows.
    static uint8_t bg_byte(int x, int y, int k) {
        const int base[4] = {0x10, 0x20, 0x30, 0x80};
        return (uint8_t)(base[k] + (k == 3 ? (x ^ y) : k == 0 ? x : k == 1 ? y : x + y));
    }
    void make_frame(int32_t w, int32_t h) {
        fw = w;
        fh = h;
        // Fills everything with 0xEE first; the loop then overwrites the frame only, leaving 64
        // guard bytes on either side of it.
        buf.assign(kPad * 2 + (size_t)w * h * 4, 0xEE);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int k = 0; k < 4; k++) frame()[((size_t)y * w + x) * 4 + k] = bg_byte(x, y, k);
    }
    // Stores the rows without gaps, w * 4 bytes apart, as the cache does. Position, hot spot and
    // visibility are left to the test.
    void colour_image(int32_t w, int32_t h, std::function<uint32_t(int, int)> px) {
        pr.cursor_w = w;
        pr.cursor_h = h;
        pr.cursor_mono = 0;
        for (int r = 0; r < h; r++)
            for (int j = 0; j < w; j++) {
                uint32_t v = px(j, r);
                memcpy(&rgba[((size_t)r * w + j) * 4], &v, 4);
            }
    }
    void mono_image(int32_t w, int32_t h, std::function<int(int, int)> a, std::function<int(int, int)> b) {
        pr.cursor_w = w;
        pr.cursor_h = h;
        pr.cursor_mono = 1;
        for (int r = 0; r < h; r++)
            for (int j = 0; j < w; j++) {
                // Kept as given and not reduced to 0 or 1, because one test feeds other values to
                // see that they change nothing.
                and_mask[(size_t)r * w + j] = (uint8_t)a(j, r);
                xor_mask[(size_t)r * w + j] = (uint8_t)b(j, r);
            }
    }
    // Every frame pixel: the colour `drawn(x, y)` gives for covered pixels
    // (returning false for the others, which must be unchanged); the fourth
    // byte always unchanged; the guards intact. Returns the number of pixels
    // found wrong.
    int check(std::function<bool(int, int, bgr*)> drawn) {
        int bad = 0;
        for (int y = 0; y < fh; y++)
            for (int x = 0; x < fw; x++) {
                const uint8_t* p = frame() + ((size_t)y * fw + x) * 4;
                bgr want = {bg_byte(x, y, 0), bg_byte(x, y, 1), bg_byte(x, y, 2)};
                // The return value is not used: want already holds the background, so a callback
                // that returns false without writing to it asks for an unchanged pixel.
                drawn(x, y, &want);
                bool ok = p[0] == want.b && p[1] == want.g && p[2] == want.r && p[3] == bg_byte(x, y, 3);
                // Only the first wrong pixel is described, to keep a shifted image from producing
                // hundreds of messages. The rest are just counted.
                if (!ok && bad++ == 0)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << (int)p[0] << "," << (int)p[1] << ","
                                  << (int)p[2] << "," << (int)p[3] << ", wanted " << (int)want.b << "," << (int)want.g
                                  << "," << (int)want.r << "," << (int)bg_byte(x, y, 3);
            }
        for (size_t i = 0; i < kPad; i++) {
            // Walks inward from both ends at once, so a write just before or just after the frame
            // is counted as well.
            bad += buf[i] != 0xEE;
            bad += buf[buf.size() - 1 - i] != 0xEE;
        }
        return bad;
    }
};

TEST_F(CompositeTest, PlacementAndClipping) {
    const int IW = 20, IH = 10;
    struct place_case {
        const char* name;
        int32_t x, y;
        uint32_t hot_x, hot_y;
        int32_t fw, fh;
        // Frame rectangle covered, [x0, x1) x [y0, y1); empty when x0 == x1;
        // and where image pixel (0, 0) lands.
        int x0, y0, x1, y1, left, top;
    };
    // The image's corner is the position minus the hot spot, so (3, 2) with hot spot (10, 5) gives
    // (-7, -3), and 20 - 7 = 13 columns remain. In the wrapping rows the subtraction is taken
    // modulo 2^32: INT32_MIN + 2 - 5 becomes INT32_MAX - 2, far to the right, and INT32_MIN + 3
    // minus 0x80000000 becomes 3.
    const place_case cases[] = {
        {"at the origin, no hot spot", 0, 0, 0, 0, 32, 16, 0, 0, 20, 10, 0, 0},
        {"hot spot (10, 5) at (3, 2)", 3, 2, 10, 5, 32, 16, 0, 0, 13, 7, -7, -3},
        {"inside", 8, 4, 2, 1, 32, 16, 6, 3, 26, 13, 6, 3},
        {"right edge", 25, 3, 0, 0, 32, 16, 25, 3, 32, 13, 25, 3},
        {"bottom edge", 4, 12, 0, 0, 32, 16, 4, 12, 24, 16, 4, 12},
        {"bottom-right corner pixel", 31, 15, 0, 0, 32, 16, 31, 15, 32, 16, 31, 15},
        {"one column on the left", -19, 0, 0, 0, 32, 16, 0, 0, 1, 10, -19, 0},
        {"one row on top", 0, -9, 0, 0, 32, 16, 0, 0, 20, 1, 0, -9},
        {"larger than a 3x2 frame", 1, 1, 3, 3, 3, 2, 0, 0, 3, 2, -2, -2},
        {"left + width is 0", -20, 0, 0, 0, 32, 16, 0, 0, 0, 0, 0, 0},
        {"hot spot pushes it off the left", 9, 0, 29, 0, 32, 16, 0, 0, 0, 0, 0, 0},
        {"top + height is 0", 0, -10, 0, 0, 32, 16, 0, 0, 0, 0, 0, 0},
        {"left at the frame width", 32, 0, 0, 0, 32, 16, 0, 0, 0, 0, 0, 0},
        {"top at the frame height", 0, 16, 0, 0, 32, 16, 0, 0, 0, 0, 0, 0},
        {"far right and below", INT32_MAX, INT32_MAX, 0, 0, 32, 16, 0, 0, 0, 0, 0, 0},
        {"far left and above", INT32_MIN, INT32_MIN, 0, 0, 32, 16, 0, 0, 0, 0, 0, 0},
        {"placement wraps in 32 bits", INT32_MIN + 2, INT32_MIN + 2, 5, 5, 32, 16, 0, 0, 0, 0, 0, 0},
        {"wrap brings it back in", INT32_MIN + 3, 2, 0x80000000u, 0, 32, 16, 3, 2, 23, 12, 3, 2},
    };
    for (int mono = 0; mono < 2; mono++) {
        for (const place_case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (mono ? " (monochrome)" : " (colour)"));
            make_frame(c.fw, c.fh);
            // Each image pixel says which it is: colour by its bytes, monochrome
            // by an irregular black and white pattern.
            if (mono)
                mono_image(IW, IH, [](int, int) { return 0; }, pattern_a);
            else
                colour_image(IW, IH, [](int j, int r) { return 0xFF0F0000u | (uint32_t)(0xC0 + r) << 8 | (uint32_t)(0xA0 + j); });
            pr.cursor_x = c.x;
            pr.cursor_y = c.y;
            pr.hotspot_x = c.hot_x;
            pr.hotspot_y = c.hot_y;
            // The rectangle reported is the one drawn into.
            cursor_rect b = cursor_bounds(&pr, fw, fh);
            EXPECT_EQ(b.x, c.x0);
            EXPECT_EQ(b.y, c.y0);
            EXPECT_EQ(b.w, c.x1 - c.x0);
            EXPECT_EQ(b.h, c.y1 - c.y0);
            cursor_composite(&pr, frame(), fw, fh);
            EXPECT_EQ(check([&](int x, int y, bgr* want) {
                          if (x < c.x0 || x >= c.x1 || y < c.y0 || y >= c.y1) return false;
                          // Turns the frame position back into an image position, so clipping on
                          // the left or top must skip the hidden pixels and not start from the
                          // image's first one.
                          int j = x - c.left, r = y - c.top;
                          if (mono) {
                              uint8_t v = pattern_a(j, r) ? 255 : 0;
                              *want = {v, v, v};
                          } else {
                              *want = {(uint8_t)(0xA0 + j), (uint8_t)(0xC0 + r), 0x0F};
                          }
                          return true;
                      }),
                      0);
        }
    }
}

TEST_F(CompositeTest, NothingDrawnWithoutAnImage) {
    struct none_case { const char* name; int32_t visible, w, h; };
    const none_case cases[] = {
        {"hidden, image cached", 0, 8, 8},
        {"nothing cached", 1, 0, 8},
        {"no rows (one-row mask)", 1, 8, 0},
        {"negative width", 1, -8, 8},
        {"negative height", 1, 8, -8},
    };
    for (const none_case& c : cases) {
        SCOPED_TRACE(c.name);
        make_frame(16, 16);
        // Both kinds of image are loaded and both would show if drawn: opaque black in colour,
        // white in monochrome. The loop then changes only the fields that should prevent drawing.
        colour_image(8, 8, [](int, int) { return 0xFF000000u; });
        mono_image(8, 8, [](int, int) { return 0; }, [](int, int) { return 1; });
        for (int mono = 0; mono < 2; mono++) {
            pr.cursor_mono = mono;
            pr.cursor_visible = c.visible;
            pr.cursor_w = c.w;
            pr.cursor_h = c.h;
            pr.cursor_x = 2;
            pr.cursor_y = 2;
            cursor_rect b = cursor_bounds(&pr, fw, fh);
            EXPECT_EQ(b.w, 0);
            EXPECT_EQ(b.h, 0);
            cursor_composite(&pr, frame(), fw, fh);
            EXPECT_EQ(check([](int, int, bgr*) { return false; }), 0);
        }
    }
    // An empty frame is not touched either.
    make_frame(4, 4);
    pr.cursor_visible = 1;
    colour_image(8, 8, [](int, int) { return 0xFF000000u; });
    // Here the image is visible and in place, so the frame size alone has to stop the drawing. The
    // buffer is really 4 x 4, so a pixel drawn would land in it or in its guards.
    cursor_composite(&pr, frame(), 0, 4);
    cursor_composite(&pr, frame(), 4, 0);
    cursor_composite(&pr, frame(), -4, -4);
    EXPECT_EQ(check([](int, int, bgr*) { return false; }), 0);
}

TEST_F(CompositeTest, AlphaBlendWorkedValues) {
    struct blend_case { uint8_t alpha; bgr s, d, want; };
    // The quotient is truncated, not rounded: 100 * 100 + 200 * 155 = 41,000, and 41,000 / 255 is
    // 160.8, which gives 160. Alpha 255 and alpha 0 have to return the source and the frame byte
    // exactly.
    const blend_case cases[] = {
        {255, {0x37, 0x00, 0xFF}, {0xC8, 0xFF, 0x00}, {0x37, 0x00, 0xFF}},
        {100, {100, 255, 0}, {200, 0, 255}, {160, 100, 155}},   // 41,000 / 255 = 160
        {128, {255, 0, 128}, {0, 255, 128}, {128, 127, 128}},
        {1, {200, 255, 0}, {50, 0, 255}, {50, 1, 254}},         // 12,900 / 255 = 50
        {254, {0, 255, 10}, {255, 0, 20}, {1, 254, 10}},
        {0, {200, 200, 200}, {50, 60, 70}, {50, 60, 70}},
    };
    for (const blend_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "alpha " << (int)c.alpha);
        make_frame(3, 3);
        uint8_t* p = frame() + (1 * 3 + 1) * 4;
        p[0] = c.d.b; p[1] = c.d.g; p[2] = c.d.r;
        colour_image(1, 1, [&](int, int) {
            return (uint32_t)c.alpha << 24 | (uint32_t)c.s.r << 16 | (uint32_t)c.s.g << 8 | c.s.b;
        });
        pr.cursor_x = 1;
        pr.cursor_y = 1;
        cursor_composite(&pr, frame(), fw, fh);
        EXPECT_EQ(p[0], c.want.b);
        EXPECT_EQ(p[1], c.want.g);
        EXPECT_EQ(p[2], c.want.r);
        // Puts the background back into the three bytes judged above so that check can cover the
        // whole frame. The fourth byte is not restored, so check still sees whether it was
        // written.
        p[0] = bg_byte(1, 1, 0); p[1] = bg_byte(1, 1, 1); p[2] = bg_byte(1, 1, 2);
        EXPECT_EQ(check([](int, int, bgr*) { return false; }), 0);  // neighbours, fourth byte, guards
    }
}

TEST_F(CompositeTest, MonochromeRules) {
    struct mono_case { uint8_t a, b; bgr want; };
    const bgr frame_px = {0x12, 0x34, 0x56};
    // The inverted pixel is each byte XOR 0xFF: 0x12 becomes 0xED, 0x34 becomes 0xCB and 0x56
    // becomes 0xA9. Only the four pairs of 0 and 1 mean anything; a nonzero value other than 1
    // must not be taken for 1.
    const mono_case cases[] = {
        {0, 0, {0, 0, 0}},          // black
        {0, 1, {255, 255, 255}},    // white
        {1, 0, frame_px},           // transparent
        {1, 1, {0xED, 0xCB, 0xA9}}, // inverted
        {0, 2, frame_px},           // other values: unchanged
        {2, 1, frame_px},
        {255, 255, frame_px},
    };
    for (const mono_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "AND " << (int)c.a << " XOR " << (int)c.b);
        make_frame(3, 3);
        uint8_t* p = frame() + (1 * 3 + 1) * 4;
        p[0] = frame_px.b; p[1] = frame_px.g; p[2] = frame_px.r; p[3] = 0x78;
        mono_image(1, 1, [&](int, int) { return c.a; }, [&](int, int) { return c.b; });
        pr.cursor_x = 1;
        pr.cursor_y = 1;
        cursor_composite(&pr, frame(), fw, fh);
        EXPECT_EQ(p[0], c.want.b);
        EXPECT_EQ(p[1], c.want.g);
        EXPECT_EQ(p[2], c.want.r);
        EXPECT_EQ(p[3], 0x78);
        p[0] = bg_byte(1, 1, 0); p[1] = bg_byte(1, 1, 1); p[2] = bg_byte(1, 1, 2); p[3] = bg_byte(1, 1, 3);
        EXPECT_EQ(check([](int, int, bgr*) { return false; }), 0);
    }
}

TEST(CursorBlend, DivisionBy255IsExact) {
    int bad = 0;
    // 65,025 is 255 * 255, the most that s * a + d * (255 - a) can reach when the three are bytes,
    // so the loop covers each value the blend can pass.
    for (uint32_t x = 0; x <= 65025; x++) bad += cursor_div255(x) != x / 255;
    EXPECT_EQ(bad, 0);
}

// Every source byte, alpha and frame byte through the compositor: a 256x256
// image (column = source byte, row = alpha) over 256 uniform frames.
TEST_F(CompositeTest, BlendExactForEveryInput) {
    // Each channel runs through all 256 values along a row: blue as j, green as 255 - j and red as
    // j * 7 modulo 256, which repeats none because 7 is odd. The row supplies the alpha.
    colour_image(256, 256, [](int j, int r) {
        return (uint32_t)r << 24 | (uint32_t)((j * 7) & 0xFF) << 16 | (uint32_t)(255 - j) << 8 | (uint32_t)j;
    });
    pr.cursor_x = 0;
    pr.cursor_y = 0;
    std::vector<uint8_t> img(256 * 256 * 4);
    long long bad = 0;
    for (uint32_t d = 0; d < 256; d++) {
        // The frame is refilled for each d because the compositor blends in place. The three
        // channels get different values, but each still passes through all 256 as d does, so each
        // channel meets every combination.
        for (size_t i = 0; i < img.size(); i += 4) {
            img[i] = (uint8_t)d; img[i + 1] = (uint8_t)(255 - d); img[i + 2] = (uint8_t)(d ^ 0x5A); img[i + 3] = 0x33;
        }
        cursor_composite(&pr, img.data(), 256, 256);
        for (uint32_t r = 0; r < 256; r++)
            for (uint32_t j = 0; j < 256; j++) {
                const uint8_t* p = &img[(r * 256 + j) * 4];
                const uint8_t* s = &rgba[(r * 256 + j) * 4];
                const uint32_t dv[3] = {d, 255 - d, d ^ 0x5A};
                for (int k = 0; k < 3; k++) bad += p[k] != (s[k] * r + dv[k] * (255 - r)) / 255;
                bad += p[3] != 0x33;
            }
    }
    EXPECT_EQ(bad, 0);
}

// On a frame scaled down by n the pointer is drawn at 1/n in its place: each
// kept pixel as the full-size frame would be, pointer drawn, then scaled. A
// desktop even within each box (full-size pixel (u, v) is kept pixel
// (u / n, v / n)) gives that reference exactly, for every kind of image, at
// the edges where the last boxes are narrower and where the image hangs off
// the screen.
TEST_F(CompositeTest, OnAScaledFrameAsTheFullSizeFrameDrawnThenScaled) {
    struct scaled_case {
        const char* name;
        uint32_t src_w, src_h, n;
        int32_t x, y;
        uint32_t hot_x, hot_y;
    };
    // Sizes that n does not divide: 61 x 41 by 2 keeps 31 x 21 pixels with a last column and row
    // one pixel wide, and 62 x 40 by 3 keeps 21 x 14 with a last column two wide and a last row
    // one high. Positions are in full-size pixels.
    const scaled_case cases[] = {
        {"inside, hot spot", 61, 41, 2, 17, 9, 3, 2},
        {"over the single last column and row", 61, 41, 2, 52, 36, 0, 0},
        {"off the left and the top", 61, 41, 2, 2, 1, 7, 5},
        {"a third", 62, 40, 3, 10, 11, 1, 1},
        {"a third, off the right and the bottom", 62, 40, 3, 55, 33, 0, 0},
        {"outside the screen", 61, 41, 2, 61, 10, 0, 0},
    };
    const int IW = 20, IH = 10;
    for (int kind = 0; kind < 3; kind++) {  // colour with alpha, monochrome, masked colour
        for (const scaled_case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " kind " << kind);
            if (kind == 1) {
                mono_image(IW, IH, pattern_a, pattern_b);
            } else {
                colour_image(IW, IH, [&](int j, int r) {
                    // Kind 2 gives each pixel alpha 255 or 0 and nothing between, as a colour
                    // cursor gets from its mask. Kind 0 spreads alpha over the whole range.
                    uint32_t a = kind == 2 ? (j + r) % 3 == 0 ? 0xFFu : 0u : (uint32_t)(j * 13 + r * 29) & 0xFF;
                    return a << 24 | (uint32_t)(0x40 + 9 * r) << 16 | (uint32_t)(0xF0 - 5 * j) << 8 | (uint32_t)(j * r);
                });
            }
            pr.cursor_masked = kind == 2;
            pr.cursor_x = c.x;
            pr.cursor_y = c.y;
            pr.hotspot_x = c.hot_x;
            pr.hotspot_y = c.hot_y;

            // The reference: the full-size frame, drawn on as a whole frame is.
            memset(&pr.held_shape, 0, sizeof pr.held_shape);
            std::vector<uint8_t> full((size_t)c.src_w * c.src_h * 4);
            for (uint32_t v = 0; v < c.src_h; v++)
                for (uint32_t u = 0; u < c.src_w; u++)
                    for (int k = 0; k < 4; k++) full[((size_t)v * c.src_w + u) * 4 + k] = bg_byte(u / c.n, v / c.n, k);
            // With held_shape cleared this draws at full size. Its rectangle is kept, because the
            // one reported for the scaled frame has to be this one passed through
            // frame_shape_rect.
            cursor_rect whole = cursor_composite(&pr, full.data(), (int32_t)c.src_w, (int32_t)c.src_h);

            ASSERT_EQ(frame_shape_of(c.src_w, c.src_h, &pr.held_shape), 0);
            pr.held_shape.scale = c.n;  // a small frame, scaled as a large one would be
            // Rounded up, so the partial box at the right edge is kept: (61 + 1) / 2 = 31 and (62
            // + 2) / 3 = 21.
            pr.held_shape.w = (c.src_w + c.n - 1) / c.n;
            pr.held_shape.h = (c.src_h + c.n - 1) / c.n;
            make_frame((int32_t)pr.held_shape.w, (int32_t)pr.held_shape.h);
            cursor_rect drawn = cursor_composite(&pr, frame(), fw, fh);
            cursor_rect want_box = frame_shape_rect(&pr.held_shape, whole);
            EXPECT_EQ(drawn.x, want_box.x);
            EXPECT_EQ(drawn.y, want_box.y);
            EXPECT_EQ(drawn.w, want_box.w);
            EXPECT_EQ(drawn.h, want_box.h);
            cursor_rect bounds = cursor_bounds(&pr, fw, fh);
            EXPECT_EQ(bounds.w, drawn.w);
            EXPECT_EQ(bounds.x, drawn.x);
            if (c.x >= (int32_t)c.src_w) {
                EXPECT_EQ(drawn.w, 0);
            } else {
                EXPECT_GT(drawn.w, 0);
            }

            int bad = 0;
            for (int y = 0; y < fh; y++)
                for (int x = 0; x < fw; x++)
                    for (int k = 0; k < 4; k++) {
                        // Averages the box of full-size pixels behind one kept pixel, rounded to
                        // nearest. count is what really lies inside the screen: with n = 2 it is 4
                        // in the interior, 2 in the last column or row and 1 in the corner, so
                        // dividing by n * n would darken the edges.
                        uint32_t sum = 0, count = 0;
                        for (uint32_t v = y * c.n; v < (y + 1) * c.n && v < c.src_h; v++)
                            for (uint32_t u = x * c.n; u < (x + 1) * c.n && u < c.src_w; u++, count++)
                                sum += full[((size_t)v * c.src_w + u) * 4 + k];
                        uint8_t want = (uint8_t)((sum + count / 2) / count);
                        uint8_t got = frame()[((size_t)y * fw + x) * 4 + k];
                        if (got != want && bad++ == 0)
                            ADD_FAILURE() << "kept pixel (" << x << ", " << y << ") byte " << k << " is " << (int)got
                                          << ", wanted " << (int)want;
                    }
            EXPECT_EQ(bad, 0);
            for (size_t i = 0; i < kPad; i++) {
                EXPECT_EQ(buf[i], 0xEE);
                EXPECT_EQ(buf[buf.size() - 1 - i], 0xEE);
            }
        }
    }
}

// Image bytes of pixels outside the frame are never read: they sit on pages
// that cannot be read.
TEST(CursorCompositeReads, ClippedPixelsAreNotRead) {
    // The page size is needed because access can only be withdrawn for whole pages.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t page = si.dwPageSize;
    struct read_case {
        const char* name;
        int32_t x, y;
        uint32_t hot_x, hot_y;
        size_t first, end;  // image entries [first, end) are readable
        int drawn;          // frame pixels covered
    };
    // A 20x10 image (200 entries) on a 32x16 frame.
    const read_case cases[] = {
        // left -7, top -3: rows 0-2 and, in row 3, columns 0-6 come first.
        {"clipped left and top", 3, 2, 10, 5, 3 * 20 + 7, 200, 13 * 7},
        // Columns 0-6 and rows 0-3 inside; row 3 column 7 is the first entry after.
        {"clipped right and bottom", 25, 12, 0, 0, 0, 3 * 20 + 7, 7 * 4},
    };
    for (const read_case& c : cases) {
        for (int mono = 0; mono < 2; mono++) {
            SCOPED_TRACE(testing::Message() << c.name << (mono ? " (monochrome)" : " (colour)"));
            // Per buffer: [no access][readable][no access]; the readable entries
            // start at the readable page or end at its end.
            uint8_t* blocks[3];
            uint8_t* images[3];
            for (int b = 0; b < 3; b++) {
                // Bytes per image entry: four in the colour buffer, one in either mask buffer. The
                // limits in the case table are in entries and are scaled by this.
                size_t unit = b == 0 ? 4 : 1;
                uint8_t* base = (uint8_t*)VirtualAlloc(NULL, page * 3, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
                ASSERT_NE(base, nullptr);
                blocks[b] = base;
                uint8_t* open = base + page;
                for (size_t i = 0; i < page; i += unit) {
                    if (unit == 4) { open[i] = 0x11; open[i + 1] = 0x22; open[i + 2] = 0x33; open[i + 3] = 255; }
                    else open[i] = b == 1 ? 0 : 1;  // AND 0, XOR 1: white
                }
                DWORD old;
                // Protected only after the middle page was filled. From here on a read one byte
                // outside that page raises an exception.
                ASSERT_TRUE(VirtualProtect(base, page, PAGE_NOACCESS, &old));
                ASSERT_TRUE(VirtualProtect(open + page, page, PAGE_NOACCESS, &old));
                // Places the image so that the boundary falls on the page's edge. In the first
                // case entry 67 is the first byte of the open page, so the colour image begins 268
                // bytes earlier, in the closed one. In the second case entry 66 ends the open page
                // and entry 67 is already out of reach.
                images[b] = c.first > 0 ? open - c.first * unit : open + page - c.end * unit;
            }
            presenter pr;
            memset(&pr, 0, sizeof pr);
            pr.cursor_rgba = images[0];
            pr.cursor_and = images[1];
            pr.cursor_xor = images[2];
            pr.cursor_visible = 1;
            pr.cursor_w = 20;
            pr.cursor_h = 10;
            pr.cursor_mono = mono;
            pr.cursor_x = c.x;
            pr.cursor_y = c.y;
            pr.hotspot_x = c.hot_x;
            pr.hotspot_y = c.hot_y;
            std::vector<uint8_t> frame(32 * 16 * 4, 0x40);
            cursor_composite(&pr, frame.data(), 32, 16);
            int drawn = 0;
            // Counts by the first byte of each pixel. The background 0x40 differs from both the
            // colour image's 0x11 and the white of the monochrome one, so each covered pixel
            // counts once: 13 * 7 = 91 or 7 * 4 = 28.
            for (size_t i = 0; i < frame.size(); i += 4) drawn += frame[i] != 0x40;
            EXPECT_EQ(drawn, c.drawn);
            // A release frees the whole reservation and requires the size 0 and the base address,
            // which is why blocks keeps the base apart from the shifted image pointers.
            for (int b = 0; b < 3; b++) VirtualFree(blocks[b], 0, MEM_RELEASE);
        }
    }
}

}  // namespace
