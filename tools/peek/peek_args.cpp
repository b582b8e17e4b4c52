// The command table of deskring-peek, built with CLI11 (Debian: libcli11-dev).
// CLI11 reports a bad command line by throwing; this file is the only place
// where that is caught, and nothing thrown leaves peek_args_parse.
#include "tools/peek/peek_args.h"
#include "tools/peek/peek_image.h"

#include "deskring/deskring.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#endif
#include <CLI/CLI.hpp>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

int peek_parse_hex_u64(const char* s, uint64_t* out) {
    if (!s || !*s || *s == '-' || *s == '+' || *s == ' ') return 1;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    if (!*s) return 1;
    for (const char* p = s; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) return 1;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(s, &end, 16);
    if (errno || *end) return 1;
    *out = (uint64_t)v;
    return 0;
}

// Decimal only, no sign, no blanks: "0x10", "-1", " 5", "5 " are refused.
static int parse_dec_u64(const std::string& s, uint64_t* out) {
    if (s.empty()) return 1;
    for (char c : s)
        if (c < '0' || c > '9') return 1;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, 10);
    if (errno || *end) return 1;
    *out = (uint64_t)v;
    return 0;
}

// An option's value that is another option: the value itself was left out.
static bool is_option_word(const std::string& v) { return v.size() > 1 && v[0] == '-' && !(v[1] >= '0' && v[1] <= '9'); }

static std::string missing_value(const std::string& v) { return "its value is missing (found option " + v + ")"; }

// A CLI11 check: the value is a decimal number in [lo, hi]; `what` says what
// the option wants, for the message.
static CLI::Validator dec_range(uint64_t lo, uint64_t hi, const std::string& what) {
    return CLI::Validator(
        [lo, hi, what](std::string& v) -> std::string {
            uint64_t n = 0;
            if (is_option_word(v)) return missing_value(v);
            if (parse_dec_u64(v, &n) || n < lo || n > hi) return "wants " + what + ", not '" + v + "'";
            return std::string();
        },
        "", "");
}

static const char* FOOTER_MAIN =
    "The producer (TARGET): --pid or --pid-of names the process; without\n"
    "--addr or --log its memory is searched for the region. Or --guest-ram\n"
    "names a virtual machine's RAM file and the region is found through the\n"
    "guest's page tables (status, snap, control, stream). Target options may\n"
    "stand before or after the command.\n"
    "\n"
    "Output: key=value lines on stdout; errors: one line on stderr, \"peek: ...\".\n"
    "Exit status: 0 done, 1 read/write failure, 2 bad arguments, 3 no such\n"
    "process (or several of that name), 4 not a contract at the address given,\n"
    "5 the producer exited, 6 timed out, 7 no region found in the process,\n"
    "8 several regions in the process (give --addr), 9 stream: frame size changed.\n"
    "\n"
    "deskring-peek COMMAND --help describes a command.";

static const char* FOOTER_COMMAND = "Target options: --pid N | --pid-of NAME, [--addr ADDR | --log FILE], or --guest-ram FILE [--machine pc|q35|raw] [--ram-size N] [--cr3 ADDR] [--gva ADDR] (deskring-peek --help).";

int peek_parse_size(const char* s, uint64_t* out) {
    uint64_t n = 0;
    const char* p = s;
    if (!*p) return 1;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (n > (UINT64_MAX - 9) / 10) return 1;
        n = n * 10 + (uint64_t)(*p - '0');
    }
    if (p == s) return 1;
    unsigned shift = 0;
    if (*p) {
        const char u = (char)(*p & ~0x20);
        shift = u == 'K' ? 10 : u == 'M' ? 20 : u == 'G' ? 30 : u == 'T' ? 40 : 64;
        if (shift == 64 || p[1]) return 1;
    }
    if (shift && n > (UINT64_MAX >> shift)) return 1;
    *out = n << shift;
    return 0;
}

// A hex address option that may not be 0.
static CLI::Validator hex_address(const char* example) {
    std::string ex = example;
    return CLI::Validator(
        [ex](std::string& v) -> std::string {
            uint64_t n = 0;
            if (is_option_word(v)) return missing_value(v);
            if (peek_parse_hex_u64(v.c_str(), &n) || n == 0) return "wants a hex address such as " + ex + ", not '" + v + "'";
            return std::string();
        },
        "", "");
}

// The values of the target options as the command line spelt them; turned
// into peek_args fields once the whole line parsed.
struct peek_target_words {
    std::string pid, addr, ram_size, cr3, gva;
};

// --pid, --pid-of, --addr, --log and the guest options, on the main command
// (the subcommands fall through to it, so they may stand on either side).
static void target_options_add(CLI::App* app, peek_target_words* w, peek_args* a) {
    CLI::Option* o_pid =
        app->add_option("--pid", w->pid, "the producer's process id (deskring-peek.exe: the Windows pid; the Linux build: the Linux pid of the Wine process)")
            ->type_name("N")
            ->check(dec_range(1, 0xFFFFFFFFull, "a process id (1..4294967295)"));
    CLI::Option* o_pid_of =
        app->add_option("--pid-of", a->pid_of, "find the producer by executable name, e.g. deskring.exe, among the "
                                               "processes of this tool's Wine prefix only (Linux: WINEPREFIX, or "
                                               "~/.wine)")
            ->type_name("NAME")
            ->check(CLI::Validator(
                [](std::string& v) { return v.empty() ? std::string("wants an executable name") : std::string(); },
                "", ""));
    o_pid->excludes(o_pid_of);
    CLI::Option* o_addr =
        app->add_option("--addr", w->addr, "the region's base, the producer= address of the contract line (hex)")
            ->type_name("ADDR")
            ->check(CLI::Validator(
                [](std::string& v) -> std::string {
                    uint64_t n = 0;
                    if (is_option_word(v)) return missing_value(v);
                    if (peek_parse_hex_u64(v.c_str(), &n)) return "wants a hex address such as 0x1e00000, not '" + v + "'";
                    if (n == 0) return "0 is not an address: a region's base is never 0";
                    return std::string();
                },
                "", ""));
    CLI::Option* o_log = app->add_option("--log", a->log,
                                         "take the address from the producer's log: the last \"region: contract "
                                         "ready\" line of FILE; - reads standard input up to the first one")
                             ->type_name("FILE");
    o_addr->excludes(o_log);
    CLI::Option* o_guest = app->add_option("--guest-ram", a->guest_ram,
                                           "a virtual machine's RAM as a file (QEMU memory-backend-file, a raw dump): "
                                           "the producer inside it, found through the guest's page tables")
                               ->type_name("FILE");
    CLI::Option* o_machine =
        app->add_option("--machine", a->machine, "with --guest-ram: where RAM lies in the file, QEMU's machine type "
                                                 "(pc, the default, or q35) or raw (file offset = physical address)")
            ->type_name("TYPE")
            ->check(CLI::IsMember({"pc", "q35", "raw"}));
    CLI::Option* o_ram = app->add_option("--ram-size", w->ram_size,
                                         "with --guest-ram: the guest's RAM in bytes, K/M/G suffix allowed "
                                         "(default: the file's length)")
                             ->type_name("N")
                             ->check(CLI::Validator(
                                 [](std::string& v) -> std::string {
                                     uint64_t n = 0;
                                     if (is_option_word(v)) return missing_value(v);
                                     if (peek_parse_size(v.c_str(), &n) || n == 0)
                                         return "wants a size such as 16G or 17179869184, not '" + v + "'";
                                     return std::string();
                                 },
                                 "", ""));
    CLI::Option* o_cr3 = app->add_option("--cr3", w->cr3, "with --guest-ram: the producer's page-table base (CR3, hex)")
                             ->type_name("ADDR")
                             ->check(hex_address("0x1aa000"));
    CLI::Option* o_gva = app->add_option("--gva", w->gva,
                                         "with --guest-ram: the region's guest-virtual address, the producer= "
                                         "address of its log line (hex)")
                             ->type_name("ADDR")
                             ->check(hex_address("0x7ff5a0000000"));
    o_guest->excludes(o_pid)->excludes(o_pid_of)->excludes(o_addr)->excludes(o_log);
    o_machine->needs(o_guest);
    o_ram->needs(o_guest);
    o_cr3->needs(o_guest);
    o_gva->needs(o_guest);
}

// A 32-bit option's word, already checked by its validator: *given says
// whether it stood on the command line.
static void take_dec_u32(const std::string& word, uint32_t* out, bool* given) {
    if (word.empty()) return;
    uint64_t v = 0;
    parse_dec_u64(word, &v);
    *out = (uint32_t)v;
    *given = true;
}

// The words were checked by the options' validators: only converted here.
static void target_options_take(const peek_target_words& w, peek_args* a) {
    take_dec_u32(w.pid, &a->pid, &a->have_pid);
    if (!w.addr.empty()) {
        peek_parse_hex_u64(w.addr.c_str(), &a->addr);
        a->have_addr = true;
    }
    if (!w.ram_size.empty()) peek_parse_size(w.ram_size.c_str(), &a->ram_size);
    if (!w.cr3.empty()) peek_parse_hex_u64(w.cr3.c_str(), &a->cr3);
    if (!w.gva.empty()) peek_parse_hex_u64(w.gva.c_str(), &a->gva);
}

// ---- one record and two functions per command: _add declares the command and
// its options on the main command, _take moves what was parsed into peek_args
// once that command is the one chosen. A command's defaults live in its record.

struct peek_status_cli {
    CLI::App* app = nullptr;
    uint32_t timeout_ms = 5000;
    uint32_t count = 0;
};

static void status_add(CLI::App* app, peek_status_cli* c, peek_args* a) {
    CLI::App* status = app->add_subcommand("status", "every producer-header field, with the publication rate "
                                                     "(publish_rate, beside fps), the heartbeat's rate and age and "
                                                     "the newest frame's age, measured over a window");
    c->app = status;
    status->add_flag("--watch", a->watch, "repeat, a blank line between samples, until --count samples or the producer exits");
    status->add_option("--interval-ms", a->interval_ms, "the measuring window in ms (default 1000)")
        ->type_name("N")
        ->check(dec_range(1, 3600000, "1..3600000 ms"));
    CLI::Option* o_watch_count = status->add_option("--count", c->count, "with --watch: stop after N samples (0: no limit)")
                                     ->type_name("N")
                                     ->check(dec_range(0, 0xFFFFFFFFull, "a number of samples"));
    o_watch_count->needs(status->get_option("--watch"));
    status->add_option("--timeout-ms", c->timeout_ms, "wait at most N ms for the region of a producer still "
                                                      "starting (default 5000)")
        ->type_name("N")
        ->check(dec_range(0, 0xFFFFFFFFull, "a number of ms"));
}

static void status_take(const peek_status_cli& c, peek_args* a) {
    a->command = PEEK_STATUS;
    a->count = c.count;
    a->timeout_ms = c.timeout_ms;
}

struct peek_snap_cli {
    CLI::App* app = nullptr;
    uint32_t timeout_ms = 5000;
    std::string min_frame;
};

static void snap_add(CLI::App* app, peek_snap_cli* c, peek_args* a) {
    CLI::App* snap = app->add_subcommand("snap", "save the newest complete frame; the file's name picks the "
                                                 "format: .png, .bmp, .jpg or .jpeg");
    c->app = snap;
    snap->add_option("FILE", a->file, "the image to write (.png, .bmp, .jpg, .jpeg)")->required()->check(
        CLI::Validator(
            [](std::string& v) -> std::string {
                if (peek_image_format_of(v.c_str()) == PEEK_IMAGE_NONE)
                    return "'" + v + "' names no image format written here: end it in .png, .bmp, .jpg or .jpeg";
                return std::string();
            },
            "", ""));
    snap->add_option("--timeout-ms", c->timeout_ms, "wait at most N ms for the frame, and for the region of a "
                                                    "producer still starting (default 5000)")
        ->type_name("N")
        ->check(dec_range(0, 0xFFFFFFFFull, "a number of ms"));
    snap->add_option("--min-frame", c->min_frame, "wait for a frame numbered N or later (default 1: any frame)")
        ->type_name("N")
        ->check(dec_range(0, UINT64_MAX, "a frame number"));
}

static void snap_take(const peek_snap_cli& c, peek_args* a) {
    a->command = PEEK_SNAP;
    a->timeout_ms = c.timeout_ms;
    if (!c.min_frame.empty()) parse_dec_u64(c.min_frame, &a->min_frame);
}

struct peek_control_cli {
    CLI::App* app = nullptr;
    uint32_t timeout_ms = 3000;
    std::string fps, cursor;
    CLI::Option* run = nullptr;
    CLI::Option* pause = nullptr;
    CLI::Option* stop = nullptr;
    CLI::Option* request = nullptr;
    CLI::Option* wait_request = nullptr;
};

static void control_add(CLI::App* app, peek_control_cli* c) {
    CLI::App* control = app->add_subcommand("control", "write the control block (the consumer's protocol) and wait "
                                                       "for the producer's control_ack");
    c->app = control;
    c->run = control->add_flag("--run", "publish (status 1 running); resumes after --pause or --stop");
    c->pause = control->add_flag("--pause", "stop publishing (status 2 paused)");
    c->stop = control->add_flag("--stop", "stop publishing (status 3 stopped)");
    c->run->excludes(c->pause)->excludes(c->stop);
    c->pause->excludes(c->stop);
    control->add_option("--fps", c->fps, "frame rate; 0 gives the producer's default")
        ->type_name("N")
        ->check(dec_range(0, 0xFFFFFFFFull, "0 (the default) or a frame rate"));
    control->add_option("--cursor", c->cursor, "draw the cursor into the frames")
        ->type_name("on|off")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                if (v == "on" || v == "off" || v == "1" || v == "0") return std::string();
                if (is_option_word(v)) return missing_value(v);
                return "wants on or off, not '" + v + "'";
            },
            "", ""));
    c->request = control->add_flag("--request", "ask for one frame at once (a fresh request token)");
    c->wait_request =
        control->add_flag("--wait-request", "--request, then also wait until the producer has served it "
                                            "(request_ack equals the token); paused or stopped, it is served "
                                            "only after --run, so this times out");
    control->add_option("--timeout-ms", c->timeout_ms, "wait at most N ms for each acknowledgement, and for the region "
                                                       "of a producer still starting (default 3000)")
        ->type_name("N")
        ->check(dec_range(0, 0xFFFFFFFFull, "a number of ms"));
}

// 1 with *text set: the command asks for nothing.
static int control_take(const peek_control_cli& c, peek_args* a, std::string* text) {
    a->command = PEEK_CONTROL;
    a->timeout_ms = c.timeout_ms;
    take_dec_u32(c.fps, &a->fps, &a->have_fps);
    if (!c.cursor.empty()) {
        a->cursor = (c.cursor == "on" || c.cursor == "1") ? 1u : 0u;
        a->have_cursor = true;
    }
    if (c.run->count()) a->run = PEEK_RUN_RUN;
    if (c.pause->count()) a->run = PEEK_RUN_PAUSE;
    if (c.stop->count()) a->run = PEEK_RUN_STOP;
    a->request = c.request->count() > 0 || c.wait_request->count() > 0;
    a->wait_request = c.wait_request->count() > 0;
    if (a->run == PEEK_RUN_UNSET && !a->have_fps && !a->have_cursor && !a->request) {
        *text = "control: nothing to change (--run, --pause, --stop, --fps, --cursor, --request, --wait-request)";
        return 1;
    }
    return 0;
}

// mem and pid read a process, not a region: no options of their own, and no
// guest.
struct peek_process_cli {
    CLI::App* mem = nullptr;
    CLI::App* pid = nullptr;
};

static void process_add(CLI::App* app, peek_process_cli* c) {
    c->mem = app->add_subcommand("mem", "the producer's memory and handle figures (no region needed)");
    c->pid = app->add_subcommand("pid", "the producer's process id (no region needed)");
}

// 1 with *text set: given a guest.
static int process_take(const peek_process_cli& c, const CLI::App* chosen, peek_args* a, std::string* text) {
    a->command = chosen == c.mem ? PEEK_MEM : PEEK_PID;
    if (!a->guest_ram.empty()) {
        *text = std::string(a->command == PEEK_MEM ? "mem" : "pid") + " reads a process: not with --guest-ram";
        return 1;
    }
    return 0;
}

struct peek_stream_cli {
    CLI::App* app = nullptr;
    uint32_t timeout_ms = 5000;
    uint32_t count = 0;
    std::string seconds;
    std::string format = "raw";
};

static void stream_add(CLI::App* app, peek_stream_cli* c, peek_args* a) {
    CLI::App* stream = app->add_subcommand("stream", "write each newly published frame once, in frame-number order, "
                                                     "as raw bgr0 to stdout (blue, green, red, a fourth byte that is "
                                                     "no alpha; for ffmpeg, ffplay); the matching ffmpeg input "
                                                     "options go to stderr first");
    c->app = stream;
    stream->add_option("--count", c->count, "stop after N frames (0: no limit)")
        ->type_name("N")
        ->check(dec_range(0, 0xFFFFFFFFull, "a number of frames"));
    stream->add_option("--seconds", c->seconds, "stop after S seconds (decimals allowed)")
        ->type_name("S")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                char* end = nullptr;
                errno = 0;
                double d = v.empty() ? 0 : strtod(v.c_str(), &end);
                if (v.empty() || errno || *end || !(d > 0) || d > 1e9) return "wants a number of seconds above 0, not '" + v + "'";
                return std::string();
            },
            "", ""));
    stream->add_option("--timeout-ms", c->timeout_ms, "wait at most N ms for the first frame, for each later one while "
                                                      "the producer is frozen (its heartbeat stands still), and for "
                                                      "the region of a producer still starting (default 5000)")
        ->type_name("N")
        ->check(dec_range(0, 0xFFFFFFFFull, "a number of ms"));
    stream->add_option("--format", c->format, "raw (the default: bare rows, ffmpeg needs the rawvideo options "
                                              "printed on stderr) or nut (ffmpeg's NUT container: rawvideo bgr0 "
                                              "with the producer's timestamps; ffmpeg -i - and ffplay - need no "
                                              "options; the Linux build only)")
        ->type_name("raw|nut")
        ->check(CLI::IsMember({"raw", "nut"}));
    stream->add_flag("--stats", a->stats, "one line per frame written, on stderr: frame_number=N skipped=K timestamp_ns=T (K: frames published since the "
                                     "stream's first that it did not write, in all)");
}

static void stream_take(const peek_stream_cli& c, peek_args* a) {
    a->command = PEEK_STREAM;
    a->count = c.count;
    a->timeout_ms = c.timeout_ms;
    if (!c.seconds.empty()) a->seconds = strtod(c.seconds.c_str(), nullptr);
    a->nut = c.format == "nut";
}

// The main command: its help, --version, and what every subcommand shares.
static void main_command_setup(CLI::App* app) {
    auto help_format = std::make_shared<CLI::Formatter>();
    help_format->column_width(28);
    app->formatter(help_format);
    app->footer(FOOTER_MAIN);
    app->require_subcommand(0, 1);
    // A Linux path handed to the .exe under Wine begins with '/': never an
    // option, whatever CLI11's default on Windows.
    app->allow_windows_style_options(false);
    // The tool's version (the header it was built with) and the library's
    // it runs with (a shared library may be another one).
    app->set_version_flag("--version", [] {
        const unsigned lib = deskring_version_number();
        char v[96];
        snprintf(v, sizeof v, "deskring-peek %d.%d.%d (library %u.%u.%u)", DESKRING_VERSION_MAJOR,
                 DESKRING_VERSION_MINOR, DESKRING_VERSION_PATCH, lib / 10000, lib / 100 % 100, lib % 100);
        return std::string(v);
    }, "print the tool's and the consumer library's versions and exit");
}

// Runs CLI11 over argv. PEEK_PARSE_RUN: parsed; otherwise *text holds the
// help, the version or the reason, as peek_args_parse returns them.
static int main_command_parse(CLI::App* app, int argc, const char* const* argv, std::string* text) {
    std::vector<std::string> words;
    for (int i = argc - 1; i >= 1; i--) words.push_back(argv[i]);  // CLI11 takes them reversed
    try {
        app->parse(words);
    } catch (const CLI::CallForHelp&) {
        *text = app->help();
        return PEEK_PARSE_HELP;
    } catch (const CLI::CallForAllHelp&) {
        *text = app->help("", CLI::AppFormatMode::All);
        return PEEK_PARSE_HELP;
    } catch (const CLI::CallForVersion& e) {
        *text = std::string(e.what()) + "\n";
        return PEEK_PARSE_HELP;
    } catch (const CLI::ArgumentMismatch& e) {
        // "--cursor: 1 required on|off missing": say it plainly.
        std::string m = e.what();
        size_t colon = m.find(": ");
        if (colon != std::string::npos && m.size() > 8 && m.compare(m.size() - 8, 8, " missing") == 0)
            m = m.substr(0, colon) + ": its value is missing";
        *text = m;
        return PEEK_PARSE_ERROR;
    } catch (const CLI::ParseError& e) {
        *text = e.what();
        return PEEK_PARSE_ERROR;
    }
    return PEEK_PARSE_RUN;
}

// The subcommand given, or nullptr with *text set: none, or words left over
// (an unknown option, an unknown command, an argument too many).
static CLI::App* main_command_chosen(CLI::App* app, std::string* text) {
    CLI::App* chosen = nullptr;
    for (CLI::App* sub : app->get_subcommands()) chosen = sub;
    std::vector<std::string> extra = app->remaining(true);
    if (!extra.empty()) {
        const std::string& w = extra[0];
        if (!chosen && !w.empty() && w[0] != '-')
            *text = "unknown command '" + w + "' (status, snap, control, stream, mem, pid)";
        else if (!w.empty() && w[0] == '-' && w.size() > 1)
            *text = "unknown option " + w;
        else
            *text = "unexpected argument '" + w + "'";
        return nullptr;
    }
    if (!chosen) {
        *text = "no command given (status, snap, control, stream, mem, pid); deskring-peek --help lists them";
        return nullptr;
    }
    return chosen;
}

int peek_args_parse(int argc, const char* const* argv, peek_args* args, std::string* text) {
    peek_args a;
    CLI::App app("deskring-peek: reads a running deskring producer's header and frames and writes its control block.",
                 "deskring-peek");
    main_command_setup(&app);
    peek_target_words target;
    target_options_add(&app, &target, &a);
    peek_status_cli status;
    peek_snap_cli snap;
    peek_control_cli control;
    peek_process_cli process;
    peek_stream_cli stream;
    status_add(&app, &status, &a);
    snap_add(&app, &snap, &a);
    control_add(&app, &control);
    process_add(&app, &process);
    stream_add(&app, &stream, &a);
    for (CLI::App* sub : app.get_subcommands({})) {
        sub->fallthrough();
        sub->footer(FOOTER_COMMAND);
    }
    // Unknown words are collected, not thrown, so that they are reported as
    // what they are (an unknown option, an unknown command) wherever they stand.
    app.allow_extras();

    int r = main_command_parse(&app, argc, argv, text);
    if (r != PEEK_PARSE_RUN) return r;
    CLI::App* chosen = main_command_chosen(&app, text);
    if (!chosen) return PEEK_PARSE_ERROR;

    target_options_take(target, &a);
    int refused = 0;
    if (chosen == status.app) status_take(status, &a);
    else if (chosen == snap.app) snap_take(snap, &a);
    else if (chosen == control.app) refused = control_take(control, &a, text);
    else if (chosen == stream.app) stream_take(stream, &a);
    else refused = process_take(process, chosen, &a, text);
    if (refused) return PEEK_PARSE_ERROR;

    if (!a.have_pid && a.pid_of.empty() && a.guest_ram.empty()) {
        *text = "no producer given: --pid N, --pid-of NAME or --guest-ram FILE";
        return PEEK_PARSE_ERROR;
    }
    *args = a;
    text->clear();
    return PEEK_PARSE_RUN;
}
