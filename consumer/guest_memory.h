// A virtual machine's guest-physical memory, and the producer's region found
// in it through the guest's own x86-64 page tables.
//
// The region is 98 MiB of a guest process's virtual memory, 2 MiB-aligned in
// that address space, its pages locked; the pages themselves lie wherever the
// guest put them in physical memory. Nothing in the guest helps: the header
// is recognised by its checks (consumer_check_header), and the 4-level page
// tables that map it sit in the same memory. guest_locate finds every page
// holding a header, follows the user-mode entries (U/S set at every level;
// the kernel's own mappings of physical memory lack it) that point at it up
// to a page-table base, rebuilds the region as a list of 4 KiB physical
// pages through that base and keeps the regions whose rebuilt header,
// control block and slots are all reachable and sane.
//
// Module: guest_memory.cpp (platform-neutral). The file behind guest RAM is
// guest_file.h.
//
// Threads: guest_locate and guest_map_rebuild are called by one thread at a
// time for a given output record; the accessor of a guest_view may be used
// from several threads at once while nobody replaces its map. Ownership: a
// guest_phys belongs to its creator; a guest_map is a plain record the
// caller owns (about 400 KiB: allocate it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "consumer/deskring_consumer.h"

const uint64_t GUEST_PAGE_BYTES = 4096;
const uint64_t GUEST_LARGE_BYTES = 2097152;  // a 2 MiB page, and the region's alignment
const uint32_t GUEST_REGION_PAGES = (uint32_t)(DESKRING_CONTRACT_REGION_BYTES / GUEST_PAGE_BYTES);   // 25088
const uint32_t GUEST_REGION_CHUNKS = (uint32_t)(DESKRING_CONTRACT_REGION_BYTES / GUEST_LARGE_BYTES); // 49
const size_t GUEST_MAX_RANGES = 16;
const size_t GUEST_MAX_FOUND = 16;


// x86-64 paging-structure entry bits.
const uint64_t PTE_PRESENT = 1ull << 0;
const uint64_t PTE_USER = 1ull << 2;
const uint64_t PTE_LARGE = 1ull << 7;                 // PS: a 2 MiB (PDE) or 1 GiB (PDPTE) page
const uint64_t PTE_FRAME = 0x000FFFFFFFFFF000ull;     // bits 12..51: the next table or the page

// One stretch of guest RAM: guest-physical [gpa, gpa + size) is held at
// file_offset of the backing file (unused for the caller's callbacks).
struct guest_range {
    uint64_t gpa;
    uint64_t size;
    uint64_t file_offset;
};

// Guest-physical memory. read/write move n bytes at a guest-physical
// address inside one of the ranges: 0 done, non-zero not reachable. write
// may be null (read-only). scan_read (may be null: read is used) is the
// bulk read of the search, which must not make a sparse file's holes
// resident; next_data (may be null) gives the first address >= gpa that may
// hold anything but zeros, or gpa itself when it cannot tell, and in *end
// where those bytes end (UINT64_MAX: unknown): the search reads only those
// (holes of a sparse file are skipped).
struct guest_phys {
    void* ctx;
    int (*read)(void* ctx, uint64_t gpa, void* dst, size_t n);
    int (*write)(void* ctx, uint64_t gpa, const void* src, size_t n);
    int (*scan_read)(void* ctx, uint64_t gpa, void* dst, size_t n);
    uint64_t (*next_data)(void* ctx, uint64_t gpa, uint64_t* end);
    guest_range ranges[GUEST_MAX_RANGES];  // sorted, not overlapping
    size_t range_count;
};

// 1 when [gpa, gpa + n) lies inside one range (64-bit arithmetic).
int guest_phys_holds(const guest_phys* m, uint64_t gpa, uint64_t n);

// The RAM layout of a QEMU machine type with ram_size bytes of RAM, as QEMU
// splits it around the hole below 4 GiB: "pc" (i440FX) keeps up to 3.5 GiB
// low when all of it fits there and otherwise 3 GiB low and the rest from
// 4 GiB; "q35" keeps up to 2.75 GiB low when all fits and otherwise 2 GiB
// low and the rest from 4 GiB. The backing file holds the low part first,
// then the high part. "raw": one range, file offset = guest-physical
// address. Returns the number of ranges written (1 or 2), 0 for an unknown
// machine name or a zero size.
size_t guest_machine_ranges(const char* machine, uint64_t ram_size, guest_range* out);

// Where the region lies: its page-table root (CR3's address bits: a PML4,
// or a PML5 under 5-level paging) and its guest-virtual base, and each
// 4 KiB page's guest-physical address. The entries every page was reached
// through are kept so that the map can be checked against the guest's
// tables as they stand now.
struct guest_chunk {          // one 2 MiB stretch of the region
    uint64_t pml5e_at, pml5e; // 0 under 4-level paging
    uint64_t pml4e_at, pml4e; // where each entry lies (guest-physical) and its value
    uint64_t pdpte_at, pdpte;
    uint64_t pde_at, pde;     // 0 when a 1 GiB page maps the chunk
    uint64_t pt;              // the page table's address, 0 for a large page
};
struct guest_map {
    uint64_t cr3;
    uint64_t gva;
    uint64_t header_gpa;
    uint32_t large_pages;     // chunks mapped by 2 MiB or 1 GiB pages
    uint32_t levels;          // 4 or 5
    guest_chunk chunk[GUEST_REGION_CHUNKS];
    uint64_t pte[GUEST_REGION_PAGES];   // the 4 KiB entries (0 for pages of a large page)
    uint64_t page[GUEST_REGION_PAGES];  // the guest-physical address of each page
};

// Shortcuts the caller may know: the page-table root (CR3) of the
// producer's process, the region's guest-virtual base (the producer= address
// of its log line). 0: unknown.
struct guest_hint {
    uint64_t cr3;
    uint64_t gva;
};

// The search's allocations, which tests replace to count them. Every block
// the search holds comes from here and goes back before it ends.
struct guest_search_os_table {
    void* (*alloc)(size_t bytes);
    void (*free)(void* p, size_t bytes);
};
extern guest_search_os_table guest_search_os;
extern const guest_search_os_table guest_search_os_real;

// The search's bounds. Its memory stays below about 40 MiB whatever the
// guest holds: beyond GUEST_INDEX_ENTRIES user entries in all RAM the index
// is dropped and each level's entries are collected by a pass of their own,
// so a guest full of words that look like entries costs passes, not memory.
// Each table page is looked up at most once per level. A cap that is hit is
// named in stats->capped and in the message; the search goes on with what
// it holds.
const size_t GUEST_MAX_HEADERS = 65536;       // header pages followed
const size_t GUEST_INDEX_ENTRIES = 512u << 10; // user entries kept for all RAM at once (8 MiB)
const size_t GUEST_MAX_LINKS = 128u << 10;     // entries kept per level (3 MiB)
const size_t GUEST_MAX_CHAINS = 4096;          // root and address pairs tried

// What a search did, for the caller's messages, the tests and the benchmark.
struct guest_stats {
    uint64_t bytes_read;      // guest memory read by the search
    uint64_t bytes_skipped;   // holes of the backing file, not read
    uint64_t header_pages;    // pages that hold a header passing the checks
    uint64_t user_entries;    // user-mode paging entries collected
    uint64_t chains;          // page-table roots and addresses tried
    uint64_t passes;          // passes over guest RAM
    uint64_t tables[6];       // table pages looked up, per level (1: page tables .. 5: PML5)
    uint64_t linked_headers;  // header pages that some user-mode page table maps
    uint64_t peak_bytes;      // the most the search held at once
    const char* capped;       // the cap that was hit, or null
    size_t found;             // regions found
    uint64_t found_gpa[GUEST_MAX_FOUND];  // their headers' guest-physical addresses
    uint64_t found_cr3[GUEST_MAX_FOUND];  // their roots
    uint64_t found_gva[GUEST_MAX_FOUND];  // and their guest-virtual addresses
};

// Builds the map of the region at gva through the tables at cr3 (levels 4
// or 5), every entry present and user-mode, every page inside guest RAM,
// and no two of the region's pages on one physical page nor on a table
// page of the walk. DESKRING_OK, DESKRING_NOT_FOUND (not mapped so),
// DESKRING_IO (a table not readable).
int guest_map_rebuild(const guest_phys* m, uint64_t cr3, uint64_t gva, uint32_t levels, guest_map* out);

// DESKRING_OK when the map's header passes the checks through the map.
int guest_map_verify(const guest_phys* m, const guest_map* map);

// 0 when every entry that maps region bytes [off, off + len) (and the
// tables above them) still holds what the map was built from; 1 when one
// changed; 2 when one cannot be read.
int guest_map_check(const guest_phys* m, const guest_map* map, uint64_t off, uint64_t len);

// A search that can be run in slices: guest_search_step works until it is
// done or the clock reaches deadline_ms (checked between pieces of at most
// a few milliseconds), and the next call goes on where it stopped.
// With hint->cr3, through that root only (4- and 5-level tables tried);
// otherwise over all guest RAM (with hint->gva, only a region at that
// address counts).
struct guest_search;
const int GUEST_SEARCH_MORE = -1;
// Null when there is no memory for it.
guest_search* guest_search_new(const guest_phys* m, const guest_hint* hint);
// GUEST_SEARCH_MORE (not done yet), or the result: DESKRING_OK (*out
// filled), DESKRING_NOT_FOUND, DESKRING_AMBIGUOUS (stats->found_* list
// them), DESKRING_NO_MEMORY. *stats is written on every call (may be null).
// now_ms null: no deadline.
int guest_search_step(guest_search* s, guest_map* out, guest_stats* stats, uint64_t (*now_ms)(void),
                      uint64_t deadline_ms);
void guest_search_free(guest_search* s);

// The whole search in one call.
int guest_locate(const guest_phys* m, const guest_hint* hint, guest_map* out, guest_stats* stats);

// The region's bytes through a map: offset o of the region is page
// page[o / 4096] at o % 4096; physically contiguous pages are moved in one
// piece.
struct guest_view {
    const guest_phys* phys;
    const guest_map* map;     // null: every read and write fails
};
consumer_access guest_view_access(guest_view* v);
