// The command line of the reader programs (ring_reader, soak_reader): one
// record and one parser for the options they share, each program naming the
// further options it takes. Test code, called once from main.
//
// Shared by both:
//   --pid PID        the producer's process id (1 .. 2^32-1)
//   --log FILE       the producer's log, where its "region: contract ready" line is
//   --seconds N      how long to read (default 10; up to a year, fractions allowed)
//   --size WxH       every frame must have this size; up to 16, one must match
//   --backend ID     the producer header's backend_id must be ID (0 .. 255)
//   --chunk BYTES    reads of the producer's memory in pieces of at most BYTES
//                    (at most a slot; 0: whole reads, the default)
//   --min-frames N   fewer new frames than N is a failure (default 1)
// Each program's own (READER_OPT_* bits) is described in that program.
// Numbers are plain decimal: no sign, no space, no other base.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deskring/contract.h"

enum reader_option_bits : uint32_t {
    READER_OPT_IMAGE = 1u << 0,        // --image NAME (the one process of that image name, instead of --pid)
    READER_OPT_READY_WAIT = 1u << 1,   // --ready-wait N (seconds for the ready line, default 20)
    READER_OPT_CONTENT = 1u << 2,      // --content grab|none (default grab)
    READER_OPT_TIME_PIXELS = 1u << 3,  // --time-pixels K (0 .. 1024, default 2)
    READER_OPT_MAX_GAPS = 1u << 4,     // --max-gaps N (default: any)
    READER_OPT_LAP_EVERY = 1u << 5,    // --lap-every N (default 0: never)
    READER_OPT_NAIVE = 1u << 6,        // --naive (a flag)
    READER_OPT_SCRIBBLED = 1u << 7,    // --scribbled (a flag)
};

enum { READER_MAX_SIZES = 16 };

struct reader_options {
    uint32_t pid = 0;
    const char* image = nullptr;
    const char* log = nullptr;
    double seconds = 10;
    double ready_wait = 20;
    bool content = true;
    uint32_t time_pixels = 2;
    uint32_t sizes_w[READER_MAX_SIZES] = {};
    uint32_t sizes_h[READER_MAX_SIZES] = {};
    int size_count = 0;
    int backend = -1;
    uint64_t chunk = 0;
    uint64_t min_frames = 1;
    int64_t max_gaps = -1;
    uint64_t lap_every = 0;
    bool naive = false;
    bool scribbled = false;
};

// A plain decimal number: digits only, no overflow.
inline bool reader_u64(const char* s, uint64_t* out) {
    if (!s || !*s) return false;
    uint64_t v = 0;
    for (const char* p = s; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        uint64_t d = (uint64_t)(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

inline bool reader_seconds(const char* s, double* out) {
    if (!s || !*s) return false;
    char* end = nullptr;
    double v = strtod(s, &end);
    if (*end || !(v >= 0) || v > 86400.0 * 365) return false;
    *out = v;
    return true;
}

// Parses argv into `o` (which holds the defaults). `takes` names the options
// beyond the shared ones the program accepts. False on anything else, a bad
// value, a missing --log, or not exactly one of --pid and --image.
inline bool reader_options_parse(int argc, char** argv, uint32_t takes, reader_options* o) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if ((takes & READER_OPT_NAIVE) && !strcmp(a, "--naive")) {
            o->naive = true;
            continue;
        }
        if ((takes & READER_OPT_SCRIBBLED) && !strcmp(a, "--scribbled")) {
            o->scribbled = true;
            continue;
        }
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return false;
        uint64_t n = 0;
        if (!strcmp(a, "--pid") && reader_u64(v, &n) && n > 0 && n <= 0xFFFFFFFFull) o->pid = (uint32_t)n;
        else if (!strcmp(a, "--log")) o->log = v;
        else if (!strcmp(a, "--seconds") && reader_seconds(v, &o->seconds)) {}
        else if (!strcmp(a, "--backend") && reader_u64(v, &n) && n <= 255) o->backend = (int)n;
        else if (!strcmp(a, "--chunk") && reader_u64(v, &n) && n <= DESKRING_CONTRACT_SLOT_BYTES) o->chunk = n;
        else if (!strcmp(a, "--min-frames") && reader_u64(v, &n)) o->min_frames = n;
        else if (!strcmp(a, "--size") && o->size_count < READER_MAX_SIZES) {
            unsigned w = 0, h = 0;
            char extra = 0;
            if (sscanf(v, "%ux%u%c", &w, &h, &extra) != 2 || !w || !h) return false;
            o->sizes_w[o->size_count] = w;
            o->sizes_h[o->size_count] = h;
            o->size_count++;
        }
        else if ((takes & READER_OPT_IMAGE) && !strcmp(a, "--image") && *v) o->image = v;
        else if ((takes & READER_OPT_READY_WAIT) && !strcmp(a, "--ready-wait") && reader_seconds(v, &o->ready_wait)) {}
        else if ((takes & READER_OPT_CONTENT) && !strcmp(a, "--content") && (!strcmp(v, "grab") || !strcmp(v, "none")))
            o->content = !strcmp(v, "grab");
        else if ((takes & READER_OPT_TIME_PIXELS) && !strcmp(a, "--time-pixels") && reader_u64(v, &n) && n <= 1024)
            o->time_pixels = (uint32_t)n;
        else if ((takes & READER_OPT_MAX_GAPS) && !strcmp(a, "--max-gaps") && reader_u64(v, &n) && n < (1ull << 62))
            o->max_gaps = (int64_t)n;
        else if ((takes & READER_OPT_LAP_EVERY) && !strcmp(a, "--lap-every") && reader_u64(v, &n)) o->lap_every = n;
        else
            return false;
        i++;
    }
    return (o->pid != 0) != (o->image != nullptr) && o->log != nullptr;
}

// Whether a frame of w x h is one of the --size values (any, when none was given).
inline bool reader_options_size_ok(const reader_options* o, uint32_t w, uint32_t h) {
    if (!o->size_count) return true;
    for (int i = 0; i < o->size_count; i++)
        if (w == o->sizes_w[i] && h == o->sizes_h[i]) return true;
    return false;
}

// The distinct frame sizes a reader saw, up to READER_MAX_SIZES (the
// summary's "sizes" figure).
struct reader_sizes {
    uint32_t w[READER_MAX_SIZES] = {};
    uint32_t h[READER_MAX_SIZES] = {};
    int count = 0;
};

inline void reader_sizes_note(reader_sizes* s, uint32_t w, uint32_t h) {
    for (int i = 0; i < s->count; i++)
        if (s->w[i] == w && s->h[i] == h) return;
    if (s->count == READER_MAX_SIZES) return;
    s->w[s->count] = w;
    s->h[s->count] = h;
    s->count++;
}
