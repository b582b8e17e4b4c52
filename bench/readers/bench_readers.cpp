// The consumer side of the benchmark: how long one whole-frame read of the
// newest frame takes through each accessor of the consumer library, while
// the producer publishes, and what reading at full speed does to the
// producer's publication rate. One source, built natively (the Linux process
// reader, a local memory image) and cross (the Windows process read, run
// under Wine). Driven by tools/bench-readers.sh.
//
//   bench_readers rate  TARGET --seconds S     publication rate, header reads only
//   bench_readers read  TARGET --seconds S     newest frame, read back to back
//   bench_readers image TARGET --seconds S     a snapshot of the region in this
//                                              process, read back to back
//   TARGET: --pid N | --name EXE
//
// Prints one line: "result mode=... reads=N busy=N median_us=X p99_us=X
// publish_rate=X seconds=X" (read times over successful reads; the
// publication rate from frame_count at the window's ends).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/readers/read_times.h"
#include "deskring/deskring.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct read_figures {
    size_t reads, busy;
    double median_us, p99_us;
};

read_figures summarize_read_times(std::vector<double>& us, size_t busy) {
    read_times t = read_times_of(us);
    read_figures f = {us.size(), busy, t.median_us, t.p99_us};
    return f;
}

int frame_count_of(deskring* d, uint64_t* count) {
    deskring_producer_header h;
    int rc = deskring_read_header(d, &h);
    *count = h.frame_count;
    return rc == DESKRING_BAD_CONTRACT ? DESKRING_OK : rc;  // a descriptor mid-write is no matter here
}

// Publications per second over `seconds`, reading only the header every 50 ms.
int measure_publication_rate(deskring* d, double seconds, double* rate) {
    uint64_t c0 = 0, c1 = 0;
    if (frame_count_of(d, &c0) != DESKRING_OK) return 1;
    auto t0 = clock_type::now();
    while (seconds_since(t0) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (frame_count_of(d, &c1) != DESKRING_OK) return 1;
    *rate = (double)(c1 - c0) / seconds_since(t0);
    return 0;
}

// Reads the newest frame back to back for `seconds` through `reader`,
// timing each read; the producer's publication rate over the same window is
// taken from `producer`.
int measure_whole_frame_reads(deskring* reader, deskring* producer, double seconds, read_figures* out,
                              double* rate) {
    // A buffer of the frame's size, as a consumer would hold (learnt from
    // TOO_SMALL; a slot-sized buffer is slower to fill on some machines).
    std::vector<uint8_t> pixels(64);
    std::vector<double> us;
    us.reserve(200000);
    size_t busy = 0;
    uint64_t c0 = 0, c1 = 0;
    if (frame_count_of(producer, &c0) != DESKRING_OK) return 1;
    auto t0 = clock_type::now();
    while (seconds_since(t0) < seconds) {
        deskring_frame_info fi;
        auto a = clock_type::now();
        int rc = deskring_read_frame(reader, pixels.data(), pixels.size(), &fi);
        double took = std::chrono::duration<double, std::micro>(clock_type::now() - a).count();
        if (rc == DESKRING_OK) us.push_back(took);
        else if (rc == DESKRING_BUSY) busy++;
        else if (rc == DESKRING_TOO_SMALL) pixels.resize((size_t)fi.height * fi.stride);
        else {
            fprintf(stderr, "bench_readers: read: %s\n", deskring_last_message());
            return 1;
        }
    }
    double elapsed = seconds_since(t0);
    if (frame_count_of(producer, &c1) != DESKRING_OK) return 1;
    *rate = (double)(c1 - c0) / elapsed;
    *out = summarize_read_times(us, busy);
    return 0;
}

int usage() {
    fprintf(stderr, "usage: bench_readers rate|read|image --pid N | --name EXE [--seconds S]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* mode = argv[1];
    const char* name = nullptr;
    uint32_t pid = 0;
    double seconds = 3;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--pid") == 0) pid = (uint32_t)strtoul(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--name") == 0) name = argv[i + 1];
        else if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
        else return usage();
    }
    deskring* d = nullptr;
    int rc = name ? deskring_attach_name(name, 0, &d) : deskring_attach_pid(pid, 0, &d);
    if (rc != DESKRING_OK) {
        fprintf(stderr, "bench_readers: attach: %s\n", deskring_last_message());
        return 1;
    }
    read_figures f = {0, 0, 0, 0};
    double rate = 0;
    int status = 0;
    if (strcmp(mode, "rate") == 0) {
        status = measure_publication_rate(d, seconds, &rate);
    } else if (strcmp(mode, "read") == 0) {
        status = measure_whole_frame_reads(d, d, seconds, &f, &rate);
    } else if (strcmp(mode, "image") == 0) {
        // The region copied into this process once; then read from memory.
        std::vector<uint8_t> image(DESKRING_CONTRACT_REGION_BYTES);
        uint8_t* at = image.data();
        std::vector<uint8_t> frame(DESKRING_CONTRACT_SLOT_BYTES);
        deskring_frame_info fi;
        rc = deskring_read_next_frame(d, 0, 5000, frame.data(), frame.size(), &fi);
        if (rc != DESKRING_OK) {
            fprintf(stderr, "bench_readers: image: %s\n", deskring_last_message());
            deskring_detach(d);
            return 1;
        }
        deskring_producer_header h;
        deskring_read_header(d, &h);
        memcpy(at, &h, sizeof h);
        memcpy(at + DESKRING_CONTRACT_RING_OFFSET + ((uint64_t)fi.slot << DESKRING_CONTRACT_SLOT_SHIFT), frame.data(),
               (size_t)fi.height * fi.stride);
        // The image holds the frame just read in its slot, named newest.
        deskring_producer_header* ih = reinterpret_cast<deskring_producer_header*>(at);
        ih->latest_slot = fi.slot;
        ih->slot_seq[fi.slot] = fi.seq;
        ih->slots[fi.slot].width = fi.width;
        ih->slots[fi.slot].height = fi.height;
        ih->slots[fi.slot].stride = fi.stride;
        ih->slots[fi.slot].frame_number = fi.frame_number;
        deskring* local = nullptr;
        if (deskring_attach_memory(at, image.size(), &local) != DESKRING_OK) status = 1;
        else status = measure_whole_frame_reads(local, d, seconds, &f, &rate);
        deskring_detach(local);
    } else {
        deskring_detach(d);
        return usage();
    }
    deskring_detach(d);
    if (status) return 1;
    printf("result mode=%s reads=%zu busy=%zu median_us=%.1f p99_us=%.1f publish_rate=%.2f seconds=%.1f\n", mode,
           f.reads, f.busy, f.median_us, f.p99_us, rate, seconds);
    return 0;
}
