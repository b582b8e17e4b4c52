// A complete consumer in C++ on the library's C interface
// (deskring/deskring.h; the C++ core under consumer/ is the library's own and
// is not installed): attach to a running producer, ask for a frame, read it,
// then change the frame rate and count what arrives.
//
//   deskring-example PID LOGFILE
// PID is the producer's process id (on Linux, the Wine process's pid),
// LOGFILE holds its standard error (the "region: contract ready" line gives
// the region's address); "-" finds the region by scanning the process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "deskring/deskring.h"

static int failed(const char* what, int rc) {
    fprintf(stderr, "%s: %s\n", what, deskring_last_message());
    return rc;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: deskring-example PID LOGFILE\n");
        return 2;
    }
    if (deskring_version_number() / 10000 != DESKRING_VERSION_MAJOR) {
        fprintf(stderr, "library %u, built against %d\n", deskring_version_number(), DESKRING_VERSION_NUMBER);
        return 2;
    }
    uint32_t pid = (uint32_t)strtoul(argv[1], nullptr, 10);

    // 1. Find the region: the producer prints its address once (or 0: scan).
    uint64_t base = 0;
    int rc;
    if (strcmp(argv[2], "-") != 0 && (rc = deskring_read_log(argv[2], 5000, &base)) != DESKRING_OK)
        return failed(argv[2], rc);

    // 2. Attach to the producer's memory.
    deskring* d = nullptr;
    if ((rc = deskring_attach_pid(pid, base, &d)) != DESKRING_OK) return failed("attach", rc);
    deskring_producer_header h;
    if ((rc = deskring_read_header(d, &h)) != DESKRING_OK) return failed("header", rc);
    printf("status=%u backend=%u fps=%u frames=%llu\n", h.status, h.backend_id, h.fps,
           (unsigned long long)h.frame_count);

    // 3. Make sure it runs, then ask for one frame now and read it: the
    // library writes a request token the producer has not served and waits
    // until it has published a frame for it.
    deskring_control run = {DESKRING_SET_COMMAND, DESKRING_CONTRACT_COMMAND_RUN, 0, 0, 0};
    if ((rc = deskring_write_control(d, &run, 5000, nullptr)) != DESKRING_OK) return failed("run", rc);
    std::vector<uint8_t> pixels(DESKRING_CONTRACT_SLOT_BYTES);
    deskring_frame_info fi;
    rc = deskring_request_frame(d, 5000, pixels.data(), pixels.size(), &fi);
    printf("request served: %s\n", rc == DESKRING_OK ? "yes" : "no");
    if (rc != DESKRING_OK) return failed("request", rc);

    // 4. The frame: rows top-down of blue, green, red and a fourth byte that carries no alpha.
    printf("frame %llu: %ux%u stride %u, first pixel b=%u g=%u r=%u\n", (unsigned long long)fi.frame_number,
           fi.width, fi.height, fi.stride, pixels[0], pixels[1], pixels[2]);

    // 5. Ten frames a second, measured over one second.
    deskring_control rate = {DESKRING_SET_FPS, 0, 10, 0, 0};
    if ((rc = deskring_write_control(d, &rate, 5000, nullptr)) != DESKRING_OK) return failed("fps", rc);
    deskring_read_header(d, &h);
    uint64_t n0 = h.frame_count;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    deskring_read_header(d, &h);
    printf("fps=%u published in 1 s: %llu\n", h.fps, (unsigned long long)(h.frame_count - n0));

    // Back to the default frame rate.
    rate.fps = 0;
    deskring_write_control(d, &rate, 0, nullptr);
    deskring_detach(d);
    return 0;
}
