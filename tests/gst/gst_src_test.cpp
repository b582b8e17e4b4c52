// deskringsrc (the GStreamer plugin of the native build, loaded from the
// build tree) reading a region file that the test publishes into as the
// producer does, into an appsink: caps and renegotiation, pixels, frame
// numbers, timestamps, the pool, latency, control values and their
// restoration, the end of the stream and attach failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deskring/deskring.h"

namespace {

uint32_t pixel(uint32_t seed, uint32_t x, uint32_t y) { return (seed << 24) ^ (y << 12) ^ x; }

// A region file as the producer's region, mapped by the test, with
// publications made as the producer makes them: counter odd, descriptor and
// pixels, counter even, frame_count, latest_slot.
// A region file in the temporary folder, named with the pid so that two runs of
// the suite on one machine do not share it.
struct region_file {
    std::string path;
    int fd = -1;
    uint8_t* mem = nullptr;
    explicit region_file(const char* name) : path(testing::TempDir() + std::to_string(getpid()) + "_" + name) {
        unlink(path.c_str());
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, (off_t)DESKRING_CONTRACT_REGION_BYTES) != 0) return;
        void* p = mmap(nullptr, DESKRING_CONTRACT_REGION_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return;
        mem = static_cast<uint8_t*>(p);
        h()->contract_version = DESKRING_CONTRACT_VERSION;
        h()->latest_slot = DESKRING_CONTRACT_NO_SLOT;
        h()->status = DESKRING_CONTRACT_STATUS_RUNNING;
        h()->backend_id = DESKRING_CONTRACT_BACKEND_GDI;
        h()->fps = 30;
        c()->command = DESKRING_CONTRACT_COMMAND_RUN;
        c()->cursor = 1;
    }
    ~region_file() {
        if (mem) munmap(mem, DESKRING_CONTRACT_REGION_BYTES);
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    volatile deskring_producer_header* h() { return reinterpret_cast<deskring_producer_header*>(mem); }
    volatile deskring_control_block* c() {
        return reinterpret_cast<deskring_control_block*>(mem + DESKRING_CONTRACT_CONTROL_OFFSET);
    }
    void publish(uint32_t w, uint32_t hgt, uint32_t seed, uint64_t ts) {
        uint32_t s = h()->latest_slot == DESKRING_CONTRACT_NO_SLOT ? 0 : (h()->latest_slot + 1) % 3;
        h()->slot_seq[s] = h()->slot_seq[s] + 1;
        std::atomic_thread_fence(std::memory_order_release);
        volatile deskring_slot_desc* d = &h()->slots[s];
        d->width = w;
        d->height = hgt;
        d->stride = w * 4;
        d->frame_number = h()->frame_count + 1;
        d->timestamp_ns = ts;
        uint32_t* px = reinterpret_cast<uint32_t*>(mem + DESKRING_CONTRACT_RING_OFFSET +
                                                   ((uint64_t)s << DESKRING_CONTRACT_SLOT_SHIFT));
        for (uint32_t y = 0; y < hgt; y++)
            for (uint32_t x = 0; x < w; x++) px[(size_t)y * w + x] = pixel(seed, x, y);
        std::atomic_thread_fence(std::memory_order_release);
        h()->slot_seq[s] = h()->slot_seq[s] + 1;
        std::atomic_thread_fence(std::memory_order_release);
        h()->frame_count = h()->frame_count + 1;
        h()->latest_slot = s;
    }
};

// deskringsrc DESC ! appsink, and what its bus said.
struct pipeline {
    GstElement* pipe = nullptr;
    GstElement* src = nullptr;
    GstAppSink* sink = nullptr;
    explicit pipeline(const std::string& desc) {
        gst_init(nullptr, nullptr);
        GError* err = nullptr;
        pipe = gst_parse_launch(("deskringsrc name=src " + desc + " ! appsink name=sink sync=false").c_str(), &err);
        if (!pipe) {
            ADD_FAILURE() << "gst_parse_launch: " << (err ? err->message : "?");
            g_clear_error(&err);
            return;
        }
        src = GST_IS_BIN(pipe) ? gst_bin_get_by_name(GST_BIN(pipe), "src") : nullptr;
        if (!src) {
            ADD_FAILURE() << "no deskringsrc (GST_PLUGIN_PATH names the plugin's folder)";
            gst_object_unref(pipe);
            pipe = nullptr;
            return;
        }
        sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipe), "sink"));
    }
    ~pipeline() {
        if (!pipe) return;
        stop();
        gst_object_unref(src);
        gst_object_unref(sink);
        gst_object_unref(pipe);
    }
    bool play() {
        return pipe && gst_element_set_state(pipe, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
               gst_element_get_state(pipe, nullptr, nullptr, 5 * GST_SECOND) != GST_STATE_CHANGE_FAILURE;
    }
    void stop() { gst_element_set_state(pipe, GST_STATE_NULL); }
    GstSample* pull(int ms = 3000) { return gst_app_sink_try_pull_sample(sink, (GstClockTime)ms * GST_MSECOND); }
    // The text of the first error or warning the bus has had (empty: none).
    std::string message(GstMessageType type) {
        if (!pipe) return "";
        GstBus* bus = gst_element_get_bus(pipe);
        while (GstMessage* m = gst_bus_pop_filtered(bus, (GstMessageType)(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
            GError* e = nullptr;
            bool error = GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR;
            if (error) gst_message_parse_error(m, &e, nullptr);
            else gst_message_parse_warning(m, &e, nullptr);
            std::string& text = error ? first_error : first_warning;
            if (text.empty() && e) text = e->message;
            g_clear_error(&e);
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        return type == GST_MESSAGE_ERROR ? first_error : first_warning;
    }
    std::string first_error, first_warning;
};

struct frame {
    int width = 0, height = 0;
    std::string caps;
    uint64_t offset = 0;
    GstClockTime pts = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
    uint64_t producer_ts = 0;
    bool discont = false;
    bool pooled = false;
    const void* data = nullptr;
    std::vector<uint32_t> px;
};

// The sample's buffer and caps taken apart (and the sample released).
frame take(GstSample* s) {
    frame f;
    GstCaps* caps = gst_sample_get_caps(s);
    GstStructure* st = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(st, "width", &f.width);
    gst_structure_get_int(st, "height", &f.height);
    gchar* text = gst_caps_to_string(caps);
    f.caps = text;
    g_free(text);
    GstBuffer* b = gst_sample_get_buffer(s);
    f.offset = GST_BUFFER_OFFSET(b);
    f.pts = GST_BUFFER_PTS(b);
    f.duration = GST_BUFFER_DURATION(b);
    f.discont = GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT);
    f.pooled = b->pool != nullptr;
    GstCaps* ref = gst_caps_new_empty_simple("timestamp/x-deskring-producer");
    if (GstReferenceTimestampMeta* m = gst_buffer_get_reference_timestamp_meta(b, ref)) f.producer_ts = m->timestamp;
    gst_caps_unref(ref);
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        f.data = map.data;
        f.px.resize(map.size / 4);
        memcpy(f.px.data(), map.data, f.px.size() * 4);
        gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
    return f;
}

bool pixels_are(const frame& f, uint32_t seed) {
    if (f.px.size() != (size_t)f.width * f.height) return false;
    for (int y = 0; y < f.height; y++)
        for (int x = 0; x < f.width; x++)
            if (f.px[(size_t)y * f.width + x] != pixel(seed, x, y)) return false;
    return true;
}

std::string src_desc(const region_file& r, const std::string& more = "") { return "file=" + r.path + " " + more; }

// ---- caps and frames -----------------------------------------------------------------

struct size_case {
    uint32_t width, height, fps;
};

TEST(GstSrcCaps, EachSizeAndRateIsNegotiatedBeforeItsFirstBuffer) {
    region_file r("gst_sizes.region");
    ASSERT_NE(r.mem, nullptr);
    r.publish(64, 32, 1, 1000);
    pipeline p(src_desc(r));
    ASSERT_TRUE(p.play());
    GstSample* s = p.pull();
    ASSERT_NE(s, nullptr) << p.message(GST_MESSAGE_ERROR);
    frame f = take(s);
    EXPECT_EQ(f.caps,
              "video/x-raw, format=(string)BGRx, width=(int)64, height=(int)32, framerate=(fraction)0/1, "
              "pixel-aspect-ratio=(fraction)1/1, max-framerate=(fraction)30/1");
    EXPECT_TRUE(pixels_are(f, 1));
    EXPECT_EQ(f.offset, 1u);
    EXPECT_TRUE(f.discont);

    // Smaller (the frame fits the old buffer), larger (it does not), the same
    // size at another rate in effect, and the same again.
    const size_case cases[] = {{48, 40, 30}, {100, 20, 30}, {100, 20, 60}, {100, 20, 60}};
    uint32_t seed = 2;
    for (const size_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.fps);
        r.h()->fps = c.fps;
        r.publish(c.width, c.height, seed, 1000 + seed);
        s = p.pull();
        ASSERT_NE(s, nullptr) << p.message(GST_MESSAGE_ERROR);
        f = take(s);
        EXPECT_EQ(f.width, (int)c.width);
        EXPECT_EQ(f.height, (int)c.height);
        EXPECT_NE(f.caps.find("max-framerate=(fraction)" + std::to_string(c.fps) + "/1"), std::string::npos) << f.caps;
        EXPECT_TRUE(pixels_are(f, seed));
        EXPECT_EQ(f.offset, seed);
        EXPECT_FALSE(f.discont);
        seed++;
    }

    // Frames published between two reads are skipped, never made up: one
    // buffer, the newest, with its own number.
    for (int i = 0; i < 3; i++) r.publish(100, 20, seed++, 2000 + i);
    s = p.pull();
    ASSERT_NE(s, nullptr);
    f = take(s);
    EXPECT_EQ(f.offset, seed - 1);
    EXPECT_TRUE(pixels_are(f, seed - 1));
    EXPECT_EQ(p.pull(300), nullptr) << "a buffer with no new frame";
    EXPECT_EQ(p.message(GST_MESSAGE_ERROR), "");
}

// ---- timestamps, pool, latency -----------------------------------------------------------

// Publishes a 32 x 16 frame every period with the producer's own timestamps
// (irregular on purpose: 19 and 11 ms apart, while the frames come 15 ms
// apart) until stopped.
struct publisher {
    region_file& r;
    std::atomic<bool> stop{false};
    std::thread t;
    static uint64_t ts_of(uint64_t n) { return 7000000000000ull + n * 15000000ull + (n % 2) * 4000000ull; }
    explicit publisher(region_file& region) : r(region) {
        t = std::thread([this] {
            for (uint64_t n = r.h()->frame_count + 1; !stop; n++) {
                r.publish(32, 16, (uint32_t)n & 0xFF, ts_of(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
        });
    }
    ~publisher() {
        stop = true;
        t.join();
    }
};

TEST(GstSrcTime, PtsFollowThePublicationTimesOnThePipelineClock) {
    region_file r("gst_time.region");
    ASSERT_NE(r.mem, nullptr);
    r.h()->fps = 50;
    r.publish(32, 16, 0, publisher::ts_of(0));
    publisher pub(r);
    pipeline p(src_desc(r));
    ASSERT_TRUE(p.play());
    std::vector<frame> got;
    std::set<const void*> memory;
    for (int i = 0; i < 30; i++) {
        GstSample* s = p.pull();
        ASSERT_NE(s, nullptr) << p.message(GST_MESSAGE_ERROR);
        got.push_back(take(s));
        memory.insert(got.back().data);
    }
    // Every buffer: its frame's number and publication time, one interval of
    // the rate in effect as its duration, from the element's pool.
    for (const frame& f : got) {
        EXPECT_EQ(f.producer_ts, publisher::ts_of(f.offset)) << f.offset;
        EXPECT_EQ(f.duration, 20 * GST_MSECOND);
        EXPECT_TRUE(f.pooled);
    }
    // The producer's intervals exactly (one mapping), on the pipeline's
    // running time (the first within a second of starting, not the
    // producer's 7000 s).
    EXPECT_LT(got[0].pts, GST_SECOND);
    for (size_t i = 1; i < got.size(); i++) {
        EXPECT_GT(got[i].offset, got[i - 1].offset);
        EXPECT_EQ((int64_t)(got[i].pts - got[i - 1].pts), (int64_t)(got[i].producer_ts - got[i - 1].producer_ts))
            << "buffers " << i - 1 << " and " << i;
    }
    // The same few buffers again and again: nothing allocated per frame.
    EXPECT_LE(memory.size(), 4u);

    GstQuery* q = gst_query_new_latency();
    ASSERT_TRUE(gst_element_query(p.src, q));
    gboolean live = FALSE;
    GstClockTime min = 0, max = 0;
    gst_query_parse_latency(q, &live, &min, &max);
    gst_query_unref(q);
    EXPECT_TRUE(live);
    EXPECT_EQ(min, 20 * GST_MSECOND);
    EXPECT_EQ(max, GST_CLOCK_TIME_NONE);
}

TEST(GstSrcTime, DoTimestampStampsWithTheClockInstead) {
    region_file r("gst_dots.region");
    ASSERT_NE(r.mem, nullptr);
    r.publish(32, 16, 0, publisher::ts_of(0));
    publisher pub(r);
    pipeline p(src_desc(r, "do-timestamp=true"));
    ASSERT_TRUE(p.play());
    std::vector<frame> got;
    for (int i = 0; i < 20; i++) {
        GstSample* s = p.pull();
        ASSERT_NE(s, nullptr);
        got.push_back(take(s));
    }
    // Clock times at read: about 15 ms apart, where the producer's stamps
    // alternate 19 and 11 ms.
    double off = 0;
    for (size_t i = 1; i < got.size(); i++) {
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(got[i].pts));
        EXPECT_GE(got[i].pts, got[i - 1].pts);
        off += std::abs((double)(int64_t)(got[i].pts - got[i - 1].pts) -
                        (double)(int64_t)(got[i].producer_ts - got[i - 1].producer_ts));
    }
    EXPECT_GT(off / (got.size() - 1), 2e6) << "mean distance from the producer's intervals, ns";
}

// ---- control values --------------------------------------------------------------------

bool control_is(region_file& r, uint32_t fps, uint32_t cursor) {
    for (int i = 0; i < 200; i++) {
        if (r.c()->seq % 2 == 0 && r.c()->fps == fps && r.c()->cursor == cursor) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(GstSrcControl, WrittenAtStartAndWhilePlayingRestoredAtStop) {
    region_file r("gst_control.region");
    ASSERT_NE(r.mem, nullptr);
    r.c()->fps = 24;  // what another consumer had asked for
    r.publish(16, 16, 1, 1);
    {
        pipeline p(src_desc(r, "fps=10 cursor=off"));
        ASSERT_TRUE(p.play());
        EXPECT_TRUE(control_is(r, 10, 0));
        g_object_set(p.src, "fps", 45u, nullptr);
        EXPECT_TRUE(control_is(r, 45, 0));
        g_object_set(p.src, "cursor", 2 /* on */, nullptr);
        EXPECT_TRUE(control_is(r, 45, 1));
        g_object_set(p.src, "fps", 0u, nullptr);  // the producer's own again
        EXPECT_TRUE(control_is(r, 24, 1));
        g_object_set(p.src, "fps", 12u, "cursor", 1 /* off */, nullptr);
        EXPECT_TRUE(control_is(r, 12, 0));
        gchar *backend = nullptr, *status = nullptr;
        g_object_get(p.src, "backend", &backend, "status", &status, nullptr);
        EXPECT_STREQ(backend, "gdi");
        EXPECT_STREQ(status, "running");
        g_free(backend);
        g_free(status);
        p.stop();
        EXPECT_TRUE(control_is(r, 24, 1)) << "fps " << r.c()->fps << " cursor " << r.c()->cursor;
    }
    // Nothing asked: the file is only read, the block left as it is.
    uint32_t seq = r.c()->seq;
    pipeline p(src_desc(r));
    ASSERT_TRUE(p.play());
    GstSample* s = p.pull();
    ASSERT_NE(s, nullptr);
    gst_sample_unref(s);
    p.stop();
    EXPECT_EQ(r.c()->seq, seq);
}

// ---- the end of the stream ---------------------------------------------------------------

struct end_case {
    const char* name;
    void (*end)(region_file& r);
    bool cut;  // the file is shorter than the test's mapping afterwards
};

TEST(GstSrcEnd, ARegionThatGoesAwayEndsTheStream) {
    const end_case cases[] = {
        {"file cut short", [](region_file& r) { ASSERT_EQ(ftruncate(r.fd, 0), 0); }, true},
        {"no contract any more", [](region_file& r) { r.h()->contract_version = 0; }, false},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.name);
        region_file r("gst_end.region");
        ASSERT_NE(r.mem, nullptr);
        r.publish(16, 16, 1, 1);
        pipeline p(src_desc(r));
        ASSERT_TRUE(p.play());
        GstSample* s = p.pull();
        ASSERT_NE(s, nullptr);
        gst_sample_unref(s);
        auto t0 = std::chrono::steady_clock::now();
        c.end(r);
        EXPECT_EQ(p.pull(3000), nullptr);
        EXPECT_TRUE(gst_app_sink_is_eos(p.sink));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
        EXPECT_EQ(p.message(GST_MESSAGE_ERROR), "");
        EXPECT_NE(p.message(GST_MESSAGE_WARNING), "");
        if (c.cut) {
            // The mapping may not be touched past the new end.
            munmap(r.mem, DESKRING_CONTRACT_REGION_BYTES);
            r.mem = nullptr;
        }
    }
}

TEST(GstSrcEnd, NumbersThatGoBackResumeFromTheNewestFrame) {
    region_file r("gst_back.region");
    ASSERT_NE(r.mem, nullptr);
    for (uint32_t i = 1; i <= 5; i++) r.publish(16, 16, i, i);
    pipeline p(src_desc(r));
    ASSERT_TRUE(p.play());
    GstSample* s = p.pull();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(take(s).offset, 5u);
    // Restarted in place: numbers from 1 again, other content.
    r.h()->latest_slot = DESKRING_CONTRACT_NO_SLOT;
    r.h()->frame_count = 0;
    r.publish(16, 16, 0x41, 100);
    r.publish(16, 16, 0x42, 200);
    s = p.pull();
    ASSERT_NE(s, nullptr) << p.message(GST_MESSAGE_ERROR);
    frame f = take(s);
    EXPECT_EQ(f.offset, 2u);
    EXPECT_TRUE(pixels_are(f, 0x42));
    EXPECT_TRUE(f.discont);
    r.publish(16, 16, 0x43, 300);
    s = p.pull();
    ASSERT_NE(s, nullptr);
    f = take(s);
    EXPECT_EQ(f.offset, 3u);
    EXPECT_TRUE(pixels_are(f, 0x43));
}

// ---- attaching ---------------------------------------------------------------------------

struct attach_case {
    const char* desc;
    int (*attach)(deskring** d);  // the library's own attach of the same thing
};

TEST(GstSrcAttach, FailuresCarryTheLibrarysMessage) {
    const attach_case cases[] = {
        {"file=/nonexistent/deskring.region",
         [](deskring** d) { return deskring_attach_file("/nonexistent/deskring.region", 0, 0, d); }},
        {"process-name=no-such-producer.exe",
         [](deskring** d) { return deskring_attach_name("no-such-producer.exe", 0, d); }},
        {"pid=4000000000", [](deskring** d) { return deskring_attach_pid(4000000000u, 0, d); }},
        {"guest-ram=/nonexistent/guest.ram",
         [](deskring** d) { return deskring_attach_guest("/nonexistent/guest.ram", nullptr, d); }},
    };
    for (const attach_case& c : cases) {
        SCOPED_TRACE(c.desc);
        deskring* d = nullptr;
        ASSERT_NE(c.attach(&d), DESKRING_OK);
        std::string want = deskring_last_message();
        pipeline p(std::string(c.desc) + " timeout-ms=0");
        EXPECT_EQ(gst_element_set_state(p.pipe, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        EXPECT_EQ(p.message(GST_MESSAGE_ERROR), want);
    }
}

TEST(GstSrcAttach, ARegionThatComesWithinTheTimeoutIsAttached) {
    std::string path = testing::TempDir() + std::to_string(getpid()) + "_gst_late.region";
    unlink(path.c_str());
    std::unique_ptr<region_file> r;
    // Made under another name and renamed: it appears whole.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        r.reset(new region_file("gst_late.region.new"));
        r->publish(16, 16, 9, 1);
        ASSERT_EQ(rename(r->path.c_str(), path.c_str()), 0);
        r->path = path;
    });
    pipeline p("file=" + path + " timeout-ms=5000");
    bool played = p.play();
    later.join();
    ASSERT_TRUE(played) << p.message(GST_MESSAGE_ERROR);
    GstSample* s = p.pull();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(pixels_are(take(s), 9));
}

}  // namespace
