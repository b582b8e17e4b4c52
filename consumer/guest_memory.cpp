// The region in guest-physical memory: the search, the map through the
// guest's page tables, its checks and the accessor over it.
#include "consumer/guest_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "deskring/deskring.h"

// Entry bits compared when a map is checked: presence, user mode, page size
// and the address. The processor sets accessed and dirty bits as the guest
// runs and a guest system keeps its own bookkeeping in the ignored bits:
// neither moves a page.
static const uint64_t ENTRY_MEANING = PTE_FRAME | PTE_PRESENT | PTE_USER | PTE_LARGE;
static const uint64_t FRAME_2M = 0x000FFFFFFFE00000ull;
static const uint64_t FRAME_1G = 0x000FFFFFC0000000ull;
static const uint64_t GIB = 1ull << 30;
// The lower (user) half of a 48-bit address space.
static const uint64_t USER_TOP = 1ull << 47;
// Paging entries the search believes: addresses below 64 TiB (46 bits, the
// most a guest is given in practice). A page with a present entry above it
// is data, not a table.
static const uint64_t ENTRY_ADDR_LIMIT = 1ull << 46;
// How many header pages and chains the search follows at most.
static const size_t MAX_HEADERS = 256;
static const size_t MAX_CHAINS = 4096;
static const size_t SCAN_BLOCK = 2u * 1024u * 1024u;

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

// ---- the map ----------------------------------------------------------------------

int guest_map_rebuild(const guest_phys* m, uint64_t cr3, uint64_t gva, guest_map* out) {
    if (gva % GUEST_LARGE_BYTES != 0 || gva >= USER_TOP || USER_TOP - gva < DESKRING_CONTRACT_REGION_BYTES)
        return DESKRING_NOT_FOUND;
    const uint64_t base = cr3 & PTE_FRAME;
    out->cr3 = base;
    out->gva = gva;
    out->large_pages = 0;
    out->reserved = 0;
    for (uint32_t c = 0; c < GUEST_REGION_CHUNKS; c++) {
        const uint64_t va = gva + (uint64_t)c * GUEST_LARGE_BYTES;
        guest_chunk& ch = out->chunk[c];
        memset(&ch, 0, sizeof ch);
        uint64_t* pte = &out->pte[c * 512u];
        uint64_t* page = &out->page[c * 512u];
        ch.pml4e_at = base + ((va >> 39) & 511u) * 8u;
        if (read_u64(m, ch.pml4e_at, &ch.pml4e)) return DESKRING_IO;
        if (!user_entry(ch.pml4e) || (ch.pml4e & PTE_LARGE)) return DESKRING_NOT_FOUND;
        ch.pdpte_at = (ch.pml4e & PTE_FRAME) + ((va >> 30) & 511u) * 8u;
        if (read_u64(m, ch.pdpte_at, &ch.pdpte)) return DESKRING_IO;
        if (!user_entry(ch.pdpte)) return DESKRING_NOT_FOUND;
        uint64_t first = 0;  // the chunk's first page when a large page maps it
        if (ch.pdpte & PTE_LARGE) {
            first = (ch.pdpte & FRAME_1G) + (va & (GIB - 1));
        } else {
            ch.pde_at = (ch.pdpte & PTE_FRAME) + ((va >> 21) & 511u) * 8u;
            if (read_u64(m, ch.pde_at, &ch.pde)) return DESKRING_IO;
            if (!user_entry(ch.pde)) return DESKRING_NOT_FOUND;
            if (ch.pde & PTE_LARGE) first = ch.pde & FRAME_2M;
        }
        if (first) {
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
    return DESKRING_OK;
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
        if (read_u64(m, ch.pml4e_at, &e) || !same_entry(e, ch.pml4e)) return 1;
        if (read_u64(m, ch.pdpte_at, &e) || !same_entry(e, ch.pdpte)) return 1;
        if (ch.pde_at && (read_u64(m, ch.pde_at, &e) || !same_entry(e, ch.pde))) return 1;
        if (!ch.pt) continue;
        if (m->read(m->ctx, ch.pt, table, sizeof table)) return 1;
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

// A user-mode entry seen in a page that may be a paging structure.
struct entry_ref {
    uint64_t key;  // the address it points at (bits 12..51)
    uint64_t at;   // where it lies
};

struct search {
    const guest_phys* m;
    entry_ref* entries;
    size_t count, cap;
    uint64_t headers[MAX_HEADERS];
    size_t header_count;
    int no_memory;
    guest_stats st;
};

static bool entry_less(const entry_ref& a, const entry_ref& b) { return a.key < b.key || (a.key == b.key && a.at < b.at); }

static void add_entry(search* s, uint64_t key, uint64_t at) {
    if (s->no_memory) return;
    if (s->count == s->cap) {
        const size_t cap = s->cap ? s->cap * 2 : 4096;
        entry_ref* e = static_cast<entry_ref*>(realloc(s->entries, cap * sizeof *e));
        if (!e) {
            s->no_memory = 1;
            return;
        }
        s->entries = e;
        s->cap = cap;
    }
    s->entries[s->count].key = key;
    s->entries[s->count].at = at;
    s->count++;
}

// One 4 KiB page of guest RAM at gpa: a header, a paging structure, or
// neither.
static void scan_page(search* s, uint64_t gpa, const uint64_t* w) {
    // A header: contract_version (bytes 156..159) first, the whole check then.
    const deskring_producer_header* h = reinterpret_cast<const deskring_producer_header*>(w);
    if (h->contract_version == DESKRING_CONTRACT_VERSION && consumer_check_header(h) == DESKRING_OK) {
        s->st.header_pages++;
        if (s->header_count < MAX_HEADERS) s->headers[s->header_count++] = gpa;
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
    if (!(any & 1)) return;
    for (uint32_t i = 0; i < 512; i++)
        if (user_entry(w[i])) add_entry(s, w[i] & PTE_FRAME, gpa + i * 8u);
}

static int scan_ranges(search* s, uint64_t* block) {
    const guest_phys* m = s->m;
    for (size_t r = 0; r < m->range_count; r++) {
        const uint64_t start = m->ranges[r].gpa, end = start + m->ranges[r].size;
        uint64_t gpa = start;
        // The end of the data run the last query gave: up to there, no new
        // query (asking for the next hole walks the file from the offset
        // given, which costs a pass over all of a file without holes).
        uint64_t run_end = 0;
        while (gpa < end) {
            uint64_t data_end = UINT64_MAX;
            if (gpa < run_end) {
                data_end = run_end;
            } else if (m->next_data) {
                uint64_t next = m->next_data(m->ctx, gpa, &data_end);
                if (next > gpa) {
                    next = next > end ? end : next & ~(GUEST_PAGE_BYTES - 1);
                    if (next > gpa) {
                        s->st.bytes_skipped += next - gpa;
                        gpa = next;
                        continue;
                    }
                }
                if (data_end != UINT64_MAX) run_end = data_end;
            }
            uint64_t n = end - gpa < SCAN_BLOCK ? end - gpa : SCAN_BLOCK;
            // Only up to the next hole (rounded up to whole pages).
            if (data_end > gpa && data_end - gpa < n)
                n = (data_end - gpa + GUEST_PAGE_BYTES - 1) & ~(GUEST_PAGE_BYTES - 1);
            n &= ~(GUEST_PAGE_BYTES - 1);
            if (n == 0) break;
            int (*rd)(void*, uint64_t, void*, size_t) = m->scan_read ? m->scan_read : m->read;
            if (rd(m->ctx, gpa, block, (size_t)n) == 0) {
                s->st.bytes_read += n;
                for (uint64_t o = 0; o < n; o += GUEST_PAGE_BYTES)
                    scan_page(s, gpa + o, block + o / 8u);
            }
            gpa += n;
        }
    }
    return s->no_memory ? DESKRING_NO_MEMORY : DESKRING_OK;
}

// The collected entries that point at key: [*lo, *hi).
static void entries_at(const search* s, uint64_t key, size_t* lo, size_t* hi) {
    entry_ref k = {key, 0};
    const entry_ref* b = std::lower_bound(s->entries, s->entries + s->count, k, entry_less);
    const entry_ref* e = b;
    while (e < s->entries + s->count && e->key == key) e++;
    *lo = (size_t)(b - s->entries);
    *hi = (size_t)(e - s->entries);
}

static uint64_t entry_value(const search* s, const entry_ref& r) {
    uint64_t v = 0;
    if (read_u64(s->m, r.at, &v)) return 0;
    return v;
}

// A candidate page-table base and region address.
struct chain {
    uint64_t cr3;
    uint64_t gva;
};

struct chains {
    chain c[MAX_CHAINS];
    size_t count;
};

static void add_chain(chains* out, uint64_t cr3, uint64_t gva) {
    for (size_t i = 0; i < out->count; i++)
        if (out->c[i].cr3 == cr3 && out->c[i].gva == gva) return;
    if (out->count < MAX_CHAINS) out->c[out->count++] = {cr3, gva};
}

// Up from a page directory: the page-directory-pointer entries that point at
// it, the PML4 entries that point at those; the PML4 pages are the bases.
static void up_from_directory(const search* s, uint64_t pd, uint64_t low_bits, chains* out) {
    size_t lo3, hi3;
    entries_at(s, pd, &lo3, &hi3);
    for (size_t i = lo3; i < hi3; i++) {
        const entry_ref& e3 = s->entries[i];
        if (entry_value(s, e3) & PTE_LARGE) continue;
        const uint64_t pdpt = e3.at & PTE_FRAME, i3 = (e3.at & 0xFFF) / 8;
        size_t lo4, hi4;
        entries_at(s, pdpt, &lo4, &hi4);
        for (size_t j = lo4; j < hi4; j++) {
            const entry_ref& e4 = s->entries[j];
            const uint64_t i4 = (e4.at & 0xFFF) / 8;
            if (i4 >= 256 || (entry_value(s, e4) & PTE_LARGE)) continue;
            add_chain(out, e4.at & PTE_FRAME, (i4 << 39) | (i3 << 30) | low_bits);
        }
    }
}

// Every base and address through which header page h may be the region's
// first page: a 4 KiB entry at index 0 of its table, or a 2 MiB entry.
static void chains_to(const search* s, uint64_t h, chains* out) {
    size_t lo1, hi1;
    entries_at(s, h, &lo1, &hi1);
    for (size_t i = lo1; i < hi1; i++) {
        const entry_ref& e1 = s->entries[i];
        const uint64_t v1 = entry_value(s, e1);
        // A 2 MiB page whose first 4 KiB is h (bit 12 is then PAT, not address).
        if ((v1 & PTE_LARGE) && (h % GUEST_LARGE_BYTES) == 0) {
            up_from_directory(s, e1.at & PTE_FRAME, ((e1.at & 0xFFF) / 8) << 21, out);
        }
        // A 4 KiB page at index 0 of its table: that table's directory entries.
        if ((e1.at & 0xFFF) != 0) continue;
        size_t lo2, hi2;
        entries_at(s, e1.at, &lo2, &hi2);
        for (size_t j = lo2; j < hi2; j++) {
            const entry_ref& e2 = s->entries[j];
            if (entry_value(s, e2) & PTE_LARGE) continue;
            up_from_directory(s, e2.at & PTE_FRAME, ((e2.at & 0xFFF) / 8) << 21, out);
        }
    }
    // A 2 MiB entry with PAT set points at h | 0x1000.
    if (h % GUEST_LARGE_BYTES == 0) {
        entries_at(s, h | 0x1000, &lo1, &hi1);
        for (size_t i = lo1; i < hi1; i++) {
            const entry_ref& e = s->entries[i];
            if (entry_value(s, e) & PTE_LARGE) up_from_directory(s, e.at & PTE_FRAME, ((e.at & 0xFFF) / 8) << 21, out);
        }
    }
}

// Keeps the map of a verified region unless one at the same header is
// known; the first region's map goes to out.
static void keep_region(guest_stats* st, const guest_map* map, guest_map* out) {
    for (size_t i = 0; i < st->found && i < GUEST_MAX_FOUND; i++)
        if (st->found_gpa[i] == map->header_gpa) return;
    if (st->found == 0) memcpy(out, map, sizeof *map);
    if (st->found < GUEST_MAX_FOUND) st->found_gpa[st->found] = map->header_gpa;
    st->found++;
}

static void try_chain(const guest_phys* m, uint64_t cr3, uint64_t gva, guest_map* scratch, guest_stats* st,
                      guest_map* out) {
    st->chains++;
    if (guest_map_rebuild(m, cr3, gva, scratch) != DESKRING_OK) return;
    if (guest_map_verify(m, scratch) != DESKRING_OK) return;
    keep_region(st, scratch, out);
}

// Through one base: every 2 MiB-aligned user address whose first page holds
// a header.
static void walk_base(const guest_phys* m, uint64_t cr3, guest_map* scratch, guest_stats* st, guest_map* out) {
    const uint64_t base = cr3 & PTE_FRAME;
    uint64_t l4[512], l3[512], l2[512];
    if (!page_in_ram(m, base) || m->read(m->ctx, base, l4, sizeof l4)) return;
    for (uint64_t i4 = 0; i4 < 256; i4++) {
        if (!user_entry(l4[i4]) || (l4[i4] & PTE_LARGE)) continue;
        const uint64_t pdpt = l4[i4] & PTE_FRAME;
        if (!page_in_ram(m, pdpt) || m->read(m->ctx, pdpt, l3, sizeof l3)) continue;
        for (uint64_t i3 = 0; i3 < 512; i3++) {
            if (!user_entry(l3[i3])) continue;
            const uint64_t va3 = (i4 << 39) | (i3 << 30);
            if (l3[i3] & PTE_LARGE) {
                for (uint64_t i2 = 0; i2 < 512; i2++) {
                    deskring_producer_header h;
                    const uint64_t gpa = (l3[i3] & FRAME_1G) + (i2 << 21);
                    if (!guest_phys_holds(m, gpa, sizeof h) || m->read(m->ctx, gpa, &h, sizeof h)) continue;
                    if (consumer_check_header(&h) == DESKRING_OK) try_chain(m, base, va3 | (i2 << 21), scratch, st, out);
                }
                continue;
            }
            const uint64_t pd = l3[i3] & PTE_FRAME;
            if (!page_in_ram(m, pd) || m->read(m->ctx, pd, l2, sizeof l2)) continue;
            for (uint64_t i2 = 0; i2 < 512; i2++) {
                if (!user_entry(l2[i2])) continue;
                uint64_t first = l2[i2] & FRAME_2M;
                if (!(l2[i2] & PTE_LARGE)) {
                    uint64_t e0;
                    if (read_u64(m, l2[i2] & PTE_FRAME, &e0) || !user_entry(e0)) continue;
                    first = e0 & PTE_FRAME;
                }
                deskring_producer_header h;
                if (!guest_phys_holds(m, first, sizeof h) || m->read(m->ctx, first, &h, sizeof h)) continue;
                if (consumer_check_header(&h) == DESKRING_OK) try_chain(m, base, va3 | (i2 << 21), scratch, st, out);
            }
        }
    }
}

int guest_locate(const guest_phys* m, const guest_hint* hint, guest_map* out, guest_stats* stats) {
    guest_stats local;
    guest_stats* st = stats ? stats : &local;
    memset(st, 0, sizeof *st);
    guest_hint none = {0, 0};
    if (!hint) hint = &none;
    guest_map* scratch = static_cast<guest_map*>(malloc(sizeof(guest_map)));
    if (!scratch) return DESKRING_NO_MEMORY;
    int rc = DESKRING_OK;
    if (hint->cr3 && hint->gva) {
        try_chain(m, hint->cr3, hint->gva, scratch, st, out);
    } else if (hint->cr3) {
        walk_base(m, hint->cr3, scratch, st, out);
    } else {
        search* s = static_cast<search*>(calloc(1, sizeof(search)));
        uint64_t* block = static_cast<uint64_t*>(malloc(SCAN_BLOCK));
        chains* ch = static_cast<chains*>(calloc(1, sizeof(chains)));
        if (!s || !block || !ch) {
            rc = DESKRING_NO_MEMORY;
        } else {
            s->m = m;
            rc = scan_ranges(s, block);
            s->st.user_entries = s->count;
            if (rc == DESKRING_OK) {
                std::sort(s->entries, s->entries + s->count, entry_less);
                for (size_t i = 0; i < s->header_count; i++) chains_to(s, s->headers[i], ch);
                for (size_t i = 0; i < ch->count; i++) {
                    if (hint->gva && ch->c[i].gva != hint->gva) continue;
                    try_chain(m, ch->c[i].cr3, ch->c[i].gva, scratch, &s->st, out);
                }
            }
            *st = s->st;
        }
        if (s) free(s->entries);
        free(s);
        free(block);
        free(ch);
    }
    free(scratch);
    if (rc != DESKRING_OK) return rc;
    if (st->found == 0) return DESKRING_NOT_FOUND;
    if (st->found > 1) return DESKRING_AMBIGUOUS;
    return DESKRING_OK;
}
