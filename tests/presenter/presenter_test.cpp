// The presenter record: init, its failure paths, and the frame hand-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capture/scrgb.h"
#include "capture/surface_copy.h"
#include "presenter/cursor.h"
#include "presenter/frame_shape.h"
#include "presenter/presenter.h"
#include "support/log.h"
#include "tests/support/os_guard.h"
#include "tests/support/system_text.h"
#include "tests/support/upright.h"

namespace {

std::vector<std::string> g_lines;
void capture_line(const char* l) { g_lines.push_back(l); }

int g_alloc_fail = 0, g_event_fail = 0, g_frees = 0, g_closes = 0;
LPVOID WINAPI failing_alloc(LPVOID a, SIZE_T n, DWORD t, DWORD p) {
    if (g_alloc_fail) return nullptr;
    return VirtualAlloc(a, n, t, p);
}
HANDLE WINAPI failing_event(LPSECURITY_ATTRIBUTES s, BOOL m, BOOL i, LPCSTR n) {
    if (g_event_fail) return nullptr;
    return CreateEventA(s, m, i, n);
}
BOOL WINAPI counting_free(LPVOID a, SIZE_T n, DWORD t) { g_frees++; return VirtualFree(a, n, t); }
BOOL WINAPI counting_close(HANDLE h) { g_closes++; return CloseHandle(h); }
DWORD WINAPI fixed_error() { return 8; }

class PresenterTest : public ::testing::Test {
protected:
    os_guard<present_os_table> keep_present{present_os};
    region_info info;
    presenter pr;
    uint8_t fake_contract[64];
    system_text_scope texts;
    void SetUp() override {
        memset(&info, 0, sizeof info);
        info.producer = (producer_header*)fake_contract;
        info.control = (control_block*)(fake_contract + 8);
        info.ring = fake_contract + 16;
        g_lines.clear();
        g_alloc_fail = g_event_fail = g_frees = g_closes = 0;
        present_os.virtual_alloc = failing_alloc;
        present_os.create_event = failing_event;
        present_os.virtual_free = counting_free;
        present_os.close_handle = counting_close;
        present_os.get_last_error = fixed_error;
        log_set_sink(capture_line);
    }
    void TearDown() override {
        log_set_sink(nullptr);
    }
};

TEST_F(PresenterTest, InitLaysOutArenaAndDefaults) {
    ASSERT_EQ(present_init(&pr, &info, 0), 0);
    EXPECT_EQ(pr.contract.producer, info.producer);
    EXPECT_EQ(pr.contract.control, info.control);
    EXPECT_EQ(pr.contract.ring, info.ring);
    EXPECT_EQ(pr.default_fps, 30);
    EXPECT_EQ(pr.compose_cursor, 1);
    EXPECT_EQ(pr.backend_id, 0u);
    EXPECT_EQ(pr.arena_size, 66748416u);
    EXPECT_EQ(pr.capture_buf, pr.arena);
    EXPECT_EQ(pr.held_buf - pr.arena, 33177600);
    EXPECT_EQ(pr.capture_newest, 0u);
    EXPECT_EQ(pr.held_w, 0u);
    EXPECT_EQ(pr.held_count, 0u);
    EXPECT_TRUE(pr.draw_pointer == cursor_composite);
    EXPECT_EQ(pr.cursor_rgba - pr.arena, 66355200);
    EXPECT_EQ(pr.cursor_and - pr.arena, 66617344);
    EXPECT_EQ(pr.cursor_xor - pr.arena, 66682880);
    EXPECT_EQ(pr.cursor_w, 0);
    EXPECT_EQ(pr.cursor_handle, nullptr);
    EXPECT_NE(pr.frame_event, nullptr);
    pr.cursor_xor[65535] = 1;  // the whole arena is there
    present_fini(&pr);
    EXPECT_EQ(pr.arena, nullptr);
    EXPECT_EQ(pr.frame_event, nullptr);
    EXPECT_EQ(g_frees, 1);
    EXPECT_EQ(g_closes, 1);
    EXPECT_TRUE(g_lines.empty());

    ASSERT_EQ(present_init(&pr, &info, 144), 0);
    EXPECT_EQ(pr.default_fps, 144);
    present_fini(&pr);
}

TEST_F(PresenterTest, ArenaFailureLogsAndHoldsNothing) {
    g_alloc_fail = 1;
    EXPECT_EQ(present_init(&pr, &info, 30), 1);
    EXPECT_EQ(g_lines, std::vector<std::string>{"present: arena VirtualAlloc 63 MiB failed (8)\n"});
    EXPECT_EQ(pr.arena, nullptr);
    EXPECT_EQ(pr.frame_event, nullptr);
}

TEST_F(PresenterTest, EventFailureReleasesArena) {
    g_event_fail = 1;
    EXPECT_EQ(present_init(&pr, &info, 30), 1);
    EXPECT_EQ(g_lines, std::vector<std::string>{"present: CreateEvent failed (8: Not enough memory resources are available to process this command)\n"});
    EXPECT_EQ(pr.arena, nullptr);
    EXPECT_EQ(g_frees, 1);
}

class SubmitTest : public PresenterTest {
protected:
    void SetUp() override {
        PresenterTest::SetUp();
        ASSERT_EQ(present_init(&pr, &info, 30), 0);
    }
    void TearDown() override {
        present_fini(&pr);
        PresenterTest::TearDown();
    }
    bool event_set() { return WaitForSingleObject(pr.frame_event, 0) == WAIT_OBJECT_0; }
};

// A source frame whose pixel (x, y) is x + 65536 * y, with padding bytes 0xEE.
std::vector<uint8_t> source(uint32_t w, uint32_t h, uint32_t stride) {
    std::vector<uint8_t> s((size_t)stride * h, 0xEE);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t v = x + 65536u * y;
            memcpy(&s[(size_t)y * stride + 4 * x], &v, 4);
        }
    return s;
}

TEST_F(SubmitTest, RowsPacked) {
    struct {
        uint32_t w, h, stride;
    } cases[] = {
        {1920, 1080, 7680},
        {1366, 768, 5504},  // 40 bytes of padding per row dropped
        {7, 3, 28},
    };
    uint64_t count = 0;
    for (auto c : cases) {
        SCOPED_TRACE(c.w);
        std::vector<uint8_t> s = source(c.w, c.h, c.stride);
        present_submit(&pr, s.data(), c.w, c.h, c.stride);
        count++;
        EXPECT_EQ(pr.submit_count, count);
        EXPECT_EQ(pr.frame_w, c.w);
        EXPECT_EQ(pr.frame_h, c.h);
        EXPECT_TRUE(event_set());
        int bad = 0;
        for (uint32_t y = 0; y < c.h; y++)
            for (uint32_t x = 0; x < c.w; x++) {
                uint32_t v;
                memcpy(&v, pr.capture_buf + 4 * ((size_t)y * c.w + x), 4);
                bad += v != x + 65536u * y;
            }
        EXPECT_EQ(bad, 0);
    }
}

// ---- frames of every shape: whole when they fit, else scaled ----------------------

TEST(FrameShape, WholeByBytesElseTheSmallestFactorThatFits) {
    struct {
        uint32_t w, h, scale, kept_w, kept_h;
    } cases[] = {
        {1920, 1080, 1, 1920, 1080},
        {1440, 2560, 1, 1440, 2560},  // portrait displays and ultra-wides: whole
        {2160, 3840, 1, 2160, 3840},
        {3840, 1600, 1, 3840, 1600},
        {5120, 1440, 1, 5120, 1440},
        {3840, 2160, 1, 3840, 2160},
        {8294400, 1, 1, 8294400, 1},  // exactly the buffer's bytes, in one row
        {1, 1, 1, 1, 1},
        {3841, 2160, 2, 1921, 1080},  // one column over: halved, rounded up
        {8294401, 1, 2, 4147201, 1},
        {5120, 2160, 2, 2560, 1080},
        {5120, 2880, 2, 2560, 1440},
        {6016, 3384, 2, 3008, 1692},
        {7680, 4320, 2, 3840, 2160},  // halved exactly to the limit
        {7681, 4320, 3, 2561, 1440},
        {15360, 8640, 4, 3840, 2160},
        {61440, 34560, 16, 3840, 2160},
        {61441, 34560, 0, 0, 0},       // needs more than 1/16: not taken
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        frame_shape s;
        EXPECT_EQ(frame_shape_of(c.w, c.h, &s), c.scale ? 0 : 1);
        EXPECT_EQ(s.src_w, c.w);
        EXPECT_EQ(s.src_h, c.h);
        EXPECT_EQ(s.scale, c.scale);
        EXPECT_EQ(s.w, c.kept_w);
        EXPECT_EQ(s.h, c.kept_h);
        if (c.scale) {
            EXPECT_LE((uint64_t)s.w * s.h * 4, PRESENT_FRAME_BYTES);
        }
    }
}

// A rectangle of the frame handed in covers the kept pixels whose boxes it
// touches (the place where a damaged region of a scaled frame is found).
TEST(FrameShape, RectanglesScaleWithThePixels) {
    frame_shape s;
    ASSERT_EQ(frame_shape_of(5121, 2881, &s), 0);  // 1/2: 2561 x 1441, last column and row single
    struct {
        pixel_rect in, out;
    } cases[] = {
        {{0, 0, 2, 2}, {0, 0, 1, 1}},
        {{1, 1, 2, 2}, {0, 0, 2, 2}},          // straddles four boxes
        {{5119, 2879, 10, 10}, {2559, 1439, 2, 2}},  // clipped to the frame, into the single last column
        {{-5, -5, 6, 6}, {0, 0, 1, 1}},
        {{5121, 0, 4, 4}, {0, 0, 0, 0}},       // outside
        {{10, 10, 0, 5}, {0, 0, 0, 0}},
    };
    for (auto c : cases) {
        pixel_rect r = frame_shape_rect(&s, c.in);
        EXPECT_EQ(r.x, c.out.x);
        EXPECT_EQ(r.y, c.out.y);
        EXPECT_EQ(r.w, c.out.w);
        EXPECT_EQ(r.h, c.out.h);
    }
}

// Pixel (x, y) of a test frame: every byte different from its neighbours',
// over the whole range.
uint32_t shape_pixel(uint32_t x, uint32_t y) { return (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (x + y); }

// The reference of a kept frame: each kept pixel the rounded average, byte by
// byte, of the upright pixels of its box; `at(x, y)` gives upright pixels.
template <class F> std::vector<uint32_t> box_reference(const frame_shape& s, F at) {
    std::vector<uint32_t> out((size_t)s.w * s.h);
    const uint32_t n = s.scale;
    for (uint32_t y = 0; y < s.h; y++)
        for (uint32_t x = 0; x < s.w; x++) {
            uint32_t sum[4] = {0, 0, 0, 0}, count = 0;
            for (uint32_t v = y * n; v < (y + 1) * n && v < s.src_h; v++)
                for (uint32_t u = x * n; u < (x + 1) * n && u < s.src_w; u++, count++) {
                    uint32_t p = at(u, v);
                    for (int k = 0; k < 4; k++) sum[k] += p >> (8 * k) & 0xFF;
                }
            uint32_t r = 0;
            for (int k = 0; k < 4; k++) r |= (sum[k] + count / 2) / count << (8 * k);
            out[(size_t)y * s.w + x] = r;
        }
    return out;
}

// The reference of a kept frame of an advanced-colour surface (sw x sh as
// delivered, turned by `turn`): each kept pixel the conversion of its box's
// average in linear light, the box taken on the surface as delivered, its
// halves summed in float down each column, the columns left to right.
float half_value(uint16_t h) {
    int exp = (h >> 10) & 0x1f, man = h & 0x3ff;
    float v = exp == 0 ? std::ldexp((float)man, -24) : std::ldexp((float)(1024 + man), exp - 25);
    return h & 0x8000 ? -v : v;
}
std::vector<uint32_t> linear_box_reference(const frame_shape& s, uint32_t turn, uint32_t sw, uint32_t sh,
                                           const uint8_t* px, size_t stride, const scrgb_table& table, float white) {
    std::vector<uint32_t> out((size_t)s.w * s.h);
    const uint32_t n = s.scale;
    for (uint32_t y = 0; y < s.h; y++)
        for (uint32_t x = 0; x < s.w; x++) {
            uint32_t x1 = std::min((x + 1) * n, s.src_w) - 1, y1 = std::min((y + 1) * n, s.src_h) - 1;
            uint32_t ax, ay, bx, by;
            upright_source(turn, sw, sh, x * n, y * n, &ax, &ay);
            upright_source(turn, sw, sh, x1, y1, &bx, &by);
            float sum[4] = {0, 0, 0, 0};
            for (uint32_t u = std::min(ax, bx); u <= std::max(ax, bx); u++) {
                float col[4] = {0, 0, 0, 0};
                for (uint32_t v = std::min(ay, by); v <= std::max(ay, by); v++)
                    for (int k = 0; k < 4; k++) {
                        uint16_t h;
                        memcpy(&h, px + (size_t)v * stride + (size_t)u * 8 + 2 * k, 2);
                        col[k] += half_value(h);
                    }
                for (int k = 0; k < 4; k++) sum[k] += col[k];
            }
            float count = (float)((std::max(ax, bx) - std::min(ax, bx) + 1) * (std::max(ay, by) - std::min(ay, by) + 1));
            uint8_t b[4];
            for (int k = 0; k < 3; k++) {
                float c = sum[2 - k] / count * white;  // halves are red, green, blue; bytes blue, green, red
                b[k] = scrgb_encode(&table, c < 0 ? 0.0f : c > 1 ? 1.0f : c);
            }
            float a = sum[3] / count;
            b[3] = (uint8_t)(int)((a > 1 ? 1.0f : a) * 255.0f + 0.5f);
            memcpy(&out[(size_t)y * s.w + x], b, 4);
        }
    return out;
}

size_t kept_wrong(const presenter& pr, const std::vector<uint32_t>& want) {
    size_t wrong = 0;
    for (size_t i = 0; i < want.size(); i++) {
        uint32_t v;
        memcpy(&v, pr.capture_buf + 4 * i, 4);
        wrong += v != want[i];
    }
    return wrong;
}

// Small frames around the 2 x 2 fast path's steps and the single last column
// and row, at factors 2 and 3 (their rows handed in to the kernel directly).
TEST(FrameShape, BoxAverageEqualsThePixelReference) {
    const struct {
        uint32_t w, h, n, pad;
    } cases[] = {{8, 2, 2, 0}, {9, 3, 2, 4}, {16, 6, 2, 0}, {17, 5, 2, 12}, {3, 3, 2, 0}, {1, 1, 2, 0},
                 {10, 7, 3, 8}, {2, 2, 3, 0}, {40, 9, 1, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " /" << c.n);
        uint32_t stride = c.w * 4 + c.pad;
        std::vector<uint8_t> src((size_t)stride * c.h, 0xEE);
        for (uint32_t y = 0; y < c.h; y++)
            for (uint32_t x = 0; x < c.w; x++) {
                uint32_t v = shape_pixel(x, y);
                memcpy(&src[(size_t)y * stride + 4 * x], &v, 4);
            }
        frame_shape s = {c.w, c.h, c.n, (c.w + c.n - 1) / c.n, (c.h + c.n - 1) / c.n};
        std::vector<uint32_t> out((size_t)s.w * s.h + 1, 0x5A5A5A5Au);
        frame_box_average(src.data(), stride, &s, reinterpret_cast<uint8_t*>(out.data()));
        std::vector<uint32_t> want = box_reference(s, [](uint32_t x, uint32_t y) { return shape_pixel(x, y); });
        size_t wrong = 0;
        for (size_t i = 0; i < want.size(); i++) wrong += out[i] != want[i];
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(out.back(), 0x5A5A5A5Au);
    }
}

// The displays users have, through present_submit (rows at a padded stride,
// as a bitmap or a capture library delivers them) and through the duplication
// backend's one copy out of a mapped surface (turned, advanced-colour): each
// kept whole or scaled as the shape says, its pixels against the reference,
// one line for each scaled size and none for a whole one.
TEST_F(SubmitTest, EveryDisplayShapeWholeOrScaledAgainstTheReference) {
    static scrgb_table table;
    ASSERT_EQ(scrgb_table_build(&table), 0);
    const float white = scrgb_scale(1000);
    enum source_kind { ROWS, SURFACE, SURFACE_FP16 };
    const struct {
        uint32_t w, h;      // as delivered
        source_kind kind;
        uint32_t turn;      // surfaces: quarter turns to upright
        uint32_t kept_w, kept_h;
    } cases[] = {
        {1920, 1080, ROWS, 0, 1920, 1080},
        {2560, 1440, SURFACE, SURFACE_TURN_90, 1440, 2560},  // a portrait 1440p display, delivered un-turned
        {2160, 3840, ROWS, 0, 2160, 3840},
        {2160, 3840, SURFACE, SURFACE_TURN_270, 3840, 2160},
        {3840, 1600, ROWS, 0, 3840, 1600},
        {5120, 1440, ROWS, 0, 5120, 1440},
        {5120, 2160, ROWS, 0, 2560, 1080},
        {5120, 2880, ROWS, 0, 2560, 1440},
        {5120, 2880, SURFACE, SURFACE_TURN_90, 1440, 2560},
        {2880, 5120, SURFACE_FP16, SURFACE_TURN_270, 2560, 1440},
        {2881, 5121, SURFACE_FP16, SURFACE_TURN_90, 2561, 1441},  // narrower last boxes, turned
        {5121, 2881, SURFACE_FP16, SURFACE_TURN_0, 2561, 1441},
        {5121, 2881, SURFACE, SURFACE_TURN_180, 2561, 1441},
        {7680, 4320, ROWS, 0, 3840, 2160},
        {7680, 4320, SURFACE, SURFACE_TURN_0, 3840, 2160},
        {6016, 3384, ROWS, 0, 3008, 1692},
        {1, 1, ROWS, 0, 1, 1},
    };
    uint32_t last_w = 0, last_h = 0;
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " kind " << c.kind << " turn " << c.turn);
        g_lines.clear();
        const uint32_t pad = 64;
        const size_t px = c.kind == SURFACE_FP16 ? 8 : 4;
        const uint32_t stride = (uint32_t)(c.w * px + pad);
        std::vector<uint8_t> src((size_t)stride * c.h, 0xEE);
        std::vector<uint32_t> eight((size_t)c.w * c.h);  // the delivered pixels in 8 bits: the reference's
        for (uint32_t y = 0; y < c.h; y++)
            for (uint32_t x = 0; x < c.w; x++) {
                uint8_t* p = &src[(size_t)y * stride + x * px];
                uint32_t v = shape_pixel(x, y);
                if (c.kind == SURFACE_FP16) {
                    uint16_t half[4] = {(uint16_t)(0x2000 + (v & 0x1FFF)), (uint16_t)(0x2400 + (v >> 13 & 0x17FF)),
                                        (uint16_t)(0x3000 + (v >> 24)), 0x3C00};
                    memcpy(p, half, 8);
                    scrgb_convert_plain(&table, white, p, 8, reinterpret_cast<uint8_t*>(&v), 4, 1, 1);
                } else {
                    memcpy(p, &v, 4);
                }
                eight[(size_t)y * c.w + x] = v;
            }
        if (c.kind == ROWS) {
            present_submit(&pr, src.data(), c.w, c.h, stride);
        } else {
            present_fill_source source = {{src.data(), stride, c.w, c.h, c.turn,
                                           c.kind == SURFACE_FP16 ? (uint32_t)SURFACE_SCRGB16 : (uint32_t)SURFACE_BGRA8,
                                           &table, white}};
            uint32_t uw, uh;
            surface_upright_size(&source.view, &uw, &uh);
            present_submit_fill(&pr, uw, uh, surface_fill_shaped, &source);
        }
        ASSERT_EQ(pr.frame_w, c.kept_w);
        ASSERT_EQ(pr.frame_h, c.kept_h);
        frame_shape s = pr.submit_shape;
        bool quarter = c.turn == SURFACE_TURN_90 || c.turn == SURFACE_TURN_270;
        EXPECT_EQ(s.src_w, quarter ? c.h : c.w);
        EXPECT_EQ(s.src_h, quarter ? c.w : c.h);
        std::vector<uint32_t> want = c.kind == SURFACE_FP16 && s.scale > 1
                                         ? linear_box_reference(s, c.turn, c.w, c.h, src.data(), stride, table, white)
                                         : box_reference(s, [&](uint32_t x, uint32_t y) {
                                               uint32_t sx, sy;
                                               upright_source(c.turn, c.w, c.h, x, y, &sx, &sy);
                                               return eight[(size_t)sy * c.w + sx];
                                           });
        EXPECT_EQ(kept_wrong(pr, want), 0u);
        // A frame of the size the case before handed in writes no line again.
        bool repeat = s.src_w == last_w && s.src_h == last_h;
        last_w = s.src_w;
        last_h = s.src_h;
        if (s.scale == 1 || repeat) {
            EXPECT_TRUE(g_lines.empty());
        } else {
            char line[160];
            snprintf(line, sizeof line,
                     "present: frame %ux%u holds more pixels than 3840x2160; scaled by 1/%u to %ux%u\n", s.src_w,
                     s.src_h, s.scale, c.kept_w, c.kept_h);
            EXPECT_EQ(g_lines, std::vector<std::string>{line});
        }
    }
}

// The line comes with the first frame of a size, not with every frame; a
// frame too large to scale is not handed in, with its own line.
TEST_F(SubmitTest, OneLinePerScaledSizeAndTooLargeFramesDropped) {
    std::vector<uint8_t> s = source(4000, 2200, 16000);
    present_submit(&pr, s.data(), 4000, 2200, 16000);
    present_submit(&pr, s.data(), 4000, 2200, 16000);
    present_submit(&pr, s.data(), 1000, 1000, 4000);
    EXPECT_EQ(pr.submit_count, 3u);
    EXPECT_EQ(g_lines, std::vector<std::string>{
                           "present: frame 4000x2200 holds more pixels than 3840x2160; scaled by 1/2 to 2000x1100\n"});
    ASSERT_TRUE(event_set());
    g_lines.clear();
    // 2^20 x 2^20 pixels: 1/16 leaves 65536 x 65536. Nothing is read.
    present_submit(&pr, s.data(), 1u << 20, 1u << 20, 1u << 22);
    present_submit(&pr, s.data(), 1u << 20, 1u << 20, 1u << 22);
    EXPECT_EQ(pr.submit_count, 3u);
    EXPECT_EQ(pr.frame_w, 1000u);
    EXPECT_FALSE(event_set());
    EXPECT_EQ(g_lines,
              std::vector<std::string>{"present: frame 1048576x1048576 needs more than 1/16 to fit; not handed in\n"});
}

TEST_F(SubmitTest, ZeroWidthOrHeightIgnored) {
    std::vector<uint8_t> s = source(4, 4, 16);
    present_submit(&pr, s.data(), 4, 4, 16);
    ASSERT_TRUE(event_set());
    present_submit(&pr, s.data(), 0, 4, 16);
    present_submit(&pr, s.data(), 4, 0, 16);
    EXPECT_EQ(pr.submit_count, 1u);
    EXPECT_EQ(pr.frame_w, 4u);
    EXPECT_EQ(pr.frame_h, 4u);
    EXPECT_FALSE(event_set());
}

// The exchange: a newer frame handed in changes places with the held one
// (pointers, size and count); without one, nothing moves, so the frame held
// is never given back for an older one.
TEST_F(SubmitTest, TakeExchangesBuffersOnlyForANewerFrame) {
    struct step {
        const char* name;
        uint32_t hand_in_w;   // 0: no hand-in before the take
        uint32_t held_w;      // held after the take
        uint64_t held_count;
        bool exchanged;       // the two pointers changed places
    } steps[] = {
        {"nothing handed in yet", 0, 0, 0, false},
        {"first frame", 8, 8, 1, true},
        {"taken again: nothing new", 0, 8, 1, false},
        {"a frame of another size", 5, 5, 2, true},
        {"two hand-ins, the newest taken", 6, 6, 4, true},
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.name);
        if (st.hand_in_w) {
            if (st.held_count == 4) {
                std::vector<uint8_t> old = source(3, 2, 12);
                present_submit(&pr, old.data(), 3, 2, 12);
            }
            std::vector<uint8_t> s = source(st.hand_in_w, 2, st.hand_in_w * 4);
            present_submit(&pr, s.data(), st.hand_in_w, 2, st.hand_in_w * 4);
            EXPECT_EQ(pr.capture_newest, 1u);
        }
        uint8_t* capture = pr.capture_buf;
        uint8_t* held = pr.held_buf;
        EnterCriticalSection(&pr.frame_lock);
        present_take(&pr);
        LeaveCriticalSection(&pr.frame_lock);
        EXPECT_EQ(pr.capture_newest, 0u);
        EXPECT_EQ(pr.held_w, st.held_w);
        EXPECT_EQ(pr.held_h, st.held_w ? 2u : 0u);
        EXPECT_EQ(pr.held_count, st.held_count);
        EXPECT_EQ(pr.held_shape.w, st.held_w);  // the shape travels with the frame
        EXPECT_EQ(pr.held_shape.scale, st.held_w ? 1u : 0u);
        EXPECT_EQ(pr.held_buf == capture && pr.capture_buf == held, st.exchanged);
        EXPECT_EQ(pr.held_buf == held, !st.exchanged);
        // The held buffer holds the frame: pixel (x, y) is x + 65536 * y.
        for (uint32_t x = 0; x < st.held_w; x++) {
            uint32_t v;
            memcpy(&v, pr.held_buf + 4 * ((size_t)st.held_w + x), 4);
            EXPECT_EQ(v, x + 65536u) << x;
        }
    }
    // The next hand-in goes into the buffer given up, not into the held one.
    std::vector<uint8_t> before(pr.held_buf, pr.held_buf + 6 * 2 * 4);
    std::vector<uint8_t> s = source(6, 2, 24);
    s[0] = 0x99;
    present_submit(&pr, s.data(), 6, 2, 24);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), pr.held_buf));
    EXPECT_EQ(pr.capture_buf[0], 0x99);
}

// Buffers a backend lends: which one it may write next, around the one the
// presenter holds and the one whose frame waits; the held frame becomes the
// lent buffer itself and is given back only when a newer one is taken.
TEST_F(PresenterTest, LentBuffersAreClaimedAroundTheOneHeld) {
    ASSERT_EQ(present_init(&pr, &info, 30), 0);
    std::vector<uint8_t> bufs[2] = {std::vector<uint8_t>(8 * 2 * 4 + 8, 1), std::vector<uint8_t>(8 * 2 * 4 + 8, 2)};
    enum op_kind { CLAIM, CLAIM_FREE, LEND, TAKE, SUBMIT, WITHDRAW, RESTORE };
    struct op {
        op_kind kind;
        uint32_t arg;      // CLAIM, CLAIM_FREE, WITHDRAW: the mask; LEND, RESTORE: the buffer
        int want;          // CLAIM, CLAIM_FREE: the buffer (-1 none); WITHDRAW: the mask held; TAKE: held_lent
        int dropped;       // CLAIM: the waiting frame was dropped; CLAIM_FREE: only its buffer was to be had
        uint64_t count;    // TAKE: held_count
    } ops[] = {
        {CLAIM, 3, 0, 0, 0},    {LEND, 0, 0, 0, 0},     {CLAIM_FREE, 3, 1, 0, 0},
        {CLAIM, 3, 1, 0, 0},                                                  // 0 waits, 1 is free
        {LEND, 1, 0, 0, 0},     {TAKE, 0, 1, 0, 2},     {CLAIM, 3, 0, 0, 0},  // frame 1 was never taken
        {LEND, 0, 0, 0, 0},     {CLAIM_FREE, 3, -1, 1, 0},                    // 1 held, 0 waits: kept
        {CLAIM, 3, 0, 1, 0},                                                  // 0 the only one: dropped
        {RESTORE, 0, 0, 0, 0},  {TAKE, 0, 0, 0, 3},                           // the restored frame is taken
        {CLAIM, 1, -1, 0, 0},   {CLAIM_FREE, 1, -1, 0, 0},                    // the only one is held
        {SUBMIT, 0, 0, 0, 0},   {TAKE, 0, -1, 0, 4},    {CLAIM, 1, 0, 0, 0},  // a copy taken gives 0 back
        {LEND, 0, 0, 0, 0},     {WITHDRAW, 1, 0, 0, 0}, {TAKE, 0, -1, 0, 4},  // withdrawn: not taken
        {LEND, 0, 0, 0, 0},     {TAKE, 0, 0, 0, 6},     {WITHDRAW, 3, 1, 0, 0},
    };
    int n = 0;
    for (const op& o : ops) {
        SCOPED_TRACE(testing::Message() << "op " << n++);
        switch (o.kind) {
        case CLAIM: {
            int dropped = -1;
            EXPECT_EQ(present_lend_claim(&pr, o.arg, &dropped), o.want);
            EXPECT_EQ(dropped, o.dropped);
            break;
        }
        case CLAIM_FREE: {
            int waits = -1;
            EXPECT_EQ(present_lend_claim_free(&pr, o.arg, &waits), o.want);
            EXPECT_EQ(waits, o.dropped);
            break;
        }
        case LEND: EXPECT_EQ(present_lend(&pr, (int)o.arg, bufs[o.arg].data(), 8, 2, 36, NULL), 0); break;
        case RESTORE: present_lend_restore(&pr, (int)o.arg); break;
        case WITHDRAW: EXPECT_EQ(present_lend_withdraw(&pr, o.arg), (uint32_t)o.want); break;
        case SUBMIT: {
            std::vector<uint8_t> s = source(8, 2, 32);
            present_submit(&pr, s.data(), 8, 2, 32);
            break;
        }
        case TAKE:
            EnterCriticalSection(&pr.frame_lock);
            present_take(&pr);
            LeaveCriticalSection(&pr.frame_lock);
            EXPECT_EQ(pr.held_lent, o.want);
            EXPECT_EQ(pr.held_count, o.count);
            EXPECT_EQ(pr.held_pixels, o.want >= 0 ? bufs[o.want].data() : pr.held_buf);
            EXPECT_EQ(pr.held_stride, o.want >= 0 ? 36u : 32u);
            break;
        }
    }
    // Not kept whole (scaled to fit): not lent, nothing handed in.
    uint64_t count = pr.submit_count;
    EXPECT_EQ(present_lend(&pr, 1, bufs[1].data(), 4000, 2200, 16000, NULL), 1);
    EXPECT_EQ(present_lend(&pr, 1, bufs[1].data(), 0, 2, 36, NULL), 1);
    EXPECT_EQ(pr.submit_count, count);
    present_fini(&pr);
}

}  // namespace
