/* c_reader: the C side of the Python benchmark. Reads a running producer's
 * frames through the consumer library's C interface, the same shared library
 * the Python package loads, for a given time, and prints its figures as
 * key=value lines.
 *
 *   c_reader --pid N --seconds S --mode copy|next
 *
 *   copy: deskring_read_frame of the newest frame into one buffer, back to
 *         back (what Producer.grab(out=...) does once per call);
 *         prints reads, seconds, ms_per_read (mean), median_ms.
 *   next: deskring_read_next_frame(after = the last frame read) into one
 *         buffer (what Producer.grab(newer_than=..., out=...) does);
 *         prints frames, seconds, fps, skipped (frame numbers never read).
 *
 * Built by python/bench/bench_python.py with the host C compiler:
 *   cc -O2 -std=c11 -I<source root> c_reader.c -L<native build>
 *      -ldeskring_consumer -Wl,-rpath,<native build>
 * Exit status 0, or the library's result code of the first failure.
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "consumer/deskring.h"

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static int failed(const char* what, int rc) {
    fprintf(stderr, "c_reader: %s: %s\n", what, deskring_last_message());
    return rc;
}

static int cmp_double(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static int measure_copy(deskring* d, uint8_t* buf, size_t cap, double seconds) {
    deskring_frame_info fi;
    /* Each read's own time, for the median: other load on the machine
     * lengthens a few reads a lot, which the median does not follow. */
    size_t max_reads = (size_t)(seconds * 20000.0) + 16, reads = 0;
    double* times = (double*)malloc(max_reads * sizeof(double));
    if (!times) return failed("times", DESKRING_NO_MEMORY);
    double t0 = now_s(), t = t0;
    while (t - t0 < seconds && reads < max_reads) {
        double r0 = now_s();
        int rc = deskring_read_frame(d, buf, cap, &fi);
        t = now_s();
        if (rc == DESKRING_BUSY) continue;
        if (rc != DESKRING_OK) {
            free(times);
            return failed("read", rc);
        }
        times[reads++] = t - r0;
    }
    qsort(times, reads, sizeof(double), cmp_double);
    printf("reads=%zu\nseconds=%.6f\nms_per_read=%.6f\nmedian_ms=%.6f\nwidth=%u\nheight=%u\n", reads, t - t0,
           reads ? (t - t0) * 1000.0 / reads : 0.0, reads ? times[reads / 2] * 1000.0 : 0.0, fi.width, fi.height);
    free(times);
    return 0;
}

static int measure_next(deskring* d, uint8_t* buf, size_t cap, double seconds) {
    deskring_frame_info fi;
    int rc = deskring_read_next_frame(d, 0, 5000, buf, cap, &fi);
    if (rc != DESKRING_OK) return failed("first frame", rc);
    uint64_t last = fi.frame_number, first = last;
    long frames = 0;
    double t0 = now_s(), t = t0;
    while (t - t0 < seconds) {
        rc = deskring_read_next_frame(d, last, 1000, buf, cap, &fi);
        if (rc != DESKRING_OK) return failed("next frame", rc);
        last = fi.frame_number;
        frames++;
        t = now_s();
    }
    printf("frames=%ld\nseconds=%.6f\nfps=%.3f\nskipped=%llu\n", frames, t - t0, frames / (t - t0),
           (unsigned long long)(last - first - (uint64_t)frames));
    return 0;
}

int main(int argc, char** argv) {
    unsigned long pid = 0;
    double seconds = 2.0;
    const char* mode = "copy";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--pid") == 0) pid = strtoul(argv[i + 1], NULL, 10);
        else if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--mode") == 0) mode = argv[i + 1];
    }
    if (!pid || seconds <= 0 || (strcmp(mode, "copy") != 0 && strcmp(mode, "next") != 0)) {
        fprintf(stderr, "usage: c_reader --pid N --seconds S --mode copy|next\n");
        return 64;
    }
    deskring* d = NULL;
    int rc = deskring_attach_pid((uint32_t)pid, 0, &d);
    if (rc != DESKRING_OK) return failed("attach", rc);
    /* A buffer of the frame's size, as a reader holding one frame has (and
     * as the Python side's out array is): a read into no buffer describes
     * the newest frame. */
    deskring_frame_info fi;
    rc = deskring_read_next_frame(d, 0, 5000, NULL, 0, &fi);
    if (rc != DESKRING_TOO_SMALL) return failed("frame size", rc == DESKRING_OK ? DESKRING_BAD_CONTRACT : rc);
    size_t cap = (size_t)fi.height * fi.stride;
    uint8_t* buf = (uint8_t*)malloc(cap);
    if (!buf) return failed("buffer", DESKRING_NO_MEMORY);
    memset(buf, 0, cap); /* the pages are in place before the clock starts */
    rc = strcmp(mode, "copy") == 0 ? measure_copy(d, buf, cap, seconds) : measure_next(d, buf, cap, seconds);
    free(buf);
    deskring_detach(d);
    return rc;
}
