// Reading a frame: the newest whole one, or an update of a frame the caller
// holds (what changed since, from the slot's damage records).
#include "consumer/deskring_handle.h"

#include <cstring>

// Retries of one read when the slot is odd or changes under the copy.
static const int READ_ATTEMPTS = 8;

static void frame_info_from(const consumer_frame* f, deskring_frame_info* info) {
    info->width = f->desc.width;
    info->height = f->desc.height;
    info->stride = f->desc.stride;
    info->slot = f->slot;
    info->frame_number = f->desc.frame_number;
    info->timestamp_ns = f->desc.timestamp_ns;
    info->seq = f->seq;
    info->reserved = 0;
}

int deskring_read_frame(deskring* d, void* pixels, size_t capacity, deskring_frame_info* info) {
    if (!d || (!pixels && capacity)) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null argument");
    consumer_frame f;
    memset(&f, 0, sizeof f);
    int rc = consumer_guest_ready(d);
    if (rc != DESKRING_OK) return rc;
    // A guest handle reads again once through a new map when the frame (or
    // the failure) came through a map that no longer holds.
    for (int pass = 0;; pass++) {
        rc = consumer_read_frame(&d->a, &f, pixels, capacity, READ_ATTEMPTS);
        const int through_map = rc == DESKRING_OK || rc == DESKRING_TOO_SMALL;
        const uint64_t off = DESKRING_CONTRACT_RING_OFFSET + (uint64_t)f.slot * DESKRING_CONTRACT_SLOT_BYTES;
        const uint64_t len = rc == DESKRING_OK ? (uint64_t)f.desc.height * f.desc.stride : 0;
        if ((!through_map && rc != DESKRING_BAD_CONTRACT && rc != DESKRING_IO) ||
            !consumer_guest_stale(d, through_map, off, len))
            break;
        if ((rc = consumer_guest_ready(d)) != DESKRING_OK) return rc;
        if (pass == 1) return consumer_fail(DESKRING_NOT_FOUND, "the region moved in guest memory while it was read");
    }
    if (rc == DESKRING_OK || rc == DESKRING_TOO_SMALL) {
        consumer_saw_number(d, f.desc.frame_number);
        if (info) frame_info_from(&f, info);
    }
    return consumer_note(consumer_io_or_gone(d, rc));
}

int deskring_read_update(deskring* d, const deskring_frame_info* have, void* pixels, size_t capacity,
                         deskring_frame_info* info, deskring_update* update) {
    if (!d || (!pixels && capacity)) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null argument");
    consumer_frame f;
    memset(&f, 0, sizeof f);
    deskring_update own;
    deskring_update* up = update ? update : &own;
    deskring_slot_desc held;
    memset(&held, 0, sizeof held);
    if (have) {
        held.width = have->width;
        held.height = have->height;
        held.stride = have->stride;
        held.frame_number = have->frame_number;
        held.timestamp_ns = have->timestamp_ns;
    }
    int rc = consumer_guest_ready(d);
    if (rc != DESKRING_OK) return rc;
    const deskring_slot_desc* from = have ? &held : nullptr;
    for (int pass = 0;; pass++) {
        rc = consumer_read_update(&d->a, from, &f, pixels, capacity, READ_ATTEMPTS, up);
        const int through_map = rc == DESKRING_OK || rc == DESKRING_TOO_SMALL;
        const uint64_t off = DESKRING_CONTRACT_RING_OFFSET + (uint64_t)f.slot * DESKRING_CONTRACT_SLOT_BYTES;
        const uint64_t len = rc == DESKRING_OK ? (uint64_t)f.desc.height * f.desc.stride : 0;
        if (!through_map && rc != DESKRING_BAD_CONTRACT && rc != DESKRING_IO) break;
        // The records came through the map too: guest_reader_confirm checks
        // the region's head, which holds them, with every read.
        if (!consumer_guest_stale(d, through_map, off, len)) break;
        if ((rc = consumer_guest_ready(d)) != DESKRING_OK) return rc;
        if (pass == 1) return consumer_fail(DESKRING_NOT_FOUND, "the region moved in guest memory while it was read");
        from = nullptr;  // the buffer may hold bytes of the old map's pages
    }
    if (rc == DESKRING_OK || rc == DESKRING_TOO_SMALL) {
        consumer_saw_number(d, f.desc.frame_number);
        if (info) frame_info_from(&f, info);
    }
    return consumer_note(consumer_io_or_gone(d, rc));
}
