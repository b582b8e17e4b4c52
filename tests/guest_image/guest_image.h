// A synthetic guest's physical memory for tests: windows of guest RAM, page
// tables written as an x86-64 guest writes them (4 levels, 4 KiB and 2 MiB
// pages), and regions whose pages lie scattered over it. Writes into a
// region go page by page through the page list, in the order given, as the
// producer's stores reach a guest's physical memory.
//
// The library dr_guest_image (tests/guest_image/CMakeLists.txt), linked by
// the guest reader's tests, the mirror helper and the guest benchmark. It
// knows the x86-64 paging structures and the contract's layout from their
// definitions, not from the reader it tests. One thread builds; after that,
// one writer thread and any number of readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "deskring/deskring.h"

struct guest_window {
    uint64_t gpa;
    uint64_t size;
    uint8_t* bytes;   // the caller's storage (a vector, a mapped file)
};

// x86-64 paging as a guest system sets it up: 4 KiB pages, 2 MiB pages (PS
// in a directory entry), entry bits present, writable, user, page size, and
// the frame address in bits 12..51.
const uint64_t IMG_PAGE_BYTES = 4096;
const uint64_t IMG_LARGE_BYTES = 2097152;
const uint32_t IMG_REGION_PAGES = (uint32_t)(DESKRING_CONTRACT_REGION_BYTES / IMG_PAGE_BYTES);
const uint32_t IMG_REGION_CHUNKS = (uint32_t)(DESKRING_CONTRACT_REGION_BYTES / IMG_LARGE_BYTES);
const uint64_t IMG_PRESENT = 1ull << 0;
const uint64_t IMG_RW = 1ull << 1;
const uint64_t IMG_USER = 1ull << 2;
const uint64_t IMG_LARGE = 1ull << 7;
const uint64_t IMG_FRAME = 0x000FFFFFFFFFF000ull;

// Entry flags as a guest system writes them.
const uint64_t IMG_USER_TABLES = 1;   // U/S at every level of the path
const uint64_t IMG_KERNEL = 0;        // no U/S anywhere

struct guest_image {
    std::vector<guest_window> windows;
    std::vector<std::vector<uint8_t>> used;  // per window, per page: 1 taken
    std::mt19937_64 rng{12345};

    void add_window(uint64_t gpa, uint64_t size, uint8_t* bytes);
    uint8_t* at(uint64_t gpa);
    uint64_t& word(uint64_t gpa);
    void mark(uint64_t gpa, uint64_t n);
    // A free page (zeroed) anywhere in the windows, chosen at random.
    uint64_t page();
    // A free 2 MiB-aligned block, chosen at random.
    uint64_t large();
    // The entry at `level` (4: PML4 .. 1: PT) for va under table, making the
    // tables on the way (with U/S when user).
    uint64_t* entry(uint64_t cr3, uint64_t va, int level, bool user);
    void map4k(uint64_t cr3, uint64_t va, uint64_t gpa, bool user);
    void map2m(uint64_t cr3, uint64_t va, uint64_t gpa, bool user);
};

// A region in the image: its pages, and the producer's stores into it.
struct guest_region {
    guest_image* img = nullptr;
    uint64_t cr3 = 0, gva = 0;
    std::vector<uint64_t> pages;  // guest-physical address of each 4 KiB page

    // Maps the region at gva under cr3: chunk c by a 2 MiB page when
    // large(c), else by 512 scattered 4 KiB pages.
    template <class F>
    void build(guest_image* image, uint64_t cr3_, uint64_t gva_, F large) {
        img = image;
        cr3 = cr3_;
        gva = gva_;
        pages.assign(IMG_REGION_PAGES, 0);
        // The large pages first: once 4 KiB pages are scattered over the
        // windows, few whole 2 MiB blocks are left.
        for (int pass = 0; pass < 2; pass++) {
            for (uint32_t c = 0; c < IMG_REGION_CHUNKS; c++) {
                const uint64_t va = gva + (uint64_t)c * IMG_LARGE_BYTES;
                if (pass == 0 && large(c)) {
                    uint64_t b = img->large();
                    img->map2m(cr3, va, b, true);
                    for (uint32_t k = 0; k < 512; k++) pages[c * 512 + k] = b + k * IMG_PAGE_BYTES;
                } else if (pass == 1 && !large(c)) {
                    for (uint32_t k = 0; k < 512; k++) {
                        uint64_t p = img->page();
                        img->map4k(cr3, va + k * IMG_PAGE_BYTES, p, true);
                        pages[c * 512 + k] = p;
                    }
                }
            }
        }
    }
    void write(uint64_t off, const void* src, uint64_t n);
    void read(uint64_t off, void* dst, uint64_t n);
    template <class T>
    void put(uint64_t off, T v) {
        // One store of the field's width (fields never straddle a page).
        std::atomic_thread_fence(std::memory_order_release);
        *reinterpret_cast<volatile T*>(img->at(pages[off / IMG_PAGE_BYTES] + off % IMG_PAGE_BYTES)) = v;
        std::atomic_thread_fence(std::memory_order_release);
    }
    template <class T>
    T get(uint64_t off) {
        return *reinterpret_cast<volatile T*>(img->at(pages[off / IMG_PAGE_BYTES] + off % IMG_PAGE_BYTES));
    }
    // The contract as region_create leaves it.
    void init_contract();
    // One publication with the contract's protocol; pixel i of frame n is
    // pixel_value(n, i).
    static uint32_t pixel_value(uint64_t frame, uint64_t i) { return (uint32_t)(frame * 2654435761u) ^ (uint32_t)i; }
    void publish(uint32_t width, uint32_t height, std::vector<uint32_t>* scratch);
};
