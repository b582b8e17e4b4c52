// Waiting for a frame newer than one the caller has, and the rule for frame
// numbers that went back (a producer restarted, or a number another consumer
// wrote into the header).
#include "consumer/deskring_handle.h"

#include <cstring>

#include "consumer/deskring_os.h"

// stored here came from a read made before that one.
uint64_t consumer_highest_seen(deskring* d) {
    if (d->kind == KIND_GUEST && d->guest->generation != d->highest_generation) {
        d->highest_generation = d->guest->generation;  // a guest handle serves one thread at a time
        d->highest.store(0, std::memory_order_relaxed);
    }
    return d->highest.load(std::memory_order_acquire);
}

// A frame number read: kept when it is the highest so far.
void consumer_saw_number(deskring* d, uint64_t n) {
    uint64_t h = d->highest.load(std::memory_order_relaxed);
    while (n > h && !d->highest.compare_exchange_weak(h, n, std::memory_order_acq_rel)) {
    }
}

int deskring_read_next_frame(deskring* d, uint64_t after, uint32_t timeout_ms, void* pixels, size_t capacity,
                             deskring_frame_info* info) {
    if (!d || (!pixels && capacity)) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null argument");
    const uint64_t start = deskring_os.now_ms();
    // Whether frames newer than `after` were there to read and every read of
    // them met its slot being rewritten: then the answer is BUSY (the reader
    // is lapped), not TIMEOUT (nothing newer came).
    int reads = 0, busy = 0;
    uint64_t published = 0;
    uint32_t generation = d->kind == KIND_GUEST ? d->guest->generation : 0;
    // Bounded by the clock and by the number of 1 ms looks.
    for (uint32_t look = 0;; look++) {
        // A guest handle waits while no region is found (a producer starting
        // in the guest), its search given the time left; a new region
        // restarts the frame numbers.
        int ready = consumer_guest_ready_by(d, start + timeout_ms);
        if (ready != DESKRING_OK && ready != DESKRING_NOT_FOUND) return ready;
        if (d->kind == KIND_GUEST && d->guest->generation != generation) {
            generation = d->guest->generation;
            after = 0;
        }
        // Cheap test first: frame_count says whether anything newer exists,
        // without copying a frame.
        uint64_t count = 0;
        const uint64_t highest = consumer_highest_seen(d);
        if (ready == DESKRING_OK &&
            d->a.read(d->a.ctx, offsetof(deskring_producer_header, frame_count), &count, sizeof count)) {
            // A guest map that failed is checked whole: dropped, the next
            // look says why (a shortened file) or finds the region again.
            if (!consumer_guest_stale(d, 0, 0, 0)) return consumer_note(consumer_io_or_gone(d, DESKRING_IO));
            ready = DESKRING_NOT_FOUND;
        }
        if (ready == DESKRING_OK && count < highest && d->kind == KIND_GUEST) {
            // In a guest, a producer that started again on the pages of the
            // one before is read through the old process's tables, which
            // nothing clears: its frame numbers start again while the map
            // still holds. The region is searched for anew (the live tables),
            // and the new region's numbers count from there.
            guest_reader_forget(d->guest);
            ready = DESKRING_NOT_FOUND;
        }
        if (ready == DESKRING_OK && count < highest) {
            // Below a number this handle has read: that run of numbers is
            // over. From here on the producer's count is the highest seen,
            // so the caller resumes from it and is told once.
            d->highest.store(count, std::memory_order_release);
            if (info) {
                memset(info, 0, sizeof *info);
                info->frame_number = count;
            }
            return consumer_fail(DESKRING_WENT_BACK, "frame_count is %llu, below %llu read before (waiting for a frame after "
                        "%llu): the producer restarted, or a number another consumer wrote into the header was read",
                        (unsigned long long)count, (unsigned long long)highest, (unsigned long long)after);
        }
        if (ready == DESKRING_OK) consumer_saw_number(d, count);
        if (ready == DESKRING_OK && count > after) {
            deskring_frame_info got;
            int rc = deskring_read_frame(d, pixels, capacity, &got);
            if (d->kind == KIND_GUEST && d->guest->generation != generation) continue;
            if (rc == DESKRING_OK && got.frame_number > after) {
                if (info) *info = got;
                return DESKRING_OK;
            }
            if (rc == DESKRING_TOO_SMALL && got.frame_number > after) {
                if (info) *info = got;
                return rc;
            }
            if (rc != DESKRING_OK && rc != DESKRING_BUSY && rc != DESKRING_NO_FRAME &&
                !(rc == DESKRING_NOT_FOUND && d->kind == KIND_GUEST))
                return rc;
            reads++;
            if (rc == DESKRING_BUSY) busy++;
            published = count;
        }
        if (deskring_os.now_ms() - start >= timeout_ms || look >= timeout_ms) {
            if (reads > 0 && busy == reads)
                return consumer_fail(DESKRING_BUSY, "frame %llu is published, but all %d reads within %u ms met its slot "
                            "being rewritten", (unsigned long long)published, reads, timeout_ms);
            return consumer_fail(DESKRING_TIMEOUT, "no frame after %llu within %u ms", (unsigned long long)after, timeout_ms);
        }
        deskring_os.sleep_ms(1);
    }
}
