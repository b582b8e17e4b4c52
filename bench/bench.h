// The benchmark's shared records: sample statistics, result rows, the clock,
// and the parts that fill the rows (copies and the presenter's own steps in
// this process, the producer end to end in a process of its own).
//
// Threads: the benchmark runs on one thread, except where a part says it
// starts a helper; rows are appended by that one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// ---- statistics ----------------------------------------------------------------------

struct bench_stats {
    int count;       // samples; 0: nothing measured
    double median;
    double p10, p90;  // nearest-rank percentiles
    double p99;
    double min, max;
};
// Non-finite samples are left out.
bench_stats bench_summarize(std::vector<double> samples);

// ---- the clock -------------------------------------------------------------------------

// Seconds on the performance counter (the clock the producer stamps with).
double bench_now(void);
int64_t bench_counter(void);
int64_t bench_frequency(void);
// Counter ticks to nanoseconds as the presenter converts them: double
// precision, multiplication first, truncated.
uint64_t bench_counter_ns(int64_t counter);

// ---- result rows ------------------------------------------------------------------------

enum bench_verdict { VERDICT_NONE = 0, VERDICT_PASS = 1, VERDICT_FAIL = 2, VERDICT_UNMEASURED = 3 };

struct bench_row {
    std::string part;       // what the row guards: copy, hand-off, cursor, still, producer, gdi
    std::string name;       // what is measured
    std::string unit;       // unit of figure and reference
    bench_stats figure;     // median and spread (count 1: a single figure)
    std::string ref_name;   // what the reference is
    double reference;       // measured in the same run; NaN when there is none
    double ratio;           // figure / reference; NaN when there is none
    std::string target;     // e.g. "ratio >= 0.95"; empty: no target
    int verdict;            // bench_verdict
    std::string note;       // one line of context (empty: none)
};

struct bench_report {
    std::deque<bench_row> rows;                                    // references stay valid as rows are added
    std::vector<std::string> notes;                                 // printed under the table
    std::vector<std::pair<std::string, std::string>> machine;     // key, value
    std::vector<std::pair<std::string, double>> figures;          // extra named figures for the JSON
};

bench_stats bench_single(double value);
// Appends a row; ratio is figure.median / reference when both are finite.
bench_row& bench_add(bench_report* r, const std::string& part, const std::string& name, const std::string& unit,
                     const bench_stats& figure, const std::string& ref_name, double reference);
// Sets a target on a row: verdict PASS when `met`, else FAIL; NOT MEASURED
// when the row has no finite ratio.
void bench_target(bench_row* row, const std::string& target, bool met);
void bench_unmeasured(bench_report* r, const std::string& part, const std::string& name, const std::string& why);

void bench_print(const bench_report* r);
// 0: written.
int bench_write_json(const bench_report* r, const char* path);

// printf into a string (one line of a note; at most 511 characters).
std::string bench_fmt(const char* f, ...);

// ---- the parts -----------------------------------------------------------------------------

// The fastest copies of a frame of each size into the ring (ms), measured in
// this run by bench_copies_into_ring: the reference of every row that counts
// copies.
struct bench_copy_refs {
    double best_copy_ms[2];     // [0] 1920x1080, [1] 3840x2160: min(best plain, best streaming)
    double best_stream_ms[2];
    std::string best_name[2];
    int best_index[2];          // entry of bench_copies: the fastest copy; -1 none
    double after_wait_ms[2];    // that copy after a 16 ms wait of the thread (bench_still_desktop); NaN: not run
    double stream_after_wait_ms[2];  // frame_copy_stream into a slot after two 8 ms waits (the copies' rows)
};

// The producer's copies and the cursor drawing in this process, on a real
// region and a real presenter: fills refs. 0: done.
int bench_in_process(bench_report* r, bench_copy_refs* refs, double scale);

// The hand-off's platform calls timed alone, in this process: SetEvent on an
// auto-reset event and a wait on it, `rounds` times (ms each). Under Wine
// each call is a round trip through the wineserver.
std::vector<double> bench_event_set_wait_ms(int rounds);

// The dda backend itself on the tests' fake duplication, in this process:
// its capture thread at 60 images/s and the presenter loop on this thread at
// 60 fps, for windows of `seconds`. Needs refs.
void bench_dda(bench_report* r, const bench_copy_refs* refs, double seconds);

// The still desktop with a moving pointer: present_pass republishing one frame
// while a synthetic cursor moves, in this process. Needs refs; fills
// refs->after_wait_ms.
void bench_still_desktop(bench_report* r, bench_copy_refs* refs, double scale);

// The advanced-colour conversion of an FP16 frame at both sizes, against the
// 8-bit copy out of staging of the same frame, in this process.
void bench_colour(bench_report* r, double scale);

struct bench_e2e_args {
    std::string exe;            // deskring.exe (Windows path)
    std::string standin_dll;    // the frame-buffer capture stand-in, as installed
    std::string work_dir;       // producer logs go here
    std::string peer_file;      // the x11grab figures, measured by the script
    uint32_t xvfb_pid;          // the X server's Unix pid (0: unknown)
    uint32_t wineserver_pid;    // the wineserver's Unix pid (0: unknown)
    double seconds;             // length of a measuring window
};

// The whole producer with the capture stand-in: at full speed and at the
// source rates users run (60 grabs/s and 144 grabs/s, presenter at 60), at
// both sizes.
void bench_producer_standin(bench_report* r, const bench_copy_refs* refs, const bench_e2e_args* a);
// The whole producer with the gdi backend against the platform's own screen
// copy, beside ffmpeg's x11grab.
void bench_producer_gdi(bench_report* r, const bench_copy_refs* refs, const bench_e2e_args* a);
