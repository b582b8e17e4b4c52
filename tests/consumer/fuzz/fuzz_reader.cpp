// libFuzzer target for the consumer library's reader: a fuzzed producer
// header, control block and slot bytes in a local region, read through the C
// interface (header, frame, next frame, control write, request token, the
// log parser). Built with clang's -fsanitize=fuzzer,address,undefined by the
// native build (tests/consumer/tests.cmake).
//
// Input: [0, 192) producer header, [192, 256) control block, then a 16-byte
// tail of choices (caller's buffer size, reachable region size, control
// write), then up to 4096 bytes put at the start of the slot latest_slot
// names; anything after that is fed to the log parser as text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deskring/deskring.h"
#include "consumer/deskring_consumer.h"

// Blocks kept across inputs (allocating and faulting in tens of MiB per
// input would make the target crawl). A shorter region or a smaller caller
// buffer is placed at the END of its block, so that anything past it is the
// block's redzone: an overflow the sanitizer reports.
static const uint64_t SHORT_REGION_MAX = DESKRING_CONTRACT_RING_OFFSET + 65536;
static uint8_t* whole_region() {
    static uint8_t* mem = static_cast<uint8_t*>(calloc(1, DESKRING_CONTRACT_REGION_BYTES));
    return mem;
}
static uint8_t* short_region_block() {
    static uint8_t* mem = static_cast<uint8_t*>(calloc(1, SHORT_REGION_MAX));
    return mem;
}
static uint8_t* pixel_block() {
    static uint8_t* mem = static_cast<uint8_t*>(malloc(DESKRING_CONTRACT_SLOT_BYTES));
    return mem;
}

static uint32_t u32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t HDR = sizeof(deskring_producer_header), CTL = sizeof(deskring_control_block), CHOICES = 16, PIXELS = 4096;
    if (size < HDR + CTL + CHOICES) return 0;
    const uint8_t* choice = data + HDR + CTL;
    const uint8_t* rest = choice + CHOICES;
    size_t rest_n = size - HDR - CTL - CHOICES;
    size_t px_n = rest_n < PIXELS ? rest_n : PIXELS;
    deskring_producer_header h;
    memcpy(&h, data, HDR);
    uint64_t slot_off = DESKRING_CONTRACT_RING_OFFSET + ((uint64_t)(h.latest_slot % DESKRING_CONTRACT_SLOT_COUNT) << DESKRING_CONTRACT_SLOT_SHIFT);

    // The reachable region: the whole of it, or a prefix (a multiple of 8
    // bytes, keeping the words aligned) at the end of its block.
    uint32_t size_choice = u32(choice + 4);
    const int whole = (size_choice & 1u) != 0;
    uint64_t reach = whole ? DESKRING_CONTRACT_REGION_BYTES : HDR + 8 * ((uint64_t)size_choice % ((SHORT_REGION_MAX - HDR) / 8));
    uint8_t* block = whole ? whole_region() : short_region_block();
    uint8_t* big = pixel_block();
    if (!block || !big) return 0;
    uint8_t* mem = whole ? block : block + (SHORT_REGION_MAX - reach);
    memcpy(mem, data, HDR);
    if (reach >= DESKRING_CONTRACT_CONTROL_OFFSET + CTL) memcpy(mem + DESKRING_CONTRACT_CONTROL_OFFSET, data + HDR, CTL);
    size_t px_fit = slot_off >= reach ? 0 : (size_t)(reach - slot_off < px_n ? reach - slot_off : px_n);
    memcpy(mem + slot_off * (px_fit != 0), rest, px_fit);

    // The caller's buffer: `capacity` bytes at the end of its block. Mostly
    // small, sometimes a whole slot, sometimes exactly the size the
    // descriptor names (clamped to a slot).
    uint32_t cap_choice = u32(choice);
    const deskring_slot_desc* named = &h.slots[h.latest_slot % DESKRING_CONTRACT_SLOT_COUNT];
    uint64_t exact = (uint64_t)named->height * named->stride;
    size_t capacity = (cap_choice & 0x80000000u)   ? (size_t)DESKRING_CONTRACT_SLOT_BYTES
                      : (cap_choice & 0x40000000u) ? (size_t)(exact < DESKRING_CONTRACT_SLOT_BYTES ? exact : DESKRING_CONTRACT_SLOT_BYTES)
                                                   : (size_t)(cap_choice % (1u << 20));
    uint8_t* pixels = big + (DESKRING_CONTRACT_SLOT_BYTES - capacity);
    deskring* d = nullptr;
    if (deskring_attach_memory(mem, reach, &d) == DESKRING_OK) {
        deskring_producer_header out;
        deskring_read_header(d, &out);
        deskring_check_header(&h);
        deskring_frame_info fi;
        int rc = deskring_read_frame(d, pixels, capacity, &fi);
        if (rc == DESKRING_OK && (!consumer_desc_sane(&h.slots[fi.slot]) || (uint64_t)fi.height * fi.stride > capacity))
            abort();  // a frame handed out from a descriptor that fails the checks
        deskring_read_next_frame(d, u32(choice + 8), 0, pixels, capacity, &fi);
        deskring_control c;
        c.set = choice[12] & 0x1F;
        c.command = choice[13];
        c.fps = choice[14];
        c.cursor = choice[15] & 1;
        c.request = u32(choice + 8);
        uint32_t seq = 0;
        deskring_write_control(d, &c, 0, &seq);
        uint32_t token = 0;
        deskring_new_request(d, &token);
        deskring_request_frame(d, 0, pixels, capacity, &fi);
        deskring_detach(d);
    }

    if (rest_n > px_n) {
        std::vector<char> text(rest + px_n, rest + rest_n);
        text.push_back(0);
        uint64_t base = 0, p, c2, r;
        deskring_parse_log(text.data(), &base);
        consumer_parse_ready_line(text.data(), &p, &c2, &r);
    }

    // Back to zero for the next input.
    memset(mem, 0, HDR);
    if (reach >= DESKRING_CONTRACT_CONTROL_OFFSET + CTL) memset(mem + DESKRING_CONTRACT_CONTROL_OFFSET, 0, CTL);
    memset(mem + slot_off * (px_fit != 0), 0, px_fit);
    return 0;
}
