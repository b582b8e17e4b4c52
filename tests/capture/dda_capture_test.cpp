// The desktop duplication backend's capture step against the fake DXGI world
// (dxgi_fake.h): acquisition sequences, failures and lost duplications, the
// frame held until the next acquisition, what the acquired surface decides,
// turned displays, a desktop image in system memory, rebuilt devices, and the
// capture thread.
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
#include "tests/support/upright.h"
#include "tests/support/watch_page.h"

namespace dda_tests {
namespace {

// --- capture loop ----------------------------------------------------------------

// Per acquisition: what the backend did with it.
struct acquired {
    acquisition kind;
    int copies, maps, submits;  // CopyResource, Map, present_submit in that turn
    int rebuilt;                // 1: the device was made anew in that turn
};
struct sequence_case {
    const char* name;
    std::vector<acquired> turns;
    uint64_t submit_count;  // at the end
    uint32_t content;       // the frame the capture buffer holds at the end
};

TEST_F(DdaTest, AcquisitionSequences) {
    const sequence_case cases[] = {
        {"image, pointer-only, pointer-only, image",
         {{IMAGE, 1, 1, 1, 0}, {POINTER, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0}, {IMAGE, 1, 1, 1, 0}}, 2, 2},
        {"the first frame of a duplication is kept even when pointer-only",
         {{POINTER, 1, 1, 1, 0}, {POINTER, 0, 0, 0, 0}, {IMAGE, 1, 1, 1, 0}}, 2, 1},
        {"time-outs between",
         {{IMAGE, 1, 1, 1, 0}, {TIMEOUT, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0}, {TIMEOUT, 0, 0, 0, 0}, {IMAGE, 1, 1, 1, 0}},
         2, 2},
        {"lost access: the new duplication's pointer-only first frame is not taken (it may be black)",
         {{IMAGE, 1, 1, 1, 0}, {POINTER, 0, 0, 0, 0}, {LOST, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0},
          {IMAGE, 1, 1, 1, 0}},
         2, 2},
        {"device removed: rebuilt, the pointer-only first frame is not taken",
         {{IMAGE, 1, 1, 1, 0}, {REMOVED, 0, 0, 0, 1}, {POINTER, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0}, {IMAGE, 1, 1, 1, 0}},
         2, 2},
        {"a failure between", {{IMAGE, 1, 1, 1, 0}, {FAILS, 0, 0, 0, 0}, {POINTER, 0, 0, 0, 0}, {IMAGE, 1, 1, 1, 0}}, 2, 2},
    };
    for (const sequence_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        for (size_t i = 0; i < c.turns.size(); i++) {
            const acquired& t = c.turns[i];
            SCOPED_TRACE(testing::Message() << "turn " << i);
            int copies = world.copies, maps = world.maps, devices = world.devices_made;
            uint64_t submitted = pr.submit_count;
            world.acquire = {t.kind};
            dda_capture_step(&pr, s);
            // A turn that gave up its duplication makes the next one first.
            while (!s->duplication || !s->device) dda_capture_step(&pr, s);
            EXPECT_EQ(world.copies - copies, t.copies);
            EXPECT_EQ(world.maps - maps, t.maps);
            EXPECT_EQ(pr.submit_count - submitted, (uint64_t)t.submits);
            EXPECT_EQ(world.devices_made - devices, t.rebuilt);
            // A frame acquired is held until the next acquisition, and only it.
            EXPECT_EQ(world.frames_held, t.kind == IMAGE || t.kind == POINTER ? 1 : 0);
        }
        EXPECT_EQ(pr.submit_count, c.submit_count);
        expect_frame(5, 3, c.content);
        end_session(s);
    }
}

// A new duplication's first frame that says no new image came
// (LastPresentTime 0) may be all zeros: it is taken only when no image was
// handed over since the start, or when its size differs from the last
// image's; otherwise the image held stays.
TEST_F(DdaTest, ANewDuplicationsPointerOnlyFirstFrameIsTakenOnlyWhenNothingBetterIsHeld) {
    struct first_case {
        const char* name;
        bool image_before;  // an image handed over, then access lost
        bool resized;       // the surface has another size afterwards
        bool taken;
    } cases[] = {
        {"no image since the start: taken", false, false, true},
        {"an image before, the same size: not taken", true, false, false},
        {"an image before, another size: taken", true, true, true},
    };
    for (const first_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        if (c.image_before) {
            dda_capture_step(&pr, s);
            ASSERT_EQ(pr.submit_count, 1u);
            world.acquire = {LOST};
            dda_capture_step(&pr, s);
            ASSERT_NE(s->duplication, nullptr);
        }
        world.first_frame_black = true;
        if (c.resized) set_surface(world, 7, 2, DXGI_FORMAT_B8G8R8A8_UNORM);
        uint64_t before = pr.submit_count;
        world.acquire = {POINTER};
        dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count - before, c.taken ? 1u : 0u);
        if (!c.taken) expect_frame(5, 3, 1);
        if (c.resized) {
            EXPECT_EQ(pr.frame_w, 7u);
        }
        EXPECT_EQ(world.frames_held, 1) << "the frame acquired, until the next acquisition";
        end_session(s);
    }
}

// A new duplication that brings no image for 2 s, on a desktop that was
// delivering images, is made again once and its first frame taken; a
// desktop that never delivered one, or an idle duplication that did, is not.
TEST_F(DdaTest, NoImageFor2sAfterANewDuplicationDuplicatesOnceMore) {
    struct force_case {
        const char* name;
        bool image_before, lost;
        int duplications;  // made in all after 12 s of time-outs
    } cases[] = {
        {"a new duplication on a desktop that delivered images", true, true, 3},
        {"an idle duplication that delivered its image", true, false, 1},
        {"no image since the start", false, false, 1},
    };
    for (const force_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        if (c.image_before) dda_capture_step(&pr, s);
        if (c.lost) {
            world.acquire = {LOST};
            dda_capture_step(&pr, s);
        }
        uint64_t before = pr.submit_count;
        world.acquire = std::deque<acquisition>(12, TIMEOUT);
        for (int i = 0; i < 12; i++) {
            dda_capture_step(&pr, s);
            world.tick += 1000;  // AcquireNextFrame's time-out
        }
        EXPECT_EQ(world.dups_made, c.duplications) << "made again once at most";
        EXPECT_EQ(pr.submit_count, before);
        if (c.duplications == 3) {
            // The forced duplication's first frame is taken, pointer-only as it is.
            world.acquire = {POINTER};
            dda_capture_step(&pr, s);
            EXPECT_EQ(pr.submit_count, before + 1);
            expect_frame(5, 3, world.content);
        }
        end_session(s);
    }
}

// A pointer-only acquisition touches nothing; it is held, as every frame,
// until the next acquisition.
TEST_F(DdaTest, PointerOnlyAcquisitionTouchesNothing) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    world.take_calls();
    world.acquire = {POINTER, TIMEOUT};
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(),
              (std::vector<std::string>{"ReleaseFrame dup1", "AcquireNextFrame dup1 1000", "Release resource"}));
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"ReleaseFrame dup1", "AcquireNextFrame dup1 1000"}));
    EXPECT_EQ(world.frames_held, 0);
    end_session(s);
}

TEST_F(DdaTest, TimeoutAsksAgainAtOnce) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    world.acquire = {TIMEOUT, TIMEOUT};
    dda_capture_step(&pr, s);
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"AcquireNextFrame dup1 1000", "AcquireNextFrame dup1 1000"}));
    EXPECT_EQ(pr.submit_count, 0u);
    EXPECT_EQ((void*)s->duplication, obj("dup1"));
    end_session(s);
}

// Turns without a frame for a second: the failing line once, the recovered
// line once at the next frame; time-outs (an idle desktop) and pointer-only
// acquisitions are no failure and no success.
struct dda_failing_case {
    const char* name;
    const char* turns;  // per turn: 'e' AcquireNextFrame fails, 'm' Map fails, 't' time-out, 'p' pointer-only, '.' a frame
    uint32_t dt;        // ms between turns
    std::vector<std::string> lines;
};

TEST_F(DdaTest, CaptureFailingForASecondIsSaidOnceAndSoIsRecovery) {
    const std::string ACQ = "eyes(dda): capture failing for 1 s (AcquireNextFrame)\n";
    const std::string MAP = "eyes(dda): capture failing for 1 s (Map)\n";
    const std::string OK = "eyes(dda): capture recovered\n";
    const dda_failing_case cases[] = {
        {"time-outs for ten seconds say nothing", ".tttttttttt.", 1000, {}},
        {"pointer moves for ten seconds say nothing", ".pppppppppp.", 1000, {}},
        {"failures shorter than a second say nothing", ".eeeee.", 199, {}},
        {"a second of failed acquisitions says it once", ".eeeeeeeeee", 200, {ACQ}},
        {"recovery says it once", ".eeeeee..e.", 200, {ACQ, OK}},
        {"failed maps", ".mmmmmm.", 200, {MAP, OK}},
        {"time-outs between failures do not end the run", ".etetetete.", 150, {ACQ, OK}},
        {"pointer moves between failures do not end the run", ".epepepepe.", 150, {ACQ, OK}},
    };
    for (const dda_failing_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        world.tick = 0xFFFFFE00u;  // the runs cross the wrap of the tick
        g_lines.clear();
        for (const char* t = c.turns; *t; t++) {
            world.acquire = {*t == 'e' ? FAILS : *t == 't' ? TIMEOUT : *t == 'p' ? POINTER : IMAGE};
            world.map_hr = *t == 'm' ? E_OUTOFMEMORY : S_OK;
            dda_capture_step(&pr, s);
            world.tick += c.dt;
        }
        EXPECT_EQ(g_lines, c.lines);
        end_session(s);
    }
}

TEST_F(DdaTest, OtherAcquireFailurePausesAndKeepsDuplication) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    world.acquire = {FAILS, FAILS, TIMEOUT};
    for (int i = 0; i < 3; i++) dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"AcquireNextFrame dup1 1000", "Sleep 50",
                                                            "AcquireNextFrame dup1 1000", "Sleep 50",
                                                            "AcquireNextFrame dup1 1000"}));
    EXPECT_EQ(refs_of("dup1"), 1);
    EXPECT_TRUE(g_lines.empty());
    end_session(s);
}

// Lost access, and an invalid call, which means the same: the duplication is
// given up and made again, one attempt per 200 ms while the attempts fail,
// with no frame asked for in between and nothing logged.
TEST_F(DdaTest, LostDuplicationIsMadeAgainEvery200ms) {
    for (bool invalid_call : {false, true}) {
        SCOPED_TRACE(invalid_call ? "invalid call" : "access lost");
        reset_world();
        dda_session* s = started();
        ASSERT_NE(s, nullptr);

        if (invalid_call) {
            obj("dup1")->frames = 1;  // a frame the fake believes is held
            world.frames_held = 1;
        } else {
            world.acquire = {LOST};
        }
        world.duplicate_hrs = {E_ACCESSDENIED, DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, S_OK};
        const std::vector<std::string> duplicate = {"QueryInterface output0.0 IDXGIOutput6",
                                                    "DuplicateOutput output0.0 device1"};
        dda_capture_step(&pr, s);
        EXPECT_EQ(world.frames_held, 0);
        std::vector<std::string> want = {"AcquireNextFrame dup1 1000", "Release dup1", "IsCurrent factory1"};
        EXPECT_EQ(world.take_calls(), want + refresh(1) + duplicate + std::vector<std::string>(1, "Sleep 200"));
        EXPECT_EQ(s->duplication, nullptr);
        EXPECT_EQ(refs_of("dup1"), 0);

        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), std::vector<std::string>(1, "IsCurrent factory2") + refresh(2) + duplicate +
                                          std::vector<std::string>(1, "Sleep 200"));
        EXPECT_EQ(s->duplication, nullptr);

        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), std::vector<std::string>(1, "IsCurrent factory3") + refresh(3) + duplicate +
                                          std::vector<std::string>(1, "GetDesc dup2"));
        EXPECT_EQ((void*)s->duplication, obj("dup2"));
        EXPECT_EQ(refs_of("dup2"), 1);

        world.acquire = {TIMEOUT};
        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), std::vector<std::string>{"AcquireNextFrame dup2 1000"});
        EXPECT_TRUE(g_lines.empty());
        end_session(s);
    }
}

struct frame_case {
    const char* name;
    std::function<void(fake_world&)> setup;
    std::vector<std::string> calls;
    bool submitted;
};

const frame_case kFrames[] = {
    {"frame copied, mapped, lent", [](fake_world&) {},
     {"AcquireNextFrame dup1 1000", "QueryInterface resource", "GetDesc surface", "CopyResource staging1 <- surface",
      "Map staging1 0 1 0", "Release surface", "Release resource"},
     true},
    {"resource gives no texture", [](fake_world& w) { w.resource->qi_target = nullptr; },
     {"AcquireNextFrame dup1 1000", "QueryInterface resource", "Release resource"}, false},
    {"frame without a resource", [](fake_world& w) { w.frame_without_resource = true; },
     {"AcquireNextFrame dup1 1000"}, false},
    {"Map fails", [](fake_world& w) { w.map_hr = E_OUTOFMEMORY; },
     {"AcquireNextFrame dup1 1000", "QueryInterface resource", "GetDesc surface", "CopyResource staging1 <- surface",
      "Map staging1 0 1 0", "Release surface", "Release resource"},
     false},
};

// Every frame acquired is held, whatever became of it, and given back just
// before the next acquisition.
TEST_F(DdaTest, EveryFrameIsReleasedBeforeTheNextAcquisition) {
    for (const frame_case& c : kFrames) {
        SCOPED_TRACE(c.name);
        reset_world();
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        c.setup(world);
        uint64_t before = pr.submit_count;

        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), c.calls);
        EXPECT_EQ(pr.submit_count, before + (c.submitted ? 1 : 0));
        EXPECT_EQ(world.frames_held, 1);
        EXPECT_EQ(world.resource->refs, 0);
        EXPECT_EQ(world.surface->refs, 0);

        world.acquire = {TIMEOUT};
        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"ReleaseFrame dup1", "AcquireNextFrame dup1 1000"}));
        EXPECT_EQ(world.frames_held, 0);
        EXPECT_TRUE(g_lines.empty());
        end_session(s);
    }
}

// Whether `calls` give duplication `dup` up, and give the frame it acquired
// last back before (a ReleaseFrame between its last acquisition and its
// release).
::testing::AssertionResult frame_given_back_before_release(const std::vector<std::string>& calls,
                                                           const std::string& dup) {
    long acquired = -1, given = -1, released = -1;
    for (size_t i = 0; i < calls.size() && released < 0; i++) {
        if (calls[i] == "AcquireNextFrame " + dup + " 1000") acquired = (long)i;
        if (calls[i] == "ReleaseFrame " + dup) given = (long)i;
        if (calls[i] == "Release " + dup) released = (long)i;
    }
    if (released < 0) return ::testing::AssertionFailure() << dup << " was not released";
    if (given < acquired) return ::testing::AssertionFailure() << dup << " was released with its frame held";
    return ::testing::AssertionSuccess();
}

// Every path that gives up a duplication while its frame is held gives the
// frame back first, and capture goes on from a new duplication (or device).
TEST_F(DdaTest, EveryPathThatDropsTheDuplicationGivesItsFrameBackFirst) {
    struct drop_case {
        const char* name;
        const char* dup;  // the duplication given up
        std::function<void(dda_session*)> trigger;  // with a frame of dup1 held
    } cases[] = {
        {"ReleaseFrame answers lost access", "dup1",
         [](dda_session*) { W->release_frame_hr = DXGI_ERROR_ACCESS_LOST; }},
        {"the device is removed while the frame is held", "dup1",
         [](dda_session* s) { as_obj(s->device)->removed = 1; }},
        {"the device is removed at the map", "dup1", [](dda_session*) { W->remove_at_map = true; }},
        {"the device is lost making staging of a new size", "dup1",
         [](dda_session*) {
             set_surface(*W, 7, 2, DXGI_FORMAT_B8G8R8A8_UNORM);
             W->texture_hrs = {DXGI_ERROR_DEVICE_REMOVED};
         }},
        {"a new duplication's pointer-only frame held for 2 s: made again", "dup2",
         [](dda_session* s) {
             W->acquire = {LOST, POINTER};
             dda_capture_step(W->pr, s);  // lost: dup2
             dda_capture_step(W->pr, s);  // its first frame, pointer-only, not taken but held
             ASSERT_EQ(W->frames_held, 1);
             W->tick += DDA_FIRST_IMAGE_MS;
         }},
    };
    for (const drop_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        ASSERT_EQ(world.frames_held, 1);
        world.take_calls();
        c.trigger(s);
        uint64_t before = pr.submit_count;
        std::vector<std::string> calls = world.take_calls();
        for (int i = 0; i < 4 && pr.submit_count == before; i++) {
            dda_capture_step(&pr, s);
            calls = calls + world.take_calls();
        }
        EXPECT_TRUE(frame_given_back_before_release(calls, c.dup));
        EXPECT_EQ(refs_of(c.dup), 0);
        EXPECT_EQ(pr.submit_count, before + 1) << "capture goes on";
        EXPECT_EQ(world.frames_held, 1) << "only the new duplication's frame";
        end_session(s);
    }
}

// Rows padded beyond width x 4: the pitch is the stride, and the capture
// buffer receives the pixels alone, rows back to back.
TEST_F(DdaTest, RowPitchIsTheStride) {
    for (uint32_t align : {4u, 64u, 256u}) {
        SCOPED_TRACE(align);
        reset_world();
        world.pitch_align = align;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        EXPECT_EQ(obj("staging1")->pitch, align == 4 ? 20u : align);
        expect_frame(5, 3, 1);
        end_session(s);
    }
}

// --- the acquired surface decides ------------------------------------------------

// The surface's own description, not the duplication's mode, decides the
// staging texture: a portrait display reports one mode and delivers another
// size, a mode change delivers a new size. No black frame is ever handed over.
TEST_F(DdaTest, SurfaceSizeDecidesStaging) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    expect_frame(5, 3, 1);
    world.take_calls();

    set_surface(world, 7, 2, DXGI_FORMAT_B8G8R8A8_UNORM);
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(),
              (std::vector<std::string>{"ReleaseFrame dup1", "AcquireNextFrame dup1 1000", "QueryInterface resource",
                                        "GetDesc surface", "CreateTexture2D 7x2", "Unmap staging1 0 after submit 1",
                                        "Release staging1", "CopyResource staging2 <- surface", "Map staging2 0 1 0",
                                        "Release surface", "Release resource"}));
    EXPECT_EQ(refs_of("staging1"), 0);
    EXPECT_EQ(refs_of("staging2"), 1);
    EXPECT_EQ(s->width, 7u);
    EXPECT_EQ(s->height, 2u);
    const D3D11_TEXTURE2D_DESC& d = obj("staging2")->desc;
    EXPECT_EQ(d.MipLevels, 1u);
    EXPECT_EQ(d.ArraySize, 1u);
    EXPECT_EQ((int)d.Format, 87);
    EXPECT_EQ(d.SampleDesc.Count, 1u);
    EXPECT_EQ((int)d.Usage, 3);
    EXPECT_EQ(d.BindFlags, 0u);
    EXPECT_EQ(d.CPUAccessFlags, 0x20000u);
    expect_frame(7, 2, 2);

    // The same size again: the same texture.
    dda_capture_step(&pr, s);
    EXPECT_EQ(count_calls(world.take_calls(), "CreateTexture2D"), 0);
    expect_frame(7, 2, 3);

    // No texture of the new size: the frame is skipped (not handed over black),
    // the old texture stays, with its frame, the next frame tries again.
    set_surface(world, 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
    world.texture_hrs = {E_OUTOFMEMORY};
    dda_capture_step(&pr, s);
    std::vector<std::string> calls = world.take_calls();
    EXPECT_EQ(count_calls(calls, "CopyResource"), 0);
    EXPECT_EQ(count_calls(calls, "Map"), 0);
    EXPECT_EQ(pr.submit_count, 3u);
    EXPECT_EQ((void*)s->stages[1].texture, obj("staging2"));
    expect_frame(7, 2, 3);
    dda_capture_step(&pr, s);
    expect_frame(4, 4, 5);
    EXPECT_TRUE(g_lines.empty());
    end_session(s);
}

// A surface not of 8-bit BGRA (a 10-bit or floating-point desktop) is skipped,
// one line per change of format; BGRA frames flow again after it.
TEST_F(DdaTest, SurfaceFormatOtherThanBgraIsSkippedWithOneLine) {
    const std::string F10 = "eyes(dda): desktop format 24 is not 8-bit BGRA; its frames are skipped\n";
    const std::string F16 = "eyes(dda): desktop format 10 is not 8-bit BGRA; its frames are skipped\n";
    struct step {
        DXGI_FORMAT format;
        bool submitted;
    } steps[] = {
        {DXGI_FORMAT_B8G8R8A8_UNORM, true},       {DXGI_FORMAT_R10G10B10A2_UNORM, false},
        {DXGI_FORMAT_R10G10B10A2_UNORM, false},   {DXGI_FORMAT_R16G16B16A16_FLOAT, false},
        {DXGI_FORMAT_R16G16B16A16_FLOAT, false},  {DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, true},
        {DXGI_FORMAT_R10G10B10A2_UNORM, false},   {DXGI_FORMAT_B8G8R8A8_UNORM, true},
    };
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    uint32_t last_submitted = 0;
    for (const step& st : steps) {
        SCOPED_TRACE(st.format);
        set_surface(world, 5, 3, st.format);
        uint64_t before = pr.submit_count;
        int copies = world.copies;
        dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count - before, st.submitted ? 1u : 0u);
        EXPECT_EQ(world.copies - copies, st.submitted ? 1 : 0);
        if (st.submitted) last_submitted = world.content;
        // What the capture buffer holds is always a whole frame, never black.
        expect_frame(5, 3, last_submitted);
    }
    EXPECT_EQ(g_lines, (std::vector<std::string>{F10, F16, F10}));
    EXPECT_EQ(world.frames_held, 1);
    end_session(s);
}

// --- rotation ---------------------------------------------------------------------

TEST_F(DdaTest, TurnedDisplaysArePublishedUpright) {
    struct turn_case {
        DXGI_MODE_ROTATION rotation;
        uint32_t up_w, up_h;  // of a 37 x 21 surface
    } cases[] = {
        {DXGI_MODE_ROTATION_UNSPECIFIED, 37, 21}, {DXGI_MODE_ROTATION_IDENTITY, 37, 21},
        {DXGI_MODE_ROTATION_ROTATE90, 21, 37},    {DXGI_MODE_ROTATION_ROTATE180, 37, 21},
        {DXGI_MODE_ROTATION_ROTATE270, 21, 37},
    };
    for (const turn_case& c : cases) {
        SCOPED_TRACE(c.rotation);
        turned_world(c.rotation, c.up_w, c.up_h);
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        expect_frame(c.up_w, c.up_h, 1, [&](uint32_t x, uint32_t y, uint32_t* sx, uint32_t* sy) {
            upright_source(quarters_of(c.rotation), 37, 21, x, y, sx, sy);
        });
        end_session(s);
    }
}

// --- a desktop image in system memory ------------------------------------------

// A duplication that keeps the desktop image in system memory
// (DesktopImageInSystemMemory): the image is mapped where it is and copied
// out once, upright, with no staging texture and no device copy; the map is
// given up after the copy and before the frame. A failed map hands over
// nothing; a map refused as unsupported after all takes the staging way.
TEST_F(DdaTest, ADesktopImageInSystemMemoryIsMappedWhereItIs) {
    const std::vector<std::string> mapped = {
        "AcquireNextFrame dup1 1000", "QueryInterface resource", "GetDesc surface", "MapDesktopSurface dup1",
        "UnMapDesktopSurface dup1 after submit 1", "Release surface", "Release resource"};
    for (DXGI_MODE_ROTATION r : {DXGI_MODE_ROTATION_IDENTITY, DXGI_MODE_ROTATION_ROTATE90}) {
        SCOPED_TRACE(r);
        bool turned = r == DXGI_MODE_ROTATION_ROTATE90;
        turned_world(r, turned ? 21 : 37, turned ? 37 : 21);
        pr.submit_count = 0;
        world.system_memory = true;
        world.pitch_align = 256;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(world.textures_made, 0) << "no staging";
        dda_capture_step(&pr, s);
        EXPECT_EQ(world.take_calls(), mapped);
        expect_frame(turned ? 21 : 37, turned ? 37 : 21, 1, [&](uint32_t x, uint32_t y, uint32_t* sx, uint32_t* sy) {
            upright_source(quarters_of(r), 37, 21, x, y, sx, sy);
        });
        end_session(s);
    }

    reset_world();
    pr.submit_count = 0;
    world.system_memory = true;
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    world.map_desktop_hr = E_OUTOFMEMORY;
    dda_capture_step(&pr, s);
    EXPECT_EQ(world.take_calls(),
              (std::vector<std::string>{"AcquireNextFrame dup1 1000", "QueryInterface resource", "GetDesc surface",
                                        "MapDesktopSurface dup1", "Release surface", "Release resource"}));
    EXPECT_EQ(pr.submit_count, 0u);

    world.map_desktop_hr = DXGI_ERROR_UNSUPPORTED;
    dda_capture_step(&pr, s);
    dda_capture_step(&pr, s);
    std::vector<std::string> calls = world.take_calls();
    EXPECT_EQ(count_calls(calls, "MapDesktopSurface"), 1) << "asked once, then the staging way";
    EXPECT_EQ(count_calls(calls, "CopyResource staging1 <- surface"), 2);
    EXPECT_EQ(pr.submit_count, 2u);
    expect_frame(5, 3, 3);
    EXPECT_EQ(world.frames_held, 1);
    end_session(s);
}

// --- rebuilds -----------------------------------------------------------------------

// What makes the backend give up its device and build everything anew, and
// what does not.
struct rebuild_case {
    const char* name;
    std::function<void(fake_world&)> trigger;  // then turns run until a frame is handed over
    const char* line;                          // the rebuilding line; null: no rebuild
    int turns_at_most;
};

TEST_F(DdaTest, LostDevicesAreRebuiltOnANewFactory) {
    const rebuild_case cases[] = {
        {"removed during an acquisition", [](fake_world& w) { w.acquire = {REMOVED}; },
         "eyes(dda): AcquireNextFrame failed (0x887a0005: The GPU device instance has been suspended. Use GetDeviceRemovedReason to "
         "determine the appropriate action), rebuilding the device\n", 3},
        {"removed at the map", [](fake_world& w) { w.remove_at_map = true; },
         "eyes(dda): Map failed (0x887a0005: The GPU device instance has been suspended. Use GetDeviceRemovedReason to "
         "determine the appropriate action), rebuilding the device\n", 3},
        {"reset during an acquisition", [](fake_world& w) { w.acquire = {RESET}; },
         "eyes(dda): AcquireNextFrame failed (0x887a0007), rebuilding the device\n", 3},
        {"factory stale after lost access (an adapter added or removed)",
         [](fake_world& w) { w.acquire = {LOST}; w.layout_generation++; },
         "eyes(dda): adapters changed (IsCurrent), rebuilding the device\n", 3},
        {"re-duplication failing for 2 s",
         [](fake_world& w) {
             w.acquire = {LOST};
             w.duplicate_hrs = std::deque<HRESULT>(11, DXGI_ERROR_UNSUPPORTED);
         },
         "eyes(dda): DuplicateOutput failed (0x887a0004), rebuilding the device\n", 14},
        {"a secure desktop for 10 s is no reason",
         [](fake_world& w) { w.acquire = {LOST}; w.duplicate_hrs = std::deque<HRESULT>(50, E_ACCESSDENIED); },
         nullptr, 60},
        {"too many duplications for 10 s is no reason",
         [](fake_world& w) { w.acquire = {LOST}; w.duplicate_hrs = std::deque<HRESULT>(50, DXGI_ERROR_NOT_CURRENTLY_AVAILABLE); },
         nullptr, 60},
        {"a disconnected session for 10 s is no reason",
         [](fake_world& w) { w.acquire = {LOST}; w.duplicate_hrs = std::deque<HRESULT>(50, DXGI_ERROR_SESSION_DISCONNECTED); },
         nullptr, 60},
    };
    for (const rebuild_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        ASSERT_EQ(pr.submit_count, 1u);
        fake_obj* old_device = as_obj(s->device);
        fake_obj* old_output = as_obj(s->output);
        c.trigger(world);
        int turns = 0;
        while (pr.submit_count == 1 && turns < c.turns_at_most) {
            dda_capture_step(&pr, s);
            turns++;
        }
        EXPECT_EQ(pr.submit_count, 2u) << "frames flow again within " << c.turns_at_most << " turns";
        std::vector<std::string> rebuild_lines;
        for (const std::string& l : g_lines)
            if (l.find("rebuil") != std::string::npos) rebuild_lines.push_back(l);
        if (c.line) {
            EXPECT_EQ(rebuild_lines, (std::vector<std::string>{c.line, REBUILT}));
            EXPECT_NE((void*)s->device, old_device);
            EXPECT_NE((void*)s->output, old_output);
            // The session's factory is the newest made (a re-duplication
            // takes a fresh one).
            EXPECT_EQ((void*)s->factory, obj(("factory" + std::to_string(world.factories_made)).c_str()));
            EXPECT_GE(world.factories_made, 2);
            EXPECT_EQ(world.devices_made, 2);
        } else {
            EXPECT_TRUE(rebuild_lines.empty());
            EXPECT_EQ((void*)s->device, old_device);
            EXPECT_EQ(world.devices_made, 1);
        }
        // The old objects are all given back; the session holds six, and
        // the new duplication's frame.
        EXPECT_EQ(refs_held(), 6);
        EXPECT_EQ(world.frames_held, 1);
        end_session(s);
    }
}

// A rebuild that cannot find a device yet tries again after a pause, with
// no hot loop; the lines come once per rebuild, not per attempt.
TEST_F(DdaTest, RebuildRetriesWithAPause) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    world.acquire = {REMOVED};
    world.create_device_hr = DXGI_ERROR_DEVICE_REMOVED;
    for (int i = 0; i < 5; i++) dda_capture_step(&pr, s);
    std::vector<std::string> calls = world.take_calls();
    EXPECT_EQ(count_calls(calls, "D3D11CreateDevice"), 5);
    EXPECT_EQ(count_calls(calls, "Sleep 1000"), 5);
    EXPECT_EQ(s->device, nullptr);
    EXPECT_EQ(refs_held(), 0) << "nothing is held between attempts";
    world.create_device_hr = S_OK;
    for (int i = 0; i < 3; i++) dda_capture_step(&pr, s);
    EXPECT_EQ(pr.submit_count, 2u);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"eyes(dda): AcquireNextFrame failed (0x887a0005: The GPU device instance has "
                                                 "been suspended. Use GetDeviceRemovedReason to determine the "
                                                 "appropriate action), rebuilding the device\n",
                                                 "eyes(dda): capture failing for 1 s (D3D11CreateDevice)\n", REBUILT,
                                                 "eyes(dda): capture recovered\n"}));
    end_session(s);
}

// A thousand rebuilds: every reference, heap block and handle given back.
TEST_F(DdaTest, AThousandRebuildsLeaveNothingBehind) {
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    dda_capture_step(&pr, s);
    int refs = refs_held();
    int blocks = g_heap_blocks;
    DWORD handles = 0, handles_after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles));
    const acquisition causes[] = {REMOVED, LOST};
    for (int i = 0; i < 1000; i++) {
        world.acquire = {causes[i % 2]};
        if (causes[i % 2] == LOST) world.layout_generation++;
        uint64_t before = pr.submit_count;
        for (int t = 0; t < 4 && pr.submit_count == before; t++) dda_capture_step(&pr, s);
        ASSERT_EQ(pr.submit_count, before + 1) << "rebuild " << i;
        ASSERT_EQ(refs_held(), refs) << "rebuild " << i;
    }
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_after));
    EXPECT_EQ(world.devices_made, 1001);
    EXPECT_EQ(g_heap_blocks, blocks);
    EXPECT_EQ(handles_after, handles);
    end_session(s);
}

TEST_F(DdaTest, CaptureThreadSubmitsFrames) {
    fake_world* w = new fake_world();  // never freed: the parked thread holds it
    W = w;
    build_world(*w);
    w->pr = &pr;
    w->park_after_frames = 3;
    w->parked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(w->parked, nullptr);
    capture_os.create_thread = CreateThread;
    capture_os.close_handle = CloseHandle;

    ASSERT_EQ(dda_init(&pr, 30), 1);
    ASSERT_EQ(WaitForSingleObject(w->parked, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(pr.submit_count, 3u);
    EXPECT_EQ(pr.frame_w, 5u);
    EXPECT_EQ(pr.frame_h, 3u);
    EXPECT_EQ(w->frames_held, 0);
    int args_freed = 0;
    for (const std::string& c : w->calls) args_freed += c == "free args";
    EXPECT_EQ(args_freed, 1);
    // The parked thread no longer touches the presenter; the fixture's world
    // is what the rest of the test run uses.
    W = &world;
}

}  // namespace
}  // namespace dda_tests
