// The handle itself: made, told alive, released; the producer header read
// through it; an accessor's failure told from a producer that has ended.
#include "consumer/deskring_handle.h"

#include <cstdlib>
#include <new>

#include "consumer/deskring_os.h"

int deskring_alive(const deskring* d) {
    if (!d) return 0;
    switch (d->kind) {
    case KIND_PROCESS: return deskring_os.process_alive(&d->proc) ? 1 : 0;
    case KIND_ACCESSOR: return d->user.alive ? (d->user.alive(d->user.ctx) ? 1 : 0) : 1;
    case KIND_GUEST: return d->guest_user.alive ? (d->guest_user.alive(d->guest_user.ctx) ? 1 : 0) : 1;
    default: return 1;
    }
}

// An accessor failure becomes GONE when the producer has ended, at once for
// every kind of handle.
int consumer_io_or_gone_now(const deskring* d, int code) {
    if (code == DESKRING_IO && !deskring_alive(d)) return DESKRING_GONE;
    return code;
}

// The same, and a process that still counts as running is given a moment to
// end first: under Wine a read of an exiting producer fails a moment before
// the process counts as ended. The wait is bounded both by the clock and by
// the number of looks (a clock that does not move cannot make it endless).
int consumer_io_or_gone(const deskring* d, int code) {
    code = consumer_io_or_gone_now(d, code);
    if (code != DESKRING_IO || d->kind != KIND_PROCESS) return code;
    const uint64_t start = deskring_os.now_ms();
    for (uint32_t look = 0; look < DESKRING_EXIT_WAIT_MS / DESKRING_EXIT_POLL_MS; look++) {
        deskring_os.sleep_ms(DESKRING_EXIT_POLL_MS);
        if (!deskring_alive(d)) return DESKRING_GONE;
        if (deskring_os.now_ms() - start >= DESKRING_EXIT_WAIT_MS) break;
    }
    return DESKRING_IO;
}

// The header read and checked: the core's code (IO not yet told from GONE).
int consumer_read_checked_header(deskring* d, deskring_producer_header* out) {
    int rc = DESKRING_OK;
    // A descriptor can be caught half rewritten when the frame size changes
    // (its counter read even just before the producer made it odd): a
    // failed check is looked at twice more before it is believed.
    for (int attempt = 0; attempt < 3; attempt++) {
        rc = consumer_read_header(&d->a, out);
        if (rc == DESKRING_OK) rc = consumer_check_header(out);
        if (rc != DESKRING_BAD_CONTRACT) break;
    }
    return rc;
}

// Zeroed, then constructed in place (the atomic); every member is trivially
// destructible, so free() releases it.
deskring* consumer_handle_new(handle_kind kind) {
    void* m = calloc(1, sizeof(deskring));
    if (!m) return nullptr;
    deskring* d = new (m) deskring();
    d->kind = kind;
    return d;
}

// The highest frame number this handle has read; a guest handle that found a
// new region (a producer restarted in the guest) starts again from 0. Loaded

void deskring_detach(deskring* d) {
    if (!d) return;
    if (d->kind == KIND_GUEST && d->guest) {
        guest_reader_free(d->guest);
        free(d->guest);
    }
    if (d->kind == KIND_PROCESS) consumer_process_close(&d->proc);
    if (d->kind == KIND_FILE) consumer_file_close(&d->file);
    free(d);
}

uint32_t deskring_pid(const deskring* d) { return d && d->kind == KIND_PROCESS ? d->proc.pid : 0; }
uint64_t deskring_base(const deskring* d) {
    if (d && d->kind == KIND_GUEST) return d->guest->have_map ? d->guest->map->gva : 0;
    return d ? d->base : 0;
}

// ---- header ------------------------------------------------------------------------------

int deskring_check_header(const deskring_producer_header* h) {
    if (!h) return DESKRING_INVALID_ARGUMENT;
    return consumer_check_header(h);
}

int deskring_read_header(deskring* d, deskring_producer_header* out) {
    if (!d || !out) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null argument");
    int rc = consumer_guest_ready(d);
    if (rc != DESKRING_OK) return rc;
    rc = consumer_read_checked_header(d, out);
    if (rc != DESKRING_OK && consumer_guest_stale(d, 0, 0, 0)) {
        if ((rc = consumer_guest_ready(d)) != DESKRING_OK) return rc;
        rc = consumer_read_checked_header(d, out);
    }
    return consumer_note(consumer_io_or_gone(d, rc));
}
