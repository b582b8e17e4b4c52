#include "presenter/cursor_feed.h"

#include <cstring>

#include "presenter/presenter.h"
#include "support/log.h"

namespace {

static_assert(sizeof(cursor_shape::rgba) == (size_t)CURSOR_MAX_SIDE * CURSOR_MAX_SIDE * 4, "as cursor_rgba");
static_assert(sizeof(cursor_shape::and_mask) == (size_t)CURSOR_MAX_SIDE * CURSOR_MAX_SIDE, "as cursor_and");

// The feed record first, then the three shapes, in one allocation.
const size_t FEED_HEAD = (sizeof(cursor_feed) + 63) & ~(size_t)63;
const size_t FEED_BYTES = FEED_HEAD + 3 * sizeof(cursor_shape);

}  // namespace

int cursor_feed_open(presenter* pr) {
    if (pr->cursor_feed) return 0;
    void* block = present_os.virtual_alloc(NULL, (SIZE_T)FEED_BYTES, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!block) {
        unsigned long err = present_os.get_last_error();
        log_os_error(LOG_CODE_TEXT, err, "", "present: pointer feed VirtualAlloc");
        return 1;
    }
    // Committed pages read as zero: every shape starts empty, nothing posted.
    cursor_feed* f = static_cast<cursor_feed*>(block);
    cursor_shape* shapes = reinterpret_cast<cursor_shape*>(static_cast<uint8_t*>(block) + FEED_HEAD);
    f->spare = &shapes[0];
    f->latest = &shapes[1];
    f->taken = &shapes[2];
    pr->cursor_feed = f;
    return 0;
}

void cursor_feed_close(presenter* pr) {
    if (!pr->cursor_feed) return;
    present_os.virtual_free(pr->cursor_feed, 0, MEM_RELEASE);
    pr->cursor_feed = NULL;
}

cursor_shape* cursor_feed_spare(presenter* pr) { return pr->cursor_feed->spare; }

void cursor_feed_post(presenter* pr, const cursor_report* r) {
    cursor_feed* f = pr->cursor_feed;
    present_os.enter_lock(&pr->frame_lock);
    if (r->has_shape) {
        // The filled record becomes the newest; the one it replaces, which the
        // presenter has not taken (it only takes under this lock), is the
        // capture thread's next spare.
        cursor_shape* filled = f->spare;
        f->spare = f->latest;
        f->latest = filled;
        f->shapes_posted++;
    }
    if (r->has_position) {
        f->visible = r->visible ? 1 : 0;
        f->x = r->x;
        f->y = r->y;
    }
    f->posted++;
    present_os.leave_lock(&pr->frame_lock);
}

int cursor_feed_take(presenter* pr) {
    cursor_feed* f = pr->cursor_feed;
    present_os.enter_lock(&pr->frame_lock);
    if (f->posted == f->posted_seen) {
        present_os.leave_lock(&pr->frame_lock);
        return 0;
    }
    f->posted_seen = f->posted;
    int32_t visible = f->visible, x = f->x, y = f->y;
    int new_shape = f->shapes_posted != f->shapes_seen;
    if (new_shape) {
        // The newest shape becomes the presenter's; the record it gave up is
        // where the next post of a shape lands.
        cursor_shape* newest = f->latest;
        f->latest = f->taken;
        f->taken = newest;
        f->shapes_seen = f->shapes_posted;
    }
    present_os.leave_lock(&pr->frame_lock);

    int changed = new_shape || visible != pr->cursor_visible || x != pr->cursor_x || y != pr->cursor_y;
    if (new_shape) {
        // Out of the lock: the taken record is the presenter's until its next take.
        const cursor_shape* s = f->taken;
        int32_t w = s->w > 0 && s->w <= CURSOR_MAX_SIDE ? s->w : 0;
        int32_t h = s->h > 0 && s->h <= CURSOR_MAX_SIDE ? s->h : 0;
        if (w == 0 || h == 0) w = h = 0;
        size_t pixels = (size_t)w * (size_t)h;
        pr->cursor_shapes++;
        pr->cursor_w = w;
        pr->cursor_h = h;
        pr->hotspot_x = s->hotspot_x;
        pr->hotspot_y = s->hotspot_y;
        pr->cursor_mono = s->kind == CURSOR_KIND_MONO ? 1 : 0;
        pr->cursor_masked = s->kind == CURSOR_KIND_MASKED ? 1 : 0;
        if (pr->cursor_mono) {
            memcpy(pr->cursor_and, s->and_mask, pixels);
            memcpy(pr->cursor_xor, s->xor_mask, pixels);
        } else {
            memcpy(pr->cursor_rgba, s->rgba, pixels * 4);
        }
    }
    pr->cursor_visible = visible;
    pr->cursor_x = x;
    pr->cursor_y = y;
    return changed;
}
