// The Linux process accessor and discovery against a real second process: a
// forked child holding a region laid out as the producer's fallback leaves it
// (100 MiB mapping, the region at its first 2 MiB boundary). The system calls
// are replaced entry by entry to walk the failure paths.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "deskring/deskring.h"
#include "consumer/deskring_os.h"
#include "consumer/process_access.h"
#include "consumer/process_access_linux.h"
#include "tests/support/os_guard.h"

namespace {

const uint64_t MIB = 1ull << 20;

class ProcessLinux : public ::testing::Test {
protected:
    void* mapping = MAP_FAILED;
    uint8_t* alloc = nullptr;
    uint8_t* base = nullptr;
    pid_t child = 0;
    os_guard<consumer_process_os_table> keep_process{consumer_process_os};
    const consumer_process_os_table saved = consumer_process_os;  // the table as the test found it

    deskring_producer_header* h() { return reinterpret_cast<deskring_producer_header*>(base); }

    void SetUp() override {
        // Start the mapping 64 KiB past a 2 MiB boundary, as an allocator may.
        void* m = mmap(nullptr, 104 * MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        mapping = m;
        uintptr_t a = ((uintptr_t)m + 2 * MIB - 1) & ~(uintptr_t)(2 * MIB - 1);
        alloc = reinterpret_cast<uint8_t*>(a + 65536);
        base = reinterpret_cast<uint8_t*>(a + 2 * MIB);
        // The rest of the reservation is not readable, as a fresh mapping's
        // neighbours often are not: only 100 MiB from alloc count.
        if ((uint8_t*)m < alloc) {
            ASSERT_EQ(mprotect(m, alloc - (uint8_t*)m, PROT_NONE), 0);
        }
        uint8_t* end = alloc + 100 * MIB;
        ASSERT_EQ(mprotect(end, (uint8_t*)m + 104 * MIB - end, PROT_NONE), 0);
        h()->contract_version = DESKRING_CONTRACT_VERSION;
        h()->latest_slot = 0;
        h()->frame_count = 1;
        h()->slot_seq[0] = 2;
        h()->slots[0] = {4, 2, 16, 0, 1, 77};
        h()->status = DESKRING_CONTRACT_STATUS_RUNNING;
        h()->backend_id = DESKRING_CONTRACT_BACKEND_GDI;
        uint32_t* px = reinterpret_cast<uint32_t*>(base + DESKRING_CONTRACT_RING_OFFSET);
        for (int i = 0; i < 8; i++) px[i] = 0x100u + i;
        reinterpret_cast<deskring_control_block*>(base + DESKRING_CONTRACT_CONTROL_OFFSET)->command = DESKRING_CONTRACT_COMMAND_RUN;
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) pause();
        }
        // From here on the parent's copy is changed to tell it apart from the
        // child's: every read below must come from the child.
        h()->frame_count = 999;
    }
    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (mapping != MAP_FAILED) munmap(mapping, 104 * MIB);
    }
};

TEST_F(ProcessLinux, ReadsWritesAndFindsTheRegionOfAnotherProcess) {
    uint64_t found = 0;
    ASSERT_EQ(deskring_find_region((uint32_t)child, &found), DESKRING_OK) << deskring_last_message();
    EXPECT_EQ(found, (uint64_t)(uintptr_t)base);

    deskring* d = nullptr;
    ASSERT_EQ(deskring_attach_pid((uint32_t)child, 0, &d), DESKRING_OK) << deskring_last_message();
    EXPECT_EQ(deskring_pid(d), (uint32_t)child);
    EXPECT_EQ(deskring_base(d), (uint64_t)(uintptr_t)base);
    EXPECT_EQ(deskring_alive(d), 1);
    deskring_producer_header ph;
    ASSERT_EQ(deskring_read_header(d, &ph), DESKRING_OK);
    EXPECT_EQ(ph.frame_count, 1u);
    uint32_t px[8];
    deskring_frame_info fi;
    ASSERT_EQ(deskring_read_frame(d, px, sizeof px, &fi), DESKRING_OK);
    EXPECT_EQ(fi.timestamp_ns, 77u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(px[i], 0x100u + i);

    deskring_control c = {DESKRING_SET_CURSOR | DESKRING_SET_FPS, 0, 24, 0, 0};
    uint32_t seq = 0;
    ASSERT_EQ(deskring_write_control(d, &c, 0, &seq), DESKRING_OK);
    deskring_control_block cb;
    ASSERT_EQ(deskring_read_control(d, &cb), DESKRING_OK);
    EXPECT_EQ(cb.seq, seq);
    EXPECT_EQ(cb.fps, 24u);
    EXPECT_EQ(cb.cursor, 0u);
    EXPECT_EQ(cb.command, (uint32_t)DESKRING_CONTRACT_COMMAND_RUN);

    // Ended (a zombie, not yet reaped), then reaped: GONE either way.
    kill(child, SIGKILL);
    for (int i = 0; i < 200 && deskring_alive(d); i++) usleep(5000);
    EXPECT_EQ(deskring_alive(d), 0);
    EXPECT_EQ(deskring_read_frame(d, px, sizeof px, &fi), DESKRING_GONE);
    waitpid(child, nullptr, 0);
    child = 0;
    EXPECT_EQ(deskring_read_header(d, &ph), DESKRING_GONE);
    deskring_detach(d);
}

TEST_F(ProcessLinux, ExplicitAddressesAndErrors) {
    deskring* d = nullptr;
    const uint64_t b = (uint64_t)(uintptr_t)base;
    struct {
        const char* name;
        uint32_t pid;
        uint64_t base;
        int result;
    } cases[] = {
        {"the region's address", (uint32_t)child, b, DESKRING_OK},
        {"the ring: readable, not a contract", (uint32_t)child, b + DESKRING_CONTRACT_RING_OFFSET, DESKRING_BAD_CONTRACT},
        {"not 2 MiB aligned", (uint32_t)child, b + 4096, DESKRING_BAD_CONTRACT},
        {"unmapped", (uint32_t)child, 0x200000, DESKRING_BAD_CONTRACT},
        {"no such process", 0x7FFFFFFE, b, DESKRING_NO_PROCESS},
        {"pid 0", 0, b, DESKRING_INVALID_ARGUMENT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deskring_attach_pid(c.pid, c.base, &d), c.result) << deskring_last_message();
        EXPECT_EQ(d != nullptr, c.result == DESKRING_OK);
        deskring_detach(d);
        d = nullptr;
    }
    // A process without a region: a child that drops its copy of the
    // mapping.
    pid_t plain = fork();
    ASSERT_GE(plain, 0);
    if (plain == 0) {
        munmap(mapping, 104 * MIB);
        for (;;) pause();
    }
    uint64_t found = 0;
    int rc = DESKRING_OK;
    for (int i = 0; i < 200 && rc == DESKRING_OK; i++) {
        usleep(5000);  // until the child has dropped the mapping
        rc = deskring_find_region((uint32_t)plain, &found);
    }
    EXPECT_EQ(rc, DESKRING_NOT_FOUND);
    EXPECT_NE(std::string(deskring_last_message()).find("no contract region in pid"), std::string::npos);
    kill(plain, SIGKILL);
    waitpid(plain, nullptr, 0);
}

TEST_F(ProcessLinux, TwoRegionsAreAmbiguous) {
    // A second contract in the child: fork another child after copying the
    // header 2 MiB further into a second mapping.
    void* m = mmap(nullptr, 102 * MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    uint8_t* second = reinterpret_cast<uint8_t*>(((uintptr_t)m + 2 * MIB - 1) & ~(uintptr_t)(2 * MIB - 1));
    memcpy(second, base, sizeof(deskring_producer_header));
    reinterpret_cast<deskring_producer_header*>(second)->frame_count = 1;
    h()->frame_count = 1;
    pid_t two = fork();
    ASSERT_GE(two, 0);
    if (two == 0) {
        for (;;) pause();
    }
    uint64_t found = 0;
    EXPECT_EQ(deskring_find_region((uint32_t)two, &found), DESKRING_AMBIGUOUS);
    char want[64];
    snprintf(want, sizeof want, "0x%llx", (unsigned long long)(uintptr_t)second);
    std::string msg = deskring_last_message();
    EXPECT_NE(msg.find(want), std::string::npos) << msg;
    snprintf(want, sizeof want, "0x%llx", (unsigned long long)(uintptr_t)base);
    EXPECT_NE(msg.find(want), std::string::npos) << msg;
    deskring* d = nullptr;
    EXPECT_EQ(deskring_attach_pid((uint32_t)two, 0, &d), DESKRING_AMBIGUOUS);
    // An explicit address wins: no scan.
    ASSERT_EQ(deskring_attach_pid((uint32_t)two, (uint64_t)(uintptr_t)second, &d), DESKRING_OK);
    deskring_detach(d);
    kill(two, SIGKILL);
    waitpid(two, nullptr, 0);
    munmap(m, 102 * MIB);
}

// A figure of /proc/PID/status in KiB ("VmPTE:", "VmRSS:"); -1 when absent.
long status_kib(pid_t pid, const char* key) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, strlen(key)) == 0) v = strtol(line + strlen(key), nullptr, 10);
    fclose(f);
    return v;
}

// A scan looks only at resident candidates: a target that also holds an
// 8 GiB mapping it never touched and a region-sized mapping that is no region
// (untouched too) keeps its page tables and resident memory within 1 MiB over
// 100 scans, and its region is still found each time. (Reading every 2 MiB
// boundary of the 8 GiB mapping builds a page table page per boundary: 16 MiB
// of page tables after one scan.)
TEST_F(ProcessLinux, AScanAddsNothingToTheTarget) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t target = fork();
    ASSERT_GE(target, 0);
    if (target == 0) {
        void* big = mmap(nullptr, 8ull << 30, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
        // A 2 MiB-aligned mapping of exactly a region's size.
        uint8_t* m = static_cast<uint8_t*>(
            mmap(nullptr, DESKRING_CONTRACT_REGION_BYTES + 2 * MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        uint8_t* a = reinterpret_cast<uint8_t*>(((uintptr_t)m + 2 * MIB - 1) & ~(uintptr_t)(2 * MIB - 1));
        if (a > m) munmap(m, a - m);
        munmap(a + DESKRING_CONTRACT_REGION_BYTES, m + DESKRING_CONTRACT_REGION_BYTES + 2 * MIB - (a + DESKRING_CONTRACT_REGION_BYTES));
        char ok = big != MAP_FAILED && m != MAP_FAILED ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1) << "the target could not map its memory";
    const long pte0 = status_kib(target, "VmPTE:"), rss0 = status_kib(target, "VmRSS:");
    ASSERT_GE(pte0, 0);
    ASSERT_GE(rss0, 0);
    for (int i = 0; i < 100; i++) {
        uint64_t bases[4] = {0};
        size_t n = 0;
        ASSERT_EQ(deskring_list_regions((uint32_t)target, bases, 4, &n), DESKRING_OK) << deskring_last_message();
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(bases[0], (uint64_t)(uintptr_t)base);
    }
    const long pte1 = status_kib(target, "VmPTE:"), rss1 = status_kib(target, "VmRSS:");
    printf("target after 100 scans: page tables %ld -> %ld KiB, resident %ld -> %ld KiB\n", pte0, pte1, rss0, rss1);
    EXPECT_LT(pte1 - pte0, 1024) << "page tables grew";
    EXPECT_LT(rss1 - rss0, 1024) << "resident memory grew";
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
}

// Residency that cannot be told (pagemap refused): the candidates are read
// as before and the region is found.
int open_no_pagemap(const char* path, int flags) {
    if (strstr(path, "/pagemap")) {
        errno = EACCES;
        return -1;
    }
    return open(path, flags);
}
ssize_t pread_pagemap_fails(int fd, void* buf, size_t n, off_t at) {
    if (n == 8) {
        errno = EIO;
        return -1;
    }
    return pread(fd, buf, n, at);
}

TEST_F(ProcessLinux, ResidencyThatCannotBeToldReadsEveryCandidate) {
    struct {
        const char* name;
        int (*open)(const char*, int);
        ssize_t (*pread)(int, void*, size_t, off_t);
    } cases[] = {
        {"pagemap not opened", open_no_pagemap, saved.pread},
        {"pagemap entry not read", saved.open, pread_pagemap_fails},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        consumer_process_os.open = k.open;
        consumer_process_os.pread = k.pread;
        uint64_t found = 0;
        EXPECT_EQ(deskring_find_region((uint32_t)child, &found), DESKRING_OK) << deskring_last_message();
        EXPECT_EQ(found, (uint64_t)(uintptr_t)base);
        keep_process.restore();
    }
}

// ---- answers that must not mislead ---------------------------------------------------

// One call and what it must answer: its code and words of its message.
struct answer_case {
    const char* name;
    std::function<int()> call;
    int code;
    const char* says;            // in deskring_last_message()
    const char* never_says;      // not in it (null: no such check)
};

void expect_answers(const std::vector<answer_case>& cases) {
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        int rc = c.call();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::string msg = deskring_last_message();
        EXPECT_EQ(rc, c.code) << msg;
        EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
        if (c.never_says) {
            EXPECT_EQ(msg.find(c.never_says), std::string::npos) << msg;
        }
        EXPECT_LT(took, 1.0) << "answered at once";
    }
}

// Files that are not a region's: refused at attach (a FIFO at once, not
// after a writer comes), with what is wrong in the message.
TEST_F(ProcessLinux, FilesThatAreNoRegionAreRefusedAtAttach) {
    const std::string dir = testing::TempDir() + "deskring_answers_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = dir + "/fifo", log = dir + "/producer.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE* f = fopen(log.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("region: contract ready (producer=0000000000A00000 control=0000000000A01000 ring=0000000000C00000)\n", f);
    fclose(f);
    deskring* d = nullptr;
    uint64_t b = 0;
    expect_answers({
        {"attach_file: a FIFO", [&] { return deskring_attach_file(fifo.c_str(), 0, 0, &d); },
         DESKRING_INVALID_ARGUMENT, "a FIFO, not a file", nullptr},
        {"attach_file: a FIFO, writable", [&] { return deskring_attach_file(fifo.c_str(), 0, 1, &d); },
         DESKRING_INVALID_ARGUMENT, "a FIFO, not a file", nullptr},
        {"attach_file: a directory", [&] { return deskring_attach_file(dir.c_str(), 0, 0, &d); },
         DESKRING_INVALID_ARGUMENT, "a directory, not a file", nullptr},
        {"attach_file: a directory, writable", [&] { return deskring_attach_file(dir.c_str(), 0, 1, &d); },
         DESKRING_INVALID_ARGUMENT, "a directory, not a file", nullptr},
        {"attach_file: /dev/null", [&] { return deskring_attach_file("/dev/null", 0, 0, &d); }, DESKRING_IO,
         "a device that reads no producer header", nullptr},
        {"attach_file: a missing file", [&] { return deskring_attach_file((dir + "/none").c_str(), 0, 0, &d); },
         DESKRING_NOT_FOUND, "no such file: ", "no region found"},
        {"read_log: a FIFO", [&] { return deskring_read_log(fifo.c_str(), 5000, &b); }, DESKRING_INVALID_ARGUMENT,
         "a FIFO, not a file", nullptr},
        {"read_log: a directory", [&] { return deskring_read_log(dir.c_str(), 5000, &b); },
         DESKRING_INVALID_ARGUMENT, "a directory, not a file", nullptr},
    });
    EXPECT_EQ(d, nullptr);
    // The log itself still reads.
    ASSERT_EQ(deskring_read_log(log.c_str(), 0, &b), DESKRING_OK);
    EXPECT_EQ(b, 0xA00000ull);
    unlink(fifo.c_str());
    unlink(log.c_str());
    rmdir(dir.c_str());
}

// Command values the contract does not define are refused and nothing is
// written (the producer could be put in a state no command names).
TEST_F(ProcessLinux, UndefinedCommandsAreRefused) {
    deskring* d = nullptr;
    ASSERT_EQ(deskring_attach_pid((uint32_t)child, (uint64_t)(uintptr_t)base, &d), DESKRING_OK);
    deskring_control_block before;
    ASSERT_EQ(deskring_read_control(d, &before), DESKRING_OK);
    auto command = [&](uint32_t v) {
        return [&, v] {
            deskring_control c = {DESKRING_SET_COMMAND | DESKRING_SET_FPS, v, 5, 0, 0};
            return deskring_write_control(d, &c, 0, nullptr);
        };
    };
    expect_answers({
        {"command 3", command(3), DESKRING_INVALID_ARGUMENT, "command 3 is not one the contract defines", nullptr},
        {"command 0x80000000", command(0x80000000u), DESKRING_INVALID_ARGUMENT,
         "command 2147483648 is not one the contract defines", nullptr},
        {"command all ones", command(0xFFFFFFFFu), DESKRING_INVALID_ARGUMENT,
         "command 4294967295 is not one the contract defines", nullptr},
    });
    deskring_control_block after;
    ASSERT_EQ(deskring_read_control(d, &after), DESKRING_OK);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "nothing written";
    // The defined ones are written.
    for (uint32_t v : {(uint32_t)DESKRING_CONTRACT_COMMAND_STOP, (uint32_t)DESKRING_CONTRACT_COMMAND_PAUSE, (uint32_t)DESKRING_CONTRACT_COMMAND_RUN})
        EXPECT_EQ(command(v)(), DESKRING_OK) << v;
    deskring_detach(d);
}

// With the process's file descriptors exhausted (a child under a low
// RLIMIT_NOFILE, every descriptor taken), attach by pid, by name, a log that
// holds the line and a file all answer NO_MEMORY with the system's error,
// not "no such process", "access denied" or a timeout.
TEST_F(ProcessLinux, NoFileDescriptorLeftIsSaidSo) {
    const std::string log = testing::TempDir() + "deskring_emfile_" + std::to_string(getpid()) + ".log";
    FILE* f = fopen(log.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "region: contract ready (producer=%p control=%p ring=%p)\n", (void*)base,
            (void*)(base + DESKRING_CONTRACT_CONTROL_OFFSET), (void*)(base + DESKRING_CONTRACT_RING_OFFSET));
    fclose(f);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const uint32_t target = (uint32_t)child;
    pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        // In the child: the cases, each reported as "name|code|message".
        close(report[0]);
        struct rlimit rl = {64, 64};
        setrlimit(RLIMIT_NOFILE, &rl);
        while (dup(0) >= 0 || errno != EMFILE) {
        }
        struct {
            const char* name;
            std::function<int()> call;
        } calls[] = {
            {"attach by pid", [&] {
                 deskring* d = nullptr;
                 return deskring_attach_pid(target, 0, &d);
             }},
            {"attach by name", [&] {
                 deskring* d = nullptr;
                 return deskring_attach_name("deskring-none.exe", 0, &d);
             }},
            {"read_log", [&] {
                 uint64_t b = 0;
                 return deskring_read_log(log.c_str(), 2000, &b);
             }},
            {"attach_file", [&] {
                 deskring* d = nullptr;
                 return deskring_attach_file(log.c_str(), 0, 0, &d);
             }},
        };
        std::string out;
        for (auto& c : calls) {
            int rc = c.call();
            out += std::string(c.name) + "|" + std::to_string(rc) + "|" + deskring_last_message() + "\n";
        }
        if (write(report[1], out.data(), out.size()) < 0) _exit(2);
        _exit(0);
    }
    close(report[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    close(report[0]);
    int status = 0;
    waitpid(tester, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
    struct {
        const char* name;
        const char* says;
    } want[] = {
        {"attach by pid", "Too many open files"},
        {"attach by name", "Too many open files"},
        {"read_log", "Too many open files"},
        {"attach_file", "no file descriptor left in this process (EMFILE)"},
    };
    for (auto& w : want) {
        SCOPED_TRACE(w.name);
        std::string line;
        size_t at = got.find(std::string(w.name) + "|");
        ASSERT_NE(at, std::string::npos) << got;
        line = got.substr(at, got.find('\n', at) - at);
        EXPECT_NE(line.find("|" + std::to_string(DESKRING_NO_MEMORY) + "|out of memory"), std::string::npos) << line;
        EXPECT_NE(line.find(w.says), std::string::npos) << line;
    }
    remove(log.c_str());
}

ssize_t vm_refused(pid_t, const struct iovec*, unsigned long, const struct iovec*, unsigned long, unsigned long) {
    errno = ENOSYS;
    return -1;
}
ssize_t vm_unmapped(pid_t, const struct iovec*, unsigned long, const struct iovec*, unsigned long, unsigned long) {
    errno = EFAULT;
    return -1;
}
ssize_t pread_fails(int, void*, size_t, off_t) {
    errno = EIO;
    return -1;
}
int slurp_fails(const char*, char**, size_t*) { return 1; }
int open_denied(const char*, int) {
    errno = EACCES;
    return -1;
}
int open_missing(const char*, int) {
    errno = ENOENT;
    return -1;
}
DIR* opendir_denied(const char*) {
    errno = EACCES;
    return nullptr;
}

// A clock that moves only when the library sleeps, and an alive check that
// says "running" a given number of times.
struct fake_exit {
    uint64_t now;
    uint64_t slept;
    int sleeps;
    int alive_left;    // looks that still see the process running; -1: always
    bool clock_stuck;  // sleeping does not move the clock
} fx;
uint64_t fake_now_ms() { return fx.now; }
void fake_sleep_ms(uint32_t ms) {
    fx.sleeps++;
    fx.slept += ms;
    if (!fx.clock_stuck) fx.now += ms;
}
int fake_alive(const consumer_process*) {
    if (fx.alive_left < 0) return 1;
    if (fx.alive_left == 0) return 0;
    fx.alive_left--;
    return 1;
}

TEST_F(ProcessLinux, AFailedReadWaitsBrieflyForTheProcessToEnd) {
    deskring* d = nullptr;
    ASSERT_EQ(deskring_attach_pid((uint32_t)child, 0, &d), DESKRING_OK) << deskring_last_message();
    os_guard<deskring_os_table> keep_os{deskring_os};
    deskring_os.now_ms = fake_now_ms;
    deskring_os.sleep_ms = fake_sleep_ms;
    deskring_os.process_alive = fake_alive;
    // From here on every read and write of the child's memory fails, as it
    // does for a process whose memory is being torn down.
    consumer_process_os.vm_readv = vm_unmapped;
    consumer_process_os.vm_writev = vm_unmapped;
    consumer_process_os.pread = pread_fails;

    struct {
        const char* name;
        int alive_looks;  // -1: never ends
        bool clock_stuck;
        int result;
        uint64_t min_slept, max_slept;  // fake ms slept before the answer
    } cases[] = {
        {"ended already: GONE at once", 0, false, DESKRING_GONE, 0, 0},
        {"ends at the third look: GONE", 3, false, DESKRING_GONE, 3 * DESKRING_EXIT_POLL_MS,
         3 * DESKRING_EXIT_POLL_MS},
        {"ends just within the wait: GONE", (int)(DESKRING_EXIT_WAIT_MS / DESKRING_EXIT_POLL_MS) - 1, false,
         DESKRING_GONE, DESKRING_EXIT_WAIT_MS - DESKRING_EXIT_POLL_MS, DESKRING_EXIT_WAIT_MS - DESKRING_EXIT_POLL_MS},
        {"keeps running: IO after the wait", -1, false, DESKRING_IO, DESKRING_EXIT_WAIT_MS, DESKRING_EXIT_WAIT_MS},
        {"a clock that does not move: IO, still bounded", -1, true, DESKRING_IO, DESKRING_EXIT_WAIT_MS,
         DESKRING_EXIT_WAIT_MS},
    };
    struct {
        const char* name;
        int (*call)(deskring* d);
    } ops[] = {
        {"read_header", [](deskring* h) { deskring_producer_header ph; return deskring_read_header(h, &ph); }},
        {"read_frame", [](deskring* h) { uint32_t px[8]; return deskring_read_frame(h, px, sizeof px, nullptr); }},
        {"read_next_frame",
         [](deskring* h) { uint32_t px[8]; return deskring_read_next_frame(h, 0, 50, px, sizeof px, nullptr); }},
        {"write_control",
         [](deskring* h) {
             deskring_control c = {DESKRING_SET_FPS, 0, 5, 0, 0};
             return deskring_write_control(h, &c, 0, nullptr);
         }},
        {"read_control", [](deskring* h) { deskring_control_block cb; return deskring_read_control(h, &cb); }},
    };
    for (auto& k : cases) {
        for (auto& op : ops) {
            SCOPED_TRACE(std::string(k.name) + ", " + op.name);
            fx = fake_exit{1000, 0, 0, k.alive_looks, k.clock_stuck};
            EXPECT_EQ(op.call(d), k.result) << deskring_last_message();
            EXPECT_GE(fx.slept, k.min_slept);
            EXPECT_LE(fx.slept, k.max_slept);
        }
    }

    // An address given that cannot be read is no contract, told at once.
    fx = fake_exit{1000, 0, 0, -1, false};
    keep_process.restore();
    deskring* e = nullptr;
    EXPECT_EQ(deskring_attach_pid((uint32_t)child, 0x200000, &e), DESKRING_BAD_CONTRACT);
    EXPECT_EQ(fx.sleeps, 0);
    keep_os.restore();
    deskring_detach(d);
}

TEST_F(ProcessLinux, SystemCallFailures) {
    const uint64_t b = (uint64_t)(uintptr_t)base;
    // process_vm_readv refused as a whole: the same reads through /proc/PID/mem.
    consumer_process_os.vm_readv = vm_refused;
    consumer_process_os.vm_writev = vm_refused;
    deskring* d = nullptr;
    ASSERT_EQ(deskring_attach_pid((uint32_t)child, b, &d), DESKRING_OK);
    uint32_t px[8];
    deskring_frame_info fi;
    ASSERT_EQ(deskring_read_frame(d, px, sizeof px, &fi), DESKRING_OK);
    EXPECT_EQ(px[7], 0x107u);
    deskring_control c = {DESKRING_SET_FPS, 0, 9, 0, 0};
    ASSERT_EQ(deskring_write_control(d, &c, 0, nullptr), DESKRING_OK);
    deskring_control_block cb;
    ASSERT_EQ(deskring_read_control(d, &cb), DESKRING_OK);
    EXPECT_EQ(cb.fps, 9u);
    // Then /proc/PID/mem fails too while the process lives: IO, not GONE
    // (after the wait for an ending process, on a clock that moves as the
    // library sleeps).
    consumer_process_os.pread = pread_fails;
    os_guard<deskring_os_table> keep_os{deskring_os};
    deskring_os.now_ms = fake_now_ms;
    deskring_os.sleep_ms = fake_sleep_ms;
    fx = fake_exit{0, 0, 0, -1, false};
    EXPECT_EQ(deskring_read_frame(d, px, sizeof px, &fi), DESKRING_IO);
    EXPECT_EQ(fx.slept, (uint64_t)DESKRING_EXIT_WAIT_MS);
    keep_os.restore();
    deskring_detach(d);
    keep_process.restore();

    // An address fault on the probe is not a refusal: process_vm_readv stays.
    consumer_process_os.vm_readv = vm_unmapped;
    ASSERT_EQ(deskring_attach_pid((uint32_t)child, b, &d), DESKRING_BAD_CONTRACT);
    keep_process.restore();

    // The message names the call that failed, its path and the system's
    // error (%u: the child's pid).
    struct {
        const char* name;
        int (*open)(const char*, int);
        int (*slurp)(const char*, char**, size_t*);
        int result;
        const char* message;
    } cases[] = {
        {"open refused", open_denied, saved.slurp, DESKRING_DENIED,
         "access denied: pid %u: open /proc/%u/mem: Permission denied (13)"},
        {"no /proc entry", open_missing, saved.slurp, DESKRING_NO_PROCESS,
         "no such process: pid %u: open /proc/%u/mem: No such file or directory (2)"},
        // Nor stat: taken for ended.
        {"maps unreadable", saved.open, slurp_fails, DESKRING_GONE, "the producer has exited: scanning the memory of pid %u"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        consumer_process_os.open = k.open;
        consumer_process_os.slurp = k.slurp;
        uint64_t found = 0;
        char want[256];
        snprintf(want, sizeof want, k.message, (unsigned)child, (unsigned)child);
        EXPECT_EQ(deskring_find_region((uint32_t)child, &found), k.result) << deskring_last_message();
        EXPECT_EQ(std::string(deskring_last_message()).substr(0, strlen(want)), want);
        deskring* a = nullptr;
        if (k.open != saved.open) {
            EXPECT_EQ(deskring_attach_pid((uint32_t)child, 0, &a), k.result);
            EXPECT_STREQ(deskring_last_message(), want);
        }
        keep_process.restore();
    }

    // The process list itself cannot be read.
    consumer_process_os.opendir = opendir_denied;
    size_t n = 0;
    uint32_t pids[4];
    EXPECT_EQ(deskring_list_pids("deskring.exe", pids, 4, &n), DESKRING_DENIED);
    EXPECT_STREQ(deskring_last_message(),
                 "access denied: listing processes named deskring.exe: opendir /proc: Permission denied (13)");
    uint32_t pid = 0;
    EXPECT_EQ(deskring_find_pid("deskring.exe", &pid), DESKRING_DENIED);
    keep_process.restore();
}

// ---- the caller's Wine prefix first ------------------------------------------------------

// The caller's environment as the library sees it (consumer_process_os.getenv).
const char* fake_prefix = nullptr;
const char* fake_home = nullptr;
const char* fake_getenv(const char* name) {
    if (strcmp(name, "WINEPREFIX") == 0) return fake_prefix;
    if (strcmp(name, "HOME") == 0) return fake_home;
    return nullptr;
}
int (*saved_slurp)(const char*, char**, size_t*) = nullptr;
int environ_unreadable(const char* path, char** text, size_t* len) {
    if (strstr(path, "/environ")) return 1;
    return saved_slurp(path, text, len);
}

// The pids an AMBIGUOUS message lists: the words after its last ": ".
std::vector<std::string> listed_pids(const std::string& msg) {
    std::vector<std::string> out;
    size_t at = msg.rfind(": ");
    if (at == std::string::npos) return out;
    std::string word;
    for (size_t i = at + 2; i <= msg.size(); i++) {
        if (i == msg.size() || msg[i] == ' ') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += msg[i];
        }
    }
    return out;
}

// Names are looked up over every process of the machine, so each test
// process gives its children names of its own (its pid in them): two runs
// of the suite at once do not see each other's children.
std::string own_name(const char* stem, const char* ending = ".exe") {
    return std::string(stem) + "-" + std::to_string((long)getpid()) + ending;
}

class ProcessSession : public ::testing::Test {
protected:
    os_guard<consumer_process_os_table> keep_process{consumer_process_os};
    const consumer_process_os_table saved = consumer_process_os;  // the table as the test found it
    std::vector<pid_t> children;
    const std::string name = own_name("session-tst");  // the children's

    void SetUp() override {
        saved_slurp = saved.slurp;
        consumer_process_os.getenv = fake_getenv;
    }
    void TearDown() override {
        for (pid_t c : children) {
            kill(c, SIGKILL);
            waitpid(c, nullptr, 0);
        }
    }
    // A process shown as Z:\...\<name> (as Wine shows its processes) with
    // exactly this environment ("" for none).
    void spawn(const char* env1, const char* env2) {
        const std::string shown = "Z:\\opt\\deskring\\" + name;
        pid_t c = fork();
        ASSERT_GE(c, 0);
        if (c == 0) {
            char* envp[3] = {nullptr, nullptr, nullptr};
            int n = 0;
            if (*env1) envp[n++] = const_cast<char*>(env1);
            if (*env2) envp[n++] = const_cast<char*>(env2);
            execle("/bin/sleep", shown.c_str(), "30", (char*)nullptr, envp);
            _exit(127);
        }
        children.push_back(c);
    }
    // Until all the children show the name (they have exec'ed).
    void await_listed() {
        size_t n = 0;
        uint32_t pids[8];
        for (int i = 0; i < 400 && n != children.size(); i++) {
            ASSERT_EQ(deskring_list_pids(name.c_str(), pids, 8, &n), DESKRING_OK);
            if (n != children.size()) usleep(5000);
        }
        ASSERT_EQ(n, children.size());
    }
};

TEST(ProcessLinuxNames, FindsProcessesByExecutableName) {
    const std::string name = own_name("deskring-test");       // as looked up
    const std::string upper = own_name("DESKRING-TEST");      // another case
    const std::string bare = own_name("deskring-test", "");   // without its ending
    const std::string shown = "C:\\Program Files\\deskring\\" + own_name("DeskRing-Test", ".EXE");
    const std::string other_shown = "Z:\\tmp\\" + name;
    // A child whose argv[0] is a Windows path, as Wine shows its processes.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sleep", shown.c_str(), "30", (char*)nullptr);
        _exit(127);
    }
    size_t n = 0;
    uint32_t pids[8];
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(deskring_list_pids(name.c_str(), pids, 8, &n), DESKRING_OK);
        if (n) break;
        usleep(5000);
    }
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(pids[0], (uint32_t)child);
    uint32_t pid = 0;
    EXPECT_EQ(deskring_find_pid(upper.c_str(), &pid), DESKRING_OK);
    EXPECT_EQ(pid, (uint32_t)child);
    EXPECT_EQ(deskring_find_pid(bare.c_str(), &pid), DESKRING_NO_PROCESS);
    // The name without its ending is pointed to the one with it.
    EXPECT_NE(std::string(deskring_last_message()).find("ends in .exe: " + name), std::string::npos)
        << deskring_last_message();
    EXPECT_EQ(deskring_find_pid("nothing-by-this-name", &pid), DESKRING_NO_PROCESS);
    EXPECT_EQ(std::string(deskring_last_message()), "no such process: none named nothing-by-this-name");
    EXPECT_EQ(deskring_find_pid("", &pid), DESKRING_INVALID_ARGUMENT);

    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        execl("/bin/sleep", other_shown.c_str(), "30", (char*)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(deskring_list_pids(name.c_str(), pids, 8, &n), DESKRING_OK);
        if (n == 2) break;
        usleep(5000);
    }
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(deskring_find_pid(name.c_str(), &pid), DESKRING_AMBIGUOUS);
    std::string msg = deskring_last_message();
    EXPECT_NE(msg.find(std::to_string(child)), std::string::npos) << msg;
    EXPECT_NE(msg.find(std::to_string(other)), std::string::npos) << msg;
    kill(other, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    waitpid(other, nullptr, 0);
}

TEST_F(ProcessSession, OnlyTheCallersPrefixCounts) {
    // Children: {WINEPREFIX, HOME} environments; `mine` marks those in the
    // caller's prefix. want: the index of the one found, or -1 for AMBIGUOUS.
    struct child_env {
        const char* a;
        const char* b;
    };
    struct {
        const char* name;
        const char* prefix;  // the caller's WINEPREFIX (null: unset)
        const char* home;    // the caller's HOME
        std::vector<child_env> kids;
        int want;                    // index of the child found; -1: AMBIGUOUS; -2: NO_PROCESS (refused)
        std::vector<int> listed;     // AMBIGUOUS, NO_PROCESS: the children the message names
        std::vector<int> not_listed; // ... and those it must not
        bool environ_readable;
        std::vector<std::string> says;  // NO_PROCESS: words the message holds (the prefixes)
    } cases[] = {
        {"one in my prefix, one in another", "/srv/wine/a", "/home/u",
         {{"WINEPREFIX=/srv/wine/b", "HOME=/home/u"}, {"WINEPREFIX=/srv/wine/a/", "HOME=/home/v"}}, 1, {}, {}, true, {}},
        {"no WINEPREFIX on either side: $HOME/.wine", nullptr, "/home/u",
         {{"HOME=/home/v", ""}, {"HOME=/home/u", ""}, {"WINEPREFIX=/srv/wine/a", "HOME=/home/u"}}, 1, {}, {}, true, {}},
        {"my default prefix named explicitly", nullptr, "/home/u",
         {{"WINEPREFIX=/home/u/.wine//", ""}, {"WINEPREFIX=/srv/wine/a", ""}}, 0, {}, {}, true, {}},
        {"two in my prefix: ambiguous between those two", "/srv/wine/a", nullptr,
         {{"WINEPREFIX=/srv/wine/a", ""}, {"WINEPREFIX=/srv/wine/b", ""}, {"WINEPREFIX=/srv/wine/a", ""}}, -1, {0, 2},
         {1}, true, {}},
        {"none in my prefix, two elsewhere: refused, naming both", "/srv/wine/a", nullptr,
         {{"WINEPREFIX=/srv/wine/b", ""}, {"WINEPREFIX=/srv/wine/c", ""}}, -2, {0, 1}, {}, true,
         {"this Wine prefix (/srv/wine/a)", "in /srv/wine/b", "in /srv/wine/c"}},
        {"the one in another prefix, none in mine: refused", "/srv/wine/a", nullptr, {{"WINEPREFIX=/srv/wine/b", ""}},
         -2, {0}, {}, true, {"in /srv/wine/b", "1 elsewhere"}},
        {"my default prefix, the one elsewhere in its default", nullptr, "/home/u", {{"HOME=/home/v", ""}}, -2, {0}, {},
         true, {"this Wine prefix (/home/u/.wine)", "in /home/v/.wine"}},
        {"no prefix of my own: no preference", nullptr, nullptr,
         {{"WINEPREFIX=/srv/wine/a", ""}, {"", ""}}, -1, {0, 1}, {}, true, {}},
        {"a child without either variable is in no prefix", "/srv/wine/a", "/home/u",
         {{"", ""}, {"WINEPREFIX=/srv/wine/a", ""}}, 1, {}, {}, true, {}},
        {"environments not readable: none is mine, refused", "/srv/wine/a", nullptr,
         {{"WINEPREFIX=/srv/wine/a", ""}, {"WINEPREFIX=/srv/wine/b", ""}}, -2, {0, 1}, {}, false, {" in ?"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_prefix = c.prefix;
        fake_home = c.home;
        for (const child_env& e : c.kids) spawn(e.a, e.b);
        await_listed();
        if (!c.environ_readable) consumer_process_os.slurp = environ_unreadable;
        uint32_t pid = 0;
        int rc = deskring_find_pid(name.c_str(), &pid);
        std::string msg = deskring_last_message();
        if (c.want >= 0) {
            EXPECT_EQ(rc, DESKRING_OK) << msg;
            EXPECT_EQ(pid, (uint32_t)children[(size_t)c.want]);
            // attach by name goes to the same process (which holds no region).
            deskring* d = nullptr;
            EXPECT_EQ(deskring_attach_name(name.c_str(), 0, &d), DESKRING_NOT_FOUND);
            EXPECT_EQ(d, nullptr);
            msg = deskring_last_message();
            EXPECT_NE(msg.find("pid " + std::to_string(children[(size_t)c.want])), std::string::npos) << msg;
        } else if (c.want == -1) {
            EXPECT_EQ(rc, DESKRING_AMBIGUOUS) << msg;
            std::vector<std::string> want;
            for (int i : c.listed) want.push_back(std::to_string(children[(size_t)i]));
            EXPECT_EQ(listed_pids(msg), want) << msg;
            EXPECT_EQ(msg.find("in this Wine prefix") != std::string::npos, !c.not_listed.empty()) << msg;
            deskring* d = nullptr;
            EXPECT_EQ(deskring_attach_name(name.c_str(), 0, &d), DESKRING_AMBIGUOUS);
        } else {
            // Refused, with every process found elsewhere named by pid.
            EXPECT_EQ(rc, DESKRING_NO_PROCESS) << msg;
            for (int i : c.listed)
                EXPECT_NE(msg.find("pid " + std::to_string(children[(size_t)i]) + " in "), std::string::npos) << msg;
            for (const std::string& w : c.says) EXPECT_NE(msg.find(w), std::string::npos) << w << " in " << msg;
            deskring* d = nullptr;
            EXPECT_EQ(deskring_attach_name(name.c_str(), 0, &d), DESKRING_NO_PROCESS);
            EXPECT_EQ(d, nullptr);
            // Attaching by the pid of one of them still goes to that process
            // (which holds no region).
            EXPECT_EQ(deskring_attach_pid((uint32_t)children[(size_t)c.listed[0]], 0, &d), DESKRING_NOT_FOUND);
        }
        // The list itself keeps every prefix's processes.
        size_t n = 0;
        uint32_t pids[8];
        EXPECT_EQ(deskring_list_pids(name.c_str(), pids, 8, &n), DESKRING_OK);
        EXPECT_EQ(n, c.kids.size());
        consumer_process_os.slurp = saved.slurp;
        for (pid_t k : children) {
            kill(k, SIGKILL);
            waitpid(k, nullptr, 0);
        }
        children.clear();
    }
}

TEST(ProcessLinuxNames, AnEndedProcessIsNotListed) {
    // Found by its comm (argv[0] is this test's), then ended and not reaped:
    // the name stays in comm, the process is gone. A comm holds 15 bytes.
    const std::string name = own_name("z");
    ASSERT_LE(name.size(), 15u);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        for (;;) pause();
    }
    size_t n = 0;
    uint32_t pids[4];
    for (int i = 0; i < 200 && n == 0; i++) {
        usleep(5000);
        ASSERT_EQ(deskring_list_pids(name.c_str(), pids, 4, &n), DESKRING_OK);
    }
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(pids[0], (uint32_t)child);
    kill(child, SIGKILL);
    siginfo_t info;
    // Wait until it has ended, leaving it unreaped (WNOWAIT).
    ASSERT_EQ(waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(deskring_list_pids(name.c_str(), pids, 4, &n), DESKRING_OK);
    EXPECT_EQ(n, 0u);
    waitpid(child, nullptr, 0);
}

}  // namespace
