// The three places of the contract in this process, and the producer's own
// copy of every producer-header field it writes: what every operation on the
// producer header, the ring and the control block takes. region_create hands
// the places out in region_info; the presenter record keeps this record as its
// first member and passes &pr->contract to the contract operations.
//
// The producer never reads the producer header back. Every value it stores
// there (counters, newest slot, frame count, descriptors, state and
// acknowledgements) comes from `own`, so a stray write into the header by a
// consumer changes nothing the producer does, and is overwritten by the next
// store of that field: the slot's next publication, or the next heartbeat,
// which stores every field again (producer_bump_heartbeat).
//
// An all-zero `own` is the state of a freshly created contract (no frame,
// status 0, every counter 0), so a record made with only its three pointers
// set starts where region_create left the header.
//
// Threads: the main thread only, like every operation that takes it. `own`
// belongs to the main thread; the header is only written from it.
#pragma once

#include <cstdint>

#include "shared_region/contract_names.h"
#include "shared_region/damage.h"

struct producer_own {
    uint64_t frame_count;     // frames published; 0: none (latest_slot is DESKRING_CONTRACT_NO_SLOT)
    uint64_t heartbeat;
    uint32_t slot_seq[3];     // even between publications
    uint32_t next_slot;       // 0..2: the slot of the next publication
    slot_desc slots[3];       // each slot's descriptor as last published
    uint32_t start_count;
    uint32_t status;
    uint32_t backend_id;
    uint32_t error;
    uint32_t fps;
    uint32_t control_ack;
    uint32_t request_ack;
    uint32_t capture_flags;
    deskring_damage_record damage[3];  // each slot's damage record as last published
};

// What one ring slot's pixels were last given by ring_publish_frame: frame
// `frame_id` (0: no frame known, the slot must be copied whole) and, over it,
// the pointer drawn within `drawn` (empty: nothing drawn). Outside `drawn`
// the slot's bytes are the frame's. `since`: what changed in the frames
// offered after it, so that the slot becomes the newest frame by copying
// `since` and `drawn` from it.
struct ring_slot_memory {
    uint64_t frame_id;
    uint32_t width, height;
    pixel_rect drawn;
    damage_set since;
};

// The ring's own memory, never stored in the region: what each slot holds,
// and the frame offered last (its id, size and where the pointer went over
// it), against which the next frame's damage is taken.
struct ring_memory {
    ring_slot_memory slots[3];
    uint64_t last_id;         // 0: none, or one not named: the next frame counts as whole
    uint32_t last_w, last_h;
    pixel_rect last_drawn;
    uint32_t last_drawn_known;  // 0: the last publication drew where the ring cannot say
    uint64_t last_timestamp_ns; // of the last publication (0: none yet)
};

struct contract_ptrs {
    producer_header* producer;  // region base: the producer header
    control_block* control;     // base + 4096: the control block
    uint8_t* ring;              // base + 2 MiB: slot 0 of the ring
    producer_own own;           // what the producer has stored into the header
    ring_memory ring_mem;       // the ring's own, never stored in the region
};

// The value of latest_slot that `own` stands for.
static inline uint32_t producer_latest_slot(const producer_own* o) {
    return o->frame_count == 0 ? DESKRING_CONTRACT_NO_SLOT : (o->next_slot + 2u) % 3u;
}

// Stores slot s's descriptor from `own` into the header, field by field, each
// with one store of its width (the publication and the heartbeat both store
// it, before the slot's closing or restored counter).
static inline void producer_store_desc(volatile producer_header* h, const producer_own* o, uint32_t s) {
    volatile slot_desc* d = &h->slots[s];
    const slot_desc* od = &o->slots[s];
    d->width = od->width;
    d->height = od->height;
    d->stride = od->stride;
    d->reserved = od->reserved;
    d->frame_number = od->frame_number;
    d->timestamp_ns = od->timestamp_ns;
}

// Stores slot s's damage record from `own` into the region (its header and
// the rects it counts), like the descriptor: inside the slot's odd window in
// a publication, between publications in the heartbeat.
void producer_store_damage(producer_header* base, const producer_own* o, uint32_t s);
