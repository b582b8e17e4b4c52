/* c_reader: the C side of the Python benchmark, loaded into the benchmark's
 * own process (ctypes) so that both sides read through the same handle of the
 * same consumer library into the same buffer, in alternating short bursts:
 * what differs between them is only the Python layer.
 *
 * Built by python/bench/bench_python.py with the host C compiler:
 *   cc -O2 -std=c11 -shared -fPIC -I<source root> c_reader.c
 *      -L<native build> -ldeskring_consumer -Wl,-rpath,<native build>
 *
 * Threads: called from the benchmark's one thread; keeps no state.
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime */
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "deskring/deskring.h"

#if defined(__GNUC__)
#define C_READER_API __attribute__((visibility("default")))
#else
#define C_READER_API
#endif

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* `count` back-to-back deskring_read_frame calls of the newest frame into
 * buf (what Producer.grab(out=...) does once per call); the seconds of each
 * successful read go to seconds_each[0 .. result-1]. A read that meets the
 * slot being rewritten (BUSY) is not counted. Result: reads made, or the
 * negated library code of a failure. */
C_READER_API int c_reader_read_frames(deskring* d, void* buf, size_t cap, int count, double* seconds_each) {
    deskring_frame_info fi;
    int reads = 0;
    while (reads < count) {
        double t0 = now_s();
        int rc = deskring_read_frame(d, buf, cap, &fi);
        double t1 = now_s();
        if (rc == DESKRING_BUSY) continue;
        if (rc != DESKRING_OK) return -rc;
        seconds_each[reads++] = t1 - t0;
    }
    return reads;
}

/* deskring_read_next_frame(after = the last frame read) into buf for
 * `seconds` (what Producer.grab(newer_than=..., out=...) does): the frames
 * received go to *frames, the number of the last one to *last (start it at
 * the number of a frame already read). Result: 0, or the library's code of a
 * failure. */
C_READER_API int c_reader_next_frames(deskring* d, void* buf, size_t cap, double seconds, uint64_t* last,
                                      long* frames) {
    deskring_frame_info fi;
    long n = 0;
    double t0 = now_s();
    while (now_s() - t0 < seconds) {
        int rc = deskring_read_next_frame(d, *last, 1000, buf, cap, &fi);
        if (rc != DESKRING_OK) return rc;
        *last = fi.frame_number;
        n++;
    }
    *frames = n;
    return 0;
}
