// A complete consumer: attach to a running producer, ask for a frame, read it,
// then change the frame rate and count what arrives.
//
//   deskring-example.exe PID LOGFILE
// PID is the producer's process id, LOGFILE holds its standard error (the
// "region: contract ready" line gives the region's address).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <windows.h>

#include "consumer/deskring_consumer.h"
#include "consumer/process_access.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: deskring-example PID LOGFILE\n");
        return 2;
    }
    uint32_t pid = (uint32_t)strtoul(argv[1], nullptr, 10);

    // 1. Find the region: the producer prints its address once.
    uint64_t base;
    if (consumer_read_ready_file(argv[2], 5000, &base) != 0) {
        fprintf(stderr, "no contract line in %s\n", argv[2]);
        return 1;
    }

    // 2. Attach to the producer's memory.
    consumer_process proc;
    unsigned long err = 0;
    if (consumer_process_open(&proc, pid, base, &err) != 0) {
        fprintf(stderr, "cannot open process %u (error %lu)\n", pid, err);
        return 1;
    }
    consumer_access mem = consumer_process_access(&proc);
    deskring_producer_header h;
    if (consumer_read_header(&mem, &h) != DESKRING_OK) {
        fprintf(stderr, "no contract at that address\n");
        return 1;
    }
    printf("status=%u backend=%u fps=%u frames=%llu\n", h.status, h.backend_id, h.fps,
           (unsigned long long)h.frame_count);

    // 3. Ask for one frame now: a request token the producer has not served.
    deskring_control req = {DESKRING_SET_COMMAND | DESKRING_SET_REQUEST, CONTRACT_COMMAND_RUN, 0, 1, h.request_ack + 1};
    uint32_t seq;
    if (consumer_write_control(&mem, &req, &seq) != DESKRING_OK ||
        consumer_wait_ack(&mem, seq, 5000) != DESKRING_OK) {
        fprintf(stderr, "the producer did not take the control values\n");
        return 1;
    }
    for (int i = 0; i < 500; i++) {
        if (consumer_read_header(&mem, &h) == DESKRING_OK && h.request_ack == req.request) break;
        Sleep(10);
    }
    printf("request %u served: %s\n", req.request, h.request_ack == req.request ? "yes" : "no");

    // 4. Read the newest complete frame.
    std::vector<uint8_t> pixels(CONTRACT_SLOT_BYTES);
    consumer_frame fr;
    int rc = consumer_read_frame(&mem, &fr, pixels.data(), pixels.size(), 100);
    if (rc != DESKRING_OK) {
        fprintf(stderr, "no frame (result %d)\n", rc);
        return 1;
    }
    printf("frame %llu: %ux%u stride %u, first pixel b=%u g=%u r=%u\n", (unsigned long long)fr.desc.frame_number,
           fr.desc.width, fr.desc.height, fr.desc.stride, pixels[0], pixels[1], pixels[2]);

    // 5. Ten frames a second, measured over one second.
    deskring_control rate = {DESKRING_SET_FPS, 0, 10, 0, 0};
    consumer_write_control(&mem, &rate, &seq);
    consumer_wait_ack(&mem, seq, 5000);
    consumer_read_header(&mem, &h);
    uint64_t n0 = h.frame_count;
    Sleep(1000);
    consumer_read_header(&mem, &h);
    printf("fps=%u published in 1 s: %llu\n", h.fps, (unsigned long long)(h.frame_count - n0));

    // Back to the default frame rate.
    rate.fps = 0;
    consumer_write_control(&mem, &rate, &seq);
    consumer_process_close(&proc);
    return 0;
}
