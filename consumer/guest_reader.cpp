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
    guest_search_free(r->pending);
    r->pending = nullptr;
    free(r->map);
    free(r->spare);
    r->map = r->spare = nullptr;
    r->view.map = nullptr;
    r->have_map = 0;
    if (r->file.is_open) guest_file_close(&r->file);
}

// The heartbeat in the header page at gpa (0 when it cannot be read).
static uint64_t heartbeat_at(const guest_reader* r, uint64_t gpa) {
    uint64_t beat = 0;
    const uint64_t at = gpa + offsetof(deskring_producer_header, heartbeat);
    if (!guest_phys_holds(r->phys, at, sizeof beat) || r->phys->read(r->phys->ctx, at, &beat, sizeof beat)) return 0;
    return beat;
}

static void drop(guest_reader* r) {
    r->have_map = 0;
    r->view.map = nullptr;
    // A map seen stale is searched for again at once.
    r->searched_ms = 0;
    r->searched = r->searched ? 2 : 0;
}

// A map whose tables changed under it: most often its process ended, and
// the tables that still map its pages elsewhere (the other root of a
// process with KVA shadowing, tables freed but not yet reused) are those of
// the dead producer. Its header page and heartbeat are kept: a search that
// finds that header again with the heartbeat standing still finds nothing.
static void drop_stale(guest_reader* r) {
    r->stale_gpa = r->map->header_gpa;
    r->stale_beat = heartbeat_at(r, r->stale_gpa);
    drop(r);
}


// 1 when the file is shorter than at open (the map is then dropped).
static int file_shrunk(guest_reader* r) {
    uint64_t now = 0;
    const int was = r->shrunk;
    r->shrunk = r->file.is_open && guest_file_recheck(&r->file, &now) != 0;
    if (!r->shrunk) {
        // Whole again: searched for at once.
        if (was && r->searched) r->searched = 2;
        return 0;
    }
    r->shrunk_to = now;
    drop(r);
    return 1;
}

int guest_reader_search(guest_reader* r, uint64_t (*clock)(void), uint64_t deadline_ms) {
    if (!r->pending) {
        const guest_hint none = {0, 0};
        const int first = r->searched == 0;
        r->searched = 1;
        r->pending = guest_search_new(r->phys, first ? &r->hint : &none);
        if (!r->pending) {
            r->searched_ms = clock();
            return r->last_search = DESKRING_NO_MEMORY;
        }
    }
    int rc = guest_search_step(r->pending, r->spare, &r->stats, deadline_ms ? clock : nullptr, deadline_ms);
    // Not done: NOT_FOUND for now, the search goes on at the next call.
    if (rc == GUEST_SEARCH_MORE) return DESKRING_NOT_FOUND;
    guest_search_free(r->pending);
    r->pending = nullptr;
    // The once-a-second limit counts from the search's end: a search that
    // takes longer than that is not followed by another at once.
    r->searched_ms = clock();
    r->last_search = rc;
    if (rc != DESKRING_OK) return rc;
    if (r->stale_gpa && r->spare->header_gpa == r->stale_gpa) {
        // The region just seen stale, again: taken only once its producer
        // is seen alive (its heartbeat moved on).
        const uint64_t beat = heartbeat_at(r, r->stale_gpa);
        if (beat == r->stale_beat) return r->last_search = DESKRING_NOT_FOUND;
    }
    r->stale_gpa = 0;
    guest_map* m = r->map;
    r->map = r->spare;
    r->spare = m;
    r->have_map = 1;
    r->view.phys = r->phys;
    r->view.map = r->map;
    r->checked_ms = r->searched_ms;
    r->generation++;
    return DESKRING_OK;
}

int guest_reader_check(guest_reader* r, uint64_t now_ms) {
    if (!r->have_map) return 1;
    r->checked_ms = now_ms;
    const int file_whole = !file_shrunk(r);
    const int tables = file_whole ? guest_map_check(r->phys, r->map, 0, DESKRING_CONTRACT_REGION_BYTES) : 2;
    int holds = tables == 0;
    // Tables that still hold with a header that fails its check: a
    // descriptor caught half rewritten fails once; a header that is no
    // longer one fails every time (and a search would cost a pass over all
    // of guest RAM).
    int header_ok = 0;
    for (int attempt = 0; holds && attempt < 3 && !header_ok; attempt++)
        header_ok = guest_map_verify(r->phys, r->map) == DESKRING_OK;
    if (!holds || !header_ok) {
        // Tables that changed: the stale rule; a header that is no longer
        // one under tables that hold, or tables that cannot be read:
        // searched for afresh.
        if (tables == 1) drop_stale(r);
        else if (r->have_map) drop(r);
        return 1;
    }
    return 0;
}

int guest_reader_ready(guest_reader* r, uint64_t (*clock)(void), uint64_t deadline_ms) {
    // One look at the file's length per call: reads of a shortened file fail
    // (they never fault), and this says why.
    if (file_shrunk(r)) return DESKRING_IO;
    const uint64_t now_ms = clock();
    if (r->have_map && now_ms - r->checked_ms >= GUEST_RECHECK_MS) guest_reader_check(r, now_ms);
    if (r->have_map) return DESKRING_OK;
    // A search under way goes on; searched == 2: the map was just dropped,
    // search at once.
    if (!r->pending && r->searched == 1 && now_ms - r->searched_ms < GUEST_RECHECK_MS) return r->last_search;
    return guest_reader_search(r, clock, deadline_ms);
}

void guest_reader_forget(guest_reader* r) {
    if (!r->have_map) return;
    // A search finds the region again: a new generation, even at the same
    // place.
    drop(r);
}

int guest_reader_confirm(guest_reader* r, uint64_t off, uint64_t len) {
    if (!r->have_map) return 1;
    // The header, the control block and the damage records.
    const uint64_t head =
        DESKRING_CONTRACT_DAMAGE_OFFSET + DESKRING_CONTRACT_SLOT_COUNT * sizeof(deskring_damage_record);
    int tables = guest_map_check(r->phys, r->map, 0, head);
    if (tables == 0) tables = guest_map_check(r->phys, r->map, off, len);
    if (tables) {
        // Tables that changed: the stale rule; tables that cannot be read
        // (a file cut short): dropped only.
        if (tables == 1) drop_stale(r);
        else drop(r);
        return 1;
    }
    return 0;
}
