/* region_file_mirror: a region file kept as a producer's region, for the
 * end-to-end tests: the frames of the one deskring.exe of this Wine prefix,
 * read through the consumer library, published into FILE (a contract
 * region at offset 0) as the producer publishes them, with their own frame
 * numbers and timestamps; the other header fields copied as they stand.
 *
 *   region_file_mirror FILE [SECONDS]
 *
 * Prints "mirror: ready" once the file holds a contract, "mirror: producer
 * gone" when the producer ends (and exits 0). Native Linux only.
 */
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <deskring/deskring.h>

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: region_file_mirror FILE [SECONDS]\n");
        return 1;
    }
    double until = now_s() + (argc > 2 ? atof(argv[2]) : 60);
    deskring* d = NULL;
    int rc;
    while ((rc = deskring_attach_name("deskring.exe", 0, &d)) != DESKRING_OK) {
        if (now_s() > until) {
            fprintf(stderr, "mirror: %s\n", deskring_last_message());
            return 1;
        }
        usleep(100 * 1000);
    }
    int fd = open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, (off_t)DESKRING_CONTRACT_REGION_BYTES) != 0) return 1;
    unsigned char* mem = mmap(NULL, DESKRING_CONTRACT_REGION_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) return 1;
    volatile deskring_producer_header* h = (volatile deskring_producer_header*)mem;
    h->latest_slot = DESKRING_CONTRACT_NO_SLOT;
    h->contract_version = DESKRING_CONTRACT_VERSION;
    printf("mirror: ready\n");
    fflush(stdout);
    size_t cap = (size_t)DESKRING_CONTRACT_SLOT_BYTES;
    unsigned char* px = malloc(cap);
    uint64_t after = 0;
    while (px && now_s() < until) {
        deskring_producer_header ph;
        if (deskring_read_header(d, &ph) == DESKRING_OK) {
            h->status = ph.status;
            h->backend_id = ph.backend_id;
            h->fps = ph.fps;
            h->heartbeat = ph.heartbeat;
        }
        deskring_frame_info fi;
        rc = deskring_read_next_frame(d, after, 100, px, cap, &fi);
        if (rc == DESKRING_GONE) {
            printf("mirror: producer gone\n");
            break;
        }
        if (rc != DESKRING_OK) continue;
        after = fi.frame_number;
        /* The producer's protocol: counter odd, descriptor and pixels,
         * counter even, then frame_count and latest_slot; each step's stores
         * ordered before the next (a reader checks the counter around them). */
        uint32_t s = h->latest_slot == DESKRING_CONTRACT_NO_SLOT ? 0 : (h->latest_slot + 1) % 3;
        h->slot_seq[s] = h->slot_seq[s] + 1;
        atomic_thread_fence(memory_order_release);
        h->slots[s].width = fi.width;
        h->slots[s].height = fi.height;
        h->slots[s].stride = fi.stride;
        h->slots[s].frame_number = fi.frame_number;
        h->slots[s].timestamp_ns = fi.timestamp_ns;
        memcpy(mem + DESKRING_CONTRACT_RING_OFFSET + ((uint64_t)s << DESKRING_CONTRACT_SLOT_SHIFT), px,
               (size_t)fi.height * fi.stride);
        atomic_thread_fence(memory_order_release);
        h->slot_seq[s] = h->slot_seq[s] + 1;
        atomic_thread_fence(memory_order_release);
        h->frame_count = fi.frame_number;
        h->latest_slot = s;
    }
    free(px);
    deskring_detach(d);
    munmap(mem, DESKRING_CONTRACT_REGION_BYTES);
    close(fd);
    return 0;
}
