// Compares the two ways Linux offers to read another process's memory, for
// the process accessor: pread on /proc/PID/mem against process_vm_readv, for
// one whole 1080p frame (1920 * 1080 * 4 bytes) and for one 4-byte word, and
// the same for writes of a 4-byte word (pwrite / process_vm_writev).
//
//   probe_process_read                 reads a child of its own (fork)
//   probe_process_read PID ADDR_HEX [BUFFER_BYTES]
//                                      reads PID at ADDR (e.g. a producer's ring)
//                                      into a buffer of BUFFER_BYTES (a frame's size)
//
// Prints median and p99 per method and size.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/readers/read_times.h"

static double now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}


static int read_proc_mem(int fd, uint64_t addr, void* dst, size_t n) {
    return pread(fd, dst, n, (off_t)addr) == (ssize_t)n ? 0 : 1;
}

static int read_vm(pid_t pid, uint64_t addr, void* dst, size_t n) {
    iovec local = {dst, n}, remote = {(void*)(uintptr_t)addr, n};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == (ssize_t)n ? 0 : 1;
}

static int write_proc_mem(int fd, uint64_t addr, const void* src, size_t n) {
    return pwrite(fd, src, n, (off_t)addr) == (ssize_t)n ? 0 : 1;
}

static int write_vm(pid_t pid, uint64_t addr, const void* src, size_t n) {
    iovec local = {(void*)src, n}, remote = {(void*)(uintptr_t)addr, n};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == (ssize_t)n ? 0 : 1;
}

int main(int argc, char** argv) {
    const size_t frame = 1920u * 1080u * 4u;
    pid_t pid;
    uint64_t addr;
    pid_t child = 0;
    size_t buffer_bytes = frame;
    if (argc >= 3) {
        pid = (pid_t)atoi(argv[1]);
        addr = strtoull(argv[2], nullptr, 16);
        if (argc >= 4) buffer_bytes = std::max(frame, (size_t)strtoull(argv[3], nullptr, 10));
    } else {
        // The target: a child holding a touched frame-sized block in a
        // shared mapping, so the parent knows its address.
        void* block = mmap(nullptr, frame + 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return 1;
        memset(block, 0x5A, frame + 4096);
        addr = (uint64_t)(uintptr_t)block;
        child = fork();
        if (child == 0) {
            for (;;) pause();
        }
        pid = child;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    std::vector<uint8_t> buf(buffer_bytes, 0);
    // The two methods alternate round by round, so that a busy machine
    // weighs on both alike.
    struct pair {
        const char* what;
        size_t n;
        int rounds;
        int write;
    } pairs[] = {
        {"1080p frame read", frame, 300, 0},
        {"4-byte read", 4, 20000, 0},
        {"4-byte write", 4, 20000, 1},
    };
    // Writes go to a spare word past the frame of the forked child; for a
    // given pid, the word at ADDR is read first and written back unchanged.
    const uint64_t waddr = child ? addr + frame : addr;
    uint32_t word = 0;
    if (read_proc_mem(fd, waddr, &word, 4)) {
        fprintf(stderr, "cannot read 0x%llx in pid %d\n", (unsigned long long)waddr, (int)pid);
        return 1;
    }
    printf("destination buffer %zu bytes\n", buffer_bytes);
    int status = 0;
    for (auto& p : pairs) {
        std::vector<double> t[2];
        for (int i = 0; i < p.rounds && !status; i++) {
            for (int m = 0; m < 2; m++) {
                double t0 = now_us();
                int rc;
                if (!p.write) rc = m == 0 ? read_proc_mem(fd, addr, buf.data(), p.n) : read_vm(pid, addr, buf.data(), p.n);
                else rc = m == 0 ? write_proc_mem(fd, waddr, &word, 4) : write_vm(pid, waddr, &word, 4);
                t[m].push_back(now_us() - t0);
                if (rc) {
                    fprintf(stderr, "%s failed: %s\n", p.what, strerror(errno));
                    status = 1;
                }
            }
        }
        if (status) break;
        const char* names[2] = {p.write ? "/proc/PID/mem pwrite" : "/proc/PID/mem pread",
                                p.write ? "process_vm_writev" : "process_vm_readv"};
        for (int m = 0; m < 2; m++) {
            read_times f = read_times_of(t[m]);
            printf("%-18s %-22s median %9.1f us   p99 %9.1f us   (%d rounds)\n", p.what, names[m], f.median_us,
                   f.p99_us, p.rounds);
        }
    }
    close(fd);
    if (child) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return status;
}
