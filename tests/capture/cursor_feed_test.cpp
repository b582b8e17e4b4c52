// The pointer as the duplication reports it: frame informations and pointer
// shapes through dda_pointer_update and the presenter's cursor feed into a
// published frame, compared pixel for pixel with a drawing made here; the
// shape conversion's limits; the feed's hand-over of shapes.
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstring>
#include <functional>
#include <vector>

#include "capture/dda_pointer.h"
#include "consumer/deskring_consumer.h"
#include "presenter/cursor.h"
#include "presenter/cursor_feed.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "support/log.h"
#include "tests/capture/dxgi_fake.h"
#include "tests/support/test_producer.h"

namespace {

// ---- a shape as the duplication hands it out ---------------------------------------------

using dxgi_fake::dxgi_shape;

// Colour or masked colour: pixel (j, r) from `px`, rows padded to `pitch`.
dxgi_shape colour_shape(UINT type, UINT w, UINT h, POINT hot, const std::function<uint32_t(UINT, UINT)>& px,
                        UINT pad = 0) {
    dxgi_shape s = {type, w, h, w * 4 + pad, hot, {}};
    s.bytes.assign((size_t)s.pitch * h, 0xCD);
    for (UINT r = 0; r < h; r++)
        for (UINT j = 0; j < w; j++) {
            uint32_t v = px(j, r);
            memcpy(&s.bytes[(size_t)r * s.pitch + j * 4], &v, 4);
        }
    return s;
}
// Monochrome: and(j, r) and xor(j, r) bits, AND rows first.
dxgi_shape mono_shape(UINT w, UINT h, POINT hot, const std::function<int(UINT, UINT)>& and_bit,
                      const std::function<int(UINT, UINT)>& xor_bit) {
    UINT pitch = ((w + 31) / 32) * 4;
    dxgi_shape s = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, w, h * 2, pitch, hot, {}};
    s.bytes.assign((size_t)pitch * h * 2, 0);
    for (UINT r = 0; r < h; r++)
        for (UINT j = 0; j < w; j++) {
            if (and_bit(j, r)) s.bytes[(size_t)r * pitch + j / 8] |= (uint8_t)(0x80 >> (j % 8));
            if (xor_bit(j, r)) s.bytes[(size_t)(h + r) * pitch + j / 8] |= (uint8_t)(0x80 >> (j % 8));
        }
    return s;
}

// ---- the drawing the published frame must equal ----------------------------------------------

const int32_t W = 96, H = 64;

uint32_t desktop_pixel(int32_t x, int32_t y) {
    return (uint32_t)(x * 3 & 0xff) | (uint32_t)(y * 5 & 0xff) << 8 | (uint32_t)((x ^ y) & 0xff) << 16 | 0x78000000u;
}

// The pointer as Windows draws it, top-left at (left, top), over the desktop.
std::vector<uint32_t> expected_frame(const dxgi_shape* s, int visible, int32_t left, int32_t top) {
    std::vector<uint32_t> f((size_t)W * H);
    for (int32_t y = 0; y < H; y++)
        for (int32_t x = 0; x < W; x++) f[(size_t)y * W + x] = desktop_pixel(x, y);
    if (!s || !visible) return f;
    int32_t rows = s->type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME ? (int32_t)s->height / 2 : (int32_t)s->height;
    for (int32_t r = 0; r < rows && r < 256; r++)
        for (int32_t j = 0; j < (int32_t)s->width && j < 256; j++) {
            int32_t x = left + j, y = top + r;
            if (x < 0 || y < 0 || x >= W || y >= H) continue;
            uint8_t* d = reinterpret_cast<uint8_t*>(&f[(size_t)y * W + x]);
            if (s->type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME) {
                int a = (s->bytes[(size_t)r * s->pitch + j / 8] >> (7 - j % 8)) & 1;
                int b = (s->bytes[(size_t)(rows + r) * s->pitch + j / 8] >> (7 - j % 8)) & 1;
                for (int k = 0; k < 3; k++) {
                    if (!a && !b) d[k] = 0;
                    else if (!a && b) d[k] = 255;
                    else if (a && b) d[k] = (uint8_t)(255 - d[k]);
                }
                continue;
            }
            const uint8_t* p = &s->bytes[(size_t)r * s->pitch + (size_t)j * 4];
            for (int k = 0; k < 3; k++) {
                if (s->type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR)
                    d[k] = p[3] == 0 ? p[k] : (uint8_t)(d[k] ^ p[k]);
                else
                    d[k] = (uint8_t)((p[k] * p[3] + d[k] * (255 - p[3])) / 255);
            }
        }
    return f;
}

// ---- the presenter, with a test clock ------------------------------------------------------

uint64_t& g_ns = test_clock_ns;
// The tick count follows the counter.
DWORD WINAPI clock_tick() { return (DWORD)(g_ns / 1000000); }
int g_platform_polls;
BOOL WINAPI counted_cursor_info(PCURSORINFO) { g_platform_polls++; return FALSE; }

// One frame information: what AcquireNextFrame reports about the pointer.
struct pointer_step {
    int mouse_update;      // LastMouseUpdateTime not 0
    int visible;
    int32_t x, y;          // PointerPosition.Position: the shape's top-left
    const dxgi_shape* shape;  // PointerShapeBufferSize not 0: this shape
};

class CursorFeedTest : public ::testing::Test {
protected:
    test_producer prod;
    region_info& info = prod.region;
    presenter& pr = prod.pr;
    present_loop& loop = prod.loop;
    consumer_access& access = prod.access;
    dxgi_fake::fake_world world;  // the duplication's: GetFramePointerShape answers world.pointer_shape
    IDXGIOutputDuplication* dup = nullptr;
    dda_pointer ptr;
    std::vector<uint8_t> shape_buffer = std::vector<uint8_t>(DDA_POINTER_BUFFER_BYTES);
    std::vector<uint32_t> desktop = std::vector<uint32_t>((size_t)W * H);

    void SetUp() override {
        open_producer();
        for (int32_t y = 0; y < H; y++)
            for (int32_t x = 0; x < W; x++) desktop[(size_t)y * W + x] = desktop_pixel(x, y);
    }
    void TearDown() override { close_producer(); }
    // The producer with its cursor feed open, at 10 s on the test clock.
    void open_producer() {
        ASSERT_EQ(test_producer_open(&prod, 30), 0);
        present_os.get_tick_count = clock_tick;
        cursor_os.get_cursor_info = counted_cursor_info;
        g_platform_polls = 0;
        ASSERT_EQ(cursor_feed_open(&pr), 0);
        memset(&ptr, 0, sizeof ptr);
        ptr.buffer = shape_buffer.data();
        present_loop_init(&pr, &loop);
        world = dxgi_fake::fake_world();
        dup = dxgi_fake::held_duplication(world);
    }
    void close_producer() {
        cursor_feed_close(&pr);
        test_producer_close(&prod);
    }
    void report(const pointer_step& s) {
        DXGI_OUTDUPL_FRAME_INFO fi;
        memset(&fi, 0, sizeof fi);
        fi.LastMouseUpdateTime.QuadPart = s.mouse_update ? 1234 : 0;
        fi.PointerPosition.Visible = s.visible;
        fi.PointerPosition.Position.x = s.x;
        fi.PointerPosition.Position.y = s.y;
        world.pointer_shape = s.shape;
        fi.PointerShapeBufferSize = s.shape ? (UINT)s.shape->bytes.size() : 0;
        dda_pointer_update(&pr, &ptr, dup, &fi);
    }
    uint64_t published() { return info.producer->frame_count; }
    std::vector<uint32_t> newest() {
        std::vector<uint32_t> out((size_t)W * H);
        consumer_frame f;
        EXPECT_EQ(consumer_read_frame(&access, &f, out.data(), out.size() * 4, 1), DESKRING_OK);
        EXPECT_EQ(f.desc.width, (uint32_t)W);
        EXPECT_EQ(f.desc.height, (uint32_t)H);
        return out;
    }
    // The first pixel that differs, or -1.
    static long first_difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
        for (size_t i = 0; i < a.size(); i++)
            if (a[i] != b[i]) return (long)i;
        return -1;
    }
};

// Shapes of the table.
const POINT HOT0 = {0, 0}, HOT_ARROW = {2, 3};
uint32_t arrow_px(UINT j, UINT r) {
    uint32_t a = (j + r) % 3 == 0 ? 255u : ((j + r) % 3 == 1 ? 128u : 0u);  // opaque, half, transparent
    return (a << 24) | (uint32_t)(40 + 20 * j) << 16 | (uint32_t)(200 - 10 * r) << 8 | 0x33u;
}
const dxgi_shape ARROW = colour_shape(DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 12, 16, HOT_ARROW, arrow_px);
const dxgi_shape HAND = colour_shape(DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 10, 10, {5, 1},
                                     [](UINT j, UINT r) { return 0xFF000000u | (j * 25u) << 8 | r * 25u; }, 8);
// Mask 0: the colour replaces the desktop; mask 0xFF: XORed into it (0 leaves it, white inverts).
const dxgi_shape MASKED = colour_shape(DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR, 16, 16, {8, 8}, [](UINT j, UINT r) {
    if (j < 8) return 0x00000000u | (j * 30u) << 16 | r * 15u;                 // mask 0
    return r < 8 ? 0xFF000000u : 0xFFFFFFFFu;  // mask 0xFF: colour 0 (leaves), or white (inverts)
});
const dxgi_shape MONO = mono_shape(32, 32, {1, 1}, [](UINT j, UINT r) { return (int)(((j % 8 < 3) + r / 8) & 1); },
                                   [](UINT j, UINT r) { return (int)((j / 4 + r / 16) & 1); });
// Pointer size 4 in the accessibility settings: 64 x 64.
const dxgi_shape BIG = colour_shape(DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 64, 64, {0, 0}, [](UINT j, UINT r) {
    return (j + r < 64 ? 0xFF000000u : 0u) | (uint32_t)(j * 4) << 16 | (uint32_t)(r * 4) << 8 | 0x80u;
});

struct pointer_case {
    const char* name;
    std::vector<pointer_step> steps;  // reported before the one publication
    const dxgi_shape* drawn;          // what the frame shows, at
    int visible;
    int32_t left, top;
};

TEST_F(CursorFeedTest, FrameInformationsAndShapesGiveThePublishedPixels) {
    const pointer_case cases[] = {
        {"position and shape together", {{1, 1, 20, 10, &ARROW}}, &ARROW, 1, 20, 10},
        {"position only, after a shape", {{1, 1, 20, 10, &ARROW}, {1, 1, 33, 21, nullptr}}, &ARROW, 1, 33, 21},
        {"shape only: drawn at the last top-left", {{1, 1, 20, 10, &ARROW}, {0, 0, 0, 0, &HAND}}, &HAND, 1, 20, 10},
        {"shape before any position: nothing drawn", {{0, 0, 0, 0, &ARROW}}, nullptr, 0, 0, 0},
        {"hidden", {{1, 1, 20, 10, &ARROW}, {1, 0, 99, 99, nullptr}}, &ARROW, 0, 20, 10},
        {"hidden, then shown at a new place", {{1, 1, 20, 10, &ARROW}, {1, 0, 0, 0, nullptr}, {1, 1, 5, 6, nullptr}},
         &ARROW, 1, 5, 6},
        {"no pointer news leaves it", {{1, 1, 20, 10, &ARROW}, {0, 1, 70, 50, nullptr}}, &ARROW, 1, 20, 10},
        {"masked colour over the desktop", {{1, 1, 40, 30, &MASKED}}, &MASKED, 1, 40, 30},
        {"monochrome", {{1, 1, 50, 20, &MONO}}, &MONO, 1, 50, 20},
        {"64 x 64 enlarged pointer", {{1, 1, 16, 0, &BIG}}, &BIG, 1, 16, 0},
        {"off the left edge", {{1, 1, -5, 20, &BIG}}, &BIG, 1, -5, 20},
        {"off the top edge", {{1, 1, 30, -40, &BIG}}, &BIG, 1, 30, -40},
        {"off the right edge", {{1, 1, W - 10, 20, &BIG}}, &BIG, 1, W - 10, 20},
        {"off the bottom edge", {{1, 1, 30, H - 3, &MONO}}, &MONO, 1, 30, H - 3},
        {"wholly outside", {{1, 1, W, H, &ARROW}}, &ARROW, 1, W, H},
    };
    for (const pointer_case& c : cases) {
        SCOPED_TRACE(c.name);
        close_producer();
        open_producer();
        present_submit(&pr, desktop.data(), W, H, W * 4);
        for (const pointer_step& s : c.steps) report(s);
        present_pass(&pr, &loop);
        ASSERT_EQ(published(), 1u);
        std::vector<uint32_t> want = expected_frame(c.drawn, c.visible, c.left, c.top);
        std::vector<uint32_t> got = newest();
        long at = first_difference(got, want);
        EXPECT_EQ(at, -1) << "pixel (" << at % W << ", " << at / W << "): 0x" << std::hex << got[at < 0 ? 0 : at]
                          << " want 0x" << want[at < 0 ? 0 : at];
        EXPECT_EQ(g_platform_polls, 0) << "the platform was asked for the cursor";
    }
}

TEST_F(CursorFeedTest, APointerMoveOrShapeAloneIsRepublishedAndStillnessIsNot) {
    present_submit(&pr, desktop.data(), W, H, W * 4);
    report({1, 1, 10, 10, &ARROW});
    present_pass(&pr, &loop);
    ASSERT_EQ(published(), 1u);
    g_ns += 100000000;  // well past the interval
    present_pass(&pr, &loop);
    EXPECT_EQ(published(), 1u) << "nothing changed";
    report({1, 1, 11, 12, nullptr});
    g_ns += 100000000;
    present_pass(&pr, &loop);
    EXPECT_EQ(published(), 2u);
    EXPECT_EQ(first_difference(newest(), expected_frame(&ARROW, 1, 11, 12)), -1);
    // A report that repeats the same position changes nothing.
    report({1, 1, 11, 12, nullptr});
    g_ns += 100000000;
    present_pass(&pr, &loop);
    EXPECT_EQ(published(), 2u);
    // A new shape alone (an animation frame, a text cursor) is a change.
    report({0, 0, 0, 0, &HAND});
    g_ns += 100000000;
    present_pass(&pr, &loop);
    EXPECT_EQ(published(), 3u);
    EXPECT_EQ(first_difference(newest(), expected_frame(&HAND, 1, 11, 12)), -1);
}

TEST_F(CursorFeedTest, TheNewestOfSeveralShapesIsTakenAndNoRecordIsShared) {
    // Three shapes posted before one take: the last is drawn; after it, the
    // three records are still three different ones.
    report({1, 1, 10, 10, &ARROW});
    report({0, 0, 0, 0, &HAND});
    report({0, 0, 0, 0, &MASKED});
    present_submit(&pr, desktop.data(), W, H, W * 4);
    present_pass(&pr, &loop);
    EXPECT_EQ(first_difference(newest(), expected_frame(&MASKED, 1, 10, 10)), -1);
    cursor_feed* f = pr.cursor_feed;
    EXPECT_NE(f->spare, f->latest);
    EXPECT_NE(f->spare, f->taken);
    EXPECT_NE(f->latest, f->taken);
}

TEST_F(CursorFeedTest, ShapesThatCannotBeReadOrDrawn) {
    dxgi_shape huge = colour_shape(DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 600, 600, HOT0, [](UINT, UINT) { return ~0u; });
    // Too large for the buffer: nothing drawn rather than the old shape.
    report({1, 1, 10, 10, &ARROW});
    report({0, 0, 0, 0, &huge});
    present_submit(&pr, desktop.data(), W, H, W * 4);
    present_pass(&pr, &loop);
    EXPECT_EQ(first_difference(newest(), expected_frame(nullptr, 0, 0, 0)), -1);
    // Any other failure keeps the shape drawn before.
    report({0, 0, 0, 0, &HAND});
    world.pointer_shape_hr = DXGI_ERROR_INVALID_CALL;
    report({1, 1, 12, 14, &ARROW});
    g_ns += 100000000;
    present_pass(&pr, &loop);
    EXPECT_EQ(first_difference(newest(), expected_frame(&HAND, 1, 12, 14)), -1);
}

TEST(DdaPointerShapeTest, ConversionLimits) {
    std::vector<uint8_t> bytes(1 << 20, 0xFF);
    struct row {
        const char* name;
        UINT type, width, height, pitch;
        uint32_t size;
        int32_t w, h, kind;  // w 0: empty
    };
    const row rows[] = {
        {"colour", 2, 32, 32, 128, 4096, 32, 32, CURSOR_KIND_COLOUR},
        {"masked colour", 4, 32, 32, 128, 4096, 32, 32, CURSOR_KIND_MASKED},
        {"monochrome 32 x 32", 1, 32, 64, 4, 256, 32, 32, CURSOR_KIND_MONO},
        {"monochrome, odd height: last row unused", 1, 32, 33, 4, 132, 32, 16, CURSOR_KIND_MONO},
        {"monochrome of one row: empty", 1, 32, 1, 4, 4, 0, 0, 0},
        {"colour pitch below the row: empty", 2, 32, 32, 124, 4096, 0, 0, 0},
        {"monochrome pitch below the row: empty", 1, 33, 64, 4, 4096, 0, 0, 0},
        {"rows beyond the bytes: empty", 2, 32, 32, 128, 4095, 0, 0, 0},
        {"last row without its padding fits", 2, 32, 32, 160, 160 * 31 + 128, 32, 32, CURSOR_KIND_COLOUR},
        {"unknown type: empty", 3, 32, 32, 128, 4096, 0, 0, 0},
        {"zero width: empty", 2, 0, 32, 128, 4096, 0, 0, 0},
        {"300 x 300 colour: the top-left 256 x 256", 2, 300, 300, 1200, 360000, 256, 256, CURSOR_KIND_COLOUR},
        {"300 wide monochrome of 600 lines: 256 x 256", 1, 300, 600, 40, 24000, 256, 256, CURSOR_KIND_MONO},
    };
    static cursor_shape out;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        DXGI_OUTDUPL_POINTER_SHAPE_INFO si = {r.type, r.width, r.height, r.pitch, {7, 9}};
        memset(&out, 0x5A, sizeof out);
        dda_pointer_shape_convert(&si, bytes.data(), r.size, &out);
        EXPECT_EQ(out.w, r.w);
        EXPECT_EQ(out.h, r.h);
        if (r.w) {
            EXPECT_EQ(out.kind, r.kind);
        }
        EXPECT_EQ(out.hotspot_x, 7u);
        EXPECT_EQ(out.hotspot_y, 9u);
    }
    // Monochrome halves: the XOR rows are the lower half of the scan lines.
    dxgi_shape m = mono_shape(8, 4, HOT0, [](UINT j, UINT) { return (int)(j == 0); }, [](UINT j, UINT r) { return (int)(j == r); });
    DXGI_OUTDUPL_POINTER_SHAPE_INFO si = {m.type, m.width, m.height, m.pitch, m.hotspot};
    dda_pointer_shape_convert(&si, m.bytes.data(), (uint32_t)m.bytes.size(), &out);
    ASSERT_EQ(out.h, 4);
    for (int r = 0; r < 4; r++)
        for (int j = 0; j < 8; j++) {
            EXPECT_EQ(out.and_mask[r * 8 + j], j == 0 ? 1 : 0) << r << "," << j;
            EXPECT_EQ(out.xor_mask[r * 8 + j], j == r ? 1 : 0) << r << "," << j;
        }
}

TEST(CursorMaskedRowTest, MaskZeroReplacesAnyOtherXors) {
    // Frame pixels 0x12 0x34 0x56, fourth byte 0x78.
    uint8_t frame[4 * 4] = {0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78,
                            0x12, 0x34, 0x56, 0x78};
    const uint8_t image[4 * 4] = {0xAA, 0xBB, 0xCC, 0x00,  // replaces
                                  0xFF, 0xFF, 0xFF, 0xFF,  // inverts
                                  0x00, 0x00, 0x00, 0xFF,  // leaves
                                  0x0F, 0xF0, 0x01, 0x80}; // any non-zero mask XORs
    cursor_masked_row(frame, image, 4);
    const uint8_t want[4 * 4] = {0xAA, 0xBB, 0xCC, 0x78, 0xED, 0xCB, 0xA9, 0x78,
                                 0x12, 0x34, 0x56, 0x78, 0x1D, 0xC4, 0x57, 0x78};
    EXPECT_EQ(0, memcmp(frame, want, sizeof want));
}

}  // namespace
