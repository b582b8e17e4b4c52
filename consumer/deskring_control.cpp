// Steering the producer: control values written under the block's counter,
// their acknowledgement, and one-shot frame requests.
#include "consumer/deskring_handle.h"

#include <cstddef>
#include <cstring>

#include "consumer/deskring_os.h"

int deskring_wait_ack(deskring* d, uint32_t seq, uint32_t timeout_ms) {
    if (!d) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null handle");
    int ready = consumer_guest_ready(d);
    if (ready != DESKRING_OK) return ready;
    int rc = consumer_wait_ack(&d->a, seq, timeout_ms);
    if (rc == DESKRING_TIMEOUT)
        return consumer_fail(rc, "control seq %u not acknowledged within %u ms", seq, timeout_ms);
    return consumer_note(consumer_io_or_gone(d, rc));
}

int deskring_write_control(deskring* d, const deskring_control* c, uint32_t ack_timeout_ms, uint32_t* seq_out) {
    if (!d || !c) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null argument");
    if (!d->writable) return consumer_fail(DESKRING_INVALID_ARGUMENT, "read-only handle");
    const uint32_t known = DESKRING_SET_COMMAND | DESKRING_SET_FPS | DESKRING_SET_CURSOR | DESKRING_SET_REQUEST;
    if (c->set & ~known) return consumer_fail(DESKRING_INVALID_ARGUMENT, "unknown control bits 0x%x", c->set & ~known);
    // Only commands the contract defines: another value would leave the
    // producer in a state no documented command names. Nothing is written.
    if ((c->set & DESKRING_SET_COMMAND) && c->command >= (uint32_t)DESKRING_CONTRACT_COMMAND_COUNT)
        return consumer_fail(DESKRING_INVALID_ARGUMENT, "command %u is not one the contract defines (0 stop, 1 run, 2 pause)",
                    c->command);
    uint32_t seq = 0;
    // Into a guest only through a map seen to hold just now: a stale one
    // would write into pages the guest has given to something else.
    int rc = consumer_guest_ready(d);
    if (rc == DESKRING_OK && consumer_guest_stale(d, 1, 0, 0)) rc = consumer_guest_ready(d);
    if (rc != DESKRING_OK) return rc;
    rc = consumer_write_control(&d->a, c, &seq);
    if (rc != DESKRING_OK) return consumer_note(consumer_io_or_gone(d, rc));
    if (seq_out) *seq_out = seq;
    if (ack_timeout_ms == 0) return DESKRING_OK;
    return deskring_wait_ack(d, seq, ack_timeout_ms);
}

int deskring_read_control(deskring* d, deskring_control_block* out) {
    if (!d || !out) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null argument");
    int ready = consumer_guest_ready(d);
    if (ready != DESKRING_OK) return ready;
    return consumer_note(consumer_io_or_gone(d, consumer_read_control(&d->a, out)));
}

int deskring_new_request(deskring* d, uint32_t* token) {
    if (!d || !token) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null argument");
    int ready = consumer_guest_ready(d);
    if (ready != DESKRING_OK) return ready;
    deskring_control_block cb;
    uint32_t ack = 0;
    int rc = consumer_read_control(&d->a, &cb);
    if (rc == DESKRING_OK && d->a.read(d->a.ctx, offsetof(deskring_producer_header, request_ack), &ack, sizeof ack))
        rc = DESKRING_IO;
    if (rc != DESKRING_OK) return consumer_note(consumer_io_or_gone(d, rc));
    uint32_t t = (cb.request > ack ? cb.request : ack) + 1u;
    while (t == 0 || t == ack || t == cb.request) t++;
    *token = t;
    return DESKRING_OK;
}

int deskring_request_frame(deskring* d, uint32_t timeout_ms, void* pixels, size_t capacity,
                           deskring_frame_info* info) {
    if (!d || (!pixels && capacity)) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null argument");
    if (!d->writable) return consumer_fail(DESKRING_INVALID_ARGUMENT, "read-only handle");
    uint32_t token = 0;
    int rc = deskring_new_request(d, &token);
    if (rc != DESKRING_OK) return rc;
    deskring_control c;
    memset(&c, 0, sizeof c);
    c.set = DESKRING_SET_REQUEST;
    c.request = token;
    rc = deskring_write_control(d, &c, 0, nullptr);
    if (rc != DESKRING_OK) return rc;
    const uint64_t start = deskring_os.now_ms();
    for (uint32_t look = 0;; look++) {
        uint32_t ack = 0;
        if (d->a.read(d->a.ctx, offsetof(deskring_producer_header, request_ack), &ack, sizeof ack))
            return consumer_note(consumer_io_or_gone(d, DESKRING_IO));
        // request_ack is stored after the frame for the request was published
        // (frame_count and latest_slot first), so the newest frame from here
        // on is that frame or a newer one.
        if (ack == token) return deskring_read_frame(d, pixels, capacity, info);
        if (deskring_os.now_ms() - start >= timeout_ms || look >= timeout_ms)
            return consumer_fail(DESKRING_TIMEOUT, "request %u not served within %u ms", token, timeout_ms);
        deskring_os.sleep_ms(1);
    }
}
