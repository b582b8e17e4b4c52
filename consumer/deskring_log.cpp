// The region's address from the producer's log (its standard error): the
// last run's "region: contract ready" line.
#include "consumer/deskring_handle.h"

#include <cerrno>
#include <cstring>

int deskring_parse_log(const char* text, uint64_t* base) {
    if (!text || !base) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null argument");
    uint64_t p, c, r;
    if (consumer_parse_last_ready_line(text, &p, &c, &r) != 0)
        return consumer_fail(DESKRING_NOT_FOUND, "no \"region: contract ready\" line");
    *base = p;
    return DESKRING_OK;
}

int deskring_read_log(const char* path, uint32_t wait_ms, uint64_t* base) {
    if (!path || !base) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null argument");
    // A FIFO (or anything but a regular file) is refused before it is
    // opened: its open would wait for a writer, for ever.
    const char* why = nullptr;
    int kind = consumer_file_kind(path, &why);
    if (kind != DESKRING_OK && kind != DESKRING_NOT_FOUND)
        return consumer_fail(kind, "%s: %s", path, why ? why : "not a regular file");
    int rc = consumer_read_ready_file(path, wait_ms, base);
    if (rc == 2) {
        const int e = errno;
        return consumer_fail(e == EMFILE || e == ENFILE || e == ENOMEM ? DESKRING_NO_MEMORY : DESKRING_IO,
                    "cannot open %s: %s (%d)", path, strerror(e), e);
    }
    if (rc != 0) return consumer_fail(DESKRING_TIMEOUT, "no contract line in %s within %u ms", path, wait_ms);
    return DESKRING_OK;
}
