// A synthetic guest's physical memory for tests: windows of guest RAM, page
// tables written as an x86-64 guest writes them (4 levels, 4 KiB and 2 MiB
// pages), and regions whose pages lie scattered over it. Writes into a
// region go page by page through the page list, in the order given, as the
// producer's stores reach a guest's physical memory.
//
// Header-only, used by the guest tests and the mirror helper. One thread
// builds; after that, one writer thread and any number of readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "consumer/guest_memory.h"

struct guest_window {
    uint64_t gpa;
    uint64_t size;
    uint8_t* bytes;   // the caller's storage (a vector, a mapped file)
};

// Entry flags as a guest system writes them.
const uint64_t IMG_RW = 1ull << 1;
const uint64_t IMG_USER_TABLES = 1;   // U/S at every level of the path
const uint64_t IMG_KERNEL = 0;        // no U/S anywhere

struct guest_image {
    std::vector<guest_window> windows;
    std::vector<std::vector<uint8_t>> used;  // per window, per page: 1 taken
    std::mt19937_64 rng{12345};

    void add_window(uint64_t gpa, uint64_t size, uint8_t* bytes) {
        windows.push_back({gpa, size, bytes});
        used.emplace_back(size / GUEST_PAGE_BYTES, 0);
    }
    uint8_t* at(uint64_t gpa) {
        for (auto& w : windows)
            if (gpa >= w.gpa && gpa < w.gpa + w.size) return w.bytes + (gpa - w.gpa);
        return nullptr;
    }
    uint64_t& word(uint64_t gpa) { return *reinterpret_cast<uint64_t*>(at(gpa)); }
    void mark(uint64_t gpa, uint64_t n) {
        for (size_t i = 0; i < windows.size(); i++) {
            auto& w = windows[i];
            if (gpa >= w.gpa && gpa < w.gpa + w.size)
                for (uint64_t p = 0; p < n; p += GUEST_PAGE_BYTES) used[i][(gpa - w.gpa + p) / GUEST_PAGE_BYTES] = 1;
        }
    }
    // A free page (zeroed) anywhere in the windows, chosen at random.
    uint64_t page() {
        for (;;) {
            size_t wi = rng() % windows.size();
            auto& w = windows[wi];
            uint64_t p = rng() % (w.size / GUEST_PAGE_BYTES);
            if (used[wi][p]) continue;
            used[wi][p] = 1;
            memset(w.bytes + p * GUEST_PAGE_BYTES, 0, GUEST_PAGE_BYTES);
            return w.gpa + p * GUEST_PAGE_BYTES;
        }
    }
    // A free 2 MiB-aligned block, chosen at random.
    uint64_t large() {
        for (int tries = 0;; tries++) {
            size_t wi = rng() % windows.size();
            auto& w = windows[wi];
            if (w.size < GUEST_LARGE_BYTES) continue;
            uint64_t first = (w.gpa + GUEST_LARGE_BYTES - 1) & ~(GUEST_LARGE_BYTES - 1);
            uint64_t blocks = (w.gpa + w.size - first) / GUEST_LARGE_BYTES;
            if (blocks == 0) continue;
            uint64_t b = first + (rng() % blocks) * GUEST_LARGE_BYTES;
            uint64_t p0 = (b - w.gpa) / GUEST_PAGE_BYTES;
            bool free_block = true;
            for (uint64_t k = 0; k < 512 && free_block; k++) free_block = !used[wi][p0 + k];
            if (!free_block) continue;
            for (uint64_t k = 0; k < 512; k++) used[wi][p0 + k] = 1;
            memset(w.bytes + (b - w.gpa), 0, GUEST_LARGE_BYTES);
            return b;
        }
    }
    // The entry at `level` (4: PML4 .. 1: PT) for va under table, making the
    // tables on the way (with U/S when user).
    uint64_t* entry(uint64_t cr3, uint64_t va, int level, bool user) {
        uint64_t table = cr3;
        for (int l = 4; l > level; l--) {
            uint64_t& e = word(table + ((va >> (12 + 9 * (l - 1))) & 511u) * 8u);
            if (!(e & PTE_PRESENT)) e = page() | PTE_PRESENT | IMG_RW | (user ? PTE_USER : 0);
            table = e & PTE_FRAME;
        }
        return &word(table + ((va >> (12 + 9 * (level - 1))) & 511u) * 8u);
    }
    void map4k(uint64_t cr3, uint64_t va, uint64_t gpa, bool user) {
        *entry(cr3, va, 1, user) = gpa | PTE_PRESENT | IMG_RW | (user ? PTE_USER : 0);
    }
    void map2m(uint64_t cr3, uint64_t va, uint64_t gpa, bool user) {
        *entry(cr3, va, 2, user) = gpa | PTE_PRESENT | IMG_RW | PTE_LARGE | (user ? PTE_USER : 0);
    }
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
        pages.assign(GUEST_REGION_PAGES, 0);
        // The large pages first: once 4 KiB pages are scattered over the
        // windows, few whole 2 MiB blocks are left.
        for (int pass = 0; pass < 2; pass++) {
            for (uint32_t c = 0; c < GUEST_REGION_CHUNKS; c++) {
                const uint64_t va = gva + (uint64_t)c * GUEST_LARGE_BYTES;
                if (pass == 0 && large(c)) {
                    uint64_t b = img->large();
                    img->map2m(cr3, va, b, true);
                    for (uint32_t k = 0; k < 512; k++) pages[c * 512 + k] = b + k * GUEST_PAGE_BYTES;
                } else if (pass == 1 && !large(c)) {
                    for (uint32_t k = 0; k < 512; k++) {
                        uint64_t p = img->page();
                        img->map4k(cr3, va + k * GUEST_PAGE_BYTES, p, true);
                        pages[c * 512 + k] = p;
                    }
                }
            }
        }
    }
    void write(uint64_t off, const void* src, uint64_t n) {
        const uint8_t* in = static_cast<const uint8_t*>(src);
        while (n > 0) {
            uint64_t piece = GUEST_PAGE_BYTES - off % GUEST_PAGE_BYTES;
            if (piece > n) piece = n;
            memcpy(img->at(pages[off / GUEST_PAGE_BYTES] + off % GUEST_PAGE_BYTES), in, piece);
            in += piece;
            off += piece;
            n -= piece;
        }
    }
    void read(uint64_t off, void* dst, uint64_t n) {
        uint8_t* out = static_cast<uint8_t*>(dst);
        while (n > 0) {
            uint64_t piece = GUEST_PAGE_BYTES - off % GUEST_PAGE_BYTES;
            if (piece > n) piece = n;
            memcpy(out, img->at(pages[off / GUEST_PAGE_BYTES] + off % GUEST_PAGE_BYTES), piece);
            out += piece;
            off += piece;
            n -= piece;
        }
    }
    template <class T>
    void put(uint64_t off, T v) {
        // One store of the field's width (fields never straddle a page).
        std::atomic_thread_fence(std::memory_order_release);
        *reinterpret_cast<volatile T*>(img->at(pages[off / GUEST_PAGE_BYTES] + off % GUEST_PAGE_BYTES)) = v;
        std::atomic_thread_fence(std::memory_order_release);
    }
    template <class T>
    T get(uint64_t off) {
        return *reinterpret_cast<volatile T*>(img->at(pages[off / GUEST_PAGE_BYTES] + off % GUEST_PAGE_BYTES));
    }
    // The contract as region_create leaves it.
    void init_contract() {
        deskring_producer_header h;
        memset(&h, 0, sizeof h);
        h.latest_slot = DESKRING_CONTRACT_NO_SLOT;
        h.contract_version = DESKRING_CONTRACT_VERSION;
        h.status = DESKRING_CONTRACT_STATUS_RUNNING;
        h.backend_id = DESKRING_CONTRACT_BACKEND_GDI;
        write(0, &h, sizeof h);
        deskring_control_block c;
        memset(&c, 0, sizeof c);
        c.command = DESKRING_CONTRACT_COMMAND_RUN;
        c.cursor = 1;
        write(DESKRING_CONTRACT_CONTROL_OFFSET, &c, sizeof c);
    }
    // One publication with the contract's protocol; pixel i of frame n is
    // pixel_value(n, i).
    static uint32_t pixel_value(uint64_t frame, uint64_t i) { return (uint32_t)(frame * 2654435761u) ^ (uint32_t)i; }
    void publish(uint32_t width, uint32_t height, std::vector<uint32_t>* scratch) {
        const uint32_t latest = get<uint32_t>(offsetof(deskring_producer_header, latest_slot));
        const uint32_t s = latest == DESKRING_CONTRACT_NO_SLOT ? 0 : (latest + 1) % 3;
        const uint64_t seq_at = offsetof(deskring_producer_header, slot_seq) + 4u * s;
        const uint64_t frame = get<uint64_t>(offsetof(deskring_producer_header, frame_count)) + 1;
        put<uint32_t>(seq_at, get<uint32_t>(seq_at) + 1);  // odd
        deskring_slot_desc d = {width, height, width * 4, 0, frame, frame * 1000};
        const uint64_t desc_at = offsetof(deskring_producer_header, slots) + sizeof(deskring_slot_desc) * s;
        write(desc_at, &d, sizeof d);
        scratch->resize((size_t)width * height);
        for (size_t i = 0; i < scratch->size(); i++) (*scratch)[i] = pixel_value(frame, i);
        write(DESKRING_CONTRACT_RING_OFFSET + (uint64_t)s * DESKRING_CONTRACT_SLOT_BYTES, scratch->data(), scratch->size() * 4);
        std::atomic_thread_fence(std::memory_order_seq_cst);  // pixels before the even counter
        put<uint32_t>(seq_at, get<uint32_t>(seq_at) + 1);  // even
        std::atomic_thread_fence(std::memory_order_seq_cst);  // even counter before frame_count, latest_slot
        put<uint64_t>(offsetof(deskring_producer_header, frame_count), frame);
        put<uint32_t>(offsetof(deskring_producer_header, latest_slot), s);
    }
};
