// The Linux process accessor and discovery against a real second process: a
// forked child holding a region laid out as the producer's fallback leaves it
// (100 MiB mapping, the region at its first 2 MiB boundary). The system calls
// are replaced entry by entry to walk the failure paths.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "consumer/deskring.h"
#include "consumer/process_access.h"
#include "consumer/process_os_linux.h"

namespace {

const uint64_t MIB = 1ull << 20;

class ProcessLinux : public ::testing::Test {
protected:
    void* mapping = MAP_FAILED;
    uint8_t* alloc = nullptr;
    uint8_t* base = nullptr;
    pid_t child = 0;
    consumer_process_os saved;

    producer_header* h() { return reinterpret_cast<producer_header*>(base); }

    void SetUp() override {
        saved = consumer_process_os_calls;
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
        h()->contract_version = CONTRACT_VERSION;
        h()->latest_slot = 0;
        h()->frame_count = 1;
        h()->slot_seq[0] = 2;
        h()->slots[0] = {4, 2, 16, 0, 1, 77};
        h()->status = STATUS_RUNNING;
        h()->backend_id = BACKEND_GDI;
        uint32_t* px = reinterpret_cast<uint32_t*>(base + CONTRACT_RING_OFFSET);
        for (int i = 0; i < 8; i++) px[i] = 0x100u + i;
        reinterpret_cast<control_block*>(base + CONTRACT_CONTROL_OFFSET)->command = COMMAND_RUN;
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
        consumer_process_os_calls = saved;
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
    producer_header ph;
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
    control_block cb;
    ASSERT_EQ(deskring_read_control(d, &cb), DESKRING_OK);
    EXPECT_EQ(cb.seq, seq);
    EXPECT_EQ(cb.fps, 24u);
    EXPECT_EQ(cb.cursor, 0u);
    EXPECT_EQ(cb.command, (uint32_t)COMMAND_RUN);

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
        {"the ring: readable, not a contract", (uint32_t)child, b + CONTRACT_RING_OFFSET, DESKRING_BAD_CONTRACT},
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
    memcpy(second, base, sizeof(producer_header));
    reinterpret_cast<producer_header*>(second)->frame_count = 1;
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

TEST_F(ProcessLinux, SystemCallFailures) {
    const uint64_t b = (uint64_t)(uintptr_t)base;
    // process_vm_readv refused as a whole: the same reads through /proc/PID/mem.
    consumer_process_os_calls.vm_readv = vm_refused;
    consumer_process_os_calls.vm_writev = vm_refused;
    deskring* d = nullptr;
    ASSERT_EQ(deskring_attach_pid((uint32_t)child, b, &d), DESKRING_OK);
    uint32_t px[8];
    deskring_frame_info fi;
    ASSERT_EQ(deskring_read_frame(d, px, sizeof px, &fi), DESKRING_OK);
    EXPECT_EQ(px[7], 0x107u);
    deskring_control c = {DESKRING_SET_FPS, 0, 9, 0, 0};
    ASSERT_EQ(deskring_write_control(d, &c, 0, nullptr), DESKRING_OK);
    control_block cb;
    ASSERT_EQ(deskring_read_control(d, &cb), DESKRING_OK);
    EXPECT_EQ(cb.fps, 9u);
    // Then /proc/PID/mem fails too while the process lives: IO, not GONE.
    consumer_process_os_calls.pread = pread_fails;
    EXPECT_EQ(deskring_read_frame(d, px, sizeof px, &fi), DESKRING_IO);
    deskring_detach(d);
    consumer_process_os_calls = saved;

    // An address fault on the probe is not a refusal: process_vm_readv stays.
    consumer_process_os_calls.vm_readv = vm_unmapped;
    ASSERT_EQ(deskring_attach_pid((uint32_t)child, b, &d), DESKRING_BAD_CONTRACT);
    consumer_process_os_calls = saved;

    struct {
        const char* name;
        int (*open)(const char*, int);
        int (*slurp)(const char*, char**, size_t*);
        int result;
    } cases[] = {
        {"open refused", open_denied, saved.slurp, DESKRING_DENIED},
        {"no /proc entry", open_missing, saved.slurp, DESKRING_NO_PROCESS},
        {"maps unreadable", saved.open, slurp_fails, DESKRING_GONE},  // nor stat: taken for ended
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        consumer_process_os_calls.open = k.open;
        consumer_process_os_calls.slurp = k.slurp;
        uint64_t found = 0;
        EXPECT_EQ(deskring_find_region((uint32_t)child, &found), k.result) << deskring_last_message();
        consumer_process_os_calls = saved;
    }
}

TEST(ProcessLinuxNames, FindsProcessesByExecutableName) {
    // A child whose argv[0] is a Windows path, as Wine shows its processes.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sleep", "C:\\Program Files\\deskring\\DeskRing-Test.EXE", "30", (char*)nullptr);
        _exit(127);
    }
    size_t n = 0;
    uint32_t pids[8];
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(deskring_list_pids("deskring-test.exe", pids, 8, &n), DESKRING_OK);
        if (n) break;
        usleep(5000);
    }
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(pids[0], (uint32_t)child);
    uint32_t pid = 0;
    EXPECT_EQ(deskring_find_pid("DESKRING-TEST.exe", &pid), DESKRING_OK);
    EXPECT_EQ(pid, (uint32_t)child);
    EXPECT_EQ(deskring_find_pid("deskring-test", &pid), DESKRING_NO_PROCESS);
    EXPECT_EQ(deskring_find_pid("", &pid), DESKRING_INVALID_ARGUMENT);

    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        execl("/bin/sleep", "Z:\\tmp\\deskring-test.exe", "30", (char*)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(deskring_list_pids("deskring-test.exe", pids, 8, &n), DESKRING_OK);
        if (n == 2) break;
        usleep(5000);
    }
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(deskring_find_pid("deskring-test.exe", &pid), DESKRING_AMBIGUOUS);
    std::string msg = deskring_last_message();
    EXPECT_NE(msg.find(std::to_string(child)), std::string::npos) << msg;
    EXPECT_NE(msg.find(std::to_string(other)), std::string::npos) << msg;
    kill(other, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    waitpid(other, nullptr, 0);
}

TEST(ProcessLinuxNames, AnEndedProcessIsNotListed) {
    // Found by its comm (argv[0] is this test's), then ended and not reaped:
    // the name stays in comm, the process is gone.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_NAME, "zombie-tst.exe", 0, 0, 0);
        for (;;) pause();
    }
    size_t n = 0;
    uint32_t pids[4];
    for (int i = 0; i < 200 && n == 0; i++) {
        usleep(5000);
        ASSERT_EQ(deskring_list_pids("zombie-tst.exe", pids, 4, &n), DESKRING_OK);
    }
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(pids[0], (uint32_t)child);
    kill(child, SIGKILL);
    siginfo_t info;
    // Wait until it has ended, leaving it unreaped (WNOWAIT).
    ASSERT_EQ(waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(deskring_list_pids("zombie-tst.exe", pids, 4, &n), DESKRING_OK);
    EXPECT_EQ(n, 0u);
    waitpid(child, nullptr, 0);
}

}  // namespace
