// The region in a virtual machine's memory: synthetic guests whose page
// tables are written as an x86-64 guest writes them, read through the
// library's guest accessor (the caller's callbacks and a guest RAM file).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <random>
#include <vector>

#include "deskring/deskring.h"
#include "consumer/deskring_os.h"
#include "consumer/guest_file.h"
#include "consumer/guest_memory.h"
#include "guest_image.h"
#include "tests/support/os_guard.h"

namespace {

const uint64_t MIB = 1ull << 20;
const uint64_t GIB = 1ull << 30;

// Guest RAM in vectors: a low window from 0 and, optionally, one from 4 GiB.
struct test_guest {
    std::vector<uint8_t> low, high;
    guest_image img;
    int torn = 0;           // reads of torn_gpa's page left to come back garbled
    uint64_t torn_gpa = 0;
    explicit test_guest(uint64_t low_bytes = 256 * MIB, uint64_t high_bytes = 0)
        : low(low_bytes), high(high_bytes) {
        img.add_window(0, low_bytes, low.data());
        if (high_bytes) img.add_window(4 * GIB, high_bytes, high.data());
        img.mark(0, 1 * MIB);  // the first MiB: firmware, never handed out
    }
    std::vector<deskring_guest_range> ranges() const {
        std::vector<deskring_guest_range> r = {{0, low.size(), 0}};
        if (!high.empty()) r.push_back({4 * GIB, high.size(), low.size()});
        return r;
    }
    // A region under a new page-table base; large(c) picks 2 MiB pages.
    template <class F>
    guest_region add_region(uint64_t gva, F large) {
        guest_region r;
        r.build(&img, img.page(), gva, large);
        r.init_contract();
        return r;
    }
};

int guest_read(void* ctx, uint64_t gpa, void* dst, size_t n) {
    test_guest* g = static_cast<test_guest*>(ctx);
    uint8_t* p = g->img.at(gpa);
    if (!p || !g->img.at(gpa + n - 1)) return 1;
    if (g->torn > 0 && gpa / GUEST_PAGE_BYTES == g->torn_gpa / GUEST_PAGE_BYTES) {
        g->torn--;
        memset(dst, 0xFF, n);
        return 0;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    memcpy(dst, p, n);
    std::atomic_thread_fence(std::memory_order_acquire);
    return 0;
}

int guest_write(void* ctx, uint64_t gpa, const void* src, size_t n) {
    test_guest* g = static_cast<test_guest*>(ctx);
    uint8_t* p = g->img.at(gpa);
    if (!p || !g->img.at(gpa + n - 1)) return 1;
    std::atomic_thread_fence(std::memory_order_release);
    if (n == 4) *reinterpret_cast<volatile uint32_t*>(p) = *static_cast<const uint32_t*>(src);
    else memcpy(p, src, n);
    std::atomic_thread_fence(std::memory_order_release);
    return 0;
}

int attach(test_guest& g, deskring** d, uint64_t cr3 = 0, uint64_t gva = 0) {
    static deskring_guest_memory mem;
    mem = {&g, guest_read, guest_write, nullptr};
    std::vector<deskring_guest_range> r = g.ranges();
    deskring_guest_options o;
    memset(&o, 0, sizeof o);
    o.ranges = r.data();
    o.range_count = r.size();
    o.cr3 = cr3;
    o.gva = gva;
    o.writable = 1;
    return deskring_attach_guest_memory(&mem, &o, d);
}

// A 2 MiB-aligned user address 2 MiB below a 1 GiB boundary: the region's
// first chunk is in one page directory, the rest in the next.
const uint64_t GVA_ACROSS_1G = 0x00007F0040000000ull - 2 * MIB;
// 2 MiB below a 512 GiB boundary: a new PML4 entry after the first chunk.
const uint64_t GVA_ACROSS_512G = 0x0000008000000000ull - 2 * MIB;

bool all_small(uint32_t) { return false; }
bool all_large(uint32_t) { return true; }
bool every_other(uint32_t c) { return c % 2 == 1; }

// ---- machine layouts ------------------------------------------------------------------

struct layout_case {
    const char* machine;
    uint64_t ram;
    size_t ranges;
    uint64_t low;  // bytes below 4 GiB
};

TEST(GuestLayout, QemuMachineTypesSplitRamAroundTheHole) {
    const layout_case cases[] = {
        {"pc", 2 * GIB, 1, 2 * GIB},
        {"pc", 3 * GIB + 256 * MIB, 1, 3 * GIB + 256 * MIB},  // below 3.5 GiB: all low
        {"pc", 3 * GIB + 512 * MIB, 2, 3 * GIB},              // 3.5 GiB: split at 3 GiB
        {"pc", 16 * GIB, 2, 3 * GIB},
        {"q35", 2 * GIB + 512 * MIB, 1, 2 * GIB + 512 * MIB},
        {"q35", 2 * GIB + 768 * MIB, 2, 2 * GIB},              // 2.75 GiB: split at 2 GiB
        {"q35", 16 * GIB, 2, 2 * GIB},
        {"raw", 16 * GIB, 1, 16 * GIB},
        {"isapc", 1 * GIB, 0, 0},
        {"pc", 0, 0, 0},
    };
    for (const layout_case& c : cases) {
        guest_range r[2];
        size_t n = guest_machine_ranges(c.machine, c.ram, r);
        ASSERT_EQ(n, c.ranges) << c.machine << " " << c.ram;
        if (n == 0) continue;
        EXPECT_EQ(r[0].gpa, 0u);
        EXPECT_EQ(r[0].size, c.low);
        EXPECT_EQ(r[0].file_offset, 0u);
        if (n == 2) {
            EXPECT_EQ(r[1].gpa, 4 * GIB) << c.machine;
            EXPECT_EQ(r[1].file_offset, c.low);
            EXPECT_EQ(r[1].size, c.ram - c.low);
        }
    }
}

// ---- finding the region -----------------------------------------------------------------

struct find_case {
    const char* name;
    uint64_t gva;
    bool (*large)(uint32_t);
    uint32_t large_chunks;
};

TEST(GuestFind, RebuildsTheRegionFromThePageTables) {
    const find_case cases[] = {
        {"4 KiB pages across a 1 GiB directory boundary", GVA_ACROSS_1G, all_small, 0},
        {"2 MiB pages across a 1 GiB directory boundary", GVA_ACROSS_1G, all_large, 49},
        {"mixed pages", GVA_ACROSS_1G, every_other, 24},
        {"4 KiB pages across a 512 GiB boundary", GVA_ACROSS_512G, all_small, 0},
        {"2 MiB pages low in the address space", 0x0000000000200000ull, all_large, 49},
    };
    for (const find_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_guest g(256 * MIB, 64 * MIB);
        guest_region r = g.add_region(c.gva, c.large);
        deskring* d = nullptr;
        ASSERT_EQ(attach(g, &d), DESKRING_OK) << deskring_last_message();
        deskring_guest_info info;
        ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
        EXPECT_EQ(info.cr3, r.cr3);
        EXPECT_EQ(info.gva, c.gva);
        EXPECT_EQ(deskring_base(d), c.gva);
        EXPECT_EQ(info.header_gpa, r.pages[0]);
        EXPECT_EQ(info.large_pages, c.large_chunks);
        EXPECT_GE(info.header_pages, 1u);
        // Bytes at the end of the ring come from the page the tables name.
        const uint64_t last = DESKRING_CONTRACT_REGION_BYTES - 8;
        uint64_t mark = 0x1122334455667788ull;
        r.write(last, &mark, 8);
        std::vector<uint32_t> px;
        r.publish(64, 32, &px);
        std::vector<uint32_t> got(64 * 32);
        deskring_frame_info fi;
        ASSERT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, &fi), DESKRING_OK);
        EXPECT_EQ(got, px);
        deskring_detach(d);
    }
}

// Decoys around one real region: none of them may count.
struct decoy_case {
    const char* name;
    void (*add)(test_guest& g, guest_region& real);
};

void kernel_mapping(test_guest& g, guest_region& real) {
    // The kernel's own map of physical memory, in the upper half of the same
    // tables: the same header page, no U/S anywhere.
    for (uint32_t i = 0; i < GUEST_REGION_PAGES; i++)
        g.img.map4k(real.cr3, 0xFFFF800000000000ull + real.pages[i], real.pages[i], false);
}

void kernel_mapping_user_leaf(test_guest& g, guest_region& real) {
    // The same, with U/S on the leaf entries only (the tables above lack it),
    // at a lower-half address.
    const uint64_t va = 0x0000100000000000ull;
    for (uint32_t i = 0; i < GUEST_REGION_PAGES; i++) {
        uint64_t* e = g.img.entry(real.cr3, va + i * GUEST_PAGE_BYTES, 1, false);
        *e = real.pages[i] | PTE_PRESENT | IMG_RW | PTE_USER;
    }
}

void unmapped_header(test_guest& g, guest_region& real) {
    // A page holding a copy of the header that no table maps.
    uint64_t p = g.img.page();
    real.read(0, g.img.at(p), 4096);
}

void copy_without_user_directory(test_guest& g, guest_region&) {
    // A whole second region whose directory entries lack U/S.
    guest_region r;
    r.build(&g.img, g.img.page(), 0x0000200000000000ull, all_small);
    r.init_contract();
    for (uint32_t c = 0; c < GUEST_REGION_CHUNKS; c++) {
        uint64_t* pde = g.img.entry(r.cr3, r.gva + c * GUEST_LARGE_BYTES, 2, true);
        *pde &= ~PTE_USER;
    }
}

void copy_with_a_hole(test_guest& g, guest_region&) {
    // A second region with one page of its last slot not present.
    guest_region r;
    r.build(&g.img, g.img.page(), 0x0000300000000000ull, all_small);
    r.init_contract();
    *g.img.entry(r.cr3, r.gva + DESKRING_CONTRACT_REGION_BYTES - GUEST_PAGE_BYTES, 1, true) &= ~PTE_PRESENT;
}

void copy_not_aligned(test_guest& g, guest_region& real) {
    // The header's pages mapped again at an address 4 KiB past a 2 MiB
    // boundary: no region starts there.
    for (uint32_t i = 0; i < GUEST_REGION_PAGES; i++)
        g.img.map4k(real.cr3, 0x0000400000001000ull + i * GUEST_PAGE_BYTES, real.pages[i], true);
}

TEST(GuestFind, DecoysAreRefused) {
    const decoy_case cases[] = {
        {"kernel mapping of the same pages without U/S", kernel_mapping},
        {"U/S on the leaf only", kernel_mapping_user_leaf},
        {"header page not mapped by user tables", unmapped_header},
        {"a region whose directory entries lack U/S", copy_without_user_directory},
        {"a region with a page not present", copy_with_a_hole},
        {"the pages mapped again off the 2 MiB grid", copy_not_aligned},
    };
    for (const decoy_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_guest g;
        guest_region real = g.add_region(GVA_ACROSS_1G, all_small);
        c.add(g, real);
        deskring* d = nullptr;
        ASSERT_EQ(attach(g, &d), DESKRING_OK) << deskring_last_message();
        deskring_guest_info info;
        ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
        EXPECT_EQ(info.header_gpa, real.pages[0]);
        EXPECT_EQ(info.gva, GVA_ACROSS_1G);
        deskring_detach(d);
        // The real region's user mapping gone: the decoy alone is no region.
        for (uint64_t va : {real.gva, real.gva + DESKRING_CONTRACT_REGION_BYTES - 1})
            g.img.word(real.cr3 + ((va >> 39) & 511u) * 8u) = 0;
        EXPECT_EQ(attach(g, &d), DESKRING_NOT_FOUND);
        EXPECT_EQ(d, nullptr);
    }
}

TEST(GuestFind, NoRegionIsNotFoundAndDecoysAloneAreNone) {
    test_guest g;
    deskring* d = nullptr;
    EXPECT_EQ(attach(g, &d), DESKRING_NOT_FOUND);
    EXPECT_EQ(d, nullptr);
    guest_region r = g.add_region(0x0000500000000000ull, all_small);
    copy_without_user_directory(g, r);
    unmapped_header(g, r);
    // The one mapped region's tables torn down: only decoys remain.
    g.img.word(r.cr3 + ((r.gva >> 39) & 511u) * 8u) = 0;
    EXPECT_EQ(attach(g, &d), DESKRING_NOT_FOUND);
    EXPECT_NE(std::string(deskring_last_message()).find("header pages seen"), std::string::npos);
}

TEST(GuestFind, TwoRegionsAreAmbiguousWithTheirRootsAndAddresses) {
    // Two producers at different addresses, and two at one address (two
    // processes of one program): each candidate named by its root, address
    // and header; the root (cr3) picks one in both cases, the address only
    // where they differ.
    for (bool same_address : {false, true}) {
        SCOPED_TRACE(same_address ? "at one address" : "at two addresses");
        test_guest g(320 * MIB);
        guest_region b = g.add_region(same_address ? GVA_ACROSS_1G : 0x0000600000000000ull, all_large);
        guest_region a = g.add_region(GVA_ACROSS_1G, all_small);
        deskring* d = nullptr;
        EXPECT_EQ(attach(g, &d), DESKRING_AMBIGUOUS);
        const std::string msg = deskring_last_message();
        for (const guest_region* r : {&a, &b}) {
            char want[160];
            snprintf(want, sizeof want, "root (cr3) 0x%llx, address 0x%llx, header at 0x%llx",
                     (unsigned long long)r->cr3, (unsigned long long)r->gva, (unsigned long long)r->pages[0]);
            EXPECT_NE(msg.find(want), std::string::npos) << msg;
        }
        EXPECT_NE(msg.find("give the root as cr3"), std::string::npos) << msg;
        deskring_guest_info info;
        if (!same_address) {
            ASSERT_EQ(attach(g, &d, 0, b.gva), DESKRING_OK);
            ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
            EXPECT_EQ(info.header_gpa, b.pages[0]);
            deskring_detach(d);
        } else {
            EXPECT_EQ(attach(g, &d, 0, b.gva), DESKRING_AMBIGUOUS);
        }
        for (const guest_region* r : {&a, &b}) {
            ASSERT_EQ(attach(g, &d, r->cr3, 0), DESKRING_OK);
            ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
            EXPECT_EQ(info.header_gpa, r->pages[0]);
            EXPECT_EQ(info.cr3, r->cr3);
            EXPECT_EQ(info.bytes_read, 0u);  // through the root: no search of all memory
            deskring_detach(d);
        }
    }
}

// A second root sharing the region's user half, as KVA shadowing keeps one
// per process.
uint64_t shadow_root(test_guest& g, const guest_region& r) {
    const uint64_t shadow = g.img.page();
    memcpy(g.img.at(shadow), g.img.at(r.cr3), 2048);
    return shadow;
}

TEST(GuestFind, OneRegionMappedByTwoBasesIsOneRegion) {
    // Two page-table bases sharing the user half (a system that keeps a
    // second top-level table per process, or a region shared by two).
    test_guest g;
    guest_region a = g.add_region(GVA_ACROSS_1G, all_small);
    shadow_root(g, a);
    deskring* d = nullptr;
    ASSERT_EQ(attach(g, &d), DESKRING_OK) << deskring_last_message();
    deskring_detach(d);
}

struct shortcut_case {
    const char* name;
    bool give_cr3, give_gva;
    bool wrong_cr3, wrong_gva;
    int want;
};

TEST(GuestFind, ShortcutsAreUsedInsteadOfTheSearch) {
    const shortcut_case cases[] = {
        {"cr3", true, false, false, false, DESKRING_OK},
        {"gva", false, true, false, false, DESKRING_OK},
        {"cr3 and gva", true, true, false, false, DESKRING_OK},
        {"another process's cr3", true, false, true, false, DESKRING_NOT_FOUND},
        {"another address", false, true, false, true, DESKRING_NOT_FOUND},
        {"cr3 and another address", true, true, false, true, DESKRING_NOT_FOUND},
    };
    test_guest g;
    guest_region r = g.add_region(GVA_ACROSS_1G, every_other);
    const uint64_t other_cr3 = g.img.page();
    g.img.map4k(other_cr3, 0x10000, g.img.page(), true);
    for (const shortcut_case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t cr3 = c.give_cr3 ? (c.wrong_cr3 ? other_cr3 : r.cr3 | 0x5) : 0;  // low bits: PCID, ignored
        uint64_t gva = c.give_gva ? (c.wrong_gva ? r.gva + GUEST_LARGE_BYTES : r.gva) : 0;
        deskring* d = nullptr;
        ASSERT_EQ(attach(g, &d, cr3, gva), c.want) << deskring_last_message();
        if (d) {
            deskring_guest_info info;
            ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
            EXPECT_EQ(info.header_gpa, r.pages[0]);
            if (c.give_cr3) {
                EXPECT_EQ(info.bytes_read, 0u);
            }
        }
        deskring_detach(d);
    }
}

// ---- hostile guests ------------------------------------------------------------------------
//
// Whatever a guest writes into its RAM, the search's work stays linear in
// RAM and its memory bounded: asserted as counted work (table pages looked
// up per level, passes, chains tried) and as the peak of the bytes it holds
// through its allocation table, never as time.

size_t alloc_now = 0, alloc_peak = 0;
void* counted_alloc(size_t n) {
    alloc_now += n;
    if (alloc_now > alloc_peak) alloc_peak = alloc_now;
    return malloc(n);
}
void counted_free(void* p, size_t n) {
    alloc_now -= n;
    free(p);
}

struct located {
    int rc;
    guest_stats st;
    guest_map* map;
    size_t peak;
    located() : rc(0), map(static_cast<guest_map*>(calloc(1, sizeof(guest_map)))), peak(0) { memset(&st, 0, sizeof st); }
    ~located() { free(map); }
};

// guest_locate over the test guest, its allocations counted.
void locate(test_guest& g, located* out, uint64_t cr3 = 0, uint64_t gva = 0) {
    guest_phys m;
    memset(&m, 0, sizeof m);
    m.ctx = &g;
    m.read = guest_read;
    std::vector<deskring_guest_range> r = g.ranges();
    for (size_t i = 0; i < r.size(); i++) m.ranges[i] = {r[i].gpa, r[i].size, r[i].file_offset};
    m.range_count = r.size();
    os_guard<guest_search_os_table> keep_search{guest_search_os};
    guest_search_os = {counted_alloc, counted_free};
    alloc_now = alloc_peak = 0;
    guest_hint h = {cr3, gva};
    out->rc = guest_locate(&m, &h, out->map, &out->st);
    out->peak = alloc_peak;
    EXPECT_EQ(alloc_now, 0u) << "the search gave back all it took";
    // The search's own figure counts every allocation it makes (the map's
    // page set too), so the bound asserted on `peak` holds for what it reports.
    EXPECT_EQ(out->st.peak_bytes, alloc_peak) << "peak_bytes leaves out some of what the search held";
}

const uint64_t ENTRY_FLAGS = PTE_PRESENT | IMG_RW | PTE_USER;

std::string found_list(const guest_stats& st) {
    std::string out;
    char line[160];
    for (size_t i = 0; i < st.found && i < GUEST_MAX_FOUND; i++) {
        snprintf(line, sizeof line, " [root 0x%llx gva 0x%llx header 0x%llx]", (unsigned long long)st.found_cr3[i],
                 (unsigned long long)st.found_gva[i], (unsigned long long)st.found_gpa[i]);
        out += line;
    }
    return out;
}

// A page whose entries all point at itself; with to_header, entry 0 maps a
// copy of the header (so the page links to a header at every level).
uint64_t self_loop(test_guest& g, guest_region& real, bool to_header, uint32_t loops = 512) {
    const uint64_t p = g.img.page();
    for (uint32_t i = 0; i < loops; i++) g.img.word(p + i * 8) = p | ENTRY_FLAGS;
    if (to_header) {
        const uint64_t h = g.img.page();
        real.read(0, g.img.at(h), 4096);
        g.img.word(p) = h | ENTRY_FLAGS;
    }
    return p;
}

struct hostile_case {
    const char* name;
    void (*add)(test_guest& g, guest_region& real);
    int want;                 // with the real region in place
    uint64_t max_tables;      // table pages looked up at any one level, at most
};

void loop_alone(test_guest& g, guest_region& real) { self_loop(g, real, false); }
void loop_to_header(test_guest& g, guest_region& real) { self_loop(g, real, true); }
void loop_half(test_guest& g, guest_region& real) { self_loop(g, real, true, 256); }
void many_loops(test_guest& g, guest_region& real) {
    for (int i = 0; i < 64; i++) self_loop(g, real, true);
}
void root_points_at_itself(test_guest& g, guest_region& real) {
    // Free user-half entries of the real root pointing back at it.
    for (uint32_t i = 0; i < 256; i++)
        if (!(g.img.word(real.cr3 + i * 8) & PTE_PRESENT)) g.img.word(real.cr3 + i * 8) = real.cr3 | ENTRY_FLAGS;
}
void directory_points_at_root(test_guest& g, guest_region& real) {
    // The real region's first directory: its free entries point at the root.
    uint64_t* pdpte = g.img.entry(real.cr3, real.gva, 3, true);
    const uint64_t pd = *pdpte & PTE_FRAME;
    for (uint32_t i = 0; i < 512; i++)
        if (!(g.img.word(pd + i * 8) & PTE_PRESENT)) g.img.word(pd + i * 8) = real.cr3 | ENTRY_FLAGS;
}
void flood_pages(test_guest& g, guest_region& real, int pages) {
    // Pages of words that look like present user entries, pointing at pages
    // all over RAM and at the real header.
    std::mt19937_64 rng(7);
    for (int p = 0; p < pages; p++) {
        const uint64_t page = g.img.page();
        for (uint32_t i = 0; i < 512; i++) {
            const uint64_t to = (i % 64 == 0) ? real.pages[0] : (rng() % (g.low.size() / 4096)) * 4096;
            g.img.word(page + i * 8) = to | ENTRY_FLAGS;
        }
    }
}
// 8 MiB: two million entries, more than one index holds.
void entry_flood(test_guest& g, guest_region& real) { flood_pages(g, real, 2048); }
void header_copies(test_guest& g, guest_region& real) {
    // 300 copies of the header that no table maps (stale pages of earlier
    // runs).
    for (int i = 0; i < 300; i++) real.read(0, g.img.at(g.img.page()), 4096);
}
void aliased_copy(test_guest& g, guest_region& real) {
    // A second "region" at another address whose 25,087 ring pages all map
    // one physical page: its pixels would be that page's bytes.
    const uint64_t gva = 0x0000200000000000ull, junk = g.img.page();
    const uint64_t h = g.img.page();
    real.read(0, g.img.at(h), 4096);
    g.img.map4k(real.cr3, gva, h, true);
    for (uint32_t i = 1; i < GUEST_REGION_PAGES; i++) g.img.map4k(real.cr3, gva + i * GUEST_PAGE_BYTES, junk, true);
}
void folded_onto_header(test_guest& g, guest_region& real) {
    // Every page of a second "region" maps its own header page.
    const uint64_t gva = 0x0000200000000000ull, h = g.img.page();
    real.read(0, g.img.at(h), 4096);
    for (uint32_t i = 0; i < GUEST_REGION_PAGES; i++) g.img.map4k(real.cr3, gva + i * GUEST_PAGE_BYTES, h, true);
}
void pages_on_tables(test_guest& g, guest_region& real) {
    // A second "region" whose last chunk maps its own page table.
    const uint64_t gva = 0x0000200000000000ull;
    const uint64_t h = g.img.page();
    real.read(0, g.img.at(h), 4096);
    g.img.map4k(real.cr3, gva, h, true);
    for (uint32_t i = 1; i < GUEST_REGION_PAGES; i++) g.img.map4k(real.cr3, gva + i * GUEST_PAGE_BYTES, g.img.page(), true);
    const uint64_t last = gva + (GUEST_REGION_PAGES - 1) * GUEST_PAGE_BYTES;
    const uint64_t pt = *g.img.entry(real.cr3, last, 2, true) & PTE_FRAME;
    *g.img.entry(real.cr3, last, 1, true) = pt | ENTRY_FLAGS;
}

TEST(GuestHostile, TheSearchStaysBoundedAndFindsOnlyTheProducer) {
    const hostile_case cases[] = {
        {"a page whose entries all point at itself", loop_alone, DESKRING_OK, 64},
        {"a self-loop whose entry 0 maps a header copy", loop_to_header, DESKRING_OK, 64},
        {"256 self-pointing entries", loop_half, DESKRING_OK, 64},
        {"64 such pages", many_loops, DESKRING_OK, 256},
        {"the root's free entries point at the root", root_points_at_itself, DESKRING_OK, 64},
        {"a directory's free entries point at the root", directory_points_at_root, DESKRING_OK, 64},
        {"32 MiB of words that look like user entries", entry_flood, DESKRING_OK, 65536},
        {"300 unmapped header copies", header_copies, DESKRING_OK, 512},
        {"a copy whose ring maps one page", aliased_copy, DESKRING_OK, 64},
        {"a copy folded onto its header page", folded_onto_header, DESKRING_OK, 64},
        {"a copy whose pages include its own page table", pages_on_tables, DESKRING_OK, 64},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_guest g(320 * MIB);
        guest_region real = g.add_region(GVA_ACROSS_1G, every_other);
        c.add(g, real);
        const uint64_t ram_pages = g.low.size() / GUEST_PAGE_BYTES;
        for (uint64_t cr3 : {(uint64_t)0, real.cr3}) {
            SCOPED_TRACE(cr3 ? "through the root" : "the full search");
            located l;
            locate(g, &l, cr3);
            ASSERT_EQ(l.rc, c.want) << found_list(l.st) << " real header 0x" << std::hex << real.pages[0];
            EXPECT_EQ(l.map->header_gpa, real.pages[0]);
            EXPECT_EQ(l.map->gva, GVA_ACROSS_1G);
            EXPECT_EQ(l.st.found, 1u);
            // Bounded work: each table looked up at most once per level,
            // a few passes over RAM, the chains capped.
            // (Through a root, its tables are also read as those of a
            // 5-level guest: one level down, the region's pages are read as
            // page tables, once each.)
            for (int level = 1; level <= 5; level++) {
                EXPECT_LE(l.st.tables[level], c.max_tables + (cr3 ? GUEST_REGION_PAGES : 0)) << "level " << level;
                EXPECT_LE(l.st.tables[level], ram_pages) << "level " << level;
            }
            EXPECT_LE(l.st.passes, 6u);
            EXPECT_LE(l.st.bytes_read, l.st.passes * g.low.size());
            EXPECT_LE(l.st.chains, GUEST_MAX_CHAINS + 0u);
            // Memory: bounded whatever the guest holds.
            EXPECT_LE(l.peak, 48 * MIB);
        }
    }
}

TEST(GuestHostile, AFloodOfEntriesCostsPassesNotMemory) {
    test_guest g(320 * MIB);
    guest_region real = g.add_region(GVA_ACROSS_1G, all_small);
    located plain;
    locate(g, &plain);
    ASSERT_EQ(plain.rc, DESKRING_OK);
    EXPECT_EQ(plain.st.passes, 1u);
    entry_flood(g, real);
    located flooded;
    locate(g, &flooded);
    ASSERT_EQ(flooded.rc, DESKRING_OK);
    EXPECT_EQ(flooded.map->header_gpa, real.pages[0]);
    // More entries than one index keeps: a pass per level instead.
    EXPECT_GT(flooded.st.passes, 1u);
    EXPECT_LE(flooded.st.passes, 6u);
    EXPECT_LE(flooded.peak, 48 * MIB);
    // A quarter of RAM flooded (10 million entries): the caps are hit and
    // named; work and memory stay bounded.
    flood_pages(g, real, 20480);
    located drowned;
    locate(g, &drowned);
    EXPECT_TRUE(drowned.rc == DESKRING_OK || drowned.rc == DESKRING_NOT_FOUND) << drowned.rc;
    if (drowned.rc != DESKRING_OK) {
        ASSERT_NE(drowned.st.capped, nullptr);
    } else {
        EXPECT_EQ(drowned.map->header_gpa, real.pages[0]);
    }
    EXPECT_LE(drowned.st.passes, 6u);
    EXPECT_LE(drowned.st.bytes_read, drowned.st.passes * g.low.size());
    EXPECT_LE(drowned.st.chains, GUEST_MAX_CHAINS + 0u);
    EXPECT_LE(drowned.peak, 48 * MIB);
}

TEST(GuestHostile, AliasedRegionsAloneAreNone) {
    for (auto add : {aliased_copy, folded_onto_header, pages_on_tables}) {
        test_guest g(320 * MIB);
        guest_region real = g.add_region(GVA_ACROSS_1G, all_small);
        add(g, real);
        // The real region's mapping gone: only the aliased one is left.
        g.img.word(real.cr3 + ((real.gva >> 39) & 511u) * 8u) = 0;
        located l;
        locate(g, &l);
        EXPECT_EQ(l.rc, DESKRING_NOT_FOUND);
        located through_root;
        locate(g, &through_root, real.cr3, 0x0000200000000000ull);
        EXPECT_EQ(through_root.rc, DESKRING_NOT_FOUND);
    }
}

// Large pages the search used to miss: a 1 GiB page, and a 2 MiB page at
// guest-physical 0.
TEST(GuestHostile, LargePagesAnywhereAreFound) {
    struct large_case {
        const char* name;
        bool gib;
        uint64_t phys;  // where the region's first page lies
    } cases[] = {
        {"a 1 GiB page", true, 64 * MIB},
        {"a 1 GiB page at 0", true, 0},
        {"2 MiB pages from guest-physical 0", false, 0},
    };
    for (const large_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_guest g(256 * MIB);
        g.img.used.assign(g.img.used.size(), std::vector<uint8_t>());
        g.img.used[0].assign(g.low.size() / 4096, 0);
        // The region's own pages, taken before any table is made.
        g.img.mark(c.phys, DESKRING_CONTRACT_REGION_BYTES);
        guest_region r;
        r.img = &g.img;
        r.cr3 = g.img.page();
        const uint64_t gva = 0x00007F0000000000ull + c.phys;  // 1 GiB aligned + the offset in the page
        r.gva = c.gib ? gva : 0x00007F0000000000ull;
        r.pages.resize(GUEST_REGION_PAGES);
        for (uint32_t k = 0; k < GUEST_REGION_PAGES; k++) r.pages[k] = c.phys + k * GUEST_PAGE_BYTES;
        if (c.gib) {
            *g.img.entry(r.cr3, r.gva, 3, true) = 0 | ENTRY_FLAGS | PTE_LARGE;
        } else {
            for (uint32_t ch = 0; ch < GUEST_REGION_CHUNKS; ch++)
                g.img.map2m(r.cr3, r.gva + ch * GUEST_LARGE_BYTES, c.phys + ch * GUEST_LARGE_BYTES, true);
        }
        r.init_contract();
        std::vector<uint32_t> px;
        r.publish(64, 64, &px);
        for (uint64_t cr3 : {(uint64_t)0, r.cr3}) {
            located l;
            locate(g, &l, cr3);
            ASSERT_EQ(l.rc, DESKRING_OK) << (cr3 ? "through the root" : "the full search");
            EXPECT_EQ(l.map->header_gpa, c.phys);
            EXPECT_EQ(l.map->gva, r.gva);
            EXPECT_EQ(l.map->large_pages, GUEST_REGION_CHUNKS);
        }
    }
}

// A region on 2 MiB pages low in the address space (0x1800000, as a Linux
// guest gives one) with one chunk's page at a 1 GiB boundary and the header
// in the same GiB: read one level down, the directory's 2 MiB entry is a
// 1 GiB page that starts the "region" at the header with other pages behind
// it. The guest's own reading wins, and the frames come from its pages.
TEST(GuestHostile, ATableReadOneLevelDownIsNotTheRegion) {
    test_guest g(64 * MIB, 192 * MIB);
    const uint64_t gva = 0x1800000;
    guest_region r;
    r.img = &g.img;
    r.cr3 = g.img.page();
    r.gva = gva;
    r.pages.resize(GUEST_REGION_PAGES);
    // Chunk 0 (the header) 64 MiB into the GiB at 4 GiB, chunk 1 at 4 GiB
    // itself, the others after the header's, in reverse order.
    for (uint32_t c = 0; c < GUEST_REGION_CHUNKS; c++) {
        const uint64_t frame = c == 0   ? 4 * GIB + 64 * MIB
                               : c == 1 ? 4 * GIB
                                        : 4 * GIB + 64 * MIB + (uint64_t)(GUEST_REGION_CHUNKS + 1 - c) * GUEST_LARGE_BYTES;
        g.img.mark(frame, GUEST_LARGE_BYTES);
        for (uint32_t k = 0; k < 512; k++) r.pages[c * 512 + k] = frame + k * GUEST_PAGE_BYTES;
    }
    for (uint32_t c = 0; c < GUEST_REGION_CHUNKS; c++)
        g.img.map2m(r.cr3, gva + c * GUEST_LARGE_BYTES, r.pages[c * 512], true);
    r.init_contract();
    std::vector<uint32_t> px;
    r.publish(640, 480, &px);
    for (uint64_t cr3 : {(uint64_t)0, r.cr3}) {
        located l;
        locate(g, &l, cr3);
        ASSERT_EQ(l.rc, DESKRING_OK) << found_list(l.st);
        EXPECT_EQ(l.map->cr3, r.cr3);
        EXPECT_EQ(l.map->gva, gva);
        EXPECT_EQ(l.map->levels, 4u);
        EXPECT_EQ(memcmp(l.map->page, r.pages.data(), sizeof l.map->page), 0);
    }
    deskring* d = nullptr;
    ASSERT_EQ(attach(g, &d), DESKRING_OK) << deskring_last_message();
    std::vector<uint32_t> got(640 * 480);
    ASSERT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, nullptr), DESKRING_OK);
    EXPECT_EQ(got, px);
    deskring_detach(d);
}

// ---- 5-level paging ---------------------------------------------------------------------------

TEST(GuestFind, FiveLevelTablesAreWalkedAndTheirRootReported) {
    for (uint64_t i5 : {0ull, 3ull}) {
        SCOPED_TRACE(i5);
        test_guest g(320 * MIB);
        // The process's PML5: entry i5 names the PML4 the region is built under.
        const uint64_t pml5 = g.img.page();
        guest_region r = g.add_region(GVA_ACROSS_1G, every_other);
        g.img.word(pml5 + i5 * 8) = r.cr3 | ENTRY_FLAGS;
        // The kernel half, as a guest system has it: present, no U/S.
        g.img.word(pml5 + 511 * 8) = g.img.page() | PTE_PRESENT | IMG_RW;
        const uint64_t gva = (i5 << 48) | r.gva;
        std::vector<uint32_t> px;
        r.publish(32, 32, &px);
        const struct {
            uint64_t cr3, gva;
        } hints[] = {{0, 0}, {pml5, 0}, {pml5, gva}};
        for (const auto& h : hints) {
            located l;
            locate(g, &l, h.cr3, h.gva);
            ASSERT_EQ(l.rc, DESKRING_OK) << h.cr3 << " " << h.gva;
            EXPECT_EQ(l.map->header_gpa, r.pages[0]);
            // Above 2^48 the PML4 under the PML5 is a root as good as its
            // own (no search can tell which one the guest loads).
            if (i5 != 0 && h.cr3 == 0) continue;
            EXPECT_EQ(l.map->cr3, pml5);
            EXPECT_EQ(l.map->levels, 5u);
            EXPECT_EQ(l.map->gva, gva);
        }
        // The PML4 inside, given as the root, is walked as 4-level tables.
        located inner;
        locate(g, &inner, r.cr3);
        ASSERT_EQ(inner.rc, DESKRING_OK);
        EXPECT_EQ(inner.map->levels, 4u);
        EXPECT_EQ(inner.map->gva, r.gva);
        // Through the library: guest_info reports the root the guest loads.
        deskring* d = nullptr;
        ASSERT_EQ(attach(g, &d), DESKRING_OK) << deskring_last_message();
        deskring_guest_info info;
        ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
        if (i5 == 0) {
            EXPECT_EQ(info.cr3, pml5);
        }
        std::vector<uint32_t> got(32 * 32);
        ASSERT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, nullptr), DESKRING_OK);
        EXPECT_EQ(got, px);
        deskring_detach(d);
    }
}

// ---- reading while the guest runs -------------------------------------------------------------

TEST(GuestRead, FramesPublishedThroughTheMappingAreWholeAndInOrder) {
    struct size_case {
        uint32_t w, h;
        bool (*large)(uint32_t);
    } cases[] = {{640, 360, all_small}, {1920, 1080, all_large}, {333, 77, every_other}};
    for (const size_case& c : cases) {
        test_guest g;
        guest_region r = g.add_region(GVA_ACROSS_1G, c.large);
        deskring* d = nullptr;
        ASSERT_EQ(attach(g, &d), DESKRING_OK) << deskring_last_message();
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            std::vector<uint32_t> px;
            while (!stop.load()) r.publish(c.w, c.h, &px);
        });
        std::vector<uint32_t> got((size_t)c.w * c.h);
        uint64_t last = 0;
        int frames = 0, bad = 0;
        for (int i = 0; i < 60; i++) {
            deskring_frame_info fi;
            int rc = deskring_read_next_frame(d, last, 2000, got.data(), got.size() * 4, &fi);
            if (rc == DESKRING_BUSY) continue;
            ASSERT_EQ(rc, DESKRING_OK) << deskring_last_message();
            ASSERT_GT(fi.frame_number, last);
            for (size_t k = 0; k < got.size(); k++)
                if (got[k] != guest_region::pixel_value(fi.frame_number, k)) bad++;
            last = fi.frame_number;
            frames++;
        }
        stop = true;
        writer.join();
        EXPECT_EQ(bad, 0) << c.w << "x" << c.h;
        EXPECT_GT(frames, 30);
        deskring_detach(d);
    }
}

TEST(GuestRead, ControlWritesReachTheGuestPages) {
    test_guest g;
    guest_region r = g.add_region(GVA_ACROSS_1G, all_small);
    deskring* d = nullptr;
    ASSERT_EQ(attach(g, &d), DESKRING_OK);
    deskring_control c;
    memset(&c, 0, sizeof c);
    c.set = DESKRING_SET_FPS | DESKRING_SET_COMMAND;
    c.fps = 17;
    c.command = DESKRING_CONTRACT_COMMAND_PAUSE;
    uint32_t seq = 0;
    ASSERT_EQ(deskring_write_control(d, &c, 0, &seq), DESKRING_OK);
    EXPECT_EQ(r.get<uint32_t>(DESKRING_CONTRACT_CONTROL_OFFSET + offsetof(deskring_control_block, fps)), 17u);
    EXPECT_EQ(r.get<uint32_t>(DESKRING_CONTRACT_CONTROL_OFFSET + offsetof(deskring_control_block, command)), (uint32_t)DESKRING_CONTRACT_COMMAND_PAUSE);
    EXPECT_EQ(r.get<uint32_t>(DESKRING_CONTRACT_CONTROL_OFFSET), seq);
    deskring_detach(d);
}

// A kept frame brought up to date through the guest's page tables: the
// damage records' page is read through the map as the slots are, and only
// the rectangle they name is copied.
TEST(GuestRead, UpdateReadsCopyWhatTheRecordsName) {
    test_guest g;
    guest_region r = g.add_region(GVA_ACROSS_1G, every_other);
    deskring* d = nullptr;
    ASSERT_EQ(attach(g, &d), DESKRING_OK) << deskring_last_message();
    const uint32_t W = 64, H = 48;
    std::vector<uint32_t> px;
    r.publish(W, H, &px);
    std::vector<uint32_t> kept((size_t)W * H);
    deskring_frame_info have;
    deskring_update up;
    ASSERT_EQ(deskring_read_update(d, nullptr, kept.data(), kept.size() * 4, &have, &up), DESKRING_OK);
    EXPECT_EQ(up.whole, 1u);
    // Frame 2: frame 1 with a 5 x 3 rectangle changed, and its record.
    const uint32_t s = 1;
    const uint64_t seq_at = offsetof(deskring_producer_header, slot_seq) + 4u * s;
    r.put<uint32_t>(seq_at, r.get<uint32_t>(seq_at) + 1);
    deskring_slot_desc desc = {W, H, W * 4, 0, 2, 2000};
    r.write(offsetof(deskring_producer_header, slots) + sizeof desc * s, &desc, sizeof desc);
    for (uint32_t y = 10; y < 13; y++)
        for (uint32_t x = 20; x < 25; x++) px[(size_t)y * W + x] = 0xABCD0000u + y * W + x;
    r.write(DESKRING_CONTRACT_RING_OFFSET + (uint64_t)s * DESKRING_CONTRACT_SLOT_BYTES, px.data(), px.size() * 4);
    deskring_damage_record rec;
    memset(&rec, 0, sizeof rec);
    rec.frame_number = 2;
    rec.rect_count = 1;
    rec.since_timestamp_ns = have.timestamp_ns;
    rec.rects[0] = deskring_damage_rect{20, 10, 5, 3};
    r.write(DESKRING_CONTRACT_DAMAGE_OFFSET + s * sizeof rec, &rec, offsetof(deskring_damage_record, rects) + 16);
    r.put<uint32_t>(seq_at, r.get<uint32_t>(seq_at) + 1);
    r.put<uint64_t>(offsetof(deskring_producer_header, frame_count), 2);
    r.put<uint32_t>(offsetof(deskring_producer_header, latest_slot), s);
    deskring_frame_info info;
    ASSERT_EQ(deskring_read_update(d, &have, kept.data(), kept.size() * 4, &info, &up), DESKRING_OK)
        << deskring_last_message();
    EXPECT_EQ(info.frame_number, 2u);
    ASSERT_EQ(up.whole, 0u);
    ASSERT_EQ(up.rect_count, 1u);
    EXPECT_EQ(up.rects[0].x, 20u);
    EXPECT_EQ(kept, px);
    deskring_detach(d);
}

// The library's clock, moved by the test.
uint64_t fake_ms = 1000000;
uint64_t fake_now(void) { return fake_ms; }
void fake_sleep(uint32_t ms) { fake_ms += ms; }

struct clock_fixture : ::testing::Test {
    os_guard<deskring_os_table> keep_os{deskring_os};
    void SetUp() override {
        deskring_os.now_ms = fake_now;
        deskring_os.sleep_ms = fake_sleep;
    }
};

// How a producer's end shows in the guest.
struct restart_case {
    const char* name;
    void (*end)(test_guest& g, guest_region& old);
};

void tables_torn_down(test_guest& g, guest_region& old) {
    // The process's tables freed and cleared; its pages keep their content.
    g.img.word(old.cr3 + ((old.gva >> 39) & 511u) * 8u) = 0;
    g.img.word(old.cr3 + (((old.gva + DESKRING_CONTRACT_REGION_BYTES) >> 39) & 511u) * 8u) = 0;
}

void pages_reused(test_guest& g, guest_region& old) {
    // Every page handed to someone else: the tables now name other (zeroed)
    // pages; the old pages keep their content.
    for (uint32_t i = 0; i < GUEST_REGION_PAGES; i++)
        g.img.map4k(old.cr3, old.gva + i * GUEST_PAGE_BYTES, g.img.page(), true);
}

void header_overwritten(test_guest& g, guest_region& old) {
    (void)g;
    std::vector<uint8_t> junk(4096, 0xA5);
    old.write(0, junk.data(), junk.size());
}

using GuestRestart = clock_fixture;

TEST_F(GuestRestart, TheNewRegionIsFoundAndTheOldMapNeverRead) {
    const restart_case cases[] = {
        {"tables torn down, pages intact", tables_torn_down},
        {"slot pages reused", pages_reused},
        {"header overwritten", header_overwritten},
    };
    for (const restart_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_guest g(320 * MIB);
        guest_region old = g.add_region(GVA_ACROSS_1G, all_small);
        std::vector<uint32_t> px;
        for (int i = 0; i < 5; i++) old.publish(64, 64, &px);
        deskring* d = nullptr;
        ASSERT_EQ(attach(g, &d), DESKRING_OK);
        std::vector<uint32_t> got(64 * 64);
        deskring_frame_info fi;
        ASSERT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, &fi), DESKRING_OK);
        EXPECT_EQ(fi.frame_number, 5u);

        c.end(g, old);
        // Neither at once nor a second later is a frame of the old map returned.
        EXPECT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, &fi), DESKRING_NOT_FOUND);
        fake_ms += 1000;
        EXPECT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, &fi), DESKRING_NOT_FOUND);
        deskring_producer_header h;
        EXPECT_EQ(deskring_read_header(d, &h), DESKRING_NOT_FOUND);

        // The new producer: other tables, other pages.
        guest_region fresh = g.add_region(0x0000700000000000ull, all_small);
        fresh.publish(64, 64, &px);
        // Searched for again at most once a second.
        fake_ms += 1000;
        ASSERT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, &fi), DESKRING_OK) << deskring_last_message();
        EXPECT_EQ(fi.frame_number, 1u);
        for (size_t k = 0; k < got.size(); k++) ASSERT_EQ(got[k], guest_region::pixel_value(1, k));
        deskring_guest_info info;
        ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
        EXPECT_EQ(info.generation, 2u);
        EXPECT_EQ(info.header_gpa, fresh.pages[0]);
        deskring_detach(d);
    }
}

TEST_F(GuestRestart, AHeaderSeenGarbledOnceKeepsTheMap) {
    struct torn_case {
        int garbled_reads;
        uint32_t generation_after;  // 1: the map kept; 2: dropped and found again
    } cases[] = {{1, 1}, {2, 1}, {3, 2}};
    for (const torn_case& c : cases) {
        test_guest g;
        guest_region r = g.add_region(GVA_ACROSS_1G, all_small);
        std::vector<uint32_t> px;
        r.publish(16, 16, &px);
        deskring* d = nullptr;
        ASSERT_EQ(attach(g, &d), DESKRING_OK);
        g.torn_gpa = r.pages[0];
        g.torn = c.garbled_reads;
        fake_ms += 1000;  // the second's check reads the header
        std::vector<uint32_t> got(16 * 16);
        ASSERT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, nullptr), DESKRING_OK) << deskring_last_message();
        EXPECT_EQ(got, px);
        deskring_guest_info info;
        ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
        EXPECT_EQ(info.generation, c.generation_after) << c.garbled_reads << " garbled reads";
        deskring_detach(d);
    }
}

// A producer that published `frames` frames, read, then ended (its tables
// torn down) and started again elsewhere with one frame of its own.
struct restarted {
    test_guest g{320 * MIB};
    guest_region old, fresh;
    std::vector<uint32_t> px;
    deskring* d = nullptr;
    explicit restarted(int frames) {
        old = g.add_region(GVA_ACROSS_1G, all_small);
        for (int i = 0; i < frames; i++) old.publish(32, 32, &px);
        EXPECT_EQ(attach(g, &d), DESKRING_OK);
        tables_torn_down(g, old);
        fresh = g.add_region(0x0000700000000000ull, all_small);
        fresh.publish(32, 32, &px);
    }
    ~restarted() { deskring_detach(d); }
};

TEST_F(GuestRestart, WaitingForTheNextFrameFollowsTheNewRegion) {
    restarted rig(9);
    deskring* d = rig.d;
    ASSERT_NE(d, nullptr);
    std::vector<uint32_t> got(32 * 32);
    deskring_frame_info fi;
    // Waiting for a frame after 9: the old region is seen gone at the
    // second's check and the new one's first frame is the answer.
    ASSERT_EQ(deskring_read_next_frame(d, 9, 5000, got.data(), got.size() * 4, &fi), DESKRING_OK)
        << deskring_last_message();
    EXPECT_EQ(fi.frame_number, 1u);
    EXPECT_EQ(got[5], guest_region::pixel_value(1, 5));
}

TEST_F(GuestRestart, AProducerStartedAgainOnTheSamePagesIsANewRegion) {
    // The guest gave the new producer the old one's pages, and the old
    // process's tables still say so: the map holds, the numbers start again.
    test_guest g;
    guest_region r = g.add_region(GVA_ACROSS_1G, all_small);
    std::vector<uint32_t> px;
    for (int i = 0; i < 5; i++) r.publish(32, 32, &px);
    deskring* d = nullptr;
    ASSERT_EQ(attach(g, &d), DESKRING_OK);
    std::vector<uint32_t> got(32 * 32);
    deskring_frame_info fi;
    ASSERT_EQ(deskring_read_next_frame(d, 0, 1000, got.data(), got.size() * 4, &fi), DESKRING_OK);
    EXPECT_EQ(fi.frame_number, 5u);
    r.init_contract();
    r.publish(32, 32, &px);
    ASSERT_EQ(deskring_read_next_frame(d, 5, 2000, got.data(), got.size() * 4, &fi), DESKRING_OK)
        << deskring_last_message();
    EXPECT_EQ(fi.frame_number, 1u);
    EXPECT_EQ(got, px);
    deskring_guest_info info;
    ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
    EXPECT_EQ(info.generation, 2u);
    deskring_detach(d);
}

TEST_F(GuestRestart, ADeadRegionStillMappedByAnotherRootIsNotTakenAgain) {
    // A process with two roots (KVA shadowing) ends: the root the reader
    // used is torn down, the other still maps the dead producer's pages.
    // Its region is not taken again while its heartbeat stands still, and
    // is once the heartbeat moves (it was alive after all).
    test_guest g;
    guest_region r = g.add_region(GVA_ACROSS_1G, all_small);
    shadow_root(g, r);
    std::vector<uint32_t> px;
    r.publish(32, 32, &px);
    deskring* d = nullptr;
    ASSERT_EQ(attach(g, &d), DESKRING_OK);
    deskring_guest_info info;
    ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
    memset(g.img.at(info.cr3), 0, 2048);
    std::vector<uint32_t> got(32 * 32);
    EXPECT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, nullptr), DESKRING_NOT_FOUND);
    fake_ms += 1000;
    EXPECT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, nullptr), DESKRING_NOT_FOUND);
    r.put<uint64_t>(offsetof(deskring_producer_header, heartbeat), 1);
    fake_ms += 1000;
    ASSERT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, nullptr), DESKRING_OK) << deskring_last_message();
    EXPECT_EQ(got, px);
    ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
    EXPECT_EQ(info.generation, 2u);
    deskring_detach(d);
}

TEST_F(GuestRestart, WaitingWhileNoRegionIsThereTimesOut) {
    test_guest g(320 * MIB);
    guest_region old = g.add_region(GVA_ACROSS_1G, all_small);
    std::vector<uint32_t> px;
    for (int i = 0; i < 4; i++) old.publish(32, 32, &px);
    deskring* d = nullptr;
    ASSERT_EQ(attach(g, &d), DESKRING_OK);
    tables_torn_down(g, old);
    std::vector<uint32_t> got(32 * 32);
    deskring_frame_info fi;
    // The old region goes at the second's check; no new one comes: the wait
    // ends in TIMEOUT, not in a read of a region no longer there.
    EXPECT_EQ(deskring_read_next_frame(d, 4, 2500, got.data(), got.size() * 4, &fi), DESKRING_TIMEOUT)
        << deskring_last_message();
    deskring_detach(d);
}

TEST_F(GuestRestart, AControlWriteGoesOnlyThroughAMapThatHolds) {
    test_guest g(320 * MIB);
    guest_region old = g.add_region(GVA_ACROSS_1G, all_small);
    deskring* d = nullptr;
    ASSERT_EQ(attach(g, &d), DESKRING_OK);
    tables_torn_down(g, old);
    const uint32_t before = old.get<uint32_t>(DESKRING_CONTRACT_CONTROL_OFFSET + offsetof(deskring_control_block, fps));
    deskring_control c;
    memset(&c, 0, sizeof c);
    c.set = DESKRING_SET_FPS;
    c.fps = 5;
    EXPECT_EQ(deskring_write_control(d, &c, 0, nullptr), DESKRING_NOT_FOUND);
    EXPECT_EQ(old.get<uint32_t>(DESKRING_CONTRACT_CONTROL_OFFSET + offsetof(deskring_control_block, fps)), before);
    deskring_detach(d);
}

// A clock that moves 1 ms each time it is read: a search's every slice
// costs time, as on a real machine.
uint64_t ticking_now(void) { return fake_ms++; }

TEST_F(GuestRestart, ASearchLongerThanTheTimeoutGoesOnAtTheNextCall) {
    restarted rig(3);
    deskring* d = rig.d;
    ASSERT_NE(d, nullptr);
    deskring_os.now_ms = ticking_now;
    std::vector<uint32_t> got(32 * 32);
    deskring_frame_info fi;
    // A wait of 20 ms: the stale map is seen, the search starts and is cut
    // at the deadline (plus at most one slice of it).
    uint64_t t0 = fake_ms;
    int rc = deskring_read_next_frame(d, 3, 20, got.data(), got.size() * 4, &fi);
    EXPECT_TRUE(rc == DESKRING_TIMEOUT || rc == DESKRING_NOT_FOUND) << rc;
    EXPECT_LE(fake_ms - t0, 20u + 100u);
    // The search goes on call after call, each within its own time, and
    // ends with the new region, having read guest RAM once.
    int calls = 1;
    for (; rc != DESKRING_OK && calls < 1000; calls++) {
        t0 = fake_ms;
        rc = deskring_read_next_frame(d, 0, 20, got.data(), got.size() * 4, &fi);
        EXPECT_LE(fake_ms - t0, 20u + 100u);
    }
    ASSERT_EQ(rc, DESKRING_OK) << deskring_last_message();
    EXPECT_GT(calls, 2);
    EXPECT_EQ(fi.frame_number, 1u);
    deskring_guest_info info;
    ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
    EXPECT_EQ(info.header_gpa, rig.fresh.pages[0]);
    EXPECT_LE(info.bytes_read, rig.g.low.size());
}

TEST_F(GuestRestart, SearchesAreSpacedFromTheEndOfTheLast) {
    test_guest g(320 * MIB);
    guest_region old = g.add_region(GVA_ACROSS_1G, all_small);
    std::vector<uint32_t> px;
    old.publish(32, 32, &px);
    deskring* d = nullptr;
    ASSERT_EQ(attach(g, &d), DESKRING_OK);
    tables_torn_down(g, old);
    deskring_os.now_ms = ticking_now;
    std::vector<uint32_t> got(32 * 32);
    // The search that finds nothing runs over several calls...
    int rc = DESKRING_NOT_FOUND;
    for (int i = 0; i < 1000; i++) {
        rc = deskring_read_frame(d, got.data(), got.size() * 4, nullptr);
        if (std::string(deskring_last_message()).find("still searching") == std::string::npos) break;
    }
    EXPECT_EQ(rc, DESKRING_NOT_FOUND);
    EXPECT_NE(std::string(deskring_last_message()).find("no contract region"), std::string::npos)
        << deskring_last_message();
    // ... and right after its end no other search starts: a call costs a
    // few looks at the clock, not a slice.
    const uint64_t t0 = fake_ms;
    EXPECT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, nullptr), DESKRING_NOT_FOUND);
    EXPECT_LE(fake_ms - t0, 5u);
    deskring_detach(d);
}

// ---- guest RAM in a file ----------------------------------------------------------------------

// A QEMU-like RAM file: guest RAM of `ram` bytes laid out as the machine
// type lays it out, sparse, with the test guest's windows written at their
// offsets.
struct ram_file {
    std::string path;
    explicit ram_file(const test_guest& g, uint64_t ram, uint64_t low_split) {
        char name[] = "/dev/shm/deskring-guest-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, (off_t)ram), 0);
        EXPECT_EQ(pwrite(fd, g.low.data(), g.low.size(), 0), (ssize_t)g.low.size());
        if (!g.high.empty()) {
            EXPECT_EQ(pwrite(fd, g.high.data(), g.high.size(), (off_t)low_split), (ssize_t)g.high.size());
        }
        close(fd);
    }
    ~ram_file() { unlink(path.c_str()); }
};

struct file_case {
    const char* machine;
    int want;
};

TEST(GuestFile, AQemuRamFileIsReadThroughTheMachineLayout) {
    // 4.5 GiB of RAM on pc: 3 GiB low, 1.5 GiB from 4 GiB at file offset 3 GiB.
    test_guest g(128 * MIB, 192 * MIB);
    guest_region r = g.add_region(GVA_ACROSS_1G, every_other);
    std::vector<uint32_t> px;
    r.publish(100, 50, &px);
    ram_file f(g, 4 * GIB + 512 * MIB, 3 * GIB);
    const file_case cases[] = {{"pc", DESKRING_OK}, {"q35", DESKRING_NOT_FOUND}, {"raw", DESKRING_NOT_FOUND}};
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.machine);
        deskring_guest_options o;
        memset(&o, 0, sizeof o);
        o.machine = c.machine;
        o.writable = 1;
        deskring* d = nullptr;
        ASSERT_EQ(deskring_attach_guest(f.path.c_str(), &o, &d), c.want) << deskring_last_message();
        if (!d) {
            // The header lies in the high part, which another machine type
            // puts elsewhere: seen, mapped by nothing, and the message says
            // what to try.
            ASSERT_GE(r.pages[0], 4 * GIB);
            EXPECT_NE(std::string(deskring_last_message()).find("machine type"), std::string::npos)
                << deskring_last_message();
            continue;
        }
        deskring_guest_info info;
        ASSERT_EQ(deskring_guest_info_get(d, &info), DESKRING_OK);
        EXPECT_EQ(info.header_gpa, r.pages[0]);
        // The holes between the written windows were skipped, not read.
        EXPECT_GT(info.bytes_skipped, 4 * GIB);
        EXPECT_LE(info.bytes_read, 512 * MIB);
        std::vector<uint32_t> got(100 * 50);
        ASSERT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, nullptr), DESKRING_OK);
        EXPECT_EQ(got, px);
        // A control write lands in the file at the control page's offset.
        deskring_control cw;
        memset(&cw, 0, sizeof cw);
        cw.set = DESKRING_SET_FPS;
        cw.fps = 42;
        ASSERT_EQ(deskring_write_control(d, &cw, 0, nullptr), DESKRING_OK);
        const uint64_t gpa = r.pages[1] + offsetof(deskring_control_block, fps);
        const uint64_t at = gpa >= 4 * GIB ? gpa - 4 * GIB + 3 * GIB : gpa;
        int fd = open(f.path.c_str(), O_RDONLY);
        uint32_t fps = 0;
        EXPECT_EQ(pread(fd, &fps, 4, (off_t)at), 4);
        close(fd);
        EXPECT_EQ(fps, 42u);
        deskring_detach(d);
    }
}

// The file calls failing one at a time.
uint8_t* no_map(intptr_t, uint64_t) { return nullptr; }
int pread_fails(intptr_t, uint64_t, void*, size_t) { return 1; }
int open_denied(const char*, int, intptr_t*) { return DESKRING_DENIED; }
int no_length(intptr_t, uint64_t*) { return 1; }
uint64_t no_holes(intptr_t, uint64_t at, uint64_t* end) {
    *end = UINT64_MAX;
    return at;
}

struct os_case {
    const char* name;
    void (*set)(guest_file_os_table* os);
    int want;
};

TEST(GuestFile, FileCallFailuresHaveTheirResults) {
    test_guest g(128 * MIB);
    guest_region r = g.add_region(GVA_ACROSS_1G, all_small);
    std::vector<uint32_t> px;
    r.publish(16, 16, &px);
    ram_file f(g, 128 * MIB, 128 * MIB);
    const os_case cases[] = {
        {"no mapping: positioned reads", [](guest_file_os_table* os) { os->map = no_map; }, DESKRING_OK},
        {"no hole query: every byte read", [](guest_file_os_table* os) { os->next_data = no_holes; }, DESKRING_OK},
        {"reads fail: nothing found", [](guest_file_os_table* os) { os->pread = pread_fails; os->map = no_map; },
         DESKRING_NOT_FOUND},
        {"open refused", [](guest_file_os_table* os) { os->open = open_denied; }, DESKRING_DENIED},
        {"no length", [](guest_file_os_table* os) { os->length = no_length; }, DESKRING_IO},
    };
    for (const os_case& c : cases) {
        SCOPED_TRACE(c.name);
        os_guard<guest_file_os_table> keep_file{guest_file_os};
        c.set(&guest_file_os);
        deskring_guest_options o;
        memset(&o, 0, sizeof o);
        o.machine = "raw";
        deskring* d = nullptr;
        EXPECT_EQ(deskring_attach_guest(f.path.c_str(), &o, &d), c.want) << deskring_last_message();
        if (d) {
            std::vector<uint32_t> got(16 * 16);
            EXPECT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, nullptr), DESKRING_OK);
            EXPECT_EQ(got, px);
            // Read-only: control writes are refused.
            deskring_control cw;
            memset(&cw, 0, sizeof cw);
            cw.set = DESKRING_SET_FPS;
            EXPECT_EQ(deskring_write_control(d, &cw, 0, nullptr), DESKRING_INVALID_ARGUMENT);
        }
        deskring_detach(d);
    }
}

// A search asks the file for its holes once per data run, not once per
// block read: the query for the next hole walks the file from the offset
// given, so asking per block costs a pass over the file each time.
int hole_queries = 0;
uint64_t counted_next_data(intptr_t handle, uint64_t at, uint64_t* end) {
    hole_queries++;
    return guest_file_os_real.next_data(handle, at, end);
}

TEST(GuestFile, HolesAreAskedForOncePerDataRun) {
    test_guest g(128 * MIB);
    guest_region r = g.add_region(GVA_ACROSS_1G, all_small);
    std::vector<uint32_t> px;
    r.publish(16, 16, &px);
    ram_file f(g, 128 * MIB, 128 * MIB);
    // The data runs of the file, as the file system reports them.
    int runs = 0;
    int fd = open(f.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (off_t at = 0;;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        runs++;
        at = lseek(fd, data, SEEK_HOLE);
        if (at <= data) break;
    }
    close(fd);
    ASSERT_GE(runs, 1);
    os_guard<guest_file_os_table> keep_file{guest_file_os};
    guest_file_os.next_data = counted_next_data;
    hole_queries = 0;
    deskring_guest_options o;
    memset(&o, 0, sizeof o);
    o.machine = "raw";
    deskring* d = nullptr;
    EXPECT_EQ(deskring_attach_guest(f.path.c_str(), &o, &d), DESKRING_OK) << deskring_last_message();
    const int queries = hole_queries;
    EXPECT_GE(queries, 1);
    EXPECT_LE(queries, runs + 1);
    deskring_detach(d);
}

TEST(GuestFile, BadArgumentsAndShortFiles) {
    test_guest g(16 * MIB);
    ram_file f(g, 16 * MIB, 16 * MIB);
    deskring* d = nullptr;
    deskring_guest_options o;
    memset(&o, 0, sizeof o);
    EXPECT_EQ(deskring_attach_guest(nullptr, &o, &d), DESKRING_INVALID_ARGUMENT);
    EXPECT_EQ(deskring_attach_guest("/nonexistent/guest-ram", &o, &d), DESKRING_NOT_FOUND);
    o.machine = "vexpress";
    EXPECT_EQ(deskring_attach_guest(f.path.c_str(), &o, &d), DESKRING_INVALID_ARGUMENT);
    // Ranges the file cannot hold: refused with the file's real length and
    // the reason.
    struct range_case {
        const char* name;
        uint64_t ram_size;
        std::vector<deskring_guest_range> ranges;
        int want;
        const char* reason;
    } range_cases[] = {
        {"RAM larger than the file", 4 * GIB, {}, DESKRING_IO, "beyond the end of the file"},
        {"RAM size wrapped from a negative number", (uint64_t)-4096, {}, DESKRING_IO, "beyond the end of the file"},
        {"unsorted", 0, {{8 * MIB, 4 * MIB, 0}, {0, 4 * MIB, 4 * MIB}}, DESKRING_INVALID_ARGUMENT, "overlap"},
        {"overlapping", 0, {{0, 8 * MIB, 0}, {4 * MIB, 4 * MIB, 8 * MIB}}, DESKRING_INVALID_ARGUMENT, "overlap"},
        {"a range past the file's end", 0, {{0, 8 * MIB, 12 * MIB}}, DESKRING_IO, "beyond the end of the file"},
    };
    for (const range_case& c : range_cases) {
        SCOPED_TRACE(c.name);
        o.machine = "pc";
        o.ram_size = c.ram_size;
        o.ranges = c.ranges.empty() ? nullptr : c.ranges.data();
        o.range_count = c.ranges.size();
        EXPECT_EQ(deskring_attach_guest(f.path.c_str(), &o, &d), c.want);
        EXPECT_EQ(d, nullptr);
        const std::string msg = deskring_last_message();
        EXPECT_NE(msg.find("(16777216 bytes)"), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    }
    o.ram_size = 0;
    o.ranges = nullptr;
    o.range_count = 0;
    deskring_guest_range one[1] = {{0, 4 * MIB, 0}};
    o.ranges = one;
    o.range_count = 1;
    deskring_guest_memory m = {nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(deskring_attach_guest_memory(&m, &o, &d), DESKRING_INVALID_ARGUMENT);
    // The caller's own table of its guest's RAM (callbacks): refused unless
    // its ranges are apart and in order; a table that is starts the search.
    deskring_guest_memory cb = {&g, guest_read, nullptr, nullptr};
    struct table_case {
        const char* name;
        std::vector<deskring_guest_range> ranges;
        int want;
    } table_cases[] = {
        {"overlapping", {{0, 8 * MIB, 0}, {4 * MIB, 12 * MIB, 0}}, DESKRING_INVALID_ARGUMENT},
        {"the same range twice", {{0, 16 * MIB, 0}, {0, 16 * MIB, 0}}, DESKRING_INVALID_ARGUMENT},
        {"unsorted", {{8 * MIB, 8 * MIB, 0}, {0, 8 * MIB, 0}}, DESKRING_INVALID_ARGUMENT},
        {"past the end of the address space", {{0, 8 * MIB, 0}, {~0ull - 4095, 8192, 0}}, DESKRING_INVALID_ARGUMENT},
        // Apart and in order (touching at 8 MiB), holding no region: searched.
        {"apart", {{0, 8 * MIB, 0}, {8 * MIB, 8 * MIB, 0}}, DESKRING_NOT_FOUND},
    };
    for (const table_case& c : table_cases) {
        SCOPED_TRACE(c.name);
        o.ranges = c.ranges.data();
        o.range_count = c.ranges.size();
        EXPECT_EQ(deskring_attach_guest_memory(&cb, &o, &d), c.want) << deskring_last_message();
        EXPECT_EQ(d, nullptr);
        if (c.want == DESKRING_INVALID_ARGUMENT) {
            EXPECT_NE(std::string(deskring_last_message()).find("guest memory range"), std::string::npos)
                << deskring_last_message();
        }
    }
    deskring_guest_info info;
    EXPECT_EQ(deskring_guest_info_get(nullptr, &info), DESKRING_INVALID_ARGUMENT);
}

// A file shortened under the reader (the hypervisor ended, or anyone with
// access truncated it): while another thread reads frames and headers as
// fast as it can, every result is a frame or a clean error, never a signal;
// once short, reads give IO with the file's length, and the region is found
// again when the file holds it again. A file that grows keeps being read.
TEST(GuestFile, AFileThatShrinksOrGrowsUnderTheReader) {
    struct size_case {
        const char* name;
        uint64_t new_length;
        int want;
    } cases[] = {
        {"truncated to nothing", 0, DESKRING_IO},
        {"cut to half", 64 * MIB, DESKRING_IO},
        {"cut by one page", 128 * MIB - 4096, DESKRING_IO},
        {"grown", 256 * MIB, DESKRING_OK},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_guest g(128 * MIB);
        guest_region r = g.add_region(GVA_ACROSS_1G, all_small);
        std::vector<uint32_t> px;
        r.publish(256, 256, &px);
        ram_file f(g, 128 * MIB, 128 * MIB);
        deskring_guest_options o;
        memset(&o, 0, sizeof o);
        o.machine = "raw";
        deskring* d = nullptr;
        ASSERT_EQ(deskring_attach_guest(f.path.c_str(), &o, &d), DESKRING_OK) << deskring_last_message();
        std::atomic<bool> cut{false}, stop{false};
        std::atomic<int> odd{0}, after_cut{0};
        std::thread reader([&] {
            std::vector<uint32_t> got(256 * 256);
            deskring_producer_header h;
            while (!stop.load()) {
                const bool was_cut = cut.load();
                const int rf = deskring_read_frame(d, got.data(), got.size() * 4, nullptr);
                const int rh = deskring_read_header(d, &h);
                for (int rc : {rf, rh}) {
                    if (rc != DESKRING_OK && rc != DESKRING_IO && rc != DESKRING_NOT_FOUND) odd++;
                    if (rc == DESKRING_OK && rf == DESKRING_OK && got != px) odd++;
                }
                if (was_cut) after_cut++;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(truncate(f.path.c_str(), (off_t)c.new_length), 0);
        cut = true;
        while (after_cut.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        reader.join();
        EXPECT_EQ(odd.load(), 0);
        std::vector<uint32_t> got(256 * 256);
        EXPECT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, nullptr), c.want) << deskring_last_message();
        if (c.want == DESKRING_IO) {
            char want[96];
            snprintf(want, sizeof want, "the guest RAM file shrank to %llu bytes", (unsigned long long)c.new_length);
            EXPECT_NE(std::string(deskring_last_message()).find(want), std::string::npos) << deskring_last_message();
            // The file whole again (the guest started once more with the
            // same RAM): the region is read again.
            // Written from the start, so that the file is shorter than at
            // open until all of it is back.
            int fd = open(f.path.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, g.low.data(), g.low.size(), 0), (ssize_t)g.low.size());
            close(fd);
            // (A search the reader ran while the file was short may have
            // found nothing a moment ago: searches are spaced, so wait.)
            EXPECT_EQ(deskring_read_next_frame(d, 0, 5000, got.data(), got.size() * 4, nullptr), DESKRING_OK)
                << deskring_last_message();
        }
        EXPECT_EQ(got, px);
        deskring_detach(d);
    }
}

// A hugetlbfs mount point (as QEMU's large-page RAM uses), or empty.
std::string hugetlbfs_mount() {
    FILE* f = fopen("/proc/mounts", "r");
    if (!f) return "";
    char dev[256], dir[512], type[64];
    std::string found;
    while (fscanf(f, "%255s %511s %63s %*[^\n]", dev, dir, type) == 3)
        if (strcmp(type, "hugetlbfs") == 0 && access(dir, W_OK) == 0) {
            found = dir;
            break;
        }
    fclose(f);
    return found;
}

// Guest RAM in a real hugetlbfs file: written by the synthetic guest through
// a shared mapping (the only way into such a file: write(2) gives EINVAL),
// found, read and written by the reader. Skipped where no hugetlbfs is
// mounted or no huge pages are free (reserving them needs root:
// /proc/sys/vm/nr_hugepages).
TEST(GuestFile, AHugetlbfsFileIsReadAndWritten) {
    const std::string dir = hugetlbfs_mount();
    if (dir.empty()) GTEST_SKIP() << "no writable hugetlbfs mount";
    const uint64_t ram = 128 * MIB;
    const std::string path = dir + "/deskring-guest-test-" + std::to_string(getpid()) + ".ram";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    unlink(path.c_str());  // reached through /proc/self/fd from here on
    void* p = ftruncate(fd, (off_t)ram) == 0 ? mmap(nullptr, ram, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (p == MAP_FAILED) {
        close(fd);
        GTEST_SKIP() << "no huge pages free for " << ram / MIB << " MiB";
    }
    uint8_t* bytes = static_cast<uint8_t*>(p);
    if (madvise(bytes, ram, MADV_POPULATE_WRITE) != 0) {
        munmap(p, ram);
        close(fd);
        GTEST_SKIP() << "the huge pages could not be populated";
    }
    // write(2) on hugetlbfs is refused: what the reader must not depend on.
    uint32_t word = 1;
    EXPECT_EQ(pwrite(fd, &word, 4, 0), -1);
    guest_image img;
    img.add_window(0, ram, bytes);
    img.mark(0, MIB);
    guest_region r;
    r.build(&img, img.page(), GVA_ACROSS_1G, every_other);
    r.init_contract();
    std::vector<uint32_t> px;
    r.publish(320, 200, &px);
    const std::string via = "/proc/self/fd/" + std::to_string(fd);
    deskring_guest_options o;
    memset(&o, 0, sizeof o);
    o.machine = "raw";
    o.writable = 1;
    deskring* d = nullptr;
    ASSERT_EQ(deskring_attach_guest(via.c_str(), &o, &d), DESKRING_OK) << deskring_last_message();
    std::vector<uint32_t> got(320 * 200);
    ASSERT_EQ(deskring_read_frame(d, got.data(), got.size() * 4, nullptr), DESKRING_OK) << deskring_last_message();
    EXPECT_EQ(got, px);
    deskring_control cw;
    memset(&cw, 0, sizeof cw);
    cw.set = DESKRING_SET_FPS;
    cw.fps = 19;
    ASSERT_EQ(deskring_write_control(d, &cw, 0, nullptr), DESKRING_OK) << deskring_last_message();
    EXPECT_EQ(r.get<uint32_t>(DESKRING_CONTRACT_CONTROL_OFFSET + offsetof(deskring_control_block, fps)), 19u);
    deskring_detach(d);
    munmap(p, ram);
    close(fd);
}

// Control words go through the file's mapping: a hugetlbfs file (QEMU's
// large-page RAM) refuses write(2) with EINVAL; without a mapping they are
// positioned writes.
int pwrite_einval(intptr_t, uint64_t, const void*, size_t) {
    errno = EINVAL;
    return 1;
}

TEST(GuestFile, ControlWritesGoThroughTheMapping) {
    struct write_case {
        const char* name;
        bool mapped, pwrite_works;
        int want;
    } cases[] = {
        {"mapped, write(2) refused as on hugetlbfs", true, false, DESKRING_OK},
        {"not mapped, positioned writes", false, true, DESKRING_OK},
        {"neither", false, false, DESKRING_IO},
    };
    test_guest g(128 * MIB);
    guest_region r = g.add_region(GVA_ACROSS_1G, all_small);
    ram_file f(g, 128 * MIB, 128 * MIB);
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.name);
        os_guard<guest_file_os_table> keep_file{guest_file_os};
        if (!c.mapped) guest_file_os.map = no_map;
        if (!c.pwrite_works) guest_file_os.pwrite = pwrite_einval;
        deskring_guest_options o;
        memset(&o, 0, sizeof o);
        o.machine = "raw";
        o.writable = 1;
        deskring* d = nullptr;
        ASSERT_EQ(deskring_attach_guest(f.path.c_str(), &o, &d), DESKRING_OK) << deskring_last_message();
        deskring_control cw;
        memset(&cw, 0, sizeof cw);
        cw.set = DESKRING_SET_FPS;
        cw.fps = 23;
        EXPECT_EQ(deskring_write_control(d, &cw, 0, nullptr), c.want) << deskring_last_message();
        if (c.want == DESKRING_IO) {
            EXPECT_EQ(std::string(deskring_last_message()).find("process 0"), std::string::npos);
        }
        deskring_detach(d);
        int fd = open(f.path.c_str(), O_RDONLY);
        uint32_t fps = 0;
        EXPECT_EQ(pread(fd, &fps, 4, (off_t)(r.pages[1] + offsetof(deskring_control_block, fps))), 4);
        close(fd);
        EXPECT_EQ(fps, c.want == DESKRING_OK ? 23u : 0u);
        if (c.want == DESKRING_OK) {
            fd = open(f.path.c_str(), O_RDWR);
            uint32_t zero = 0;
            EXPECT_EQ(pwrite(fd, &zero, 4, (off_t)(r.pages[1] + offsetof(deskring_control_block, fps))), 4);
            close(fd);
        }
    }
}

}  // namespace
