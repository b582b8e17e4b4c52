// The guest reader: when a map is checked, dropped and searched for again.
#include "consumer/guest_reader.h"

#include <cstdlib>
#include <cstring>

#include "deskring/deskring.h"

int guest_reader_init(guest_reader* r) {
    r->map = static_cast<guest_map*>(calloc(1, sizeof(guest_map)));
    r->spare = static_cast<guest_map*>(calloc(1, sizeof(guest_map)));
    r->have_map = 0;
    r->searched = 0;
    r->view.phys = r->phys;
    r->view.map = nullptr;
    if (!r->map || !r->spare) {
        guest_reader_free(r);
        return DESKRING_NO_MEMORY;
    }
    return DESKRING_OK;
}

void guest_reader_free(guest_reader* r) {
    free(r->map);
    free(r->spare);
    r->map = r->spare = nullptr;
    r->view.map = nullptr;
    r->have_map = 0;
    if (r->file.is_open) guest_file_close(&r->file);
}

static void drop(guest_reader* r) {
    r->have_map = 0;
    r->view.map = nullptr;
    // A map seen stale is searched for again at once.
    r->searched_ms = 0;
    r->searched = r->searched ? 2 : 0;
}

// 1 when the file is shorter than at open (the map is then dropped).
static int file_shrunk(guest_reader* r) {
    uint64_t now = 0;
    r->shrunk = r->file.is_open && guest_file_recheck(&r->file, &now) != 0;
    if (!r->shrunk) return 0;
    r->shrunk_to = now;
    drop(r);
    return 1;
}

int guest_reader_search(guest_reader* r, uint64_t now_ms) {
    const guest_hint none = {0, 0};
    const int first = r->searched == 0;
    r->searched = 1;
    r->searched_ms = now_ms;
    int rc = guest_locate(r->phys, first ? &r->hint : &none, r->spare, &r->stats);
    r->last_search = rc;
    if (rc != DESKRING_OK) return rc;
    guest_map* m = r->map;
    r->map = r->spare;
    r->spare = m;
    r->have_map = 1;
    r->view.phys = r->phys;
    r->view.map = r->map;
    r->checked_ms = now_ms;
    r->generation++;
    return DESKRING_OK;
}

int guest_reader_check(guest_reader* r, uint64_t now_ms) {
    if (!r->have_map) return 1;
    r->checked_ms = now_ms;
    const int file_whole = !file_shrunk(r);
    int holds = file_whole && guest_map_check(r->phys, r->map, 0, DESKRING_CONTRACT_REGION_BYTES) == 0;
    // Tables that still hold with a header that fails its check: a
    // descriptor caught half rewritten fails once; a header that is no
    // longer one fails every time (and a search would cost a pass over all
    // of guest RAM).
    int header_ok = 0;
    for (int attempt = 0; holds && attempt < 3 && !header_ok; attempt++)
        header_ok = guest_map_verify(r->phys, r->map) == DESKRING_OK;
    if (!holds || !header_ok) {
        drop(r);
        return 1;
    }
    return 0;
}

int guest_reader_ready(guest_reader* r, uint64_t now_ms) {
    // One look at the file's length per call: reads of a shortened file fail
    // (they never fault), and this says why.
    if (file_shrunk(r)) return DESKRING_IO;
    if (r->have_map && now_ms - r->checked_ms >= GUEST_RECHECK_MS) guest_reader_check(r, now_ms);
    if (r->have_map) return DESKRING_OK;
    // searched == 2: the map was just dropped, search at once.
    if (r->searched == 1 && now_ms - r->searched_ms < GUEST_RECHECK_MS) return r->last_search;
    return guest_reader_search(r, now_ms);
}

int guest_reader_confirm(guest_reader* r, uint64_t off, uint64_t len) {
    if (!r->have_map) return 1;
    const uint64_t head = DESKRING_CONTRACT_CONTROL_OFFSET + sizeof(deskring_control_block);
    if (guest_map_check(r->phys, r->map, 0, head) || guest_map_check(r->phys, r->map, off, len)) {
        drop(r);
        return 1;
    }
    return 0;
}
