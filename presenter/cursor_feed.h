// The pointer as a backend sees it itself: a backend whose capture source
// reports the pointer (position, visibility and the image as the system draws
// it, at its drawn size) hands those reports to the presenter here, and the
// presenter's cursor poll takes them instead of asking the platform. The
// presenter still draws the pointer (cursor_composite) and knows nothing of
// where the reports come from.
//
// Threads and ownership:
//   - cursor_feed_open / cursor_feed_close: the main thread, in a backend's
//     init, before its capture thread exists (close only on the init's
//     failure path, when no capture thread will ever post, and in
//     present_fini).
//   - cursor_feed_spare, cursor_feed_post: the capture thread only.
//   - cursor_feed_take: the main thread only (cursor_poll).
// The feed and its three shape records belong to the presenter record. The
// three records change hands only under frame_lock: one is the capture
// thread's to fill (spare), one holds the newest posted shape (latest), one is
// the presenter's (taken), so neither side ever reads a record the other may
// be writing, and no shape is copied under the lock.
#pragma once

#include <cstdint>

struct presenter;

// How a shape's pixels are drawn.
enum cursor_kind {
    CURSOR_KIND_COLOUR = 0,  // rgba: blue, green, red, alpha (not premultiplied)
    CURSOR_KIND_MONO = 1,    // and_mask / xor_mask: one byte (0/1) per pixel
    CURSOR_KIND_MASKED = 2,  // rgba: blue, green, red, mask: 0 the colour replaces, else it XORs the desktop
};

// One pointer image, at most 256 x 256 pixels, rows of w entries, top row first.
struct cursor_shape {
    int32_t w, h;  // 0: no image (nothing is drawn)
    uint32_t hotspot_x, hotspot_y;
    int32_t kind;  // cursor_kind
    uint8_t rgba[256 * 256 * 4];
    uint8_t and_mask[256 * 256];
    uint8_t xor_mask[256 * 256];
};

// One report of the capture thread.
struct cursor_report {
    int32_t has_position;  // 1: visible, x and y are new
    int32_t visible;       // 0: the pointer is not on this output or hidden
    int32_t x, y;          // the hot spot, in the frame's pixels
    int32_t has_shape;     // 1: the spare record holds a new shape
};

struct cursor_feed {
    // Under frame_lock.
    uint32_t posted;        // + 1 per post
    int32_t visible, x, y;  // as last posted (nothing posted yet: not visible)
    uint32_t shapes_posted; // + 1 per new shape
    cursor_shape* latest;
    // The capture thread's alone.
    cursor_shape* spare;
    // The presenter's alone.
    cursor_shape* taken;
    uint32_t posted_seen, shapes_seen;
};

// 0: pr->cursor_feed is set (or was already) and cursor_poll takes the feed
// from now on; 1: no memory for it (one log line), nothing changed.
int cursor_feed_open(struct presenter* pr);
// Releases the feed and clears pr->cursor_feed; cursor_poll asks the platform
// again. present_fini does it too.
void cursor_feed_close(struct presenter* pr);

// The record the capture thread may fill with a new shape before its next post.
cursor_shape* cursor_feed_spare(struct presenter* pr);
// Publishes a report: the position when has_position, the spare record as the
// newest shape when has_shape (the capture thread gets another record as its
// spare).
void cursor_feed_post(struct presenter* pr, const cursor_report* r);

// What cursor_poll does while a feed is open: takes the newest report into the
// cursor fields and a new shape into the cursor cache. Returns 1 when the
// visibility, position or shape changed since the last take, else 0.
int cursor_feed_take(struct presenter* pr);
