// The desktop duplication backend's fixture: a fake DXGI world
// (dxgi_fake.h) behind the capture table, a presenter the backend hands its
// frames to (an in-process producer, tests/support/test_producer.h, when a
// fixture sets real_region), and what the tests compare calls and frames
// with. Test code, on the thread that runs the
// test.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/capture_os.h"
#include "capture/dda.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "support/log.h"
#include "tests/capture/dxgi_fake.h"
#include "tests/support/os_guard.h"
#include "tests/support/system_text.h"
#include "tests/support/test_producer.h"

namespace dda_tests {

using namespace dxgi_fake;

inline std::vector<std::string> g_lines;
inline void capture_line(const char* line) { g_lines.push_back(line); }

// The calls that give something up, in order.
inline std::vector<std::string> releases(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const std::string& c : calls)
        if (c.compare(0, 8, "Release ") == 0 || c.compare(0, 5, "free ") == 0) out.push_back(c);
    return out;
}
// The calls of one kind ("Release ", "D3D11CreateDevice"...), in order.
inline int count_calls(const std::vector<std::string>& calls, const std::string& prefix) {
    int n = 0;
    for (const std::string& c : calls) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// DXGI_MODE_ROTATION_ROTATE90, 180 and 270: the display shows the surface
// turned clockwise by one, two, three quarters.
inline uint32_t quarters_of(DXGI_MODE_ROTATION r) {
    return r == DXGI_MODE_ROTATION_ROTATE90 ? 1 : r == DXGI_MODE_ROTATION_ROTATE180 ? 2 : r == DXGI_MODE_ROTATION_ROTATE270 ? 3 : 0;
}

inline const char* DUP_FAILED = "eyes(dda): DuplicateOutput failed\n";

// The calls with which a re-duplication finds the primary display again on a
// fresh factory (one display, not moved), which takes the place of factory
// number `old`.
inline std::vector<std::string> refresh(int old) {
    return {"CreateDXGIFactory1", "EnumAdapters1 0", "EnumOutputs adapter0 0", "GetDesc output0.0", "GetDesc1 adapter0",
            "Release output0.0", "Release adapter0", "Release factory" + std::to_string(old)};
}
inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline const char* REBUILT = "eyes(dda): device rebuilt\n";
inline const char* WAITING = "eyes(dda): waiting for the desktop (access denied: locked or secure desktop)\n";

const uint32_t EVERY_FRAME_FPS = 2000000000u;  // an interval of 0

class DdaTest : public ::testing::Test {
protected:
    os_guard<capture_os_table> keep_capture{capture_os};
    system_text_scope texts;
    fake_world world;
    // The presenter the backend hands its frames to: on a real region, with
    // the loop, the test clock and a consumer's access, when a fixture that
    // publishes sets real_region before SetUp; else on a region of null
    // pointers (present_submit needs only the arena, the lock and the event).
    test_producer prod;
    presenter& pr = prod.pr;
    region_info& region = prod.region;
    bool real_region = false;

    void SetUp() override {
        W = &world;
        build_world(world);
        capture_os = fake_os;
        g_session = 1;
        g_lines.clear();
        log_set_sink(capture_line);
        if (real_region) {
            ASSERT_EQ(test_producer_open(&prod, 30), 0);
        } else {
            ASSERT_EQ(present_init(&pr, &region, 30), 0);
        }
        // A presenter that publishes every new frame: no turn waits for a
        // publication to come due (the pacing tests set a rate of their own).
        pr.pace.rate = present_rate_of(EVERY_FRAME_FPS, 30);
        world.pr = &pr;
    }
    void TearDown() override {
        if (real_region) {
            test_producer_close(&prod);
        } else {
            present_fini(&pr);
        }
        log_set_sink(nullptr);
    }
    void reset_world() {
        world = fake_world();
        build_world(world);
        world.pr = &pr;
    }
    // A display turned by `r`, delivering a 37 x 21 surface; its mode is
    // the upright size, as a turned display's mode is (the surface is not).
    void turned_world(DXGI_MODE_ROTATION r, uint32_t upright_w, uint32_t upright_h) {
        reset_world();
        world.rotation = r;
        world.mode_w = upright_w;
        world.mode_h = upright_h;
        set_surface(world, 37, 21, DXGI_FORMAT_B8G8R8A8_UNORM);
    }
    fake_obj* obj(const char* name) {
        for (fake_obj& o : world.objs)
            if (strcmp(o.name, name) == 0) return &o;
        return nullptr;
    }
    // The references the backend holds to a fake; -1 when there is no such fake.
    int refs_of(const char* name) {
        fake_obj* o = obj(name);
        return o ? o->refs : -1;
    }
    // Every reference the backend holds, over all fakes.
    int refs_held() {
        int n = 0;
        for (const fake_obj& o : world.objs) n += o.refs;
        return n;
    }
    // Runs a successful init and takes the session from the thread's arguments,
    // as the capture thread would.
    dda_session* started() {
        EXPECT_EQ(dda_init(&pr, 30), 1);
        if (!world.thread_arg) return nullptr;
        dda_session* s = static_cast<dda_session*>(world.thread_arg->session);
        free(world.thread_arg);
        g_heap_blocks--;
        world.thread_arg = nullptr;
        world.take_calls();
        g_lines.clear();
        return s;
    }
    // The session's end, in a test (in the program it never ends): the
    // presenter holds nothing of it any more (no lent staging texture, no
    // frame waiting in one), as after its frames were all replaced.
    void end_session(dda_session* s) {
        EnterCriticalSection(&pr.frame_lock);
        if (pr.held_lent >= 0 || pr.capture_lent >= 0) {
            pr.held_lent = pr.capture_lent = -1;
            pr.held_pixels = pr.held_buf;
            pr.capture_newest = 0;
            pr.frame_w = pr.frame_h = 0;
        }
        LeaveCriticalSection(&pr.frame_lock);
        if (s->meta_heap) {
            free(s->meta_heap);
            g_heap_blocks--;
        }
        free(s);
        g_heap_blocks--;
    }
    // Pixel (x, y) of the newest frame handed in: lent (the staging texture's
    // mapping) or copied into the capture buffer, rows packed.
    const uint8_t* newest_at(uint32_t x, uint32_t y) {
        if (pr.capture_lent >= 0) return pr.lent_pixels + (size_t)y * pr.lent_stride + (size_t)x * 4;
        return pr.capture_buf + ((size_t)y * pr.frame_w + x) * 4;
    }
    // The newest frame handed in holds w x h pixels of frame `content`, each
    // upright pixel (x, y) taken from surface pixel at(x, y).
    void expect_frame(uint32_t w, uint32_t h, uint32_t content,
                      const std::function<void(uint32_t x, uint32_t y, uint32_t* sx, uint32_t* sy)>& at = nullptr) {
        EXPECT_EQ(pr.frame_w, w);
        EXPECT_EQ(pr.frame_h, h);
        size_t wrong = 0;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint32_t sx = x, sy = y, v;
                if (at) at(x, y, &sx, &sy);
                memcpy(&v, newest_at(x, y), 4);
                wrong += v != content_pixel(content, sx, sy);
            }
        EXPECT_EQ(wrong, 0u) << "pixels not of frame " << content;
    }
};

}  // namespace dda_tests
