// The desktop duplication backend feeding a presenter that publishes into a
// real region, read back as a consumer reads it: the pointer the duplication
// reports, staging textures lent to the presenter, capture paced by
// publication, the header's capture flags, advanced colour, and what changed
// (moves and dirty rectangles).
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <dxgi1_6.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "capture/dda.h"
#include "capture/display_colour.h"
#include "capture/eyes.h"
#include "consumer/deskring_consumer.h"
#include "presenter/cursor.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "support/log.h"
#include "tests/capture/dda_fixture.h"
#include "tests/support/system_text.h"
#include "tests/support/test_producer.h"
#include "tests/support/upright.h"
#include "tests/support/watch_page.h"

namespace dda_tests {
namespace {

// --- with the presenter publishing ------------------------------------------------

// A 3 x 2 colour cursor, opaque, hot spot (1, 1), every pixel its own colour.
const HCURSOR TEST_CURSOR = (HCURSOR)0x333;
const int32_t CURSOR_W = 3, CURSOR_H = 2, HOT_X = 1, HOT_Y = 1;
uint32_t cursor_pixel(int32_t x, int32_t y) { return 0xFF000000u | (uint32_t)(0x40 + y * CURSOR_W + x) << 8 | 0x11; }
CURSORINFO g_cursor;
uint64_t& g_ns = test_clock_ns;
// With dda the presenter draws the pointer the duplication reports: the
// system's cursor is not asked for.
BOOL WINAPI t_cursor_info(PCURSORINFO ci) {
    ADD_FAILURE() << "the presenter polled the system's cursor";
    *ci = g_cursor;
    return TRUE;
}
BOOL WINAPI t_icon_info(HICON icon, PICONINFO ii) {
    if (icon != TEST_CURSOR) return FALSE;
    memset(ii, 0, sizeof *ii);
    ii->xHotspot = HOT_X;
    ii->yHotspot = HOT_Y;
    ii->hbmColor = (HBITMAP)icon;
    return TRUE;
}
int WINAPI t_object(HANDLE h, int, LPVOID out) {
    BITMAP* bm = static_cast<BITMAP*>(out);
    memset(bm, 0, sizeof *bm);
    bm->bmWidth = CURSOR_W;
    bm->bmHeight = CURSOR_H;
    return (int)sizeof *bm;
}
int WINAPI t_dibits(HDC, HBITMAP, UINT, UINT rows, LPVOID bits, LPBITMAPINFO, UINT) {
    uint32_t* p = static_cast<uint32_t*>(bits);
    for (int32_t y = 0; y < (int32_t)rows; y++)
        for (int32_t x = 0; x < CURSOR_W; x++) *p++ = cursor_pixel(x, y);
    return (int)rows;
}
HDC WINAPI t_dc(HWND) { return (HDC)0x1; }
int WINAPI t_release_dc(HWND, HDC) { return 1; }
BOOL WINAPI t_delete(HGDIOBJ) { return TRUE; }

// The backend feeding a presenter that publishes into a real region, read
// back as a consumer reads it.
class DdaPublishTest : public DdaTest {
protected:
    present_loop& loop = prod.loop;
    consumer_access& access = prod.access;

    void SetUp() override {
        real_region = true;
        DdaTest::SetUp();  // the producer at 10 s on the test clock
        cursor_os.get_cursor_info = t_cursor_info;
        cursor_os.get_icon_info = t_icon_info;
        cursor_os.get_object = t_object;
        cursor_os.get_dibits = t_dibits;
        cursor_os.get_dc = t_dc;
        cursor_os.release_dc = t_release_dc;
        cursor_os.delete_object = t_delete;
        memset(&g_cursor, 0, sizeof g_cursor);
        g_cursor.cbSize = sizeof g_cursor;
        g_cursor.flags = CURSOR_SHOWING;
        g_cursor.hCursor = TEST_CURSOR;
        region.control->fps = EVERY_FRAME_FPS;  // as DdaTest's
        present_loop_init(&pr, &loop);
        pointer_like_cursor();
    }
    // The duplication reports the test cursor: its shape and its position
    // (g_cursor's), as Windows draws it.
    void pointer_like_cursor() {
        world.pointer_pos = &g_cursor.ptScreenPos;
        world.pointer_hot = {HOT_X, HOT_Y};
        world.pointer_w = CURSOR_W;
        world.pointer_h = CURSOR_H;
        world.pointer_pixels.clear();
        for (int32_t y = 0; y < CURSOR_H; y++)
            for (int32_t x = 0; x < CURSOR_W; x++) world.pointer_pixels.push_back(cursor_pixel(x, y));
    }
    uint64_t published() { return region.producer->frame_count; }
    void pass() {
        g_ns += 100000000;  // always due
        present_pass(&pr, &loop);
    }
    std::vector<uint32_t> newest(uint32_t w, uint32_t h) {
        std::vector<uint32_t> out((size_t)w * h);
        consumer_frame f;
        EXPECT_EQ(consumer_read_frame(&access, &f, out.data(), out.size() * 4, 1), DESKRING_OK);
        EXPECT_EQ(f.desc.width, w);
        EXPECT_EQ(f.desc.height, h);
        return out;
    }
    // Frame `content` upright, with the cursor drawn over it at desktop
    // position (cx, cy): its opaque pixels replace blue, green and red.
    std::vector<uint32_t> expected(DXGI_MODE_ROTATION r, uint32_t sw, uint32_t sh, uint32_t w, uint32_t h,
                                   uint32_t content, int32_t cx, int32_t cy) {
        std::vector<uint32_t> e((size_t)w * h);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint32_t sx, sy;
                upright_source(quarters_of(r), sw, sh, x, y, &sx, &sy);
                e[(size_t)y * w + x] = content_pixel(content, sx, sy);
            }
        for (int32_t y = 0; y < CURSOR_H; y++)
            for (int32_t x = 0; x < CURSOR_W; x++) {
                int32_t fx = cx - HOT_X + x, fy = cy - HOT_Y + y;
                if (fx < 0 || fy < 0 || fx >= (int32_t)w || fy >= (int32_t)h) continue;
                uint32_t& px = e[(size_t)fy * w + fx];
                px = (px & 0xFF000000u) | (cursor_pixel(x, y) & 0x00FFFFFFu);
            }
        return e;
    }
};

// A pointer that moves over a still desktop: the duplication hands over
// nothing, and the presenter republishes the frame it holds with only the
// cursor redrawn: no take (the buffers are not exchanged, the frame taken is
// the same), and once every ring slot holds the frame, the middle of the held
// frame is not read again. A new image, by contrast, is taken.
TEST_F(DdaPublishTest, PointerOnlyAcquisitionLeadsToACursorOnlyRepublication) {
    set_surface(world, 256, 256, DXGI_FORMAT_B8G8R8A8_UNORM);
    world.mode_w = world.mode_h = 256;
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    g_cursor.ptScreenPos = {20, 10};
    dda_capture_step(&pr, s);
    pass();
    ASSERT_EQ(published(), 1u);
    ASSERT_EQ(pr.submit_count, 1u);

    const int32_t moves[][2] = {{21, 10}, {40, 12}, {255, 0}, {3, 200}, {4, 201}, {30, 30}};
    for (size_t i = 0; i < sizeof moves / sizeof moves[0]; i++) {
        SCOPED_TRACE(testing::Message() << "cursor at " << moves[i][0] << "," << moves[i][1]);
        g_cursor.ptScreenPos = {moves[i][0], moves[i][1]};
        world.acquire = {POINTER};
        int maps = world.maps;
        dda_capture_step(&pr, s);
        EXPECT_EQ(world.maps, maps);
        EXPECT_EQ(pr.submit_count, 1u);
        uint64_t before = published(), taken = loop.last_taken;
        const uint8_t* held = pr.held_pixels;
        ASSERT_EQ(pr.held_stride, 256u * 4);
        watch_page w;
        watch_start(&w, const_cast<uint8_t*>(pr.held_pixels) + (size_t)128 * 256 * 4);  // rows 128 to 131
        pass();
        watch_stop(&w);
        EXPECT_EQ(published(), before + 1) << "the move is published";
        EXPECT_EQ(pr.held_pixels, held) << "a take replaced the frame held";
        EXPECT_EQ(loop.last_taken, taken);
        if (i >= 3) {
            EXPECT_TRUE(w.log.empty()) << "the whole held frame was copied again";
        }
        std::vector<uint32_t> want = expected(DXGI_MODE_ROTATION_IDENTITY, 256, 256, 256, 256, 1, moves[i][0], moves[i][1]);
        EXPECT_TRUE(newest(256, 256) == want);
    }

    // A new image is taken: it is in another staging texture.
    const uint8_t* held = pr.held_pixels;
    dda_capture_step(&pr, s);
    EXPECT_EQ(pr.submit_count, 2u);
    pass();
    EXPECT_NE(pr.held_pixels, held);
    EXPECT_TRUE(newest(256, 256) == expected(DXGI_MODE_ROTATION_IDENTITY, 256, 256, 256, 256, 2, 30, 30));
    end_session(s);
}

// ---- staging textures lent to the presenter ------------------------------------

// Whether the frame held (its pixels, rows held_stride apart) is frame
// `content` of a w x h surface, upright and unpoisoned.
::testing::AssertionResult holds_frame(const presenter& p, uint32_t w, uint32_t h, uint32_t content) {
    if (p.held_w != w || p.held_h != h) return ::testing::AssertionFailure() << "held " << p.held_w << "x" << p.held_h;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t v;
            memcpy(&v, p.held_pixels + (size_t)y * p.held_stride + (size_t)x * 4, 4);
            if (v != content_pixel(content, x, y))
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << std::hex << v;
        }
    return ::testing::AssertionSuccess();
}

// Which images are lent as they are mapped and which are copied out (and
// unmapped at once): only an upright 8-bit image kept whole is lent.
TEST_F(DdaTest, UprightEightBitImagesAreLentOthersCopied) {
    struct lend_case {
        const char* name;
        bool turned;
        std::function<void()> world_setup;
        bool lent;
    } cases[] = {
        {"8-bit BGRA", false, [] {}, true},
        {"sRGB 8-bit", false, [] { set_surface(*W, 5, 3, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB); }, true},
        {"a turned display", true, [] {}, false},
        {"a surface scaled to fit", false, [] { set_surface(*W, 3845, 2163, DXGI_FORMAT_B8G8R8A8_UNORM); }, false},
        {"in system memory (MapDesktopSurface)", false, [] { W->system_memory = true; }, false},
    };
    for (const lend_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.turned) turned_world(DXGI_MODE_ROTATION_ROTATE90, 21, 37);
        else reset_world();
        c.world_setup();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        std::vector<std::string> calls = world.take_calls();
        ASSERT_EQ(pr.submit_count, 1u);
        EXPECT_EQ(pr.capture_lent >= 0, c.lent);
        // A copied image gives its mapping up before the turn ends.
        EXPECT_EQ(count_calls(calls, "Unmap") + count_calls(calls, "UnMapDesktopSurface"), c.lent ? 0 : 1);
        if (c.lent) {
            const fake_obj* st = obj("staging1");
            ASSERT_NE(st, nullptr);
            EXPECT_EQ(st->mapped, 1);
            EXPECT_EQ(pr.lent_pixels, world.buffers[st->view].data()) << "lent as it is mapped";
            EXPECT_EQ(pr.lent_stride, st->pitch);
        }
        end_session(s);
    }
}

// The presenter publishes from the staging texture it holds, which stays
// mapped (never written, never poisoned) until it holds a newer frame: the
// next image goes into another texture (one more is made), an image after
// that into the one whose frame waits (dropped for it), never into the one
// held; a texture given back is unmapped and reused. A lost device leaves
// the texture held mapped, with its context, until a newer frame is taken;
// then it goes, and nothing of the old device is held.
TEST_F(DdaPublishTest, ALentStagingTextureIsReusedOnlyOnceThePresenterHoldsANewerOne) {
    set_surface(world, 64, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
    world.mode_w = 64;
    world.mode_h = 32;
    world.pointer_pos = nullptr;
    g_cursor.flags = 0;  // no pointer drawn: the frames are the images
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    auto publishes = [&](uint32_t content) {
        pass();
        EXPECT_TRUE(newest(64, 32) == expected(DXGI_MODE_ROTATION_IDENTITY, 64, 32, 64, 32, content, -100, -100));
        EXPECT_TRUE(holds_frame(pr, 64, 32, content));
    };
    dda_capture_step(&pr, s);
    publishes(1);
    EXPECT_EQ(pr.held_lent, 0);

    dda_capture_step(&pr, s);  // 2, into a new texture: the first is held
    dda_capture_step(&pr, s);  // 3, into the same: its frame 2 was not taken
    EXPECT_EQ(world.textures_made, 2);
    EXPECT_EQ(obj("staging1")->mapped, 1);
    EXPECT_TRUE(holds_frame(pr, 64, 32, 1)) << "the texture held was written or unmapped";
    publishes(3);
    EXPECT_EQ(pr.held_lent, 1);

    world.take_calls();
    dda_capture_step(&pr, s);  // 4: the first texture, given back, is unmapped and reused
    std::vector<std::string> calls = world.take_calls();
    EXPECT_EQ(count_calls(calls, "CreateTexture2D"), 0);
    EXPECT_EQ(count_calls(calls, "Unmap staging1"), 1);
    EXPECT_EQ(count_calls(calls, "CopyResource staging1 <- surface"), 1);
    publishes(4);

    // The device goes while the presenter holds staging1.
    world.acquire = {REMOVED};
    for (int i = 0; i < 4 && pr.submit_count == 4; i++) dda_capture_step(&pr, s);
    ASSERT_EQ(pr.submit_count, 5u);
    EXPECT_EQ(obj("staging1")->mapped, 1);
    EXPECT_EQ(refs_of("staging1"), 1);
    EXPECT_EQ(refs_of("context1"), 1) << "kept to unmap the texture on";
    EXPECT_TRUE(holds_frame(pr, 64, 32, 4));
    publishes(5);
    dda_capture_step(&pr, s);
    publishes(6);
    EXPECT_EQ(refs_of("staging1"), 0);
    EXPECT_EQ(refs_of("context1"), 0);
    EXPECT_EQ(refs_of("device1"), 0);
    // The session's five interfaces and its two textures of the new device.
    EXPECT_EQ(refs_held(), 7);
    end_session(s);
}

// ---- capture paced by publication ---------------------------------------------

// A 240 Hz desktop, every image new, at fps 30, with the capture thread and
// the presenter loop interleaved on one simulated clock (each runs at the
// time its sleep or wait ends; a hand-in wakes the presenter), the pointer
// moving every 4 ms: no more images are copied than are published (plus one
// or two), every acquisition's pointer position reaches a publication within
// one interval, and a request is served at once from the newest image held.
TEST_F(DdaPublishTest, At240HzAndFps30CaptureCopiesNoMoreThanIsPublished) {
    set_surface(world, 64, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
    world.mode_w = 64;
    world.mode_h = 32;
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    region.control->fps = 30;
    world.vsync_ns = 1000000000ull / 240;
    world.clock = &g_ns;
    const uint64_t interval = 33333333, start = g_ns, end = start + 3000000000ull;
    uint64_t capture_at = g_ns, present_at = g_ns, handed = pr.submit_count;
    std::vector<std::pair<uint64_t, int32_t>> published_at;  // when, and the pointer's x drawn
    uint32_t token = 0;
    uint64_t asked_at = 0, next_ask = start + 1000000000ull;
    int served = 0, asked = 0;
    int copies0 = world.copies;
    auto pointer_now = [&] { g_cursor.ptScreenPos = {(int32_t)((g_ns - start) / 4000000 % 50) + 2, 5}; };
    while (g_ns < end) {
        if (capture_at <= present_at) {
            g_ns = std::max(g_ns, capture_at);
            pointer_now();
            world.slept_ms = 0;
            dda_capture_step(&pr, s);
            capture_at = g_ns + (world.slept_ms ? world.slept_ms * 1000000ull : 1000);
            if (pr.submit_count != handed) {
                handed = pr.submit_count;
                present_at = std::min(present_at, g_ns);  // frame_event
            }
        } else {
            g_ns = std::max(g_ns, present_at);
            if (g_ns >= next_ask) {
                next_ask += 400000000ull;
                asked_at = g_ns;
                asked++;
                deskring_control cc = {DESKRING_SET_REQUEST, 1, 30, 1, ++token};
                uint32_t seq;
                ASSERT_EQ(consumer_write_control(&access, &cc, &seq), DESKRING_OK);
            }
            uint64_t before = published();
            present_pass(&pr, &loop);
            if (published() != before) published_at.push_back({g_ns, loop.drawn.x});
            if (asked_at && region.producer->request_ack == token) {
                served += published() != before && g_ns == asked_at;
                asked_at = 0;
            }
            present_at = g_ns + loop.wait_ms * 1000000ull + 100000;
        }
    }
    double secs = (double)(end - start) / 1e9;
    double copied = (double)(world.copies - copies0) / secs;
    EXPECT_LE(copied, 31.0) << "images copied a second";
    EXPECT_GE(copied, 29.0);
    EXPECT_GE((double)published_at.size() / secs, 29.0 + asked / secs);
    EXPECT_EQ(served, asked) << "requests served in the pass that saw them";
    // Every acquisition's pointer news is drawn by a publication within one
    // interval (a later position drawn instead counts: it is newer news).
    size_t late = 0;
    for (const auto& a : world.acquired_at) {
        if (a.first + interval >= end) break;
        bool seen = false;
        for (const auto& p : published_at)
            if (p.first >= a.first && p.first <= a.first + interval && p.second >= a.second) {
                seen = true;
                break;
            }
        late += !seen;
    }
    EXPECT_EQ(late, 0u) << "of " << world.acquired_at.size() << " acquisitions";
    world.vsync_ns = 0;
    end_session(s);
}

// ---- what the header says of capture ------------------------------------------

const uint32_t CAPTURE_BLOCKED = DESKRING_CONTRACT_CAPTURE_BLOCKED;

// Capture blocked: the header says so, with the cause, once no image could
// be taken for a second, within 1.5 s of the block, and not before; the next
// image clears it. An idle desktop's time-outs never set it.
TEST_F(DdaPublishTest, CaptureFlagsSayWhenCaptureIsBlockedAndWhy) {
    struct blocked_case {
        const char* name;
        std::function<void(fake_world&)> block;    // from the next turn on
        std::function<void(fake_world&)> unblock;
        uint32_t flags;                            // after 1.5 s
    } cases[] = {
        {"secure desktop: access lost, then refused",
         [](fake_world& w) { w.acquire = {LOST}; w.refusal = E_ACCESSDENIED; },
         [](fake_world& w) { w.refusal = S_OK; }, CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_NO_ACCESS},
        {"session disconnected",
         [](fake_world& w) { w.acquire = {LOST}; w.refusal = DXGI_ERROR_SESSION_DISCONNECTED; },
         [](fake_world& w) { w.refusal = S_OK; }, CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_DISCONNECTED},
        {"too many duplications",
         [](fake_world& w) { w.acquire = {LOST}; w.refusal = DXGI_ERROR_NOT_CURRENTLY_AVAILABLE; },
         [](fake_world& w) { w.refusal = S_OK; }, CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_NO_DUPLICATION},
        {"device removed and none to be had",
         [](fake_world& w) { w.acquire = {REMOVED}; w.create_device_hr = DXGI_ERROR_DEVICE_REMOVED; },
         [](fake_world& w) { w.create_device_hr = S_OK; },
         CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_NO_DUPLICATION},
        {"Map failing", [](fake_world& w) { w.map_hr = E_OUTOFMEMORY; }, [](fake_world& w) { w.map_hr = S_OK; },
         CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_FAILING},
        {"an idle desktop is not blocked",
         [](fake_world& w) { w.acquire = std::deque<acquisition>(1000, TIMEOUT); },
         [](fake_world& w) { w.acquire.clear(); }, 0},
    };
    for (const blocked_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pointer_like_cursor();
        present_loop_init(&pr, &loop);
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        pass();
        uint64_t frames = published();
        ASSERT_GE(frames, 1u);
        EXPECT_EQ(region.producer->capture_flags, 0u);

        c.block(world);
        const uint32_t t0 = world.tick;
        uint32_t set_after = 0;  // ms from the block to the first pass that showed it; 0: none yet
        // The presenter runs beside the capture thread: a pass after every
        // turn and whenever the capture thread pauses.
        auto observe = [&] {
            pass();
            uint32_t flags = region.producer->capture_flags;
            if (flags && !set_after) set_after = world.tick - t0;
            if (world.tick - t0 < 1000) {
                EXPECT_EQ(flags, 0u) << "blocked after " << world.tick - t0 << " ms";
            }
        };
        world.on_sleep = observe;
        while (world.tick - t0 < 1500) {
            dda_capture_step(&pr, s);
            world.tick += 100;
            observe();
        }
        world.on_sleep = nullptr;
        EXPECT_EQ(region.producer->capture_flags, c.flags);
        if (c.flags) {
            EXPECT_GE(set_after, 1000u);
            EXPECT_LE(set_after, 1500u);
        }
        EXPECT_EQ(published(), frames) << "nothing new while blocked";

        c.unblock(world);
        for (int i = 0; i < 4 && pr.submit_count == frames; i++) dda_capture_step(&pr, s);
        pass();
        EXPECT_EQ(published(), frames + 1);
        EXPECT_EQ(region.producer->capture_flags, 0u) << "cleared with the next image";
        end_session(s);
    }
}

// Protected content masked out in an image: the header says so for as long
// as that image is the newest, pointer-only updates included.
TEST_F(DdaPublishTest, CaptureFlagsSayProtectedContentWasMaskedOut) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    struct step {
        acquisition kind;
        bool masked;
        uint32_t flags;
    } steps[] = {
        {IMAGE, false, 0},
        {IMAGE, true, DESKRING_CONTRACT_CAPTURE_PROTECTED},
        {POINTER, false, DESKRING_CONTRACT_CAPTURE_PROTECTED},
        {TIMEOUT, false, DESKRING_CONTRACT_CAPTURE_PROTECTED},
        {IMAGE, false, 0},
    };
    for (const step& st : steps) {
        world.acquire = {st.kind};
        world.protected_content = st.masked;
        dda_capture_step(&pr, s);
        pass();
        EXPECT_EQ(region.producer->capture_flags, st.flags);
    }
    end_session(s);
}

// ---- advanced colour ------------------------------------------------------------

// The display configuration: one active path whose source is DISPLAY1 at
// (0, 0); its SDR white level is the world's, its advanced colour the
// colour space's.
int g_dc_configs = 0, g_dc_infos = 0;  // configurations asked for, device-info calls
LONG WINAPI dc_sizes(UINT32, UINT32* paths, UINT32* modes) {
    g_dc_configs++;
    *paths = 1;
    *modes = 2;
    return ERROR_SUCCESS;
}
LONG WINAPI dc_query(UINT32, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32* mode_count,
                     DISPLAYCONFIG_MODE_INFO* modes, DISPLAYCONFIG_TOPOLOGY_ID*) {
    memset(paths, 0, sizeof *paths);
    memset(modes, 0, 2 * sizeof *modes);
    paths[0].sourceInfo.modeInfoIdx = 0;
    paths[0].targetInfo.modeInfoIdx = 1;
    modes[0].infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
    modes[1].infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
    *path_count = 1;
    *mode_count = 2;
    return ERROR_SUCCESS;
}
LONG WINAPI dc_info(DISPLAYCONFIG_DEVICE_INFO_HEADER* h) {
    g_dc_infos++;
    switch (h->type) {
    case DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME:
        wcscpy(reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(h)->viewGdiDeviceName, L"\\\\.\\DISPLAY1");
        return ERROR_SUCCESS;
    case DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL:
        reinterpret_cast<DISPLAYCONFIG_SDR_WHITE_LEVEL*>(h)->SDRWhiteLevel = W->sdr_white_level;
        return ERROR_SUCCESS;
    case DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO:
        reinterpret_cast<DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO*>(h)->advancedColorEnabled =
            W->colour_space == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
        return ERROR_SUCCESS;
    default:
        return ERROR_NOT_SUPPORTED;
    }
}

class DdaColourTest : public DdaPublishTest {
protected:
    os_guard<display_colour_os_table> keep_colour{display_colour_os};
    void SetUp() override {
        DdaPublishTest::SetUp();
        display_colour_os.get_buffer_sizes = dc_sizes;
        display_colour_os.query_config = dc_query;
        display_colour_os.get_device_info = dc_info;
        g_cursor.ptScreenPos = {-100, -100};  // the pointer away: frames alone
    }
    // An init, its calls from the colour question to the staging texture,
    // and the session as the capture thread would take it.
    dda_session* init(std::vector<std::string>* duplicating) {
        EXPECT_EQ(dda_init(&pr, 30), 1);
        if (!world.thread_arg) return nullptr;
        std::vector<std::string> calls = world.take_calls();
        size_t from = 0, to = 0;
        for (size_t i = 0; i < calls.size(); i++) {
            if (!from && calls[i].find("IDXGIOutput6") != std::string::npos) from = i;
            if (calls[i] == "CreateThread") to = i;
        }
        duplicating->assign(calls.begin() + (long)from, calls.begin() + (long)to);
        dda_session* s = static_cast<dda_session*>(world.thread_arg->session);
        free(world.thread_arg);
        g_heap_blocks--;
        world.thread_arg = nullptr;
        return s;
    }
    // A session on an advanced-colour display delivering 5 x 3 FP16 frames.
    dda_session* advanced_colour_session() {
        world.output6 = true;
        world.colour_space = DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
        set_surface(world, 5, 3, DXGI_FORMAT_R16G16B16A16_FLOAT);
        std::vector<std::string> calls;
        return init(&calls);
    }
    // Frame `content` of an FP16 surface as published at the level `table` gives (240 nits unless told).
    std::vector<uint32_t> converted(uint32_t w, uint32_t h, uint32_t content,
                                    const uint8_t* table = FP16_AT_240_NITS) {
        std::vector<uint32_t> e((size_t)w * h);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                int c[3];
                fp16_entries(content, x, y, c);
                e[(size_t)y * w + x] = 0xFF000000u | (uint32_t)table[c[0]] << 16 | (uint32_t)table[c[1]] << 8 | table[c[2]];
            }
        return e;
    }
};

const char* const DESKTOP_5X3 = "eyes(dda): desktop 5x3 (content-only; cursor by presenter)\n";
const char* const ADVANCED_240 =
    "eyes(dda): advanced colour (DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020), SDR white 240 nits: FP16 frames "
    "converted to 8-bit\n";

// An advanced-colour output is duplicated with DuplicateOutput1 offering FP16
// and 8-bit BGRA, and its FP16 frames are published converted at the SDR
// white level; an SDR output, an output without IDXGIOutput6 (older Windows)
// and a DuplicateOutput1 that is not supported take the path of before, with
// the lines of before.
TEST_F(DdaColourTest, AdvancedColourOutputsAreDuplicatedInFp16AndConverted) {
    struct colour_case {
        const char* name;
        bool output6;
        DXGI_COLOR_SPACE_TYPE space;
        HRESULT duplicate1_hr;
        std::vector<std::string> calls;  // from the colour question to the staging texture
        std::vector<std::string> lines;
        int fp16;                        // frames are FP16 and published converted
    };
    const DXGI_COLOR_SPACE_TYPE SDR = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, HDR = DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
    const colour_case cases[] = {
        {"advanced colour", true, HDR, S_OK,
         {"QueryInterface output0.0 IDXGIOutput6", "GetDesc1 output0.0/6",
          "DuplicateOutput1 output0.0/6 device1 flags 0 formats 10,87", "Release output0.0/6", "GetDesc dup1",
          "CreateTexture2D 5x3"},
         {ADVANCED_240, DESKTOP_5X3}, 1},
        {"SDR colour space", true, SDR, S_OK,
         {"QueryInterface output0.0 IDXGIOutput6", "GetDesc1 output0.0/6", "Release output0.0/6",
          "DuplicateOutput output0.0 device1", "GetDesc dup1", "CreateTexture2D 5x3"},
         {DESKTOP_5X3}, 0},
        {"no IDXGIOutput6", false, HDR, S_OK,
         {"QueryInterface output0.0 IDXGIOutput6", "DuplicateOutput output0.0 device1", "GetDesc dup1",
          "CreateTexture2D 5x3"},
         {DESKTOP_5X3}, 0},
        {"DuplicateOutput1 not supported", true, HDR, DXGI_ERROR_UNSUPPORTED,
         {"QueryInterface output0.0 IDXGIOutput6", "GetDesc1 output0.0/6",
          "DuplicateOutput1 output0.0/6 device1 flags 0 formats 10,87", "Release output0.0/6",
          "DuplicateOutput output0.0 device1", "GetDesc dup1", "CreateTexture2D 5x3"},
         {DESKTOP_5X3}, 0},
    };
    for (const colour_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pointer_like_cursor();
        world.output6 = c.output6;
        world.colour_space = c.space;
        world.duplicate1_hr = c.duplicate1_hr;
        // What the duplication delivers: FP16 from DuplicateOutput1 on an
        // advanced-colour desktop, 8-bit BGRA from DuplicateOutput.
        set_surface(world, 5, 3, c.fp16 ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_B8G8R8A8_UNORM);
        present_loop_init(&pr, &loop);
        g_lines.clear();
        std::vector<std::string> calls;
        dda_session* s = init(&calls);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(g_lines, c.lines);
        EXPECT_EQ((int)world.last_desc.Format, c.fp16 ? (int)DXGI_FORMAT_R16G16B16A16_FLOAT : (int)DXGI_FORMAT_B8G8R8A8_UNORM);

        uint64_t before = published();
        dda_capture_step(&pr, s);
        pass();
        ASSERT_EQ(published(), before + 1);
        std::vector<uint32_t> want = c.fp16 ? converted(5, 3, 1) : expected(DXGI_MODE_ROTATION_IDENTITY, 5, 3, 5, 3, 1, -100, -100);
        EXPECT_TRUE(newest(5, 3) == want);
        EXPECT_EQ(count_calls(world.take_calls(), "CreateTexture2D"), 0) << "staging of the frame's own format from the start";
        end_session(s);
    }
}

// Every new duplication asks again: one line when the white level changed or
// advanced colour went off, none when nothing changed; FP16 frames after a
// turn to 8-bit make staging anew in their format.
TEST_F(DdaColourTest, ANewDuplicationSaysWhatChanged) {
    dda_session* s = advanced_colour_session();
    ASSERT_NE(s, nullptr);
    g_lines.clear();
    struct step {
        const char* name;
        DXGI_COLOR_SPACE_TYPE space;
        ULONG white;
        DXGI_FORMAT surface;
        std::vector<std::string> lines;
        int check_frame;  // 1: the frame published is the converted image
    };
    const step steps[] = {
        {"the same", DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, 3000, DXGI_FORMAT_R16G16B16A16_FLOAT, {}, 0},
        {"white level 80 nits", DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, 1000, DXGI_FORMAT_R16G16B16A16_FLOAT,
         {"eyes(dda): advanced colour (DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020), SDR white 80 nits: FP16 frames "
          "converted to 8-bit\n"},
         0},
        {"white level not reported: 80 nits", DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, 0,
         DXGI_FORMAT_R16G16B16A16_FLOAT,
         {"eyes(dda): advanced colour (DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020), SDR white 80 nits (not reported): "
          "FP16 frames converted to 8-bit\n"},
         0},
        {"advanced colour off", DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, 1000, DXGI_FORMAT_B8G8R8A8_UNORM,
         {"eyes(dda): advanced colour off: 8-bit frames\n"}, 0},
        {"on again at 240 nits", DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, 3000, DXGI_FORMAT_R16G16B16A16_FLOAT,
         {ADVANCED_240}, 1},
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.name);
        world.colour_space = st.space;
        world.sdr_white_level = st.white;
        world.acquire = {LOST};
        dda_capture_step(&pr, s);  // lost, and duplicated again
        ASSERT_NE(s->duplication, nullptr);
        EXPECT_EQ(g_lines, st.lines);
        g_lines.clear();
        fake_obj* surface = world.surface;
        surface->desc.Format = st.surface;
        give_pixels(surface);
        dda_capture_step(&pr, s);
        EXPECT_EQ((int)world.last_desc.Format, (int)st.surface) << "staging in the frame's format";
        uint64_t before = published();
        pass();
        ASSERT_EQ(published(), before + 1);
        if (st.check_frame) {
            EXPECT_TRUE(newest(5, 3) == converted(5, 3, world.content));
        }
        world.take_calls();
    }
    end_session(s);
}

// The user's SDR content slider changes the white level without a new
// duplication: it is read again about once a second, with one call about the
// display's target (the configuration is not queried again), and the next
// image is converted at the new level, with the colour line.
TEST_F(DdaColourTest, TheWhiteLevelIsReadAgainAboutOnceASecond) {
    dda_session* s = advanced_colour_session();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    pass();
    EXPECT_TRUE(newest(5, 3) == converted(5, 3, world.content));
    g_lines.clear();
    const int configs = g_dc_configs;

    world.sdr_white_level = 1500;  // 120 nits
    struct step {
        uint32_t dt;           // ms before the turn
        const uint8_t* table;  // the published image's conversion
        int infos;             // device-info calls in the turn
        std::vector<std::string> lines;
    } steps[] = {
        {500, FP16_AT_240_NITS, 0, {}},
        {500, FP16_AT_120_NITS, 1,
         {"eyes(dda): advanced colour (DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020), SDR white 120 nits: FP16 frames "
          "converted to 8-bit\n"}},
        {400, FP16_AT_120_NITS, 0, {}},
        {700, FP16_AT_120_NITS, 1, {}},  // read again, unchanged: no line
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        world.tick += steps[i].dt;
        int infos = g_dc_infos;
        dda_capture_step(&pr, s);
        pass();
        EXPECT_EQ(g_dc_infos - infos, steps[i].infos);
        EXPECT_TRUE(newest(5, 3) == converted(5, 3, world.content, steps[i].table));
        EXPECT_EQ(g_lines, steps[i].lines);
        g_lines.clear();
    }
    EXPECT_EQ(g_dc_configs, configs) << "the configuration is not queried again";
    EXPECT_EQ(world.dups_made, 1) << "no new duplication";
    end_session(s);
}

// A turned display: the frame is published upright and the cursor, placed
// in desktop coordinates, lands on the pixel the user sees it on.
TEST_F(DdaPublishTest, TurnedDisplayPublishesUprightWithTheCursorInPlace) {
    struct turn_case {
        DXGI_MODE_ROTATION rotation;
        uint32_t w, h;       // upright, of a 37 x 21 surface
        int32_t cx, cy;      // cursor, desktop coordinates
    } cases[] = {
        {DXGI_MODE_ROTATION_ROTATE90, 21, 37, 4, 30},
        {DXGI_MODE_ROTATION_ROTATE180, 37, 21, 30, 4},
        {DXGI_MODE_ROTATION_ROTATE270, 21, 37, 17, 2},
    };
    for (const turn_case& c : cases) {
        SCOPED_TRACE(c.rotation);
        turned_world(c.rotation, c.w, c.h);
        pointer_like_cursor();
        present_loop_init(&pr, &loop);
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        g_cursor.ptScreenPos = {c.cx, c.cy};
        dda_capture_step(&pr, s);
        uint64_t before = published();
        pass();
        ASSERT_EQ(published(), before + 1);
        std::vector<uint32_t> got = newest(c.w, c.h);
        std::vector<uint32_t> want = expected(c.rotation, 37, 21, c.w, c.h, 1, c.cx, c.cy);
        size_t wrong = 0;
        for (size_t i = 0; i < want.size(); i++) wrong += got[i] != want[i];
        EXPECT_EQ(wrong, 0u);
        // The cursor's top-left pixel, by hand: desktop (cx-1, cy-1).
        EXPECT_EQ(got[(size_t)(c.cy - HOT_Y) * c.w + (c.cx - HOT_X)] & 0xFFFFFFu, cursor_pixel(0, 0) & 0xFFFFFFu);
        end_session(s);
    }
}

// ---- what changed -------------------------------------------------------------------

RECT rect_of(LONG x, LONG y, LONG w, LONG h) { return RECT{x, y, x + w, y + h}; }
DXGI_OUTDUPL_MOVE_RECT move_of(LONG sx, LONG sy, LONG x, LONG y, LONG w, LONG h) {
    DXGI_OUTDUPL_MOVE_RECT m;
    m.SourcePoint = POINT{sx, sy};
    m.DestinationRect = rect_of(x, y, w, h);
    return m;
}

// 1 when upright pixel (x, y) lies in one of the set's rectangles.
bool covered(const damage_set& d, uint32_t x, uint32_t y) {
    for (uint32_t i = 0; i < d.count; i++)
        if ((int32_t)x >= d.rects[i].x && (int32_t)y >= d.rects[i].y && (int32_t)x < d.rects[i].x + d.rects[i].w &&
            (int32_t)y < d.rects[i].y + d.rects[i].h)
            return true;
    return false;
}

// The damage an image is handed over with: the moves' destinations and the
// dirty rectangles, turned as the pixels are: upright pixel (x, y) is in it
// exactly when its surface pixel is in one of them. Whole for the
// duplication's first image, an image without metadata, a size change and
// metadata past the bound; the buffer grows for metadata past its own size.
TEST_F(DdaTest, DamageIsTheMovesAndDirtyRectanglesTurnedAsThePixels) {
    const DXGI_MODE_ROTATION turns[] = {DXGI_MODE_ROTATION_IDENTITY, DXGI_MODE_ROTATION_ROTATE90,
                                        DXGI_MODE_ROTATION_ROTATE180, DXGI_MODE_ROTATION_ROTATE270};
    frame_meta m;
    m.moves = {move_of(0, 0, 10, 3, 14, 7)};
    m.dirty = {rect_of(0, 0, 2, 2), rect_of(30, 18, 7, 3), rect_of(5, 19, 1, 2)};
    for (DXGI_MODE_ROTATION r : turns) {
        SCOPED_TRACE(r);
        uint32_t up_w = quarters_of(r) % 2 ? 21 : 37, up_h = quarters_of(r) % 2 ? 37 : 21;
        turned_world(r, up_w, up_h);
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        world.metas = {m};
        dda_capture_step(&pr, s);
        EXPECT_EQ(s->damage.whole, 1u) << "the duplication's first image";
        EXPECT_EQ(world.meta_calls, 0);
        world.metas = {m};
        dda_capture_step(&pr, s);
        ASSERT_EQ(s->damage.whole, 0u);
        EXPECT_EQ(world.take_calls().size() > 0, true);
        size_t wrong = 0;
        for (uint32_t y = 0; y < up_h; y++)
            for (uint32_t x = 0; x < up_w; x++) {
                uint32_t sx, sy;
                upright_source(quarters_of(r), 37, 21, x, y, &sx, &sy);
                bool in = false;
                for (const DXGI_OUTDUPL_MOVE_RECT& mv : m.moves)
                    in |= (LONG)sx >= mv.DestinationRect.left && (LONG)sx < mv.DestinationRect.right &&
                          (LONG)sy >= mv.DestinationRect.top && (LONG)sy < mv.DestinationRect.bottom;
                for (const RECT& d : m.dirty)
                    in |= (LONG)sx >= d.left && (LONG)sx < d.right && (LONG)sy >= d.top && (LONG)sy < d.bottom;
                wrong += in != covered(s->damage, x, y);
            }
        EXPECT_EQ(wrong, 0u);
        // No metadata: whole.
        dda_capture_step(&pr, s);
        EXPECT_EQ(s->damage.whole, 1u);
        end_session(s);
    }

    // More rectangles than the session's own buffer holds: asked again into
    // a grown one. More than the bound: whole.
    reset_world();
    set_surface(world, 640, 480, DXGI_FORMAT_B8G8R8A8_UNORM);
    world.mode_w = 640;
    world.mode_h = 480;
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    frame_meta many;
    for (LONG i = 0; i < 300; i++) many.dirty.push_back(rect_of(i * 2 % 640, i, 1, 1));
    world.metas = {many};
    int blocks = g_heap_blocks;
    dda_capture_step(&pr, s);
    EXPECT_EQ(s->damage.whole, 0u);
    EXPECT_EQ(g_heap_blocks, blocks + 1);
    EXPECT_EQ(s->meta_heap_bytes, 300u * sizeof(RECT));
    frame_meta too_many;
    for (LONG i = 0; i < 70000; i++) too_many.dirty.push_back(rect_of(i % 640, i % 480, 1, 1));
    world.metas = {too_many};
    dda_capture_step(&pr, s);
    EXPECT_EQ(s->damage.whole, 1u);
    EXPECT_EQ(g_heap_blocks, blocks + 1);
    end_session(s);
}

// Every publication of a run of images with random moves and dirty
// rectangles (overlapping, at the edges, accumulated), on every turn, some
// images never taken by the presenter and a pointer that moves, equals the
// whole surface turned upright with the pointer drawn; so does a reader's
// kept frame brought up to date by the damage records alone. Once the ring
// holds the run, publications copy no whole frame.
TEST_F(DdaPublishTest, RandomDamageRunsPublishWhatWholeCopiesWould) {
    int whole_copies = 0;
    static int* counter;
    counter = &whole_copies;
    ring_copy.whole = [](void* d, const void* src, size_t n) {
        (*counter)++;
        ring_copy_real.whole(d, src, n);
    };
    const DXGI_MODE_ROTATION turns[] = {DXGI_MODE_ROTATION_IDENTITY, DXGI_MODE_ROTATION_ROTATE90,
                                        DXGI_MODE_ROTATION_ROTATE180, DXGI_MODE_ROTATION_ROTATE270};
    const uint32_t SW = 96, SH = 64;
    uint32_t seed = 7;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    size_t wrong_frames = 0, wrong_updates = 0, publications = 0, late_whole = 0;
    for (DXGI_MODE_ROTATION r : turns) {
        SCOPED_TRACE(r);
        uint32_t w = quarters_of(r) % 2 ? SH : SW, h = quarters_of(r) % 2 ? SW : SH;
        turned_world(r, w, h);
        set_surface(world, SW, SH, DXGI_FORMAT_B8G8R8A8_UNORM);
        pointer_like_cursor();
        ring_forget(&pr.contract);
        present_loop_init(&pr, &loop);
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        g_cursor.ptScreenPos = {10, 10};
        std::vector<uint32_t> kept((size_t)w * h);
        deskring_slot_desc have;
        memset(&have, 0, sizeof have);
        for (int i = 0; i < 40; i++) {
            // The duplication reports the pointer with the images.
            if (rnd(3) == 0) g_cursor.ptScreenPos = {(LONG)rnd(w), (LONG)rnd(h)};
            int images = 1 + (int)rnd(3) / 2;  // now and then two before a pass
            for (int k = 0; k < images; k++) {
                frame_meta m;
                m.accumulated = 1 + rnd(3);
                for (uint32_t j = rnd(3); j > 0; j--) {
                    LONG mw = 1 + rnd(20), mh = 1 + rnd(20);
                    m.moves.push_back(move_of(rnd(SW - mw + 1), rnd(SH - mh + 1), rnd(SW - mw + 1), rnd(SH - mh + 1), mw, mh));
                }
                for (uint32_t j = 1 + rnd(4); j > 0; j--) {  // an image without metadata is whole
                    LONG dw = 1 + rnd(30), dh = 1 + rnd(30);
                    m.dirty.push_back(rect_of(rnd(SW - dw + 1), rnd(SH - dh + 1), dw, dh));
                }
                if (rnd(4) == 0) m.dirty.push_back(rect_of(SW - 3, SH - 2, 3, 2));  // the far corner
                world.metas.push_back(m);
                dda_capture_step(&pr, s);
            }
            int whole0 = whole_copies;
            uint64_t before = published();
            pass();
            if (published() == before) continue;
            publications++;
            if (i >= 4 && whole_copies != whole0) late_whole++;
            std::vector<uint32_t> want((size_t)w * h);
            const std::vector<uint8_t>& px = world.buffers[world.surface->data];
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x++) {
                    uint32_t sx, sy;
                    upright_source(quarters_of(r), SW, SH, x, y, &sx, &sy);
                    memcpy(&want[(size_t)y * w + x], &px[(size_t)sy * world.surface->pitch + sx * 4], 4);
                }
            for (int32_t y = 0; y < CURSOR_H; y++)
                for (int32_t x = 0; x < CURSOR_W; x++) {
                    int32_t fx = g_cursor.ptScreenPos.x - HOT_X + x, fy = g_cursor.ptScreenPos.y - HOT_Y + y;
                    if (fx < 0 || fy < 0 || fx >= (int32_t)w || fy >= (int32_t)h) continue;
                    uint32_t& p = want[(size_t)fy * w + fx];
                    p = (p & 0xFF000000u) | (cursor_pixel(x, y) & 0x00FFFFFFu);
                }
            {
                std::vector<uint32_t> got = newest(w, h);
                if (got != want && wrong_frames < 3) {
                    size_t n = 0, first = 0;
                    for (size_t q = 0; q < got.size(); q++)
                        if (got[q] != want[q]) { if (!n) first = q; n++; }
                    ADD_FAILURE() << "i " << i << " wrong " << n << " first at " << first % w << "," << first / w;
                }
                wrong_frames += got != want;
            }
            consumer_frame f;
            deskring_update up;
            ASSERT_EQ(consumer_read_update(&access, &have, &f, kept.data(), kept.size() * 4, 1, &up), DESKRING_OK);
            have = f.desc;
            wrong_updates += kept != want;
        }
        end_session(s);
    }
    ring_copy = ring_copy_real;
    EXPECT_EQ(wrong_frames, 0u);
    EXPECT_EQ(wrong_updates, 0u);
    EXPECT_GT(publications, 100u);
    EXPECT_EQ(late_whole, 0u);
}

// The real thread body: it frees its arguments and hands the duplication's
// frames to the presenter. The fakes of this world stay alive for ever: the
// thread parks inside AcquireNextFrame once it has had its frames.

}  // namespace
}  // namespace dda_tests
