// The guest reader's benchmark (make bench): a 16 GiB q35 guest RAM file
// under /dev/shm (sparse: what a guest has not touched is a hole), holding
// page tables written as an x86-64 guest writes them, a region on scattered
// 4 KiB pages, and NOISE_MIB of pages of random data spread over it (the
// guest's other memory, which the search must read and reject). Prints:
//   - attach: the time of deskring_attach_guest without shortcuts, what the
//     search read and skipped, and the time a fully populated 16 GiB would
//     take at the rate measured on the populated part;
//   - frame reads at 1920x1080 and 3840x2160 through the guest map (4 KiB
//     pages, then 2 MiB pages) against the file accessor on the same frame
//     in a contiguous region file: median of READS reads each, and the ratio;
//   - attach on the same file fully populated: every page not holding the
//     region, its tables or the noise written with random data, so the
//     search reads all 16 GiB (no holes), and the time of that attach.
// The files are removed at exit, on failure too.
// Targets: attach under 3 s; guest reads within 1.1 x the file accessor's.
//
// usage: bench_guest [NOISE_MIB] [READS]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deskring/deskring.h"
#include "tests/support/guest_image.h"

namespace {

const uint64_t MIB = 1ull << 20;
const uint64_t GIB = 1ull << 30;
const char* const GUEST_PATH = "/dev/shm/deskring-bench-guest.ram";
const char* const FLAT_PATH = "/dev/shm/deskring-bench-region.bin";

void remove_files() {
    unlink(GUEST_PATH);
    unlink(FLAT_PATH);
}

void remove_files_and_quit(int) {
    remove_files();
    _exit(1);
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median_read_ms(deskring* d, std::vector<uint8_t>* buf, int reads) {
    std::vector<double> t;
    for (int i = 0; i < reads; i++) {
        double a = now_s();
        int rc = deskring_read_frame(d, buf->data(), buf->size(), nullptr);
        double b = now_s();
        if (rc != DESKRING_OK) {
            fprintf(stderr, "bench_guest: read: %s\n", deskring_last_message());
            return -1;
        }
        t.push_back((b - a) * 1000);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

int attach_guest(const char* path, deskring** d) {
    deskring_guest_options o;
    memset(&o, 0, sizeof o);
    o.machine = "q35";
    return deskring_attach_guest(path, &o, d);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const uint64_t noise_mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    const int reads = argc > 2 ? atoi(argv[2]) : 100;
    const uint64_t ram = 16 * GIB;
    const char* path = GUEST_PATH;
    const char* flat_path = FLAT_PATH;
    atexit(remove_files);
    signal(SIGINT, remove_files_and_quit);
    signal(SIGTERM, remove_files_and_quit);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, (off_t)ram) != 0) {
        perror("bench_guest: guest file");
        return 1;
    }
    uint8_t* file = static_cast<uint8_t*>(mmap(nullptr, ram, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (file == MAP_FAILED) {
        perror("bench_guest: mmap");
        return 1;
    }
    // q35 with 16 GiB: 2 GiB low, 14 GiB from 4 GiB at file offset 2 GiB.
    guest_image img;
    img.add_window(0, 2 * GIB, file);
    img.add_window(4 * GIB, 14 * GIB, file + 2 * GIB);
    img.mark(0, MIB);
    uint64_t x = 88172645463325252ull;
    // Whole 2 MiB blocks of noise: scattered 4 KiB noise pages would leave
    // no free 2 MiB block for the region on large pages.
    for (uint64_t i = 0; i < noise_mib / 2; i++) {
        uint64_t* p = reinterpret_cast<uint64_t*>(img.at(img.large()));
        for (int k = 0; k < 512 * 512; k++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            p[k] = x;
        }
    }
    guest_region r;
    r.build(&img, img.page(), 0x00007FF5A0000000ull, [](uint32_t) { return false; });
    r.init_contract();
    printf("guest: 16 GiB q35 RAM file (sparse), %llu MiB of random data pages, region on scattered 4 KiB pages\n",
           (unsigned long long)noise_mib);

    // ---- attach
    deskring* d = nullptr;
    double a = now_s();
    int rc = attach_guest(path, &d);
    double b = now_s();
    if (rc != DESKRING_OK) {
        fprintf(stderr, "bench_guest: attach: %s\n", deskring_last_message());
        return 1;
    }
    deskring_guest_info info;
    deskring_guest_info_get(d, &info);
    const double attach_s = b - a;
    const double rate = info.bytes_read / attach_s;
    printf("attach: %.0f ms  read %llu MiB, skipped %llu MiB of holes, %llu header pages, %llu user entries  "
           "target < 3000 ms: %s\n",
           attach_s * 1000, (unsigned long long)(info.bytes_read >> 20), (unsigned long long)(info.bytes_skipped >> 20),
           (unsigned long long)info.header_pages, (unsigned long long)info.user_entries,
           attach_s < 3 ? "PASS" : "FAIL");
    printf("attach: at that rate (%.1f GiB/s read and searched), a fully populated 16 GiB would take %.0f ms\n",
           rate / GIB, 16.0 * GIB / rate * 1000);
    deskring_detach(d);

    // ---- frame reads
    struct size_case {
        uint32_t w, h;
    } sizes[] = {{1920, 1080}, {3840, 2160}};
    for (int layout = 0; layout < 2; layout++) {
        if (layout == 1) {
            // The same guest with the region on 2 MiB pages instead.
            img.word(r.cr3 + ((r.gva >> 39) & 511u) * 8u) = 0;
            r = guest_region();
            r.build(&img, img.page(), 0x00007FF5A0000000ull, [](uint32_t) { return true; });
            r.init_contract();
        }
        for (const size_case& s : sizes) {
            std::vector<uint32_t> px;
            r.publish(s.w, s.h, &px);
            std::vector<uint8_t> flat(DESKRING_CONTRACT_REGION_BYTES);
            r.read(0, flat.data(), flat.size());
            int ffd = open(flat_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (ffd < 0 || write(ffd, flat.data(), flat.size()) != (ssize_t)flat.size()) {
                perror("bench_guest: region file");
                return 1;
            }
            close(ffd);
            deskring* g = nullptr;
            deskring* f = nullptr;
            if (attach_guest(path, &g) != DESKRING_OK || deskring_attach_file(flat_path, 0, 0, &f) != DESKRING_OK) {
                fprintf(stderr, "bench_guest: attach: %s\n", deskring_last_message());
                return 1;
            }
            std::vector<uint8_t> buf((size_t)s.w * s.h * 4);
            median_read_ms(g, &buf, 5);  // first touches of the pages
            median_read_ms(f, &buf, 5);
            const double tf = median_read_ms(f, &buf, reads);
            const double tg = median_read_ms(g, &buf, reads);
            const double ratio = tg / tf;
            printf("read %ux%u, %s pages: guest map %.3f ms, file %.3f ms, ratio %.2f  target <= 1.10: %s\n", s.w, s.h,
                   layout ? "2 MiB" : "4 KiB", tg, tf, ratio, ratio <= 1.10 ? "PASS" : "FAIL");
            deskring_detach(g);
            deskring_detach(f);
        }
    }

    // ---- attach on a fully populated file
    uint64_t filled = 0;
    for (size_t wi = 0; wi < img.windows.size(); wi++) {
        const guest_window& w = img.windows[wi];
        for (uint64_t p = 0; p < w.size / 4096; p++) {
            if (img.used[wi][p]) continue;
            uint64_t* q = reinterpret_cast<uint64_t*>(w.bytes + p * 4096);
            for (int k = 0; k < 512; k++) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                q[k] = x;
            }
            filled++;
        }
    }
    printf("guest: the same file fully populated: %llu MiB more of random data pages, no holes left\n",
           (unsigned long long)(filled * 4096 >> 20));
    a = now_s();
    rc = attach_guest(path, &d);
    b = now_s();
    if (rc != DESKRING_OK) {
        fprintf(stderr, "bench_guest: attach (full): %s\n", deskring_last_message());
        return 1;
    }
    deskring_guest_info_get(d, &info);
    printf("attach (fully populated 16 GiB): %.0f ms  read %llu MiB (%.1f GiB/s), skipped %llu MiB, "
           "%llu header pages, %llu user entries  target < 3000 ms: %s\n",
           (b - a) * 1000, (unsigned long long)(info.bytes_read >> 20), info.bytes_read / (b - a) / GIB,
           (unsigned long long)(info.bytes_skipped >> 20), (unsigned long long)info.header_pages,
           (unsigned long long)info.user_entries, b - a < 3 ? "PASS" : "FAIL");
    deskring_detach(d);
    munmap(file, ram);
    close(fd);
    return 0;
}
