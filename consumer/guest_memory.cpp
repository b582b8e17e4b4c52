// The region in guest-physical memory: the search, the map through the
// guest's page tables, its checks and the accessor over it.
#include "consumer/guest_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "deskring/deskring.h"

// Entry bits compared when a map is checked: presence, user mode, page size
// and the address. The processor sets accessed and dirty bits as the guest
// runs and a guest system keeps its own bookkeeping in the ignored bits:
// neither moves a page.
static const uint64_t ENTRY_MEANING = PTE_FRAME | PTE_PRESENT | PTE_USER | PTE_LARGE;
static const uint64_t FRAME_2M = 0x000FFFFFFFE00000ull;
static const uint64_t FRAME_1G = 0x000FFFFFC0000000ull;
static const uint64_t GIB = 1ull << 30;
// The lower (user) half of a 48-bit address space, and of a 57-bit one.
static const uint64_t USER_TOP = 1ull << 47;
static const uint64_t USER_TOP_5 = 1ull << 56;
// Paging entries the search believes: addresses below 64 TiB (46 bits, the
// most a guest is given in practice). A page with a present entry above it
// is data, not a table.
static const uint64_t ENTRY_ADDR_LIMIT = 1ull << 46;
static const size_t SCAN_BLOCK = 2u * 1024u * 1024u;
// Chains tried through one root at most: a root's own regions are few; a
// guest that folds its tables onto themselves makes millions.
static const size_t CHAINS_PER_ROOT = 64;
// Chains put together before the most likely GUEST_MAX_CHAINS are tried.
static const size_t CHAINS_COLLECTED = 65536;

int guest_phys_holds(const guest_phys* m, uint64_t gpa, uint64_t n) {
    for (size_t i = 0; i < m->range_count; i++) {
        const guest_range& r = m->ranges[i];
        if (gpa >= r.gpa && gpa - r.gpa <= r.size && n <= r.size - (gpa - r.gpa)) return 1;
    }
    return 0;
}

size_t guest_machine_ranges(const char* machine, uint64_t ram_size, guest_range* out) {
    if (!machine || ram_size == 0) return 0;
    const uint64_t four_g = 4 * GIB;
    uint64_t low = 0;
    if (strcmp(machine, "raw") == 0) {
        out[0].gpa = 0;
        out[0].size = ram_size;
        out[0].file_offset = 0;
        return 1;
    } else if (strcmp(machine, "pc") == 0) {
        // i440FX: the traditional split at 3.5 GiB, moved to 3 GiB (a whole
        // GiB) whenever RAM has to be split at all.
        low = ram_size >= 0xE0000000ull ? 0xC0000000ull : ram_size;
    } else if (strcmp(machine, "q35") == 0) {
        // Q35: the PCI hole from 2.75 GiB, or from 2 GiB when RAM is split.
        low = ram_size >= 0xB0000000ull ? 0x80000000ull : ram_size;
    } else {
        return 0;
    }
    out[0].gpa = 0;
    out[0].size = low;
    out[0].file_offset = 0;
    if (low == ram_size) return 1;
    out[1].gpa = four_g;
    out[1].size = ram_size - low;
    out[1].file_offset = low;
    return 2;
}

// ---- reading entries ------------------------------------------------------------

static int read_u64(const guest_phys* m, uint64_t gpa, uint64_t* v) {
    if (!guest_phys_holds(m, gpa, 8)) return 1;
    return m->read(m->ctx, gpa, v, 8) ? 1 : 0;
}

// A present, user-mode entry.
static int user_entry(uint64_t e) { return (e & (PTE_PRESENT | PTE_USER)) == (PTE_PRESENT | PTE_USER); }

static int page_in_ram(const guest_phys* m, uint64_t gpa) { return guest_phys_holds(m, gpa, GUEST_PAGE_BYTES); }

// ---- allocations ---------------------------------------------------------------------

static void* os_alloc(size_t bytes) { return malloc(bytes); }
static void os_free(void* p, size_t) { free(p); }
const guest_search_os_table guest_search_os_real = {os_alloc, os_free};
guest_search_os_table guest_search_os = guest_search_os_real;

// ---- the map ----------------------------------------------------------------------

// A search's allocations, counted in its peak_bytes (defined with the
// search record below).
static void* search_alloc(guest_search* s, size_t bytes);
static void search_free(guest_search* s, void* p, size_t bytes);

// No two of the region's pages on one physical page, and none on a table
// page of its walk: a guest whose tables fold the ring onto a few pages (or
// onto the tables themselves) would otherwise hand out its own header's or
// tables' bytes as pixels. An open-addressed set of page numbers, counted as
// the search's (s) when a search builds the map.
static int map_distinct(const guest_map* out, guest_search* s) {
    const size_t slots = 65536;  // a power of two above 25,088 pages and 148 tables, twice over
    const size_t bytes = slots * sizeof(uint64_t);
    uint64_t* set = static_cast<uint64_t*>(s ? search_alloc(s, bytes) : guest_search_os.alloc(bytes));
    if (!set) return 0;
    memset(set, 0, slots * sizeof(uint64_t));
    int ok = 1;
    // Page numbers + 1, so that 0 marks an empty slot; a table is marked by
    // the top bit.
    auto insert = [&](uint64_t gpa, bool table) -> bool {
        const uint64_t key = (gpa / GUEST_PAGE_BYTES) + 1;
        size_t i = (size_t)((key * 0x9E3779B97F4A7C15ull) >> 48) & (slots - 1);
        for (;;) {
            if (set[i] == 0) {
                set[i] = key | (table ? 1ull << 63 : 0);
                return true;
            }
            if ((set[i] & ~(1ull << 63)) == key) return table && (set[i] >> 63);  // a table twice is fine
            i = (i + 1) & (slots - 1);
        }
    };
    if (out->levels == 5) insert(out->chunk[0].pml5e_at, true);
    for (uint32_t c = 0; c < GUEST_REGION_CHUNKS && ok; c++) {
        const guest_chunk& ch = out->chunk[c];
        insert(ch.pml4e_at, true);
        insert(ch.pdpte_at, true);
        if (ch.pde_at) insert(ch.pde_at, true);
        if (ch.pt) insert(ch.pt, true);
    }
    for (uint32_t k = 0; k < GUEST_REGION_PAGES && ok; k++)
        if (!insert(out->page[k], false)) ok = 0;
    if (s) search_free(s, set, bytes);
    else guest_search_os.free(set, bytes);
    return ok;
}

// guest_map_rebuild, its allocations counted as the search's when s is one.
static int map_rebuild(const guest_phys* m, uint64_t cr3, uint64_t gva, uint32_t levels, guest_map* out,
                       guest_search* s) {
    const uint64_t user_top = levels == 5 ? USER_TOP_5 : USER_TOP;
    if ((levels != 4 && levels != 5) || gva % GUEST_LARGE_BYTES != 0 || gva >= user_top ||
        user_top - gva < DESKRING_CONTRACT_REGION_BYTES)
        return DESKRING_NOT_FOUND;
    const uint64_t base = cr3 & PTE_FRAME;
    out->cr3 = base;
    out->gva = gva;
    out->large_pages = 0;
    out->levels = levels;
    for (uint32_t c = 0; c < GUEST_REGION_CHUNKS; c++) {
        const uint64_t va = gva + (uint64_t)c * GUEST_LARGE_BYTES;
        guest_chunk& ch = out->chunk[c];
        memset(&ch, 0, sizeof ch);
        uint64_t* pte = &out->pte[c * 512u];
        uint64_t* page = &out->page[c * 512u];
        uint64_t pml4 = base;
        if (levels == 5) {
            ch.pml5e_at = base + ((va >> 48) & 511u) * 8u;
            if (read_u64(m, ch.pml5e_at, &ch.pml5e)) return DESKRING_IO;
            if (!user_entry(ch.pml5e) || (ch.pml5e & PTE_LARGE)) return DESKRING_NOT_FOUND;
            pml4 = ch.pml5e & PTE_FRAME;
        }
        ch.pml4e_at = pml4 + ((va >> 39) & 511u) * 8u;
        if (read_u64(m, ch.pml4e_at, &ch.pml4e)) return DESKRING_IO;
        if (!user_entry(ch.pml4e) || (ch.pml4e & PTE_LARGE)) return DESKRING_NOT_FOUND;
        ch.pdpte_at = (ch.pml4e & PTE_FRAME) + ((va >> 30) & 511u) * 8u;
        if (read_u64(m, ch.pdpte_at, &ch.pdpte)) return DESKRING_IO;
        if (!user_entry(ch.pdpte)) return DESKRING_NOT_FOUND;
        uint64_t first = UINT64_MAX;  // the chunk's first page when a large page maps it
        if (ch.pdpte & PTE_LARGE) {
            first = (ch.pdpte & FRAME_1G) + (va & (GIB - 1));
        } else {
            ch.pde_at = (ch.pdpte & PTE_FRAME) + ((va >> 21) & 511u) * 8u;
            if (read_u64(m, ch.pde_at, &ch.pde)) return DESKRING_IO;
            if (!user_entry(ch.pde)) return DESKRING_NOT_FOUND;
            if (ch.pde & PTE_LARGE) first = ch.pde & FRAME_2M;
        }
        if (first != UINT64_MAX) {
            out->large_pages++;
            for (uint32_t k = 0; k < 512; k++) {
                pte[k] = 0;
                page[k] = first + (uint64_t)k * GUEST_PAGE_BYTES;
            }
            if (!guest_phys_holds(m, first, GUEST_LARGE_BYTES)) return DESKRING_NOT_FOUND;
            continue;
        }
        ch.pt = ch.pde & PTE_FRAME;
        if (!page_in_ram(m, ch.pt)) return DESKRING_NOT_FOUND;
        if (m->read(m->ctx, ch.pt, pte, 512 * sizeof(uint64_t))) return DESKRING_IO;
        for (uint32_t k = 0; k < 512; k++) {
            if (!user_entry(pte[k])) return DESKRING_NOT_FOUND;
            page[k] = pte[k] & PTE_FRAME;
            if (!page_in_ram(m, page[k])) return DESKRING_NOT_FOUND;
        }
    }
    out->header_gpa = out->page[0];
    if (!map_distinct(out, s)) return DESKRING_NOT_FOUND;
    return DESKRING_OK;
}

int guest_map_rebuild(const guest_phys* m, uint64_t cr3, uint64_t gva, uint32_t levels, guest_map* out) {
    return map_rebuild(m, cr3, gva, levels, out, nullptr);
}

int guest_map_verify(const guest_phys* m, const guest_map* map) {
    guest_view v = {m, map};
    consumer_access a = guest_view_access(&v);
    deskring_producer_header h;
    if (consumer_read_header(&a, &h) != DESKRING_OK) return DESKRING_BAD_CONTRACT;
    if (consumer_check_header(&h) != DESKRING_OK) return DESKRING_BAD_CONTRACT;
    return DESKRING_OK;
}

static int same_entry(uint64_t a, uint64_t b) { return ((a ^ b) & ENTRY_MEANING) == 0; }

int guest_map_check(const guest_phys* m, const guest_map* map, uint64_t off, uint64_t len) {
    if (len == 0 || off >= DESKRING_CONTRACT_REGION_BYTES) return 0;
    if (len > DESKRING_CONTRACT_REGION_BYTES - off) len = DESKRING_CONTRACT_REGION_BYTES - off;
    const uint32_t c0 = (uint32_t)(off / GUEST_LARGE_BYTES);
    const uint32_t c1 = (uint32_t)((off + len - 1) / GUEST_LARGE_BYTES);
    uint64_t table[512];
    for (uint32_t c = c0; c <= c1; c++) {
        const guest_chunk& ch = map->chunk[c];
        uint64_t e;
        if (ch.pml5e_at && read_u64(m, ch.pml5e_at, &e)) return 2;
        if (ch.pml5e_at && !same_entry(e, ch.pml5e)) return 1;
        if (read_u64(m, ch.pml4e_at, &e)) return 2;
        if (!same_entry(e, ch.pml4e)) return 1;
        if (read_u64(m, ch.pdpte_at, &e)) return 2;
        if (!same_entry(e, ch.pdpte)) return 1;
        if (ch.pde_at && read_u64(m, ch.pde_at, &e)) return 2;
        if (ch.pde_at && !same_entry(e, ch.pde)) return 1;
        if (!ch.pt) continue;
        if (m->read(m->ctx, ch.pt, table, sizeof table)) return 2;
        const uint64_t* want = &map->pte[c * 512u];
        for (uint32_t k = 0; k < 512; k++)
            if (!same_entry(table[k], want[k])) return 1;
    }
    return 0;
}

// ---- the accessor over a map ------------------------------------------------------------

// Moves region bytes [off, off + n) piece by piece: each piece a run of
// physically contiguous pages.
static int view_move(guest_view* v, uint64_t off, uint8_t* buf, size_t n, int write) {
    const guest_map* map = v->map;
    if (!map || off > DESKRING_CONTRACT_REGION_BYTES || (uint64_t)n > DESKRING_CONTRACT_REGION_BYTES - off) return 1;
    if (write && !v->phys->write) return 1;
    while (n > 0) {
        uint64_t p = off / GUEST_PAGE_BYTES;
        const uint64_t gpa = map->page[p] + off % GUEST_PAGE_BYTES;
        uint64_t piece = GUEST_PAGE_BYTES - off % GUEST_PAGE_BYTES;
        while (piece < n && p + 1 < GUEST_REGION_PAGES && map->page[p + 1] == map->page[p] + GUEST_PAGE_BYTES) {
            piece += GUEST_PAGE_BYTES;
            p++;
        }
        if (piece > n) piece = n;
        const int rc = write ? v->phys->write(v->phys->ctx, gpa, buf, (size_t)piece)
                             : v->phys->read(v->phys->ctx, gpa, buf, (size_t)piece);
        if (rc) return 1;
        buf += piece;
        off += piece;
        n -= (size_t)piece;
    }
    return 0;
}

static int view_read(void* ctx, uint64_t off, void* dst, size_t n) {
    return view_move(static_cast<guest_view*>(ctx), off, static_cast<uint8_t*>(dst), n, 0);
}

static int view_write(void* ctx, uint64_t off, const void* src, size_t n) {
    return view_move(static_cast<guest_view*>(ctx), off, const_cast<uint8_t*>(static_cast<const uint8_t*>(src)), n,
                     1);
}

consumer_access guest_view_access(guest_view* v) {
    consumer_access a;
    a.ctx = v;
    a.read = view_read;
    a.write = view_write;
    return a;
}

// ---- the search ----------------------------------------------------------------------------
//
// Bottom up, one level at a time: the pages holding a header (H); the page
// tables whose entry 0 maps one (level 1), or 2 MiB and 1 GiB entries that
// do; the directories that point at those tables (2), the
// page-directory-pointer tables above (3), the PML4s (4) and PML5s (5).
// Each level looks up every distinct table of the level below exactly
// once. The chains are then put together top down from each root, and each
// is rebuilt and checked as a map.
//
// A first pass over RAM finds the headers and keeps every user-mode entry
// of every page that looks like a table, as an index sorted by the address
// entries point at, when there are at most GUEST_INDEX_ENTRIES of them. With
// more, each level instead makes a pass of its own that keeps only entries
// pointing at that level's tables: at most six passes, memory bounded by the
// caps, whatever the guest writes.

// A user-mode entry seen in a page that may be a paging structure: the
// address it points at, and where it lies (bit 0: its PS bit).
struct entry_ref {
    uint64_t key;
    uint64_t at;
};
static bool entry_less(const entry_ref& a, const entry_ref& b) { return a.key < b.key || (a.key == b.key && a.at < b.at); }
static uint64_t entry_where(const entry_ref& e) { return e.at & ~7ull; }
static bool entry_large(const entry_ref& e) { return (e.at & 1) != 0; }
static uint32_t entry_index(const entry_ref& e) { return (uint32_t)((e.at & 0xFFF) / 8); }

// One entry of a chain: the table it lies in, its index, and what it points
// at (the table one level down, or, for a large page, the header, whose
// place in the page gives the address bits below the entry's own).
struct link {
    uint64_t table;
    uint64_t child;
    uint32_t index;
    uint32_t large;
};
static bool link_by_table(const link& a, const link& b) {
    return a.table < b.table || (a.table == b.table && (a.index < b.index || (a.index == b.index && a.child < b.child)));
}

struct chain {
    uint64_t cr3;
    uint64_t gva;
    uint32_t levels;
    uint32_t rank;    // the order of trying: lower first; bits 28..29: its group (see rank_chains)
    uint64_t header;  // the header page it leads to (0: not known)
};
// A 1 GiB page on the way (in rank before rank_chains orders them).
static const uint32_t CHAIN_GIB = 1u << 31;
static bool chain_less(const chain& a, const chain& b) { return a.rank < b.rank; }

// An array grown through guest_search_os, never beyond limit elements.
template <class T>
struct pool {
    T* at = nullptr;
    size_t count = 0, cap = 0;
};

enum search_phase { PH_SCAN, PH_LINK, PH_CHAINS, PH_TRY, PH_DONE };

struct guest_search {
    const guest_phys* m;
    guest_hint hint;
    search_phase phase;
    int level;                 // 0: the first pass; 1..5: the level being linked
    int targeted;              // the index overflowed: a pass per level
    int rc;                    // the result once done
    // The scan's position.
    size_t range;
    uint64_t gpa, run_end;
    int scanning;              // a pass is under way
    uint64_t* block;
    pool<entry_ref> entries;   // the index, or the level's pass
    int entries_full;
    pool<uint64_t> headers;    // sorted once the first pass ends
    pool<uint64_t> keys;       // what this level looks up (sorted, distinct)
    pool<link> links[6];       // per level, sorted by table
    pool<chain> chains;
    size_t next_chain;
    int tried_5;               // the caller's root walked as a PML5 too
    uint32_t group;            // the group of the chain tried last (see rank_chains)
    size_t found_before;       // regions the groups before it found
    guest_map* scratch;
    uint64_t bytes_now;
    guest_stats st;
};

static void* search_alloc(guest_search* s, size_t bytes) {
    void* p = guest_search_os.alloc(bytes);
    if (p) {
        s->bytes_now += bytes;
        if (s->bytes_now > s->st.peak_bytes) s->st.peak_bytes = s->bytes_now;
    }
    return p;
}
static void search_free(guest_search* s, void* p, size_t bytes) {
    if (!p) return;
    guest_search_os.free(p, bytes);
    s->bytes_now -= bytes;
}

template <class T>
static void pool_clear(guest_search* s, pool<T>* p) {
    search_free(s, p->at, p->cap * sizeof(T));
    p->at = nullptr;
    p->count = p->cap = 0;
}

static void note_cap(guest_search* s, const char* what) {
    if (!s->st.capped) s->st.capped = what;
}

// 0: added; 1: the pool is at its limit (nothing added); 2: no memory.
template <class T>
static int pool_push(guest_search* s, pool<T>* p, const T& v, size_t limit) {
    if (p->count == p->cap) {
        if (p->cap >= limit) return 1;
        size_t cap = p->cap ? p->cap * 2 : 1024;
        if (cap > limit) cap = limit;
        T* n = static_cast<T*>(search_alloc(s, cap * sizeof(T)));
        if (!n) return 2;
        if (p->count) memcpy(n, p->at, p->count * sizeof(T));
        search_free(s, p->at, p->cap * sizeof(T));
        p->at = n;
        p->cap = cap;
    }
    p->at[p->count++] = v;
    return 0;
}

static bool has_key(const pool<uint64_t>& keys, uint64_t k) { return std::binary_search(keys.at, keys.at + keys.count, k); }

static void sort_unique(pool<uint64_t>* p) {
    std::sort(p->at, p->at + p->count);
    p->count = (size_t)(std::unique(p->at, p->at + p->count) - p->at);
}

// One 4 KiB page of guest RAM at gpa: a header, a paging structure, or
// neither.
static void scan_page(guest_search* s, uint64_t gpa, const uint64_t* w) {
    if (s->level == 0) {
        // A header: contract_version (bytes 156..159) first, the whole check then.
        const deskring_producer_header* h = reinterpret_cast<const deskring_producer_header*>(w);
        if (h->contract_version == DESKRING_CONTRACT_VERSION && consumer_check_header(h) == DESKRING_OK) {
            s->st.header_pages++;
            const int rc = pool_push(s, &s->headers, gpa, GUEST_MAX_HEADERS);
            if (rc == 1) note_cap(s, "header pages");
            if (rc == 2) s->rc = DESKRING_NO_MEMORY;
        }
    }
    // A table holds no present entry pointing beyond the address limit, and
    // at least one present user-mode word (bit 0 and bit 2 of one word).
    // Data pages mostly fail the first test within a few words, so it ends
    // the loop at once.
    uint64_t any = 0;
    for (uint32_t i = 0; i < 512; i++) {
        const uint64_t e = w[i];
        if ((e & PTE_PRESENT) && (e & PTE_FRAME) >= ENTRY_ADDR_LIMIT) return;
        any |= e & (e >> 2);
    }
    if (!(any & 1) || s->entries_full) return;
    for (uint32_t i = 0; i < 512; i++) {
        if (!user_entry(w[i])) continue;
        const uint64_t key = w[i] & PTE_FRAME;
        if (s->level > 0 && !has_key(s->keys, key)) continue;
        const entry_ref e = {key, (gpa + i * 8u) | ((w[i] & PTE_LARGE) ? 1u : 0u)};
        const int rc = pool_push(s, &s->entries, e, GUEST_INDEX_ENTRIES);
        if (rc == 2) s->rc = DESKRING_NO_MEMORY;
        if (rc) {
            s->entries_full = 1;
            return;
        }
    }
}

// One block of a pass: 1 when the pass is over.
static int scan_step(guest_search* s) {
    const guest_phys* m = s->m;
    while (s->range < m->range_count) {
        const uint64_t start = m->ranges[s->range].gpa, end = start + m->ranges[s->range].size;
        if (s->gpa < start) s->gpa = start;
        if (s->gpa >= end) {
            s->range++;
            s->run_end = 0;
            continue;
        }
        uint64_t gpa = s->gpa;
        // The end of the data run the last query gave: up to there, no new
        // query (asking for the next hole walks the file from the offset
        // given, which costs a pass over all of a file without holes).
        uint64_t data_end = UINT64_MAX;
        if (gpa < s->run_end) {
            data_end = s->run_end;
        } else if (m->next_data) {
            uint64_t next = m->next_data(m->ctx, gpa, &data_end);
            if (next > gpa) {
                next = next > end ? end : next & ~(GUEST_PAGE_BYTES - 1);
                if (next > gpa) {
                    if (s->level == 0) s->st.bytes_skipped += next - gpa;
                    s->gpa = next;
                    return 0;
                }
            }
            if (data_end != UINT64_MAX) s->run_end = data_end;
        }
        uint64_t n = end - gpa < SCAN_BLOCK ? end - gpa : SCAN_BLOCK;
        // Only up to the next hole (rounded up to whole pages).
        if (data_end > gpa && data_end - gpa < n) n = (data_end - gpa + GUEST_PAGE_BYTES - 1) & ~(GUEST_PAGE_BYTES - 1);
        n &= ~(GUEST_PAGE_BYTES - 1);
        if (n == 0) {
            s->gpa = end;
            continue;
        }
        int (*rd)(void*, uint64_t, void*, size_t) = m->scan_read ? m->scan_read : m->read;
        if (rd(m->ctx, gpa, s->block, (size_t)n) == 0) {
            s->st.bytes_read += n;
            for (uint64_t o = 0; o < n; o += GUEST_PAGE_BYTES) scan_page(s, gpa + o, s->block + o / 8u);
        }
        s->gpa = gpa + n;
        return 0;
    }
    return 1;
}

static void start_pass(guest_search* s) {
    s->range = 0;
    s->gpa = 0;
    s->run_end = 0;
    s->scanning = 1;
    s->entries_full = 0;
    s->st.passes++;
}

// The entries pointing at key: [*lo, *hi).
static void entries_at(const guest_search* s, uint64_t key, size_t* lo, size_t* hi) {
    const entry_ref k = {key, 0};
    const entry_ref* b = std::lower_bound(s->entries.at, s->entries.at + s->entries.count, k, entry_less);
    const entry_ref* e = b;
    while (e < s->entries.at + s->entries.count && e->key == key) e++;
    *lo = (size_t)(b - s->entries.at);
    *hi = (size_t)(e - s->entries.at);
}

static int add_link(guest_search* s, int level, const link& l) {
    const int rc = pool_push(s, &s->links[level], l, GUEST_MAX_LINKS);
    if (rc == 1) note_cap(s, "paging entries per level");
    if (rc == 2) s->rc = DESKRING_NO_MEMORY;
    return rc;
}

// The keys of level 1: the headers, and the addresses a 2 MiB or 1 GiB
// entry mapping one holds (bit 12 of a large entry is PAT, not address).
static int level1_keys(guest_search* s) {
    for (size_t i = 0; i < s->headers.count; i++) {
        const uint64_t h = s->headers.at[i];
        const uint64_t k[5] = {h, h | 0x1000, h & FRAME_1G, (h & FRAME_1G) | 0x1000, 0};
        const size_t n = h % GUEST_LARGE_BYTES == 0 ? 4 : 1;
        for (size_t j = 0; j < n; j++)
            if (pool_push(s, &s->keys, k[j], SIZE_MAX) == 2) return 1;
    }
    sort_unique(&s->keys);
    return 0;
}

// The headers in the GiB at frame: [*lo, *hi) of the sorted headers.
static void headers_in(const guest_search* s, uint64_t frame, size_t* lo, size_t* hi) {
    const uint64_t* b = std::lower_bound(s->headers.at, s->headers.at + s->headers.count, frame);
    const uint64_t* e = std::lower_bound(s->headers.at, s->headers.at + s->headers.count, frame + GIB);
    *lo = (size_t)(b - s->headers.at);
    *hi = (size_t)(e - s->headers.at);
}

// Level L's links from the entries pointing at its keys, and the keys of
// level L + 1 (the distinct tables those links lie in).
static int link_level(guest_search* s) {
    const int L = s->level;
    s->st.tables[L] += s->keys.count;
    for (size_t i = 0; i < s->keys.count && s->rc == DESKRING_OK; i++) {
        const uint64_t key = s->keys.at[i];
        size_t lo, hi;
        entries_at(s, key, &lo, &hi);
        for (size_t j = lo; j < hi && s->rc == DESKRING_OK; j++) {
            const entry_ref& e = s->entries.at[j];
            const uint64_t table = entry_where(e) & PTE_FRAME;
            const uint32_t idx = entry_index(e);
            if (L == 1) {
                const uint64_t h = key & ~0x1000ull;
                if (!entry_large(e)) {
                    // A 4 KiB page at index 0 of its table.
                    if (idx == 0 && std::binary_search(s->headers.at, s->headers.at + s->headers.count, key))
                        add_link(s, 1, {table, key, 0, 0});
                    continue;
                }
                // A 2 MiB page whose first 4 KiB is a header.
                if (h % GUEST_LARGE_BYTES == 0 && std::binary_search(s->headers.at, s->headers.at + s->headers.count, h))
                    add_link(s, 2, {table, h, idx, 1});
                // A 1 GiB page holding headers at 2 MiB boundaries.
                if (h % GIB == 0) {
                    size_t a, b;
                    headers_in(s, h, &a, &b);
                    for (size_t k = a; k < b; k++)
                        if (s->headers.at[k] % GUEST_LARGE_BYTES == 0)
                            add_link(s, 3, {table, s->headers.at[k], idx, 1});
                }
                continue;
            }
            if (entry_large(e)) continue;
            // The upper levels map the user half only.
            if (L >= 4 && idx >= 256) continue;
            add_link(s, L, {table, key, idx, 0});
        }
    }
    if (s->rc != DESKRING_OK) return 1;
    std::sort(s->links[L].at, s->links[L].at + s->links[L].count, link_by_table);
    // The next level's keys: the tables of this level's links.
    s->keys.count = 0;
    if (L < 5) {
        const pool<link>& here = s->links[L];
        for (size_t i = 0; i < here.count; i++)
            if (pool_push(s, &s->keys, here.at[i].table, SIZE_MAX) == 2) return 1;
        sort_unique(&s->keys);
    }
    return 0;
}

// The links of level L lying in table: [*lo, *hi).
static void links_in(const guest_search* s, int L, uint64_t table, size_t* lo, size_t* hi) {
    const link k = {table, 0, 0, 0};
    const link* all = s->links[L].at;
    const link* b = std::lower_bound(all, all + s->links[L].count, k, link_by_table);
    const link* e = std::upper_bound(b, all + s->links[L].count, k,
                                     [](const link& x, const link& y) { return x.table < y.table; });
    *lo = (size_t)(b - all);
    *hi = (size_t)(e - all);
}

static void add_chain(guest_search* s, uint64_t cr3, uint64_t gva, uint32_t levels, size_t* per_root,
                      uint32_t rank = 0, uint64_t header = 0) {
    if (s->hint.gva && gva != s->hint.gva) return;
    if (*per_root >= CHAINS_PER_ROOT) {
        note_cap(s, "chains through one page-table root");
        return;
    }
    const int rc = pool_push(s, &s->chains, chain{cr3, gva, levels, rank, header}, CHAINS_COLLECTED);
    if (rc == 1) note_cap(s, "chains tried");
    if (rc == 2) s->rc = DESKRING_NO_MEMORY;
    if (rc == 0) (*per_root)++;
}

// The header a directory entry leads to: the page a table's entry 0 maps,
// or the large page's own first page.
static uint64_t header_below(const guest_search* s, const link& l2) {
    if (l2.large) return l2.child;
    size_t a, b;
    links_in(s, 1, l2.child, &a, &b);
    return a < b ? s->links[1].at[a].child : 0;
}

// Every chain down from the PML4 pml4, its addresses above bit 47 in high;
// rank: the root's (see make_chains). *budget: links it may still visit.
static void chains_from(guest_search* s, uint64_t root, uint64_t pml4, uint64_t high, uint32_t levels,
                        size_t* per_root, uint32_t rank, uint64_t* budget) {
    size_t a4, b4;
    links_in(s, 4, pml4, &a4, &b4);
    for (size_t i = a4; i < b4 && *per_root < CHAINS_PER_ROOT && *budget; i++) {
        (*budget)--;
        const link& l4 = s->links[4].at[i];
        size_t a3, b3;
        links_in(s, 3, l4.child, &a3, &b3);
        for (size_t j = a3; j < b3 && *per_root < CHAINS_PER_ROOT && *budget; j++) {
            (*budget)--;
            const link& l3 = s->links[3].at[j];
            const uint64_t va3 = high | ((uint64_t)l4.index << 39) | ((uint64_t)l3.index << 30);
            if (l3.large) {
                add_chain(s, root, va3 | (l3.child & (GIB - 1)), levels, per_root, rank | CHAIN_GIB, l3.child);
                continue;
            }
            size_t a2, b2;
            links_in(s, 2, l3.child, &a2, &b2);
            for (size_t k = a2; k < b2 && *per_root < CHAINS_PER_ROOT && *budget; k++) {
                (*budget)--;
                add_chain(s, root, va3 | ((uint64_t)s->links[2].at[k].index << 21), levels, per_root, rank,
                          header_below(s, s->links[2].at[k]));
            }
        }
    }
}

// How likely a root is one a guest loads, 0 most likely: a root is no
// table of another root's (bit 1: it is one, which a PML4 under a PML5 is,
// and a PDPT that passes for a PML4 over a large page); a guest system
// keeps its kernel in the upper half of every address space, without U/S
// (bit 0: user-mode entries there, as in pages of data or folded tables).
static uint32_t root_rank(const guest_search* s, const pool<uint64_t>& children, uint64_t root) {
    uint32_t rank = has_key(children, root) ? 2 : 0;
    uint64_t upper[256];
    if (!page_in_ram(s->m, root) || s->m->read(s->m->ctx, root + 2048, upper, sizeof upper)) return rank | 1;
    for (uint32_t i = 0; i < 256; i++)
        if (user_entry(upper[i])) return rank | 1;
    return rank;
}

// The order chains are tried in, by group: 4-level chains of 4 KiB and
// 2 MiB pages; then those through a 1 GiB page (a user-mode 1 GiB page is
// rare, and a word of data that passes for one maps a whole GiB, header
// included, with the guest's other memory behind it); then 5-level chains.
// A later group counts only when the earlier ones found nothing (see
// try_chain). Within a group likely roots first, and one chain per header
// before a second to any header (a header that thousands of chains lead
// to cannot crowd out the others).
static void rank_chains(guest_search* s) {
    pool<chain>& c = s->chains;
    pool<uint32_t> per_header;
    for (size_t i = 0; i < s->headers.count; i++)
        if (pool_push(s, &per_header, 0u, SIZE_MAX) == 2) {
            s->rc = DESKRING_NO_MEMORY;
            return;
        }
    for (size_t i = 0; i < c.count; i++) {
        const uint64_t* h = std::lower_bound(s->headers.at, s->headers.at + s->headers.count, c.at[i].header);
        uint32_t nth = 0;
        if (h < s->headers.at + s->headers.count && *h == c.at[i].header) nth = per_header.at[h - s->headers.at]++;
        const uint32_t order = c.at[i].levels == 5 ? 2u : (c.at[i].rank & CHAIN_GIB) ? 1u : 0u;
        c.at[i].rank = (order << 28) | ((c.at[i].rank & 3u) << 26) | (nth < 0x3FFFFFF ? nth : 0x3FFFFFF);
    }
    pool_clear(s, &per_header);
    std::stable_sort(c.at, c.at + c.count, chain_less);
    if (c.count > GUEST_MAX_CHAINS) {
        note_cap(s, "chains tried");
        c.count = GUEST_MAX_CHAINS;
    }
}

// A root to put chains together from: a PML5 (its first link in links[5])
// or a PML4.
struct root_ref {
    uint32_t rank;
    uint32_t levels;
    size_t first;  // index of its first link in links[levels]
};
static bool root_less(const root_ref& a, const root_ref& b) { return a.rank < b.rank; }

// Links visited while chains are put together, per root and in all: a root
// whose tables fold onto themselves offers millions of paths.
static const uint64_t LINKS_PER_ROOT = 16384;
static const uint64_t LINKS_IN_ALL = 1u << 20;

static void make_chains(guest_search* s) {
    pool<uint64_t> children;
    for (int L = 4; L <= 5; L++)
        for (size_t i = 0; i < s->links[L].count && s->rc == DESKRING_OK; i++)
            if (pool_push(s, &children, s->links[L].at[i].child, SIZE_MAX) == 2) s->rc = DESKRING_NO_MEMORY;
    sort_unique(&children);
    pool<root_ref> roots;
    for (uint32_t levels = 5; levels >= 4; levels--) {
        const pool<link>& l = s->links[levels];
        for (size_t i = 0; i < l.count && s->rc == DESKRING_OK;) {
            const uint64_t root = l.at[i].table;
            if (pool_push(s, &roots, root_ref{root_rank(s, children, root), levels, i}, SIZE_MAX) == 2)
                s->rc = DESKRING_NO_MEMORY;
            while (i < l.count && l.at[i].table == root) i++;
        }
    }
    pool_clear(s, &children);
    // Likely roots first, so that the caps fall on the others.
    std::stable_sort(roots.at, roots.at + roots.count, root_less);
    uint64_t all = LINKS_IN_ALL;
    for (size_t r = 0; r < roots.count && s->rc == DESKRING_OK && all; r++) {
        const root_ref& rr = roots.at[r];
        const pool<link>& l = s->links[rr.levels];
        const uint64_t root = l.at[rr.first].table;
        size_t per_root = 0;
        uint64_t budget = LINKS_PER_ROOT < all ? LINKS_PER_ROOT : all;
        const uint64_t given = budget;
        if (rr.levels == 5) {
            for (size_t i = rr.first; i < l.count && l.at[i].table == root && budget; i++)
                chains_from(s, root, l.at[i].child, (uint64_t)l.at[i].index << 48, 5, &per_root, rr.rank, &budget);
        } else {
            chains_from(s, root, root, 0, 4, &per_root, rr.rank, &budget);
        }
        if (budget == 0) note_cap(s, "paths through one page-table root");
        all -= given - budget;
    }
    if (!all) note_cap(s, "paths through all page-table roots");
    pool_clear(s, &roots);
    if (s->rc == DESKRING_OK) rank_chains(s);
}

// Keeps a verified region unless one at the same header is known; the first
// region's map goes to out. found_before: earlier groups found regions; a
// chain then only names the 5-level root above a region found at the same
// address (the PML5 a guest with LA57 loads, which is then reported): a
// 4-level guest's tables read one level down (a root read as a PML5, a
// directory's 2 MiB entry as a 1 GiB page) or a word of data taken for a
// 1 GiB entry can map a header too, with other pages behind it.
static void try_chain(guest_search* s, const guest_phys* m, const chain& c, guest_map* scratch, guest_stats* st,
                      guest_map* out, int found_before) {
    st->chains++;
    if (map_rebuild(m, c.cr3, c.gva, c.levels, scratch, s) != DESKRING_OK) return;
    for (size_t i = 0; i < st->found && i < GUEST_MAX_FOUND; i++) {
        if (st->found_gpa[i] != scratch->header_gpa) continue;
        if (c.levels == 5 && st->found_gva[i] == scratch->gva && st->found_cr3[i] != scratch->cr3 &&
            guest_map_verify(m, scratch) == DESKRING_OK) {
            bool same = true;
            const guest_map* known = i == 0 ? out : nullptr;
            if (known) same = memcmp(known->page, scratch->page, sizeof scratch->page) == 0;
            if (same) {
                st->found_cr3[i] = scratch->cr3;
                if (known) memcpy(out, scratch, sizeof *scratch);
            }
        }
        return;
    }
    if (found_before) return;
    if (guest_map_verify(m, scratch) != DESKRING_OK) return;
    if (st->found == 0) memcpy(out, scratch, sizeof *scratch);
    if (st->found < GUEST_MAX_FOUND) {
        st->found_gpa[st->found] = scratch->header_gpa;
        st->found_cr3[st->found] = scratch->cr3;
        st->found_gva[st->found] = scratch->gva;
    }
    st->found++;
}

// ---- through a root the caller gives ----------------------------------------------------------

// A table reached on the way down, and the address bits above it.
struct reached {
    uint64_t page;
    uint64_t va;
};
static bool reached_less(const reached& a, const reached& b) { return a.page < b.page || (a.page == b.page && a.va < b.va); }

// Keeps each page once (with its lowest address).
static void reached_unique(pool<reached>* p) {
    std::sort(p->at, p->at + p->count, reached_less);
    size_t n = 0;
    for (size_t i = 0; i < p->count; i++)
        if (n == 0 || p->at[n - 1].page != p->at[i].page) p->at[n++] = p->at[i];
    p->count = n;
}

// Adds r, compacting the pool when it is full; 1 when even then it is.
static int reach(guest_search* s, pool<reached>* p, reached r) {
    int rc = pool_push(s, p, r, GUEST_MAX_LINKS);
    if (rc == 1) {
        reached_unique(p);
        rc = pool_push(s, p, r, GUEST_MAX_LINKS);
    }
    if (rc == 1) note_cap(s, "tables below the root");
    if (rc == 2) s->rc = DESKRING_NO_MEMORY;
    return rc;
}

// Down from the root, one level at a time, each table read once: every
// 2 MiB-aligned user address whose first page holds a header is a chain.
// levels: 4 (the root is a PML4) or 5 (a PML5).
static void walk_root(guest_search* s, uint64_t root, uint32_t levels) {
    const guest_phys* m = s->m;
    uint64_t* t = s->block;  // one table at a time
    pool<reached> now, next, large;
    size_t per_root = 0;
    int pml = (int)levels;
    reach(s, &now, {root & PTE_FRAME, 0});
    // From the root down to the page directories: 5 or 4, then 3.
    for (; pml >= 2 && s->rc == DESKRING_OK; pml--) {
        reached_unique(&now);
        s->st.tables[pml] += now.count;
        for (size_t i = 0; i < now.count && s->rc == DESKRING_OK; i++) {
            const reached r = now.at[i];
            if (!page_in_ram(m, r.page) || m->read(m->ctx, r.page, t, GUEST_PAGE_BYTES)) continue;
            const uint32_t top = pml >= 4 ? 256 : 512;  // the upper levels map the user half
            for (uint32_t k = 0; k < top; k++) {
                if (!user_entry(t[k])) continue;
                const uint64_t va = r.va | ((uint64_t)k << (12 + 9 * (pml - 1)));
                if (t[k] & PTE_LARGE) {
                    // 1 GiB (in a PDPT) and 2 MiB (in a directory) pages; none above.
                    if (pml == 3) reach(s, &large, {t[k] & FRAME_1G, va | (1ull << 1)});
                    if (pml == 2) reach(s, &large, {t[k] & FRAME_2M, va});
                    continue;
                }
                // The table one level down (from a directory: a page table,
                // whose entry 0 names the candidate page).
                reach(s, &next, {t[k] & PTE_FRAME, va});
            }
        }
        pool_clear(s, &now);
        now = next;
        next = pool<reached>();
    }
    // now: the page tables. Their entry 0, then the large pages.
    reached_unique(&now);
    s->st.tables[1] += now.count;
    deskring_producer_header h;
    for (size_t i = 0; i < now.count && s->rc == DESKRING_OK; i++) {
        uint64_t e0;
        if (read_u64(m, now.at[i].page, &e0) || !user_entry(e0)) continue;
        const uint64_t first = e0 & PTE_FRAME;
        if (!guest_phys_holds(m, first, sizeof h) || m->read(m->ctx, first, &h, sizeof h)) continue;
        if (consumer_check_header(&h) == DESKRING_OK) add_chain(s, root, now.at[i].va, levels, &per_root);
    }
    reached_unique(&large);
    for (size_t i = 0; i < large.count && s->rc == DESKRING_OK; i++) {
        const bool gib = (large.at[i].va & 2) != 0;
        const uint64_t va = large.at[i].va & ~3ull;
        for (uint64_t k = 0; k < (gib ? 512u : 1u); k++) {
            const uint64_t gpa = large.at[i].page + (k << 21);
            if (!guest_phys_holds(m, gpa, sizeof h) || m->read(m->ctx, gpa, &h, sizeof h)) continue;
            if (consumer_check_header(&h) == DESKRING_OK) add_chain(s, root, va | (k << 21), levels, &per_root);
        }
    }
    pool_clear(s, &now);
    pool_clear(s, &next);
    pool_clear(s, &large);
}

// ---- the search in slices ----------------------------------------------------------------------

guest_search* guest_search_new(const guest_phys* m, const guest_hint* hint) {
    guest_search* s = static_cast<guest_search*>(guest_search_os.alloc(sizeof(guest_search)));
    if (!s) return nullptr;
    new (s) guest_search();
    s->m = m;
    s->hint = hint ? *hint : guest_hint{0, 0};
    s->rc = DESKRING_OK;
    s->st.peak_bytes = sizeof(guest_search);
    s->bytes_now = sizeof(guest_search);
    s->block = static_cast<uint64_t*>(search_alloc(s, SCAN_BLOCK));
    s->scratch = static_cast<guest_map*>(search_alloc(s, sizeof(guest_map)));
    if (!s->block || !s->scratch) {
        guest_search_free(s);
        return nullptr;
    }
    if (s->hint.cr3) {
        s->phase = PH_CHAINS;
    } else {
        s->phase = PH_SCAN;
        start_pass(s);
    }
    return s;
}

void guest_search_free(guest_search* s) {
    if (!s) return;
    search_free(s, s->block, SCAN_BLOCK);
    search_free(s, s->scratch, sizeof(guest_map));
    pool_clear(s, &s->entries);
    pool_clear(s, &s->headers);
    pool_clear(s, &s->keys);
    for (auto& l : s->links) pool_clear(s, &l);
    pool_clear(s, &s->chains);
    guest_search_os.free(s, sizeof(guest_search));
}

// The end of a pass or a level: what comes next.
static void level_done(guest_search* s) {
    if (s->level == 0) {
        std::sort(s->headers.at, s->headers.at + s->headers.count);
        s->st.user_entries = s->entries.count;
        if (s->entries_full) {
            // Too many entries for one index: one pass per level.
            s->targeted = 1;
            pool_clear(s, &s->entries);
        } else {
            std::sort(s->entries.at, s->entries.at + s->entries.count, entry_less);
        }
        s->level = 1;
        if (level1_keys(s)) s->rc = DESKRING_NO_MEMORY;
    } else {
        if (link_level(s)) {
            if (s->rc == DESKRING_OK) s->rc = DESKRING_NO_MEMORY;
        }
        if (s->level == 1) s->st.linked_headers = s->links[1].count + s->links[2].count + s->links[3].count;
        s->level++;
        if (s->level > 5) {
            pool_clear(s, &s->entries);
            s->phase = PH_CHAINS;
            return;
        }
    }
    if (s->targeted) {
        pool_clear(s, &s->entries);
        s->phase = PH_SCAN;
        start_pass(s);
    } else {
        s->phase = PH_LINK;
    }
}

static void publish_stats(const guest_search* s, guest_stats* out) {
    if (out) *out = s->st;
}

int guest_search_step(guest_search* s, guest_map* out, guest_stats* stats, uint64_t (*now_ms)(void),
                      uint64_t deadline_ms) {
    for (;;) {
        if (s->rc != DESKRING_OK && s->phase != PH_DONE) s->phase = PH_DONE;
        switch (s->phase) {
        case PH_SCAN:
            if (scan_step(s)) {
                s->scanning = 0;
                if (s->level > 0) std::sort(s->entries.at, s->entries.at + s->entries.count, entry_less);
                if (s->entries_full && s->level > 0) note_cap(s, "paging entries per level");
                level_done(s);
            }
            break;
        case PH_LINK:
            level_done(s);
            break;
        case PH_CHAINS:
            if (s->hint.cr3) {
                if (s->hint.gva) {
                    size_t per_root = 0;
                    add_chain(s, s->hint.cr3 & PTE_FRAME, s->hint.gva, 4, &per_root);
                    add_chain(s, s->hint.cr3 & PTE_FRAME, s->hint.gva, 5, &per_root);
                } else {
                    // CR4.LA57 is not in RAM: the root read as a PML4 first.
                    walk_root(s, s->hint.cr3, 4);
                }
            } else {
                make_chains(s);
            }
            for (auto& l : s->links) pool_clear(s, &l);
            pool_clear(s, &s->keys);
            s->phase = PH_TRY;
            break;
        case PH_TRY:
            // A 5-level reading of 4-level tables (a root's tables read one
            // level down) is tried only when the plain reading found nothing.
            if (s->next_chain < s->chains.count) {
                const chain& c = s->chains.at[s->next_chain++];
                const uint32_t group = c.rank >> 28;
                if (group != s->group) {
                    s->group = group;
                    s->found_before = s->st.found;
                }
                try_chain(s, s->m, c, s->scratch, &s->st, out, s->found_before > 0);
            } else if (s->hint.cr3 && !s->hint.gva && !s->tried_5 && s->st.found == 0 && s->rc == DESKRING_OK) {
                // Through a root the caller gave: as a PML5 once it held no
                // region as a PML4 (CR4.LA57 is not in RAM).
                s->tried_5 = 1;
                pool_clear(s, &s->chains);
                s->next_chain = 0;
                walk_root(s, s->hint.cr3, 5);
            } else {
                s->phase = PH_DONE;
            }
            break;
        case PH_DONE:
            publish_stats(s, stats);
            if (s->rc != DESKRING_OK) return s->rc;
            if (s->st.found == 0) return DESKRING_NOT_FOUND;
            if (s->st.found > 1) return DESKRING_AMBIGUOUS;
            return DESKRING_OK;
        }
        if (now_ms && s->phase != PH_DONE && now_ms() >= deadline_ms) {
            publish_stats(s, stats);
            return GUEST_SEARCH_MORE;
        }
    }
}

int guest_locate(const guest_phys* m, const guest_hint* hint, guest_map* out, guest_stats* stats) {
    guest_search* s = guest_search_new(m, hint);
    if (!s) {
        if (stats) memset(stats, 0, sizeof *stats);
        return DESKRING_NO_MEMORY;
    }
    const int rc = guest_search_step(s, out, stats, nullptr, 0);
    guest_search_free(s);
    return rc;
}
