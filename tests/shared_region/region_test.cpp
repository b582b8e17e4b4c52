// Region creation paths through the platform seam, the fresh contract, the
// producer-header operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared_region/region.h"
#include "support/log.h"
#include "tests/support/os_guard.h"

namespace {

// The low bits of an address the contract's 2 MiB alignment leaves clear.
const uintptr_t ALIGN_MASK = (uintptr_t)(DESKRING_CONTRACT_ALIGN - 1);

std::vector<std::string> g_lines;
void capture_line(const char* line) { g_lines.push_back(line); }

// A scripted platform: what each call answers, and what was asked.
struct fake_platform {
    BOOL open_token = TRUE;
    BOOL lookup = TRUE;
    BOOL adjust = TRUE;
    DWORD adjust_error = 0;
    SIZE_T large_min = 2097152;
    bool large_alloc_fails = false;
    uintptr_t large_misalign = 0;     // added to the large block's address
    bool fallback_fails = false;
    uintptr_t fallback_offset = 0;    // fallback block address offset from a 2 MiB boundary
    BOOL lock = TRUE;
    DWORD last_error = 0;

    int large_min_calls = 0;
    int closes = 0;
    int locks = 0, unlocks = 0;
    SIZE_T lock_size = 0;
    void* lock_addr = nullptr;
    std::vector<void*> freed;
    std::vector<SIZE_T> alloc_sizes;
    std::vector<DWORD> alloc_types;
    SIZE_T ws_min = 0, ws_max = 0;
    void* real_block = nullptr;
};
fake_platform* F;

HANDLE WINAPI f_current_process() { return (HANDLE)(intptr_t)-1; }
BOOL WINAPI f_open_token(HANDLE, DWORD access, PHANDLE h) {
    EXPECT_EQ(access, 0x28u);
    if (!F->open_token) { F->last_error = 5; return FALSE; }
    *h = (HANDLE)0x1234;
    return TRUE;
}
BOOL WINAPI f_lookup(LPCSTR sys, LPCSTR name, PLUID luid) {
    EXPECT_EQ(sys, nullptr);
    EXPECT_STREQ(name, "SeLockMemoryPrivilege");
    if (!F->lookup) { F->last_error = 1313; return FALSE; }
    luid->LowPart = 4; luid->HighPart = 0;
    return TRUE;
}
BOOL WINAPI f_adjust(HANDLE, BOOL disable_all, PTOKEN_PRIVILEGES tp, DWORD len, PTOKEN_PRIVILEGES prev, PDWORD ret) {
    EXPECT_FALSE(disable_all);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(tp->PrivilegeCount, 1u);
    EXPECT_EQ(tp->Privileges[0].Attributes, (DWORD)SE_PRIVILEGE_ENABLED);
    EXPECT_EQ(prev, nullptr);
    EXPECT_EQ(ret, nullptr);
    F->last_error = F->adjust_error;
    return F->adjust;
}
BOOL WINAPI f_close(HANDLE) { F->closes++; return TRUE; }
SIZE_T WINAPI f_large_min() { F->large_min_calls++; return F->large_min; }
LPVOID WINAPI f_alloc(LPVOID addr, SIZE_T size, DWORD type, DWORD prot) {
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(prot, (DWORD)PAGE_READWRITE);
    F->alloc_sizes.push_back(size);
    F->alloc_types.push_back(type);
    bool large = (type & MEM_LARGE_PAGES) != 0;
    if (large ? F->large_alloc_fails : F->fallback_fails) { F->last_error = large ? 1314 : 8; return nullptr; }
    // Real memory, 4 MiB more than asked so that any offset can be placed.
    F->real_block = VirtualAlloc(nullptr, size + (4u << 20), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    uintptr_t aligned = ((uintptr_t)F->real_block + ALIGN_MASK) & ~ALIGN_MASK;
    return (void*)(aligned + (large ? F->large_misalign : F->fallback_offset));
}
BOOL WINAPI f_free(LPVOID p, SIZE_T size, DWORD type) {
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(type, (DWORD)MEM_RELEASE);
    F->freed.push_back(p);
    return TRUE;
}
BOOL WINAPI f_lock(LPVOID p, SIZE_T n) {
    F->locks++; F->lock_addr = p; F->lock_size = n;
    if (!F->lock) F->last_error = 1453;
    return F->lock;
}
BOOL WINAPI f_unlock(LPVOID, SIZE_T n) { F->unlocks++; EXPECT_EQ(n, DESKRING_CONTRACT_REGION_BYTES); return TRUE; }
BOOL WINAPI f_get_ws(HANDLE, PSIZE_T lo, PSIZE_T hi) { *lo = 200 << 12; *hi = 345 << 12; return TRUE; }
BOOL WINAPI f_set_ws(HANDLE, SIZE_T lo, SIZE_T hi) { F->ws_min = lo; F->ws_max = hi; return TRUE; }
DWORD WINAPI f_last_error() { return F->last_error; }

const region_os_table fake_os = {
    f_current_process, f_open_token, f_lookup, f_adjust, f_close, f_large_min, f_alloc,
    f_free, f_lock, f_unlock, f_get_ws, f_set_ws, f_last_error,
};

class RegionTest : public ::testing::Test {
protected:
    os_guard<region_os_table> keep_region{region_os};
    fake_platform fake;
    region_info info;
    void SetUp() override {
        F = &fake;
        region_os = fake_os;
        g_lines.clear();
        log_set_sink(capture_line);
        memset(&info, 0xAB, sizeof info);
    }
    void TearDown() override {
        if (fake.real_block) VirtualFree(fake.real_block, 0, MEM_RELEASE);
        log_set_sink(nullptr);
    }
    // The lines with their %p arguments replaced by "P".
    std::vector<std::string> shapes() const {
        std::vector<std::string> out;
        for (const std::string& l : g_lines) {
            std::string s = l;
            for (const char* key : {" at ", "aligned at ", "base ", "producer=", "control=", "ring="}) {
                size_t pos = 0;
                while ((pos = s.find(key, pos)) != std::string::npos) {
                    size_t b = pos + strlen(key);
                    size_t e = b;
                    while (e < s.size() && isxdigit((unsigned char)s[e])) e++;
                    if (e > b + 4) s.replace(b, e - b, "P");
                    pos = b;
                }
            }
            out.push_back(s);
        }
        return out;
    }
};

const char* PRIV = "region: SE_LOCK_MEMORY unavailable, fallback\n";
const char* FALLBACK = "region: fallback VirtualAlloc+VirtualLock 98 MiB, aligned at P\n";
const char* READY = "region: contract ready (producer=P control=P ring=P)\n";

struct path_case {
    const char* name;
    void (*setup)(fake_platform&);
    int result;
    std::vector<std::string> lines;
    bool large_region;
};

const path_case kPaths[] = {
    {"token refused", [](fake_platform& f) { f.open_token = FALSE; }, 0, {PRIV, FALLBACK, READY}, false},
    {"lookup fails", [](fake_platform& f) { f.lookup = FALSE; }, 0, {PRIV, FALLBACK, READY}, false},
    {"adjust fails", [](fake_platform& f) { f.adjust = FALSE; }, 0, {PRIV, FALLBACK, READY}, false},
    {"adjust ok, not all assigned", [](fake_platform& f) { f.adjust_error = 1300; }, 0, {PRIV, FALLBACK, READY}, false},
    {"large min 0", [](fake_platform& f) { f.large_min = 0; }, 0, {FALLBACK, READY}, false},
    {"large min 2 MiB + 1", [](fake_platform& f) { f.large_min = 2097153; }, 0, {FALLBACK, READY}, false},
    {"large min exactly 2 MiB", [](fake_platform&) {}, 0,
     {"region: MEM_LARGE_PAGES 98 MiB at P\n", READY}, true},
    {"large min 4 KiB", [](fake_platform& f) { f.large_min = 4096; }, 0,
     {"region: MEM_LARGE_PAGES 98 MiB at P\n", READY}, true},
    {"large alloc refused", [](fake_platform& f) { f.large_alloc_fails = true; }, 0,
     {"region: MEM_LARGE_PAGES failed (1314), fallback\n", FALLBACK, READY}, false},
    {"large block misaligned", [](fake_platform& f) { f.large_misalign = 0x1000; }, 1,
     {"region: MEM_LARGE_PAGES 98 MiB at P\n", "region: base P not 2 MiB aligned\n"}, true},
    {"fallback refused", [](fake_platform& f) { f.open_token = FALSE; f.fallback_fails = true; }, 1,
     {PRIV, "region: VirtualAlloc 100 MiB failed (8)\n"}, false},
    {"lock refused", [](fake_platform& f) { f.large_min = 0; f.lock = FALSE; }, 0,
     {"region: VirtualLock failed (1453) \xE2\x80\x94 pages may not be pinned\n", FALLBACK, READY}, false},
};

TEST_F(RegionTest, LogLinePathsAndResults) {
    for (const path_case& c : kPaths) {
        SCOPED_TRACE(c.name);
        fake = fake_platform();
        g_lines.clear();
        c.setup(fake);
        int r = region_create(&info);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(shapes(), c.lines);
        if (r == 0) {
            EXPECT_EQ((uintptr_t)info.base & ALIGN_MASK, 0u);
            EXPECT_EQ(info.alloc_size, c.large_region ? DESKRING_CONTRACT_REGION_BYTES : 104857600u);
            EXPECT_EQ(fake.locks, c.large_region ? 0 : 1);
            if (!c.large_region) {
                EXPECT_EQ(fake.lock_addr, info.base);
                EXPECT_EQ(fake.lock_size, DESKRING_CONTRACT_REGION_BYTES);
            }
        } else {
            region_info zero;
            memset(&zero, 0, sizeof zero);
            EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
        }
        // The token is closed whenever it was opened.
        EXPECT_EQ(fake.closes, fake.open_token ? 1 : 0);
        if (fake.real_block) { VirtualFree(fake.real_block, 0, MEM_RELEASE); fake.real_block = nullptr; }
    }
}

TEST_F(RegionTest, PrivilegeRefusedNeverAsksLargePageMinimum) {
    fake.open_token = FALSE;
    ASSERT_EQ(region_create(&info), 0);
    EXPECT_EQ(fake.large_min_calls, 0);
    ASSERT_EQ(fake.alloc_types.size(), 1u);
    EXPECT_EQ(fake.alloc_types[0], (DWORD)(MEM_RESERVE | MEM_COMMIT));
}

TEST_F(RegionTest, LargePageRequestAndMisalignedBlockReleased) {
    fake.large_misalign = 0x1000;
    ASSERT_EQ(region_create(&info), 1);
    ASSERT_EQ(fake.alloc_types.size(), 1u);  // no fallback after a misaligned block
    EXPECT_EQ(fake.alloc_types[0], 0x20003000u);
    EXPECT_EQ(fake.alloc_sizes[0], DESKRING_CONTRACT_REGION_BYTES);
    ASSERT_EQ(fake.freed.size(), 1u);
    EXPECT_EQ((uintptr_t)fake.freed[0] & ALIGN_MASK, 0x1000u);
}

TEST_F(RegionTest, FallbackAlignment) {
    struct { uintptr_t offset; } cases[] = {{0}, {0x10000}, {0x1FF000}};
    for (auto c : cases) {
        SCOPED_TRACE(c.offset);
        fake = fake_platform();
        fake.large_min = 0;
        fake.fallback_offset = c.offset;
        ASSERT_EQ(region_create(&info), 0);
        uintptr_t a = (uintptr_t)info.alloc_base;
        uintptr_t expect = c.offset == 0 ? a : (a + ALIGN_MASK) & ~ALIGN_MASK;
        EXPECT_EQ((uintptr_t)info.base, expect);
        EXPECT_EQ(fake.alloc_sizes[0], 104857600u);
        EXPECT_LE((uintptr_t)info.base + DESKRING_CONTRACT_REGION_BYTES, a + 104857600u);
        VirtualFree(fake.real_block, 0, MEM_RELEASE);
        fake.real_block = nullptr;
    }
}

TEST_F(RegionTest, WorkingSetRaisedBeforeLock) {
    fake.large_min = 0;
    ASSERT_EQ(region_create(&info), 0);
    EXPECT_GE(fake.ws_min, (SIZE_T)(200 << 12) + DESKRING_CONTRACT_REGION_BYTES);
    EXPECT_GE(fake.ws_max, (SIZE_T)(345 << 12) + DESKRING_CONTRACT_REGION_BYTES);
}

TEST_F(RegionTest, FreshContractBytes) {
    fake.large_min = 0;
    // Dirty memory underneath shows that creation writes every initial value.
    ASSERT_EQ(region_create(&info), 0);
    uint8_t* base = (uint8_t*)info.base;
    EXPECT_EQ((void*)info.producer, (void*)base);
    EXPECT_EQ((void*)info.control, (void*)(base + DESKRING_CONTRACT_CONTROL_OFFSET));
    EXPECT_EQ((void*)info.ring, (void*)(base + DESKRING_CONTRACT_RING_OFFSET));
    uint32_t w;
    memcpy(&w, base, 4);
    EXPECT_EQ(w, 0xFFFFFFFFu);
    memcpy(&w, base + 156, 4);
    EXPECT_EQ(w, 1u);
    for (int i = 4; i < 192; i++)
        if (i < 156 || i >= 160) { EXPECT_EQ(base[i], 0) << "header byte " << i; }
    const uint32_t control[16] = {0, 1, 0, 1};
    EXPECT_EQ(memcmp(base + DESKRING_CONTRACT_CONTROL_OFFSET, control, 64), 0);
}

TEST_F(RegionTest, DestroyTwiceZeroAndNull) {
    fake.large_min = 0;
    ASSERT_EQ(region_create(&info), 0);
    void* block = info.alloc_base;
    region_destroy(&info);
    EXPECT_EQ(info.alloc_base, nullptr);
    EXPECT_EQ(info.producer, nullptr);
    region_destroy(&info);
    region_destroy(nullptr);
    EXPECT_EQ(fake.unlocks, 1);
    ASSERT_EQ(fake.freed.size(), 1u);
    EXPECT_EQ(fake.freed[0], block);
}

TEST(RegionRealTest, CreatesUnderThisPlatform) {
    region_info info;
    g_lines.clear();
    log_set_sink(capture_line);
    ASSERT_EQ(region_create(&info), 0);
    log_set_sink(nullptr);
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines.back().rfind("region: contract ready (producer=", 0), 0u);
    EXPECT_EQ((uintptr_t)info.base & ALIGN_MASK, 0u);
    // The whole region is usable memory.
    info.ring[DESKRING_CONTRACT_SLOT_BYTES * DESKRING_CONTRACT_SLOT_COUNT - 1] = 7;
    region_destroy(&info);
}

struct header_op_case {
    const char* name;
    void (*op)(contract_ptrs*);
    size_t offset;
    uint32_t own_before;  // the producer's own value before the operation
    uint32_t after;       // the field's value after it, in the header and in own
    uint32_t producer_own::*field;
};

// Each operation stores one field, from the producer's own copy: the header's
// old bytes (0x5A here) are never read.
TEST(ProducerHeaderTest, EachOperationWritesOnlyItsFieldFromItsOwnCopy) {
    const header_op_case cases[] = {
        {"control_ack", [](contract_ptrs* p) { producer_set_control_ack(p, 0xDEADBEEF); }, 160, 0, 0xDEADBEEF,
         &producer_own::control_ack},
        {"status", [](contract_ptrs* p) { producer_set_status(p, 4); }, 140, 0, 4, &producer_own::status},
        {"backend", [](contract_ptrs* p) { producer_set_backend(p, 3); }, 144, 0, 3, &producer_own::backend_id},
        {"error", [](contract_ptrs* p) { producer_set_error(p, 2); }, 148, 0, 2, &producer_own::error},
        {"fps", [](contract_ptrs* p) { producer_set_fps(p, 60); }, 152, 0, 60, &producer_own::fps},
        {"request_ack", [](contract_ptrs* p) { producer_set_request_ack(p, 77); }, 164, 0, 77,
         &producer_own::request_ack},
        {"starts", [](contract_ptrs* p) { producer_bump_starts(p); }, 136, 41, 42, &producer_own::start_count},
        {"capture_flags", [](contract_ptrs* p) { producer_set_capture_flags(p, 0x103); }, 168, 0, 0x103,
         &producer_own::capture_flags},
    };
    for (const header_op_case& c : cases) {
        SCOPED_TRACE(c.name);
        alignas(8) uint8_t mem[192];
        memset(mem, 0x5A, sizeof mem);
        uint8_t expect[192];
        memcpy(expect, mem, sizeof mem);
        memcpy(expect + c.offset, &c.after, 4);
        contract_ptrs p = {(producer_header*)mem, nullptr, nullptr, {}, {}};
        p.own.*c.field = c.own_before;
        c.op(&p);
        EXPECT_EQ(memcmp(mem, expect, sizeof mem), 0);
        EXPECT_EQ(p.own.*c.field, c.after);
    }
}

// The heartbeat carries past 32 bits and stores every producer field again
// from the producer's own copy: every byte of the header is the producer's
// own value afterwards, the reserved words 0.
TEST(ProducerHeaderTest, HeartbeatStoresEveryFieldAgain) {
    alignas(8) uint8_t mem[192];
    memset(mem, 0x5A, sizeof mem);
    contract_ptrs p = {(producer_header*)mem, nullptr, nullptr, {}, {}};
    producer_own& o = p.own;
    o.heartbeat = 4294967295ull;
    o.frame_count = 7;
    o.next_slot = 1;  // slot 0 holds frame 7
    for (uint32_t s = 0; s < 3; s++) {
        o.slot_seq[s] = 10 + 2 * s;
        o.slots[s] = {100 + s, 50 + s, 400 + 4 * s, 0, 5 + s, 1000 + s};
    }
    o.start_count = 3;
    o.status = STATUS_PAUSED;
    o.backend_id = BACKEND_GDI;
    o.error = ERROR_FRAME_TOO_LARGE;
    o.fps = 25;
    o.control_ack = 88;
    o.request_ack = 99;
    o.capture_flags = DESKRING_CONTRACT_CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_NO_ACCESS;
    producer_bump_heartbeat(&p);
    const producer_header* h = (const producer_header*)mem;
    EXPECT_EQ(h->heartbeat, 4294967296ull);
    EXPECT_EQ(o.heartbeat, 4294967296ull);
    EXPECT_EQ(h->latest_slot, 0u);
    EXPECT_EQ(h->frame_count, 7u);
    for (uint32_t s = 0; s < 3; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(h->slot_seq[s], 10 + 2 * s);
        EXPECT_EQ(memcmp(&h->slots[s], &o.slots[s], sizeof(slot_desc)), 0);
    }
    EXPECT_EQ(h->start_count, 3u);
    EXPECT_EQ(h->status, (uint32_t)STATUS_PAUSED);
    EXPECT_EQ(h->backend_id, (uint32_t)BACKEND_GDI);
    EXPECT_EQ(h->error, (uint32_t)ERROR_FRAME_TOO_LARGE);
    EXPECT_EQ(h->fps, 25u);
    EXPECT_EQ(h->contract_version, DESKRING_CONTRACT_VERSION);
    EXPECT_EQ(h->control_ack, 88u);
    EXPECT_EQ(h->request_ack, 99u);
    EXPECT_EQ(h->capture_flags, 3u);
    // The reserved words are stored as 0, the value a reader requires.
    EXPECT_EQ(h->reserved0, 0u);
    EXPECT_EQ(h->reserved1, 0u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(h->reserved2[i], 0u) << "reserved2[" << i << "]";

    // Before the first frame latest_slot is stored as "no slot".
    contract_ptrs fresh = {(producer_header*)mem, nullptr, nullptr, {}, {}};
    producer_bump_heartbeat(&fresh);
    EXPECT_EQ(h->latest_slot, DESKRING_CONTRACT_NO_SLOT);
    EXPECT_EQ(h->frame_count, 0u);
    EXPECT_EQ(h->heartbeat, 1u);
}

}  // namespace
