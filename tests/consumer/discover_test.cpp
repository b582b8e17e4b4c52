// Finding regions in a process's memory without the producer's log: the
// scan's candidates (2 MiB boundaries where the region fits inside one
// readable range) and its residency rule, over fake address spaces.
// Standard C++ only: built by the cross build (run under Wine) and by the
// native build (run directly).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deskring/deskring.h"
#include "consumer/array_grow.h"
#include "consumer/discover.h"

namespace {

// A producer header as region_create leaves it: one that passes the check.
deskring_producer_header valid_header() {
    deskring_producer_header h;
    memset(&h, 0, sizeof h);
    h.contract_version = DESKRING_CONTRACT_VERSION;
    h.latest_slot = DESKRING_CONTRACT_NO_SLOT;
    h.status = DESKRING_CONTRACT_STATUS_RUNNING;
    h.backend_id = DESKRING_CONTRACT_BACKEND_GDI;
    return h;
}

// Candidates: every 2 MiB boundary inside a range where the region fits, not
// only a range's start; ranges smaller than a region are not looked into,
// and only resident candidates are read.
struct fake_memory {
    uint64_t at;  // address of mem[0]
    std::vector<uint8_t>* mem;
};
int fake_read(void* ctx, uint64_t addr, void* dst, size_t n) {
    fake_memory* m = static_cast<fake_memory*>(ctx);
    if (addr < m->at || addr - m->at > m->mem->size() || n > m->mem->size() - (addr - m->at)) {
        memset(dst, 0, n);
        return 0;
    }
    memcpy(dst, m->mem->data() + (addr - m->at), n);
    return 0;
}

TEST(DeskringDiscover, FindsTheRegionInsideALargerAllocation) {
    // A 100 MiB allocation starting 64 KiB past a 2 MiB boundary: the region
    // begins at the next boundary, inside the mapping.
    const uint64_t alloc = 0x40010000ull, alloc_bytes = 100ull << 20;
    const uint64_t base = 0x40200000ull;
    std::vector<uint8_t> mem(alloc_bytes, 0);
    const deskring_producer_header h = valid_header();
    memcpy(mem.data() + (base - alloc), &h, sizeof h);
    fake_memory m = {alloc, &mem};
    struct {
        const char* name;
        std::vector<discover_range> ranges;
        size_t count;
    } cases[] = {
        {"one mapping", {{alloc, alloc + alloc_bytes}}, 1},
        // Neither piece can hold a region: neither is looked into.
        {"split in two contiguous mappings", {{alloc, alloc + 0x300000}, {alloc + 0x300000, alloc + alloc_bytes}}, 0},
        {"a hole inside", {{alloc, alloc + 0x300000}, {alloc + 0x400000, alloc + alloc_bytes}}, 0},
        {"too short", {{alloc, base + DESKRING_CONTRACT_REGION_BYTES - 4096}}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t found[4] = {0};
        discover_result res;
        discover_in_ranges(c.ranges.data(), c.ranges.size(), fake_read, &m, found, 4, &res);
        EXPECT_EQ(res.count, c.count);
        if (c.count) {
            EXPECT_EQ(found[0], base);
        }
    }
    // A second contract in the same run: two regions.
    memcpy(mem.data() + (base + DESKRING_CONTRACT_ALIGN - alloc), &h, sizeof h);
    discover_range one = {alloc, alloc + alloc_bytes};
    uint64_t found[4] = {0};
    discover_result res;
    discover_in_ranges(&one, 1, fake_read, &m, found, 4, &res);
    EXPECT_EQ(res.count, 1u);  // the second no longer fits 98 MiB inside 100 MiB
    discover_range longer = {alloc, alloc + alloc_bytes + DESKRING_CONTRACT_ALIGN};
    discover_in_ranges(&longer, 1, fake_read, &m, found, 4, &res);
    EXPECT_EQ(res.count, 2u);
    EXPECT_EQ(found[1], base + DESKRING_CONTRACT_ALIGN);
}

// Only the candidates the residency answer names are read: a candidate whose
// header page is not resident is counted, never read, never found.
struct residency_probe {
    uint64_t resident;       // the one resident candidate, or 0 for "cannot be told"
    bool tell;               // false: every page counts as resident
    std::vector<uint64_t> asked;
    std::vector<uint64_t> reads;
    fake_memory* m;
};
int probe_resident(void* ctx, uint64_t addr) {
    residency_probe* p = static_cast<residency_probe*>(ctx);
    p->asked.push_back(addr);
    return !p->tell || addr == p->resident;
}
int probe_read(void* ctx, uint64_t addr, void* dst, size_t n) {
    residency_probe* p = static_cast<residency_probe*>(ctx);
    p->reads.push_back(addr & ~(DESKRING_CONTRACT_ALIGN - 1));
    return fake_read(p->m, addr, dst, n);
}

TEST(DeskringDiscover, ReadsOnlyResidentCandidates) {
    const uint64_t alloc = 0x40200000ull, alloc_bytes = 104ull << 20;  // 4 candidates
    std::vector<uint8_t> mem(alloc_bytes, 0);
    const deskring_producer_header h = valid_header();
    const uint64_t base = alloc + 2 * DESKRING_CONTRACT_ALIGN;
    memcpy(mem.data() + (base - alloc), &h, sizeof h);
    fake_memory m = {alloc, &mem};
    discover_range one = {alloc, alloc + alloc_bytes};
    struct {
        const char* name;
        bool tell;
        uint64_t resident;
        size_t read, count;
    } cases[] = {
        {"only the region's header page resident", true, base, 1, 1},
        {"the region's header page not resident", true, alloc, 1, 0},
        {"residency cannot be told: every candidate read", false, 0, 4, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        residency_probe p = {c.resident, c.tell, {}, {}, &m};
        uint64_t found[4] = {0};
        discover_result res;
        discover_resident_ranges(&one, 1, probe_read, &p, probe_resident, &p, found, 4, &res);
        EXPECT_EQ(res.candidates, 4u);
        EXPECT_EQ(p.asked.size(), 4u);
        EXPECT_EQ(res.read, c.read);
        EXPECT_EQ(res.count, c.count);
        for (uint64_t a : p.reads) {
            if (c.tell) {
                EXPECT_EQ(a, c.resident) << "a candidate that is not resident was read";
            }
        }
        if (c.count) {
            EXPECT_EQ(found[0], base);
        }
    }
}

// The lists the scan and the name lookup build (a process's ranges, the pids
// of a name) grow through one helper: room for what is needed, doubling from
// the first capacity; a size that cannot be allocated is refused with the
// array left as it was.
TEST(ArrayGrow, DoublesAndRefusesWhatCannotBeAllocated) {
    discover_range* items = nullptr;
    size_t cap = 0;
    struct {
        size_t need, cap;
    } steps[] = {{0, 0}, {1, 256}, {256, 256}, {257, 512}, {1500, 2048}};
    for (auto& s : steps) {
        ASSERT_EQ(array_grow(&items, &cap, s.need, 256), 0) << s.need;
        EXPECT_EQ(cap, s.cap) << s.need;
    }
    items[cap - 1].end = 7;  // the whole capacity is there to write
    discover_range* before = items;
    EXPECT_EQ(array_grow(&items, &cap, SIZE_MAX / sizeof(discover_range) + 1, 256), 1);
    EXPECT_EQ(array_grow(&items, &cap, SIZE_MAX, 256), 1);
    EXPECT_EQ(items, before);
    EXPECT_EQ(cap, 2048u);
    EXPECT_EQ(items[cap - 1].end, 7u);
    free(items);
}

}  // namespace
