// soak_reader: reads frames out of a running producer as fast as it can and
// checks every frame it accepts. Frames come from the test capture library:
// every pixel but the first two holds the frame's grab number (the first two
// hold the grab time).
//
//   soak_reader --pid PID --log FILE [options]
//     --seconds N      how long to read (default 10)
//     --size WxH       every frame must have this size; up to 16, one must match
//     --backend ID     the producer header's backend_id must be ID
//     --chunk BYTES    split every read of the producer's memory into pieces of
//                      at most BYTES (0: whole reads, the default)
//     --lap-every N    every Nth frame read is held up halfway through its
//                      pixels until the producer has published three more
//                      frames, so the slot is certainly rewritten under the
//                      read (0: never, the default)
//     --naive          read latest_slot's descriptor and pixels with no
//                      counter check at all, as a careless consumer would
//     --min-frames N   fewer new frames than N is a failure (default 1)
//     --scribbled      another consumer writes into the producer header
//                      (soak_fuzz --scribble) with the values soak_common.h
//                      describes: a read refused as a bad contract, or one
//                      whose descriptor or header words carry such a value,
//                      is counted as scribbled, not judged; what is judged is
//                      what the producer stores (every frame read under an
//                      even, unchanged counter with a descriptor of its own)
//
// Checks on every accepted frame: all content pixels agree (else it was
// accepted torn); its size; the descriptor's stride and reserved word; frame
// numbers never go back, and a frame read again is the same frame; a newer
// frame carries a grab number and a timestamp no smaller than the last one's;
// the header's frame_count never goes back and is at most one behind an
// accepted frame. A read held up by --lap-every must be refused: the counter
// check sees the rewrite.
//
// Summary on standard output, one line:
//   soak_reader: frames read R, verified V, torn accepted T, new N, gaps G,
//   busy B, lapped L, lapped refused F, violations X, sizes S, last frame K,
//   last grab Q, scribbled seen Y, scribbled refused Z, seconds E
// Exit status: 0 every check held; 1 a check failed; 2 bad usage or no
// access; 3 the producer went away.
#include <cinttypes>

#include "tests/e2e/reader_options.h"
#include "tests/e2e/soak_common.h"

namespace {

const char* WHO = "soak_reader";
const uint32_t TIME_PIXELS = 2;

// The accessor every frame read goes through: splits reads into pieces and,
// when armed, holds up the first read of ring memory after its first piece
// until frame_count has grown by three (the slot being read is then
// rewritten), for at most two seconds.
struct lapper {
    consumer_access inner;
    size_t chunk;
    bool armed;
    bool lapped;      // the armed read was held up until the slot was rewritten
    int ring_reads;   // reads of ring memory since the counters were cleared
    bool scribbled;   // frame_count may hold another consumer's scribble
};

// frame_count as the producer stored it: with scribbles about, a value that
// is one is read again (for at most a second). 1: no access.
int producer_count(lapper* l, uint64_t* fc) {
    double until = soak_now() + 1.0;
    for (;;) {
        if (l->inner.read(l->inner.ctx, offsetof(producer_header, frame_count), fc, sizeof *fc)) return 1;
        if (!l->scribbled || !soak_scribbled_count(*fc) || soak_now() > until) return 0;
        Sleep(1);
    }
}

int piece_read(lapper* l, uint64_t offset, uint8_t* out, size_t n) {
    while (n) {
        size_t piece = l->chunk && n > l->chunk ? l->chunk : n;
        if (l->inner.read(l->inner.ctx, offset, out, piece)) return 1;
        offset += piece;
        out += piece;
        n -= piece;
    }
    return 0;
}

int lapper_read(void* ctx, uint64_t offset, void* dst, size_t n) {
    lapper* l = static_cast<lapper*>(ctx);
    uint8_t* out = static_cast<uint8_t*>(dst);
    if (offset < DESKRING_CONTRACT_RING_OFFSET) return piece_read(l, offset, out, n);
    l->ring_reads++;
    if (!l->armed || n < 2 * 4096) return piece_read(l, offset, out, n);
    l->armed = false;
    uint64_t fc0 = 0;
    if (producer_count(l, &fc0)) return 1;
    size_t head = n / 2 < 65536 ? n / 2 : 65536;
    if (piece_read(l, offset, out, head)) return 1;
    double until = soak_now() + 2.0;
    for (;;) {
        uint64_t fc = 0;
        if (producer_count(l, &fc)) return 1;
        // frame_count >= fc0 + 3: the third publication after the one this
        // slot holds has completed, and that one went into this slot.
        if (fc >= fc0 + 3) {
            l->lapped = true;
            break;
        }
        if (soak_now() > until) break;
        Sleep(1);
    }
    return piece_read(l, offset + head, out + head, n - head);
}

int lapper_write(void* ctx, uint64_t offset, const void* src, size_t n) {
    lapper* l = static_cast<lapper*>(ctx);
    return l->inner.write(l->inner.ctx, offset, src, n);
}

// The careless read: newest slot, its descriptor, its pixels, no counters.
int naive_read(const consumer_access* a, consumer_frame* out, void* pixels, size_t capacity) {
    uint32_t slot;
    if (a->read(a->ctx, offsetof(producer_header, latest_slot), &slot, 4)) return DESKRING_IO;
    if (slot == DESKRING_CONTRACT_NO_SLOT) return DESKRING_NO_FRAME;
    if (slot >= DESKRING_CONTRACT_SLOT_COUNT) return DESKRING_BAD_CONTRACT;
    slot_desc d;
    if (a->read(a->ctx, offsetof(producer_header, slots) + sizeof(slot_desc) * slot, &d, sizeof d))
        return DESKRING_IO;
    uint64_t bytes = (uint64_t)d.height * d.stride;
    if (d.stride != d.width * 4u || bytes > capacity) return DESKRING_BAD_CONTRACT;
    if (bytes && a->read(a->ctx, DESKRING_CONTRACT_RING_OFFSET + ((uint64_t)slot << DESKRING_CONTRACT_SLOT_SHIFT), pixels, (size_t)bytes))
        return DESKRING_IO;
    out->slot = slot;
    out->seq = 0;
    out->desc = d;
    return DESKRING_OK;
}

}  // namespace

int main(int argc, char** argv) {
    reader_options o;
    if (!reader_options_parse(argc, argv, READER_OPT_LAP_EVERY | READER_OPT_NAIVE | READER_OPT_SCRIBBLED, &o)) {
        fprintf(stderr,
                "usage: soak_reader --pid PID --log FILE [--seconds N] [--size WxH]... [--backend ID]\n"
                "                   [--chunk BYTES] [--lap-every N] [--naive] [--min-frames N] [--scribbled]\n");
        return 2;
    }
    consumer_process cp;
    consumer_access direct;
    if (soak_attach(WHO, o.pid, o.log, &cp, &direct)) return 2;
    lapper lap = {direct, (size_t)o.chunk, false, false, 0, o.scribbled};
    consumer_access acc = direct;
    acc.ctx = &lap;
    acc.read = lapper_read;
    acc.write = lapper_write;

    const size_t capacity = (size_t)DESKRING_CONTRACT_SLOT_BYTES;
    uint32_t* px = static_cast<uint32_t*>(malloc(capacity));
    if (!px) return 2;

    soak_kind torn = {"torn frame accepted", 0}, size = {"wrong size", 0}, desc = {"bad descriptor", 0},
              order = {"order", 0}, count = {"frame_count", 0}, backend = {"backend", 0},
              lap_taken = {"overwritten read accepted", 0}, result = {"read result", 0};
    soak_kind* kinds[] = {&torn, &size, &desc, &order, &count, &backend, &lap_taken, &result};

    uint64_t reads = 0, verified = 0, fresh = 0, gaps = 0, busy = 0, lapped = 0, lapped_refused = 0;
    uint64_t attempts = 0, scribbled_seen = 0, scribbled_refused = 0;
    uint64_t last_number = 0, last_count = 0, last_ts = 0;
    uint32_t last_grab = 0;
    reader_sizes seen;
    bool gone = false;
    double start = soak_now(), end = start + o.seconds;

    while (soak_now() < end) {
        attempts++;
        lap.armed = o.lap_every && attempts % o.lap_every == 0;
        lap.lapped = false;
        lap.ring_reads = 0;
        consumer_frame fr;
        int r = o.naive ? naive_read(&acc, &fr, px, capacity) : consumer_read_frame(&acc, &fr, px, capacity, 4);
        bool was_lapped = lap.lapped;
        if (was_lapped) {
            lapped++;
            // Refused: the read came back busy or was made again.
            if (r != DESKRING_OK || lap.ring_reads > 1) lapped_refused++;
            else if (!o.naive) soak_violation(WHO, &lap_taken, "slot %u seq %u frame %" PRIu64, fr.slot, fr.seq, fr.desc.frame_number);
        }
        if (r == DESKRING_IO) {
            if (!consumer_process_alive(&cp)) {
                gone = true;
                break;
            }
            continue;
        }
        if (r == DESKRING_BUSY) {
            busy++;
            continue;
        }
        if (r == DESKRING_NO_FRAME) {
            Sleep(1);
            continue;
        }
        if (r == DESKRING_BAD_CONTRACT && o.scribbled) {
            // latest_slot, the version or a descriptor word scribbled: back
            // off a little, as for no frame, until the producer has stored
            // its own values again.
            scribbled_refused++;
            Sleep(1);
            continue;
        }
        if (r != DESKRING_OK) {
            if (!o.naive) soak_violation(WHO, &result, "%d", r);
            continue;
        }
        const slot_desc& d = fr.desc;
        if (o.scribbled && soak_scribbled_desc(d)) {
            // Under an even, unchanged counter, but not what the producer
            // stored: the descriptor carries a scribbled word.
            scribbled_seen++;
            continue;
        }
        reads++;
        uint64_t pixels = (uint64_t)d.width * d.height;

        if (d.width == 0 || d.height == 0 || d.stride != d.width * 4u || d.reserved != 0)
            soak_violation(WHO, &desc, "frame %" PRIu64 ": %ux%u stride %u reserved %u", d.frame_number, d.width,
                           d.height, d.stride, d.reserved);
        if (!reader_options_size_ok(&o, d.width, d.height))
            soak_violation(WHO, &size, "frame %" PRIu64 " is %ux%u", d.frame_number, d.width, d.height);

        bool intact = true;
        uint32_t grab = 0;
        if (pixels > TIME_PIXELS) {
            grab = px[TIME_PIXELS];
            for (uint64_t i = TIME_PIXELS + 1; i < pixels; i++)
                if (px[i] != grab) {
                    intact = false;
                    break;
                }
            if (grab == 0) intact = false;  // grabs are numbered from 1
        }
        if (intact) {
            verified++;
        } else {
            soak_violation(WHO, &torn, "frame %" PRIu64 " (slot %u seq %u%s)", d.frame_number, fr.slot, fr.seq,
                           was_lapped ? ", held up" : "");
            continue;  // its numbers mean nothing either
        }

        if (d.frame_number == 0 || d.frame_number < last_number) {
            soak_violation(WHO, &order, "frame number %" PRIu64 " after %" PRIu64, d.frame_number, last_number);
        } else if (d.frame_number == last_number) {
            // The same frame read again: the same content and time.
            if (pixels > TIME_PIXELS && (grab != last_grab || d.timestamp_ns != last_ts))
                soak_violation(WHO, &order, "frame %" PRIu64 " read again with grab %u ts %" PRIu64 " (was %u, %" PRIu64 ")",
                               d.frame_number, grab, d.timestamp_ns, last_grab, last_ts);
        } else {
            if (last_number && d.frame_number != last_number + 1) gaps++;
            // A forced publication may carry the same capture again, never an older one.
            if (pixels > TIME_PIXELS) {
                if (grab < last_grab)
                    soak_violation(WHO, &order, "frame %" PRIu64 " carries grab %u after grab %u", d.frame_number, grab,
                                   last_grab);
                last_grab = grab;
            }
            if (d.timestamp_ns < last_ts)
                soak_violation(WHO, &order, "frame %" PRIu64 " timestamp %" PRIu64 " before %" PRIu64, d.frame_number,
                               d.timestamp_ns, last_ts);
            last_ts = d.timestamp_ns;
            last_number = d.frame_number;
            fresh++;
            reader_sizes_note(&seen, d.width, d.height);
        }

        producer_header h;
        if (consumer_read_header(&direct, &h) == DESKRING_OK && !(o.scribbled && soak_scribbled_count(h.frame_count))) {
            if (h.frame_count < last_count)
                soak_violation(WHO, &count, "went back: %" PRIu64 " after %" PRIu64, h.frame_count, last_count);
            // frame_count is stored just after the slot's closing counter.
            if (h.frame_count + 1 < d.frame_number)
                soak_violation(WHO, &count, "%" PRIu64 " behind frame %" PRIu64, h.frame_count, d.frame_number);
            last_count = h.frame_count;
            bool wiped = o.scribbled && (soak_tagged32(h.backend_id) || h.backend_id == 0);
            if (o.backend >= 0 && h.backend_id != (uint32_t)o.backend && !wiped)
                soak_violation(WHO, &backend, "backend_id %u, expected %d", h.backend_id, o.backend);
        }
    }

    uint64_t violations = 0;
    for (soak_kind* k : kinds) violations += k->count;
    printf("soak_reader: frames read %" PRIu64 ", verified %" PRIu64 ", torn accepted %" PRIu64 ", new %" PRIu64
           ", gaps %" PRIu64 ", busy %" PRIu64 ", lapped %" PRIu64 ", lapped refused %" PRIu64 ", violations %" PRIu64
           ", sizes %d, last frame %" PRIu64 ", last grab %u, scribbled seen %" PRIu64 ", scribbled refused %" PRIu64
           ", seconds %.1f\n",
           reads, verified, torn.count, fresh, gaps, busy, lapped, lapped_refused, violations, seen.count, last_number,
           last_grab, scribbled_seen, scribbled_refused, soak_now() - start);
    fflush(stdout);
    consumer_process_close(&cp);
    free(px);
    if (gone) {
        fprintf(stderr, "%s: the producer went away\n", WHO);
        return 3;
    }
    int status = violations ? 1 : 0;
    if (fresh < o.min_frames) {
        fprintf(stderr, "%s: %" PRIu64 " new frames, fewer than %" PRIu64 "\n", WHO, fresh, o.min_frames);
        status = 1;
    }
    return status;
}
