// The synthetic guest image's building and writing (tests/guest_image/guest_image.h).
#include "guest_image.h"

void guest_image::add_window(uint64_t gpa, uint64_t size, uint8_t* bytes) {
    windows.push_back({gpa, size, bytes});
    used.emplace_back(size / IMG_PAGE_BYTES, 0);
}

uint8_t* guest_image::at(uint64_t gpa) {
    for (auto& w : windows)
        if (gpa >= w.gpa && gpa < w.gpa + w.size) return w.bytes + (gpa - w.gpa);
    return nullptr;
}

uint64_t& guest_image::word(uint64_t gpa) { return *reinterpret_cast<uint64_t*>(at(gpa)); }

void guest_image::mark(uint64_t gpa, uint64_t n) {
    for (size_t i = 0; i < windows.size(); i++) {
        auto& w = windows[i];
        if (gpa >= w.gpa && gpa < w.gpa + w.size)
            for (uint64_t p = 0; p < n; p += IMG_PAGE_BYTES) used[i][(gpa - w.gpa + p) / IMG_PAGE_BYTES] = 1;
    }
}

uint64_t guest_image::page() {
    for (;;) {
        size_t wi = rng() % windows.size();
        auto& w = windows[wi];
        uint64_t p = rng() % (w.size / IMG_PAGE_BYTES);
        if (used[wi][p]) continue;
        used[wi][p] = 1;
        memset(w.bytes + p * IMG_PAGE_BYTES, 0, IMG_PAGE_BYTES);
        return w.gpa + p * IMG_PAGE_BYTES;
    }
}

uint64_t guest_image::large() {
    for (int tries = 0;; tries++) {
        size_t wi = rng() % windows.size();
        auto& w = windows[wi];
        if (w.size < IMG_LARGE_BYTES) continue;
        uint64_t first = (w.gpa + IMG_LARGE_BYTES - 1) & ~(IMG_LARGE_BYTES - 1);
        uint64_t blocks = (w.gpa + w.size - first) / IMG_LARGE_BYTES;
        if (blocks == 0) continue;
        uint64_t b = first + (rng() % blocks) * IMG_LARGE_BYTES;
        uint64_t p0 = (b - w.gpa) / IMG_PAGE_BYTES;
        bool free_block = true;
        for (uint64_t k = 0; k < 512 && free_block; k++) free_block = !used[wi][p0 + k];
        if (!free_block) continue;
        for (uint64_t k = 0; k < 512; k++) used[wi][p0 + k] = 1;
        memset(w.bytes + (b - w.gpa), 0, IMG_LARGE_BYTES);
        return b;
    }
}

uint64_t* guest_image::entry(uint64_t cr3, uint64_t va, int level, bool user) {
    uint64_t table = cr3;
    for (int l = 4; l > level; l--) {
        uint64_t& e = word(table + ((va >> (12 + 9 * (l - 1))) & 511u) * 8u);
        if (!(e & IMG_PRESENT)) e = page() | IMG_PRESENT | IMG_RW | (user ? IMG_USER : 0);
        table = e & IMG_FRAME;
    }
    return &word(table + ((va >> (12 + 9 * (level - 1))) & 511u) * 8u);
}

void guest_image::map4k(uint64_t cr3, uint64_t va, uint64_t gpa, bool user) {
    *entry(cr3, va, 1, user) = gpa | IMG_PRESENT | IMG_RW | (user ? IMG_USER : 0);
}

void guest_image::map2m(uint64_t cr3, uint64_t va, uint64_t gpa, bool user) {
    *entry(cr3, va, 2, user) = gpa | IMG_PRESENT | IMG_RW | IMG_LARGE | (user ? IMG_USER : 0);
}

void guest_region::write(uint64_t off, const void* src, uint64_t n) {
    const uint8_t* in = static_cast<const uint8_t*>(src);
    while (n > 0) {
        uint64_t piece = IMG_PAGE_BYTES - off % IMG_PAGE_BYTES;
        if (piece > n) piece = n;
        memcpy(img->at(pages[off / IMG_PAGE_BYTES] + off % IMG_PAGE_BYTES), in, piece);
        in += piece;
        off += piece;
        n -= piece;
    }
}

void guest_region::read(uint64_t off, void* dst, uint64_t n) {
    uint8_t* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
        uint64_t piece = IMG_PAGE_BYTES - off % IMG_PAGE_BYTES;
        if (piece > n) piece = n;
        memcpy(out, img->at(pages[off / IMG_PAGE_BYTES] + off % IMG_PAGE_BYTES), piece);
        out += piece;
        off += piece;
        n -= piece;
    }
}

void guest_region::init_contract() {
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

void guest_region::publish(uint32_t width, uint32_t height, std::vector<uint32_t>* scratch) {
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
