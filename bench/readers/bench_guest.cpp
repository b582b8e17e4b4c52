// The guest reader's benchmark (make bench): a q35 guest RAM file under
// /dev/shm (sparse: what a guest has not touched is a hole) of 16 GiB, or of
// a quarter of the memory the machine has available when that is less (the
// last part fills the whole file), holding page tables written as an x86-64
// guest writes them, a region on scattered 4 KiB pages, and NOISE_MIB of pages
// of random data spread over it (the guest's other memory, which the search
// must read and reject). Prints:
//   - attach: the time of deskring_attach_guest without shortcuts, what the
//     search read and skipped, and the time a fully populated 16 GiB would
//     take at the rate measured on the populated part;
//   - frame reads at 1920x1080 and 3840x2160 through the guest map (4 KiB
//     pages, then 2 MiB pages) against the file accessor on the same frame
//     in a contiguous region file: median of READS reads each, and the ratio;
//   - attach on the same file fully populated: every page not holding the
//     region, its tables or the noise written with random data, so the
//     search reads the whole file (no holes), and the time of that attach
//     (on a file smaller than 16 GiB, the target is on the time 16 GiB would
//     take at the rate measured).
// Each file is unlinked as soon as it is created and used through its open
// descriptor (/proc/self/fd/N for the library), so nothing is left behind in
// /dev/shm however the program ends, killed by the kernel for memory
// included. Too little memory for a file of 512 MiB: one "skipped" line, and
// the status is 0.
// Targets: attach under 3 s; guest reads of a region on 2 MiB pages within
// 1.25 x the file accessor's (a positioned read per 2 MiB), on scattered
// 4 KiB pages within 3 x (a positioned read per page: the guest reader
// never loads from a mapping of the file, which faults once the file is
// shortened under it).
//
// usage: bench_guest [NOISE_MIB] [READS] [RAM_MIB]
//   NOISE_MIB  random data pages (default 1024; at most an eighth of the file)
//   READS      reads per median (default 100)
//   RAM_MIB    the file's size at most (default 16384)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deskring/deskring.h"
#include "guest_image.h"

namespace {

const uint64_t MIB = 1ull << 20;
const uint64_t GIB = 1ull << 30;
const uint64_t FULL_RAM = 16 * GIB;  // the size the targets are set for
const uint64_t MIN_RAM = 512 * MIB;

// The bytes of memory the kernel says are available (MemAvailable), 0 when
// it does not say.
uint64_t memory_available() {
    FILE* f = fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
    fclose(f);
    return (uint64_t)kib * 1024u;
}

// The file's size: the smallest of 16 GiB, cap, a quarter of the available
// memory and half of what /dev/shm has free, in whole 256 MiB.
uint64_t ram_size(uint64_t cap) {
    uint64_t ram = std::min(FULL_RAM, cap);
    uint64_t avail = memory_available();
    if (avail) ram = std::min(ram, avail / 4);
    struct statvfs v;
    if (statvfs("/dev/shm", &v) == 0) ram = std::min(ram, (uint64_t)v.f_bavail * v.f_frsize / 2);
    return ram & ~(256 * MIB - 1);
}

// A new file in /dev/shm, unlinked at once: its descriptor, and the path the
// library opens it by. -1 on failure.
int unlinked_file(const char* what, std::string* path) {
    char name[96];
    snprintf(name, sizeof name, "/dev/shm/deskring-bench-%s-%ld", what, (long)getpid());
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return -1;
    unlink(name);
    *path = "/proc/self/fd/" + std::to_string(fd);
    return fd;
}

// Gives a page of the image back to the free ones.
void release_page(guest_image* img, uint64_t gpa) {
    for (size_t i = 0; i < img->windows.size(); i++) {
        const guest_window& w = img->windows[i];
        if (gpa >= w.gpa && gpa < w.gpa + w.size) img->used[i][(gpa - w.gpa) / IMG_PAGE_BYTES] = 0;
    }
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
    uint64_t noise_mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    const int reads = argc > 2 ? std::max(1, atoi(argv[2])) : 100;
    const uint64_t cap = argc > 3 ? strtoull(argv[3], nullptr, 10) * MIB : FULL_RAM;
    const uint64_t ram = ram_size(cap);
    if (ram < MIN_RAM) {
        printf("guest: skipped: a guest RAM file of %llu MiB at most (a quarter of the available memory, half of "
               "/dev/shm's free space), less than %llu MiB\n",
               (unsigned long long)(ram / MIB), (unsigned long long)(MIN_RAM / MIB));
        return 0;
    }
    noise_mib = std::min(noise_mib, ram / MIB / 8) & ~1ull;
    std::string path, flat_path;
    int fd = unlinked_file("guest", &path);
    if (fd < 0 || ftruncate(fd, (off_t)ram) != 0) {
        perror("bench_guest: guest file");
        return 1;
    }
    uint8_t* file = static_cast<uint8_t*>(mmap(nullptr, ram, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (file == MAP_FAILED) {
        perror("bench_guest: mmap");
        return 1;
    }
    const int flat_fd = unlinked_file("region", &flat_path);
    if (flat_fd < 0) {
        perror("bench_guest: region file");
        return 1;
    }
    // q35: from 2.75 GiB on, 2 GiB low and the rest from 4 GiB at file offset
    // 2 GiB; below, all of it low.
    guest_image img;
    if (ram >= 2816 * MIB) {
        img.add_window(0, 2 * GIB, file);
        img.add_window(4 * GIB, ram - 2 * GIB, file + 2 * GIB);
    } else {
        img.add_window(0, ram, file);
    }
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
    printf("guest: %.2f GiB q35 RAM file (sparse), %llu MiB of random data pages, region on scattered 4 KiB pages\n",
           (double)ram / GIB, (unsigned long long)noise_mib);

    // ---- attach
    deskring* d = nullptr;
    double a = now_s();
    int rc = attach_guest(path.c_str(), &d);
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
            // The same guest with the region on 2 MiB pages instead. The
            // scattered pages go back to the free ones (their bytes stay, as
            // a guest's freed memory does): on a file of a few GiB they touch
            // nearly every 2 MiB block.
            img.word(r.cr3 + ((r.gva >> 39) & 511u) * 8u) = 0;
            for (uint64_t gpa : r.pages) release_page(&img, gpa);
            r = guest_region();
            r.build(&img, img.page(), 0x00007FF5A0000000ull, [](uint32_t) { return true; });
            r.init_contract();
        }
        for (const size_case& s : sizes) {
            std::vector<uint32_t> px;
            r.publish(s.w, s.h, &px);
            std::vector<uint8_t> flat(DESKRING_CONTRACT_REGION_BYTES);
            r.read(0, flat.data(), flat.size());
            if (pwrite(flat_fd, flat.data(), flat.size(), 0) != (ssize_t)flat.size()) {
                perror("bench_guest: region file");
                return 1;
            }
            deskring* g = nullptr;
            deskring* f = nullptr;
            if (attach_guest(path.c_str(), &g) != DESKRING_OK ||
                deskring_attach_file(flat_path.c_str(), 0, 0, &f) != DESKRING_OK) {
                fprintf(stderr, "bench_guest: attach: %s\n", deskring_last_message());
                return 1;
            }
            std::vector<uint8_t> buf((size_t)s.w * s.h * 4);
            median_read_ms(g, &buf, 5);  // first touches of the pages
            median_read_ms(f, &buf, 5);
            const double tf = median_read_ms(f, &buf, reads);
            const double tg = median_read_ms(g, &buf, reads);
            const double ratio = tg / tf;
            const double target = layout ? 1.25 : 3.0;
            printf("read %ux%u, %s pages: guest map %.3f ms, file %.3f ms, ratio %.2f  target <= %.2f: %s\n", s.w,
                   s.h, layout ? "2 MiB" : "4 KiB", tg, tf, ratio, target, ratio <= target ? "PASS" : "FAIL");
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
    rc = attach_guest(path.c_str(), &d);
    b = now_s();
    if (rc != DESKRING_OK) {
        fprintf(stderr, "bench_guest: attach (full): %s\n", deskring_last_message());
        return 1;
    }
    deskring_guest_info_get(d, &info);
    // On a smaller file the target is on the time 16 GiB would take at this rate.
    const double full_s = (b - a) * (double)FULL_RAM / (double)ram;
    printf("attach (fully populated %.2f GiB): %.0f ms  read %llu MiB (%.1f GiB/s), skipped %llu MiB, "
           "%llu header pages, %llu user entries",
           (double)ram / GIB, (b - a) * 1000, (unsigned long long)(info.bytes_read >> 20),
           info.bytes_read / (b - a) / GIB, (unsigned long long)(info.bytes_skipped >> 20),
           (unsigned long long)info.header_pages, (unsigned long long)info.user_entries);
    if (ram < FULL_RAM) printf("; 16 GiB at that rate: %.0f ms", full_s * 1000);
    printf("  target < 3000 ms for 16 GiB: %s\n", full_s < 3 ? "PASS" : "FAIL");
    deskring_detach(d);
    munmap(file, ram);
    close(fd);
    close(flat_fd);
    return 0;
}
