// Shared pieces of the soak programs (reader, control fuzzer, monitor): each
// is a consumer in a process of its own that attaches to a running producer
// by its Windows process id and the "region: contract ready" line of its log.
// Test code, one thread per program.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "consumer/deskring_consumer.h"
#include "shared_region/contract_names.h"
#include "consumer/process_access.h"
#include "tests/e2e/reader_options.h"

// Seconds on the performance counter.
inline double soak_now() {
    static LARGE_INTEGER f = {};
    if (!f.QuadPart) QueryPerformanceFrequency(&f);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)f.QuadPart;
}

inline bool soak_u64(const char* s, uint64_t* out) {
    if (!s || !*s || *s == '-' || *s == '+' || *s == ' ') return false;
    char* end = nullptr;
    unsigned long long v = strtoull(s, &end, 0);
    if (*end) return false;
    *out = v;
    return true;
}

// Opens the producer. `who` prefixes the error line. 0: attached.
inline int soak_attach(const char* who, uint32_t pid, const char* log, consumer_process* cp, consumer_access* a) {
    uint64_t base = 0;
    if (consumer_read_ready_file(log, 30000, &base) != 0) {
        fprintf(stderr, "%s: no \"region: contract ready\" line in %s\n", who, log);
        return 1;
    }
    unsigned long err = 0;
    if (consumer_process_open(cp, pid, base, &err) != 0) {
        fprintf(stderr, "%s: cannot open process %u (%lu)\n", who, pid, err);
        return 1;
    }
    *a = consumer_process_access(cp);
    producer_header h;
    if (consumer_read_header(a, &h) != DESKRING_OK) {
        fprintf(stderr, "%s: no contract at 0x%llx in process %u\n", who, (unsigned long long)base, pid);
        consumer_process_close(cp);
        return 1;
    }
    // One line on attaching, so that a run that ends without its summary
    // shows how far the program came.
    fprintf(stderr, "%s: attached to process %u (contract at 0x%llx, heartbeat %llu, frame_count %llu)\n", who, pid,
            (unsigned long long)base, (unsigned long long)h.heartbeat, (unsigned long long)h.frame_count);
    fflush(stderr);
    return 0;
}

// Values the hostile consumer scribbles into the producer header (soak_fuzz
// --scribble), chosen so that the other consumers can tell them from anything
// the producer stores: a 32-bit word whose top half is 0x5C5C (no size,
// counter, token or state of the producer's reaches it within a soak), a
// 64-bit value with such a word in either half (so a store the reader sees
// half done is still recognised), a frame_count below 16, an odd slot counter
// (with its top bit set, far above the producer's), and a latest_slot outside
// 0..2.
static const uint32_t SOAK_TAG = 0x5C5C0000u;
inline bool soak_tagged32(uint32_t v) { return (v & 0xFFFF0000u) == SOAK_TAG; }
inline bool soak_tagged64(uint64_t v) { return soak_tagged32((uint32_t)v) || soak_tagged32((uint32_t)(v >> 32)); }
inline bool soak_scribbled_count(uint64_t v) { return soak_tagged64(v) || v < 16; }
inline bool soak_scribbled_desc(const slot_desc& d) {
    return soak_tagged32(d.width) || soak_tagged32(d.height) || soak_tagged32(d.stride) || soak_tagged32(d.reserved) ||
           soak_tagged64(d.frame_number) || soak_tagged64(d.timestamp_ns);
}

// Violations of one kind: all counted, the first few printed.
struct soak_kind {
    const char* name;
    uint64_t count;
};

inline void soak_violation(const char* who, soak_kind* k, const char* fmt, ...) {
    k->count++;
    if (k->count > 5) return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: %s: ", who, k->name);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}
