// ring_reader: a consumer in a process of its own. It attaches to a running
// deskring.exe by process id and the "region: contract ready" line of its
// log, reads frames as fast as it can for a while, checks each one, and prints
// one summary line.
//
//   ring_reader (--pid PID | --image NAME) --log FILE [options]
//     --pid PID          the producer's process id
//     --image NAME       the producer is the one running process with this image
//                        name (e.g. deskring.exe); none or several is an error
//     --seconds N        how long to read (default 10)
//     --ready-wait N     seconds to wait for the ready line in FILE (default 20)
//     --content grab     frames come from the test capture library: every pixel
//                        but the first --time-pixels holds the frame's grab
//                        number, which must grow with the frame number (default)
//     --content none     only the ring's own rules are checked
//     --time-pixels K    leading pixels that carry the grab time, skipped by the
//                        content check and read as a 64-bit performance counter
//                        for latency when K >= 2 (default 2)
//     --size WxH         every frame must have this size; may be given up to 16
//                        times, a frame must then match one of them
//     --backend ID       the producer header's backend_id must be ID
//     --min-frames N     fewer distinct frames than N is a failure (default 1)
//     --max-gaps N       more frame-number gaps than N is a failure (default: any)
//     --chunk BYTES      split every read of the producer's memory into pieces
//                        of at most BYTES, so that reads of a frame overlap publications (a
//                        single large read can be served faster than three
//                        publications follow one another); 0: whole reads
//                        (default). A read that found only rewritten slots is
//                        followed by one whole read, so frames keep coming
//                        however slow the pieces are on a busy machine.
//
// Checks on every accepted read (DESKRING_OK): the content (above), the size;
// frame_number never goes back and a new one is larger than the last; the
// header's frame_count never goes back and is never more than one behind an
// accepted frame (it is stored just after the slot's closing counter).
// A read whose content fails the check was accepted although torn.
//
// Summary on standard output:
//   ring_reader: frames read R, verified V, torn accepted T, gaps G, new N,
//   busy B, violations X, fps F, latency mean M ms max L ms, sizes S, last grab K
// (fps: new frames per second; latency: read time minus the grab time of new
// frames; sizes: distinct frame sizes seen, up to 16; last grab: the grab
// number of the newest frame, 0 without --content grab)
// Exit status: 0 all checks held; 1 a check failed (details on standard
// error, the first few of each kind); 2 bad usage, no ready line or no access;
// 3 the producer went away while being read.
#include <windows.h>
#include <tlhelp32.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "consumer/deskring_consumer.h"
#include "consumer/process_access.h"
#include "tests/e2e/reader_options.h"

namespace {

struct tally {
    uint64_t read = 0, verified = 0, torn = 0, gaps = 0, fresh = 0, busy = 0, violations = 0;
    double latency_sum_ms = 0, latency_max_ms = 0;
    uint64_t latency_count = 0;
};

void usage() {
    fprintf(stderr,
            "usage: ring_reader (--pid PID | --image NAME) --log FILE [--seconds N] [--ready-wait N] [--content grab|none]\n"
            "                   [--time-pixels K] [--size WxH]... [--backend ID] [--min-frames N] [--max-gaps N] [--chunk BYTES]\n");
}

double now_s() {
    static LARGE_INTEGER f = {};
    if (!f.QuadPart) QueryPerformanceFrequency(&f);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)f.QuadPart;
}

// An accessor that hands reads to another in pieces of at most `chunk`
// bytes: the producer runs on between the pieces.
struct chunked {
    consumer_access inner;
    size_t chunk;
};
int chunked_read(void* ctx, uint64_t offset, void* dst, size_t n) {
    chunked* c = static_cast<chunked*>(ctx);
    uint8_t* out = static_cast<uint8_t*>(dst);
    while (n) {
        size_t piece = n < c->chunk ? n : c->chunk;
        if (c->inner.read(c->inner.ctx, offset, out, piece)) return 1;
        offset += piece;
        out += piece;
        n -= piece;
    }
    return 0;
}
int chunked_write(void* ctx, uint64_t offset, const void* src, size_t n) {
    chunked* c = static_cast<chunked*>(ctx);
    return c->inner.write(c->inner.ctx, offset, src, n);
}

// The id of the one process whose image name is `image` (0: none or several).
uint32_t find_image(const char* image, int* matches) {
    *matches = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof pe;
    uint32_t pid = 0;
    for (BOOL ok = Process32First(snap, &pe); ok; ok = Process32Next(snap, &pe)) {
        if (_stricmp(pe.szExeFile, image) == 0 && pe.th32ProcessID != GetCurrentProcessId()) {
            pid = pe.th32ProcessID;
            (*matches)++;
        }
    }
    CloseHandle(snap);
    return *matches == 1 ? pid : 0;
}

// Reports one violation of a kind; only the first few of each are printed.
void violation(tally* t, int* printed, const char* fmt, ...) {
    t->violations++;
    if ((*printed)++ >= 5) return;
    va_list ap;
    va_start(ap, fmt);
    fputs("ring_reader: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

}  // namespace

int main(int argc, char** argv) {
    reader_options o;
    const uint32_t takes = READER_OPT_IMAGE | READER_OPT_READY_WAIT | READER_OPT_CONTENT | READER_OPT_TIME_PIXELS |
                           READER_OPT_MAX_GAPS;
    if (!reader_options_parse(argc, argv, takes, &o)) {
        usage();
        return 2;
    }
    uint64_t base = 0;
    if (consumer_read_ready_file(o.log, (uint32_t)(o.ready_wait * 1000), &base) != 0) {
        fprintf(stderr, "ring_reader: no \"region: contract ready\" line in %s\n", o.log);
        return 2;
    }
    if (o.image) {
        int matches = 0;
        o.pid = find_image(o.image, &matches);
        if (!o.pid) {
            fprintf(stderr, "ring_reader: %d processes named %s\n", matches, o.image);
            return 2;
        }
    }
    consumer_process cp;
    unsigned long err = 0;
    if (consumer_process_open(&cp, o.pid, base, &err) != 0) {
        fprintf(stderr, "ring_reader: cannot open process %u (%lu)\n", o.pid, err);
        return 2;
    }
    consumer_access acc = consumer_process_access(&cp);
    chunked split = {acc, (size_t)o.chunk};
    consumer_access pieces = acc;
    pieces.ctx = &split;
    pieces.read = chunked_read;
    pieces.write = chunked_write;
    bool whole_next = o.chunk == 0;

    const size_t capacity = (size_t)DESKRING_CONTRACT_SLOT_BYTES;
    uint32_t* px = static_cast<uint32_t*>(malloc(capacity));
    if (!px) return 2;
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);

    tally t;
    int p_torn = 0, p_order = 0, p_size = 0, p_count = 0, p_backend = 0, p_content_order = 0;
    uint64_t last_number = 0, last_count = 0;
    uint32_t last_grab = 0;
    bool gone = false;
    double start = now_s(), end = start + o.seconds;
    double first_fresh = 0, last_fresh = 0;
    reader_sizes seen;

    while (now_s() < end) {
        consumer_frame fr;
        int r = consumer_read_frame(whole_next ? &acc : &pieces, &fr, px, capacity, 4);
        whole_next = o.chunk == 0 || r == DESKRING_BUSY;
        LARGE_INTEGER read_at;
        QueryPerformanceCounter(&read_at);
        if (r == DESKRING_IO) {
            if (!consumer_process_alive(&cp)) { gone = true; break; }
            continue;
        }
        if (r == DESKRING_BUSY) { t.busy++; continue; }
        if (r == DESKRING_NO_FRAME) { Sleep(1); continue; }
        if (r != DESKRING_OK) {
            violation(&t, &p_order, "read result %d", r);
            continue;
        }
        t.read++;
        const deskring_slot_desc& d = fr.desc;

        if (!reader_options_size_ok(&o, d.width, d.height))
            violation(&t, &p_size, "frame %" PRIu64 " is %ux%u", d.frame_number, d.width, d.height);

        // Content: everything past the time pixels holds one grab number.
        bool intact = true;
        uint32_t grab = 0;
        uint64_t pixels = (uint64_t)d.width * d.height;
        if (o.content && pixels > o.time_pixels) {
            grab = px[o.time_pixels];
            for (uint64_t i = o.time_pixels + 1; i < pixels; i++)
                if (px[i] != grab) { intact = false; break; }
        }
        if (intact) {
            t.verified++;
        } else {
            t.torn++;
            violation(&t, &p_torn, "frame %" PRIu64 " accepted torn (slot %u seq %u)", d.frame_number, fr.slot, fr.seq);
        }

        if (d.frame_number < last_number) {
            violation(&t, &p_order, "frame number went back: %" PRIu64 " after %" PRIu64, d.frame_number, last_number);
        } else if (d.frame_number > last_number) {
            if (last_number != 0 && d.frame_number != last_number + 1) t.gaps++;
            if (o.content && intact && pixels > o.time_pixels) {
                // A forced publication (a request, a resume) may publish the
                // same capture again under a new frame number: equal is fine,
                // older is not.
                if (last_grab != 0 && grab < last_grab)
                    violation(&t, &p_content_order, "frame %" PRIu64 " carries grab %u, older than grab %u",
                              d.frame_number, grab, last_grab);
                last_grab = grab;
            }
            if (o.time_pixels >= 2 && pixels >= 2) {
                int64_t grabbed = (int64_t)(((uint64_t)px[1] << 32) | px[0]);
                double ms = (double)(read_at.QuadPart - grabbed) * 1000.0 / (double)freq.QuadPart;
                if (ms >= 0 && ms < 60000) {
                    t.latency_sum_ms += ms;
                    t.latency_count++;
                    if (ms > t.latency_max_ms) t.latency_max_ms = ms;
                }
            }
            reader_sizes_note(&seen, d.width, d.height);
            t.fresh++;
            last_number = d.frame_number;
            double ts = now_s();
            if (!first_fresh) first_fresh = ts;
            last_fresh = ts;
        }

        deskring_producer_header h;
        if (consumer_read_header(&acc, &h) == DESKRING_OK) {
            if (h.frame_count < last_count)
                violation(&t, &p_count, "frame_count went back: %" PRIu64 " after %" PRIu64, h.frame_count, last_count);
            // The slot's closing counter store comes before the frame_count
            // store, so a read can see the frame an instant before the count.
            if (h.frame_count + 1 < d.frame_number)
                violation(&t, &p_count, "frame_count %" PRIu64 " behind frame %" PRIu64, h.frame_count, d.frame_number);
            last_count = h.frame_count;
            if (o.backend >= 0 && h.backend_id != (uint32_t)o.backend)
                violation(&t, &p_backend, "backend_id %u, expected %d", h.backend_id, o.backend);
        }
    }

    double span = last_fresh - first_fresh;
    double fps = span > 0 && t.fresh > 1 ? (double)(t.fresh - 1) / span : 0;
    double mean = t.latency_count ? t.latency_sum_ms / (double)t.latency_count : 0;
    printf("ring_reader: frames read %" PRIu64 ", verified %" PRIu64 ", torn accepted %" PRIu64 ", gaps %" PRIu64
           ", new %" PRIu64 ", busy %" PRIu64 ", violations %" PRIu64 ", fps %.1f, latency mean %.1f ms max %.1f ms, sizes %d, last grab %u\n",
           t.read, t.verified, t.torn, t.gaps, t.fresh, t.busy, t.violations, fps, mean, t.latency_max_ms, seen.count,
           last_grab);
    fflush(stdout);
    consumer_process_close(&cp);
    free(px);

    if (gone) {
        fprintf(stderr, "ring_reader: the producer went away\n");
        return 3;
    }
    int status = 0;
    if (t.violations) status = 1;
    if (t.fresh < o.min_frames) {
        fprintf(stderr, "ring_reader: %" PRIu64 " new frames, fewer than %" PRIu64 "\n", t.fresh, o.min_frames);
        status = 1;
    }
    if (o.max_gaps >= 0 && t.gaps > (uint64_t)o.max_gaps) {
        fprintf(stderr, "ring_reader: %" PRIu64 " gaps, more than %" PRId64 "\n", t.gaps, o.max_gaps);
        status = 1;
    }
    return status;
}
