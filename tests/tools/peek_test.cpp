// deskring-peek's parts without a producer: the command line (one table of
// cases per behaviour), the image writer, and the stream's steps on a region
// in this process whose header fields the tests write directly.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deskring/deskring.h"
#include "tools/peek/peek_args.h"
#include "tools/peek/peek_image.h"
#include "tools/peek/peek_os.h"
#include "tools/peek/peek_stream.h"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// ---- the command line --------------------------------------------------------------

static std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> w{"deskring-peek"};
    size_t at = 0;
    while (at < line.size()) {
        size_t sp = line.find(' ', at);
        if (sp == std::string::npos) sp = line.size();
        if (sp > at) w.push_back(line.substr(at, sp - at));
        at = sp + 1;
    }
    return w;
}

static int parse(const std::string& line, peek_args* a, std::string* text) {
    std::vector<std::string> w = words_of(line);
    std::vector<const char*> argv;
    for (const std::string& s : w) argv.push_back(s.c_str());
    return peek_args_parse((int)argv.size(), argv.data(), a, text);
}

struct refusal {
    const char* line;
    const char* fragment;      // in the one-line reason
    const char* not_fragment;  // never in it (nullptr: no such check)
};

TEST(PeekArgsTest, RefusesWithTheRightReason) {
    const refusal cases[] = {
        // A global option is never blamed on the command.
        {"--bogus status", "unknown option --bogus", "status"},
        {"--pid 5 status --bogus", "unknown option --bogus", "status"},
        {"--pid 5 frobnicate", "unknown command 'frobnicate'", nullptr},
        {"--pid 5", "no command given", nullptr},
        {"", "no command given", nullptr},
        // An option without its value says so.
        {"--pid-of deskring.exe control --cursor", "--cursor: its value is missing", nullptr},
        {"--pid-of deskring.exe control --cursor --run", "--cursor: its value is missing", nullptr},
        {"--pid-of deskring.exe control --fps", "--fps: its value is missing", nullptr},
        {"--pid", "--pid: its value is missing", nullptr},
        {"--pid-of deskring.exe --addr", "--addr: its value is missing", nullptr},
        {"--pid 5 status --interval-ms", "--interval-ms: its value is missing", nullptr},
        // Options that cannot go together.
        {"--pid 5 --pid-of deskring.exe status", "--pid excludes --pid-of", nullptr},
        {"--pid-of deskring.exe --addr 1e00000 --log producer.log status", "--addr excludes --log", nullptr},
        {"--pid 5 control --run --pause", "--run excludes --pause", nullptr},
        {"--pid 5 control --pause --stop", "--pause excludes --stop", nullptr},
        {"--pid 5 status --count 3", "--count requires --watch", nullptr},
        // Values.
        {"--pid 5 --addr 0 status", "0 is not an address", "contract"},
        {"--pid 5 --addr 0x0 status", "0 is not an address", "contract"},
        {"--pid 5 --addr xyz status", "wants a hex address", nullptr},
        {"--pid 0 status", "wants a process id", nullptr},
        {"--pid -3 status", "wants a process id", nullptr},
        {"--pid 99999999999 status", "wants a process id", nullptr},
        {"--pid 5 control --fps abc", "--fps: wants 0 (the default) or a frame rate", nullptr},
        {"--pid 5 control --cursor maybe", "--cursor: wants on or off", nullptr},
        {"--pid 5 status --interval-ms 0", "--interval-ms: wants 1..3600000", nullptr},
        {"--pid 5 stream --seconds 0", "--seconds: wants a number of seconds above 0", nullptr},
        {"--pid 5 stream --seconds abc", "--seconds: wants a number of seconds above 0", nullptr},
        // snap's file.
        {"--pid 5 snap", "FILE is required", nullptr},
        {"--pid 5 snap frame.txt", "end it in .png, .bmp, .jpg or .jpeg", nullptr},
        {"--pid 5 snap frame", "end it in .png, .bmp, .jpg or .jpeg", nullptr},
        {"--pid 5 snap a.png b.png", "unexpected argument 'b.png'", nullptr},
        // Commands that need a producer, or something to do.
        {"status", "no producer given", nullptr},
        {"--pid 5 control", "control: nothing to change", nullptr},
        {"--pid 5 mem extra", "unexpected argument 'extra'", nullptr},
        // A virtual machine's RAM instead of a process.
        {"--guest-ram g.ram --pid 5 status", "--pid excludes --guest-ram", nullptr},
        {"--guest-ram g.ram --addr 1e00000 status", "--addr excludes --guest-ram", nullptr},
        {"--pid 5 --machine q35 status", "--machine requires --guest-ram", nullptr},
        {"--pid 5 --cr3 1aa000 status", "--cr3 requires --guest-ram", nullptr},
        {"--guest-ram g.ram --machine isapc status", "--machine", nullptr},
        {"--guest-ram g.ram --ram-size 16Q status", "wants a size such as 16G", nullptr},
        {"--guest-ram g.ram --ram-size 0 status", "wants a size such as 16G", nullptr},
        {"--guest-ram g.ram --gva 0 status", "wants a hex address", nullptr},
        {"--guest-ram g.ram mem", "mem reads a process: not with --guest-ram", nullptr},
    };
    for (const refusal& c : cases) {
        peek_args a;
        std::string text;
        EXPECT_EQ(parse(c.line, &a, &text), PEEK_PARSE_ERROR) << c.line;
        EXPECT_NE(text.find(c.fragment), std::string::npos) << c.line << " -> " << text;
        if (c.not_fragment) {
            EXPECT_EQ(text.find(c.not_fragment), std::string::npos) << c.line << " -> " << text;
        }
        EXPECT_EQ(text.find('\n'), std::string::npos) << c.line << " -> one line: " << text;
    }
}

TEST(PeekArgsTest, TakesWhatItIsGiven) {
    peek_args a;
    std::string text;
    ASSERT_EQ(parse("--pid 42 --addr 0x1E00000 status --watch --count 3 --interval-ms 250", &a, &text), PEEK_PARSE_RUN)
        << text;
    EXPECT_EQ(a.command, PEEK_STATUS);
    EXPECT_TRUE(a.have_pid);
    EXPECT_EQ(a.pid, 42u);
    EXPECT_TRUE(a.have_addr);
    EXPECT_EQ(a.addr, 0x1e00000ull);
    EXPECT_TRUE(a.watch);
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(a.interval_ms, 250u);

    // Target options after the command; the command's defaults.
    a = peek_args();
    ASSERT_EQ(parse("snap out.JPEG --pid-of deskring.exe --log - --min-frame 7", &a, &text), PEEK_PARSE_RUN) << text;
    EXPECT_EQ(a.command, PEEK_SNAP);
    EXPECT_EQ(a.pid_of, "deskring.exe");
    EXPECT_EQ(a.log, "-");
    EXPECT_EQ(a.file, "out.JPEG");
    EXPECT_EQ(a.min_frame, 7u);
    EXPECT_EQ(a.timeout_ms, 5000u);

    a = peek_args();
    ASSERT_EQ(parse("--pid 9 control --pause --fps 0 --cursor off --wait-request --timeout-ms 700", &a, &text),
              PEEK_PARSE_RUN)
        << text;
    EXPECT_EQ(a.command, PEEK_CONTROL);
    EXPECT_EQ(a.run, PEEK_RUN_PAUSE);
    EXPECT_TRUE(a.have_fps);
    EXPECT_EQ(a.fps, 0u);
    EXPECT_TRUE(a.have_cursor);
    EXPECT_EQ(a.cursor, 0u);
    EXPECT_TRUE(a.request);  // --wait-request implies --request
    EXPECT_TRUE(a.wait_request);
    EXPECT_EQ(a.timeout_ms, 700u);

    a = peek_args();
    ASSERT_EQ(parse("--pid 9 control --cursor on", &a, &text), PEEK_PARSE_RUN) << text;
    EXPECT_EQ(a.cursor, 1u);
    EXPECT_EQ(a.timeout_ms, 3000u);
    EXPECT_FALSE(a.request);

    a = peek_args();
    ASSERT_EQ(parse("--pid-of deskring.exe stream --count 30 --seconds 2.5 --stats", &a, &text), PEEK_PARSE_RUN)
        << text;
    EXPECT_EQ(a.command, PEEK_STREAM);
    EXPECT_EQ(a.count, 30u);
    EXPECT_DOUBLE_EQ(a.seconds, 2.5);
    EXPECT_TRUE(a.stats);

    // A Linux path (as given to the .exe under Wine) is a file, not an option.
    a = peek_args();
    ASSERT_EQ(parse("--pid 9 --log /tmp/producer.log snap /tmp/run/frame.png", &a, &text), PEEK_PARSE_RUN) << text;
    EXPECT_EQ(a.file, "/tmp/run/frame.png");
    EXPECT_EQ(a.log, "/tmp/producer.log");

    a = peek_args();
    ASSERT_EQ(parse("stream --guest-ram /dev/shm/vm.ram --machine q35 --ram-size 16G --cr3 0x1aa000 --gva 7ff5a0000000",
                    &a, &text),
              PEEK_PARSE_RUN)
        << text;
    EXPECT_EQ(a.guest_ram, "/dev/shm/vm.ram");
    EXPECT_EQ(a.machine, "q35");
    EXPECT_EQ(a.ram_size, 16ull << 30);
    EXPECT_EQ(a.cr3, 0x1aa000ull);
    EXPECT_EQ(a.gva, 0x7ff5a0000000ull);
    a = peek_args();
    ASSERT_EQ(parse("--guest-ram vm.ram --ram-size 3221225472 snap f.png", &a, &text), PEEK_PARSE_RUN) << text;
    EXPECT_EQ(a.machine, "pc");
    EXPECT_EQ(a.ram_size, 3221225472ull);

    for (const char* line : {"--pid 3 mem", "--pid-of deskring.exe pid"}) {
        a = peek_args();
        EXPECT_EQ(parse(line, &a, &text), PEEK_PARSE_RUN) << line << ": " << text;
    }
}

// Each command takes its own --timeout-ms and --count, with its own default,
// and the commands without a region take none.
struct command_case {
    const char* line;
    peek_command command;
    uint32_t timeout_ms;
    uint32_t count;
    bool nut;
};

TEST(PeekArgsTest, EachCommandHasItsOwnDefaults) {
    const command_case cases[] = {
        {"--pid 1 status", PEEK_STATUS, 5000, 0, false},
        {"--pid 1 status --watch --count 2 --timeout-ms 9", PEEK_STATUS, 9, 2, false},
        {"--pid 1 snap f.png", PEEK_SNAP, 5000, 0, false},
        {"--pid 1 snap f.png --timeout-ms 11", PEEK_SNAP, 11, 0, false},
        {"--pid 1 control --run", PEEK_CONTROL, 3000, 0, false},
        {"--pid 1 stream", PEEK_STREAM, 5000, 0, false},
        {"--pid 1 stream --format nut --count 4 --timeout-ms 12", PEEK_STREAM, 12, 4, true},
        {"--pid 1 stream --format raw", PEEK_STREAM, 5000, 0, false},
        {"--pid 1 mem", PEEK_MEM, 0, 0, false},
        {"--pid 1 pid", PEEK_PID, 0, 0, false},
    };
    for (const command_case& c : cases) {
        peek_args a;
        std::string text = "not cleared";
        ASSERT_EQ(parse(c.line, &a, &text), PEEK_PARSE_RUN) << c.line << ": " << text;
        EXPECT_EQ(text, "") << c.line;
        EXPECT_EQ(a.command, c.command) << c.line;
        EXPECT_EQ(a.timeout_ms, c.timeout_ms) << c.line;
        EXPECT_EQ(a.count, c.count) << c.line;
        EXPECT_EQ(a.nut, c.nut) << c.line;
    }
}

TEST(PeekArgsTest, HelpComesFromTheSameTable) {
    struct help_case {
        const char* line;
        std::vector<const char*> shows;
    };
    const help_case cases[] = {
        {"--help", {"--pid", "--pid-of", "--addr", "--log", "status", "snap", "control", "stream", "mem", "pid",
                    "Exit status"}},
        {"-h", {"--pid-of", "stream"}},
        {"status --help", {"--watch", "--interval-ms", "--count"}},
        {"snap --help", {"FILE", "--timeout-ms", "--min-frame", ".jpg"}},
        {"control --help", {"--run", "--pause", "--stop", "--fps", "--cursor", "--request", "--wait-request",
                            "--timeout-ms"}},
        {"stream --help", {"--count", "--seconds", "--stats", "--timeout-ms"}},
    };
    for (const help_case& c : cases) {
        peek_args a;
        std::string text;
        ASSERT_EQ(parse(c.line, &a, &text), PEEK_PARSE_HELP) << c.line;
        for (const char* s : c.shows) EXPECT_NE(text.find(s), std::string::npos) << c.line << " lacks " << s;
    }
}

// ---- images --------------------------------------------------------------------------

TEST(PeekImageTest, FormatFromTheName) {
    const struct {
        const char* name;
        int format;
    } cases[] = {
        {"a.png", PEEK_IMAGE_PNG}, {"dir/A.PNG", PEEK_IMAGE_PNG},  {"a.bmp", PEEK_IMAGE_BMP},
        {"a.jpg", PEEK_IMAGE_JPEG}, {"a.JPeG", PEEK_IMAGE_JPEG},   {"a.txt", PEEK_IMAGE_NONE},
        {"a", PEEK_IMAGE_NONE},     {".png", PEEK_IMAGE_NONE},      {"a.png.gz", PEEK_IMAGE_NONE},
        {"png", PEEK_IMAGE_NONE},
    };
    for (const auto& c : cases) EXPECT_EQ(peek_image_format_of(c.name), c.format) << c.name;
}

TEST(PeekImageTest, WritesTheFormatAsked) {
    // 5x3 BGRX, stride with padding, every pixel different.
    const uint32_t w = 5, h = 3, stride = 24;
    std::string why;
    std::vector<uint8_t> bgrx(stride * h, 0xEE);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* p = &bgrx[y * stride + x * 4];
            p[0] = (uint8_t)(10 * x);        // blue
            p[1] = (uint8_t)(80 + 40 * y);   // green
            p[2] = (uint8_t)(200 - 30 * x);  // red
            p[3] = 0;
        }
    const struct {
        const char* name;
        int format;
        const char* magic;
        size_t magic_len;
        bool lossless;
    } cases[] = {
        {"peek_test_img.png", PEEK_IMAGE_PNG, "\x89PNG", 4, true},
        {"peek_test_img.bmp", PEEK_IMAGE_BMP, "BM", 2, true},
        {"peek_test_img.jpg", PEEK_IMAGE_JPEG, "\xFF\xD8\xFF", 3, false},
    };
    for (const auto& c : cases) {
        remove(c.name);
        ASSERT_EQ(peek_image_write(c.name, c.format, bgrx.data(), w, h, stride, &why), 0) << c.name << ": " << why;
        FILE* f = fopen(c.name, "rb");
        ASSERT_NE(f, nullptr) << c.name;
        char head[8] = {0};
        size_t got = fread(head, 1, sizeof head, f);
        fclose(f);
        ASSERT_GE(got, c.magic_len);
        EXPECT_EQ(memcmp(head, c.magic, c.magic_len), 0) << c.name;
        int iw = 0, ih = 0, n = 0;
        unsigned char* rgb = stbi_load(c.name, &iw, &ih, &n, 3);
        ASSERT_NE(rgb, nullptr) << c.name;
        EXPECT_EQ(iw, (int)w);
        EXPECT_EQ(ih, (int)h);
        int worst = 0;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                const uint8_t* s = &bgrx[y * stride + x * 4];
                const unsigned char* o = rgb + (y * w + x) * 3;
                for (int k = 0; k < 3; k++) worst = std::max(worst, abs((int)o[k] - (int)s[2 - k]));
            }
        stbi_image_free(rgb);
        if (c.lossless) {
            EXPECT_EQ(worst, 0) << c.name;
        } else {
            EXPECT_LE(worst, 40) << c.name;
        }
        remove(c.name);
    }
    // Nothing sane to write.
    EXPECT_NE(peek_image_write("peek_test_img.png", PEEK_IMAGE_NONE, bgrx.data(), w, h, stride, &why), 0);
    EXPECT_NE(peek_image_write("peek_test_img.png", PEEK_IMAGE_PNG, bgrx.data(), 0, h, stride, &why), 0);
    EXPECT_NE(peek_image_write("peek_test_img.png", PEEK_IMAGE_PNG, bgrx.data(), w, h, 8, &why), 0);
    // Writes that fail say why in the system's words.
    EXPECT_NE(peek_image_write("no_such_dir/x/peek_test_img.png", PEEK_IMAGE_PNG, bgrx.data(), w, h, stride, &why), 0);
    EXPECT_EQ(why, strerror(ENOENT));
    FILE* full = fopen("/dev/full", "wb");  // a device whose every write fails (Linux)
    if (full) {
        fclose(full);
        EXPECT_NE(peek_image_write("/dev/full", PEEK_IMAGE_PNG, bgrx.data(), w, h, stride, &why), 0);
        EXPECT_EQ(why, strerror(ENOSPC));
    }
    remove("peek_test_img.png");
}

// ---- stream ----------------------------------------------------------------------------

// A region in this process that the test publishes into as the producer
// would: slot counter odd, descriptor and pixels, counter even, frame_count,
// latest_slot.
class PeekStreamTest : public ::testing::Test {
protected:
    std::vector<uint8_t> region;
    deskring_producer_header* h = nullptr;
    deskring* d = nullptr;

    void SetUp() override { attach_fresh(); }
    void TearDown() override { deskring_detach(d); }
    // An empty region of a running producer, attached.
    void attach_fresh() {
        region.assign((size_t)DESKRING_CONTRACT_REGION_BYTES, 0);
        h = (deskring_producer_header*)region.data();
        h->latest_slot = DESKRING_CONTRACT_NO_SLOT;
        h->contract_version = DESKRING_CONTRACT_VERSION;
        h->status = DESKRING_CONTRACT_STATUS_RUNNING;
        h->backend_id = DESKRING_CONTRACT_BACKEND_GDI;
        h->fps = 24;
        ASSERT_EQ(deskring_attach_memory(region.data(), region.size(), &d), DESKRING_OK);
    }
    // A case of a table starts on a region of its own.
    void next_case() {
        deskring_detach(d);
        d = nullptr;
        attach_fresh();
    }

    // Publishes a w x h frame whose every byte is `fill`; returns its number.
    uint64_t publish(uint32_t w, uint32_t hgt, uint8_t fill) {
        uint32_t slot = h->latest_slot == DESKRING_CONTRACT_NO_SLOT ? 0 : (h->latest_slot + 1) % 3;
        h->slot_seq[slot]++;
        deskring_slot_desc& sd = h->slots[slot];
        sd.width = w;
        sd.height = hgt;
        sd.stride = w * 4;
        sd.frame_number = h->frame_count + 1;
        sd.timestamp_ns = 1000 * sd.frame_number;
        memset(region.data() + DESKRING_CONTRACT_RING_OFFSET + (uint64_t)slot * DESKRING_CONTRACT_SLOT_BYTES, fill, (size_t)w * hgt * 4);
        h->slot_seq[slot]++;
        h->frame_count++;
        h->latest_slot = slot;
        return h->frame_count;
    }
};

// A sink that keeps what it is given, and can be told to answer otherwise.
struct memory_sink {
    std::vector<uint8_t> bytes;
    int answer = PEEK_WRITE_OK;
};
static int memory_sink_write(void* ctx, const void* data, size_t n) {
    memory_sink* m = (memory_sink*)ctx;
    if (m->answer != PEEK_WRITE_OK) return m->answer;
    m->bytes.insert(m->bytes.end(), (const uint8_t*)data, (const uint8_t*)data + n);
    return PEEK_WRITE_OK;
}

// Reads a temporary file back (the stream's notes and stats lines).
static std::string text_of(FILE* f) {
    std::string s;
    fflush(f);
    rewind(f);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// A stream into memory, with its notes and stats lines kept in temporary
// files.
struct stream_run {
    memory_sink m;
    peek_stream_sink sink = {memory_sink_write, &m};
    peek_stream s;
    FILE* notes = tmpfile();
    FILE* stats = tmpfile();
    int code = 0;
    int step(deskring* d) { return peek_stream_step(d, &s, 5, &sink, notes, stats, &code); }
    ~stream_run() {
        if (notes) fclose(notes);
        if (stats) fclose(stats);
    }
};

TEST_F(PeekStreamTest, EachFrameOnceInOrderWithTheOptionsFirst) {
    stream_run run;
    ASSERT_TRUE(run.notes && run.stats);

    // Nothing published: idle, nothing written, no options line yet.
    EXPECT_EQ(run.step(d), PEEK_STEP_IDLE);
    EXPECT_TRUE(run.m.bytes.empty());
    EXPECT_EQ(text_of(run.notes), "");

    publish(4, 2, 0x11);
    EXPECT_EQ(run.step(d), PEEK_STEP_WROTE);
    EXPECT_EQ(text_of(run.notes),
              "peek: stream 4x2 at up to 24 fps; ffmpeg -f rawvideo -pix_fmt bgr0 -video_size 4x2 -framerate 24 "
              "-use_wallclock_as_timestamps 1 -i -\n");
    // The same frame again: not written twice.
    EXPECT_EQ(run.step(d), PEEK_STEP_IDLE);
    EXPECT_EQ(run.m.bytes.size(), 4u * 2 * 4);

    publish(4, 2, 0x22);
    EXPECT_EQ(run.step(d), PEEK_STEP_WROTE);
    // Lapped: frames 3..6 published before the next read; only the newest is
    // taken, and the gap is counted.
    for (uint8_t f = 0x33; f <= 0x66; f += 0x11) publish(4, 2, f);
    EXPECT_EQ(run.step(d), PEEK_STEP_WROTE);
    EXPECT_EQ(run.step(d), PEEK_STEP_IDLE);

    ASSERT_EQ(run.m.bytes.size(), 3u * 32);
    const uint8_t expect[3] = {0x11, 0x22, 0x66};
    for (int f = 0; f < 3; f++)
        for (int i = 0; i < 32; i++) ASSERT_EQ(run.m.bytes[f * 32 + i], expect[f]) << "frame " << f << " byte " << i;
    EXPECT_EQ(run.s.frames, 3u);
    EXPECT_EQ(run.s.last_frame, 6u);
    EXPECT_EQ(run.s.skipped, 3u);
    EXPECT_EQ(text_of(run.stats), "frame_number=1 skipped=0 timestamp_ns=1000\n"
                              "frame_number=2 skipped=0 timestamp_ns=2000\n"
                              "frame_number=6 skipped=3 timestamp_ns=6000\n");
}

// The producer restarted at the same place: its numbers begin again at 1.
// At its next look the stream says so in one line (and in the stats), and
// goes on with the new run's newest frame and the ones after it.
TEST_F(PeekStreamTest, ResumesFromTheNewestFrameWhenTheNumbersWentBack) {
    stream_run run;
    ASSERT_TRUE(run.notes && run.stats);
    for (int i = 0; i < 5; i++) publish(4, 2, 0x10);
    ASSERT_EQ(run.step(d), PEEK_STEP_WROTE);
    ASSERT_EQ(run.s.last_frame, 5u);
    // The restart: a fresh header, two frames of the new run.
    const uint32_t fps = h->fps;
    memset(h, 0, sizeof *h);
    h->latest_slot = DESKRING_CONTRACT_NO_SLOT;
    h->contract_version = DESKRING_CONTRACT_VERSION;
    h->status = DESKRING_CONTRACT_STATUS_RUNNING;
    h->backend_id = DESKRING_CONTRACT_BACKEND_GDI;
    h->fps = fps;
    publish(4, 2, 0x21);
    publish(4, 2, 0x22);
    EXPECT_EQ(run.step(d), PEEK_STEP_IDLE);
    EXPECT_EQ(run.s.went_back, 1u);
    EXPECT_NE(text_of(run.notes).find("peek: stream: frame numbers went back from 5 to 2; resuming from the newest frame\n"),
              std::string::npos)
        << text_of(run.notes);
    EXPECT_EQ(run.step(d), PEEK_STEP_WROTE);
    publish(4, 2, 0x23);
    EXPECT_EQ(run.step(d), PEEK_STEP_WROTE);
    ASSERT_EQ(run.m.bytes.size(), 3u * 32);
    EXPECT_EQ(run.m.bytes[32], 0x22) << "the new run's newest frame";
    EXPECT_EQ(run.m.bytes[64], 0x23);
    EXPECT_EQ(text_of(run.stats), "frame_number=5 skipped=0 timestamp_ns=5000\n"
                              "went_back from=5 newest=2\n"
                              "frame_number=2 skipped=0 timestamp_ns=2000\n"
                              "frame_number=3 skipped=0 timestamp_ns=3000\n");
}

TEST_F(PeekStreamTest, EndsWithoutCorruptingTheStream) {
    struct end_case {
        const char* what;
        uint32_t w2, h2;     // the second frame's size
        int sink_answer;     // the sink's answer for the second frame
        int result;
    };
    const end_case cases[] = {
        {"wider", 6, 2, PEEK_WRITE_OK, PEEK_STEP_SIZE_CHANGED},
        {"taller", 4, 3, PEEK_WRITE_OK, PEEK_STEP_SIZE_CHANGED},
        {"reader gone", 4, 2, PEEK_WRITE_CLOSED, PEEK_STEP_CLOSED},
        {"disk full", 4, 2, PEEK_WRITE_FAILED, PEEK_STEP_WRITE_FAILED},
    };
    for (const end_case& c : cases) {
        next_case();
        memory_sink m;
        peek_stream_sink sink = {memory_sink_write, &m};
        peek_stream s;
        int code = 0;
        publish(4, 2, 0x11);
        ASSERT_EQ(peek_stream_step(d, &s, 5, &sink, nullptr, nullptr, &code), PEEK_STEP_WROTE) << c.what;
        uint64_t second = publish(c.w2, c.h2, 0x22);
        m.answer = c.sink_answer;
        EXPECT_EQ(peek_stream_step(d, &s, 5, &sink, nullptr, nullptr, &code), c.result) << c.what;
        // Only whole frames of the first size went out.
        EXPECT_EQ(m.bytes.size(), 32u) << c.what;
        EXPECT_EQ(s.frames, 1u) << c.what;
        if (c.result == PEEK_STEP_SIZE_CHANGED) {
            EXPECT_EQ(s.changed.frame_number, second) << c.what;
            EXPECT_EQ(s.changed.width, c.w2) << c.what;
            EXPECT_EQ(s.changed.height, c.h2) << c.what;
        }
    }
}

TEST_F(PeekStreamTest, ReadFailuresAreReported) {
    memory_sink m;
    peek_stream_sink sink = {memory_sink_write, &m};
    peek_stream s;
    int code = 0;
    // A descriptor that cannot be: stride below width * 4.
    publish(4, 2, 0x11);
    h->slots[h->latest_slot].stride = 8;
    EXPECT_EQ(peek_stream_step(d, &s, 5, &sink, nullptr, nullptr, &code), PEEK_STEP_READ_FAILED);
    EXPECT_EQ(code, DESKRING_BAD_CONTRACT);
    EXPECT_TRUE(m.bytes.empty());
}

TEST(PeekStreamOptionsTest, FfmpegInputOptions) {
    char buf[160];
    peek_stream_ffmpeg_options(1920, 1080, 30, buf, sizeof buf);
    EXPECT_STREQ(buf, "-f rawvideo -pix_fmt bgr0 -video_size 1920x1080 -framerate 30 -use_wallclock_as_timestamps 1 -i -");
    peek_stream_ffmpeg_options(3840, 2160, 60, buf, sizeof buf);
    EXPECT_STREQ(buf, "-f rawvideo -pix_fmt bgr0 -video_size 3840x2160 -framerate 60 -use_wallclock_as_timestamps 1 -i -");
    // The widest: every field at its largest still fits the caller's line.
    peek_stream_ffmpeg_options(4294967295u, 4294967295u, 4294967295u, buf, sizeof buf);
    EXPECT_STREQ(buf, "-f rawvideo -pix_fmt bgr0 -video_size 4294967295x4294967295 -framerate 4294967295 "
                      "-use_wallclock_as_timestamps 1 -i -");
}
