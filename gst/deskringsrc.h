/* gst/deskringsrc.h: deskringsrc, a live GStreamer source of a producer's
 * frames, read through the consumer library's C interface.
 *
 * Threads: properties are set and read from any thread under the object
 * lock. The handle and everything under "streaming" below belong to the
 * element's streaming thread between start and stop (start and stop run on
 * the state-change thread while no streaming thread runs); control values
 * changed while playing are only marked there and written by the streaming
 * thread, since a guest handle serves one thread at a time.
 */
#ifndef GST_DESKRING_SRC_H
#define GST_DESKRING_SRC_H

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <deskring/deskring.h>

G_BEGIN_DECLS

#define GST_TYPE_DESKRING_SRC (gst_deskring_src_get_type())
G_DECLARE_FINAL_TYPE(GstDeskringSrc, gst_deskring_src, GST, DESKRING_SRC, GstPushSrc)

#define GST_TYPE_DESKRING_CURSOR (gst_deskring_cursor_get_type())
GType gst_deskring_cursor_get_type(void);

/* What the element asks of the producer's cursor word. */
typedef enum {
    GST_DESKRING_CURSOR_LEAVE = 0, /* as the producer has it */
    GST_DESKRING_CURSOR_OFF = 1,
    GST_DESKRING_CURSOR_ON = 2
} GstDeskringCursor;

/* The reference timestamp meta of every buffer carries the producer's
 * publication time (its performance counter in ns) under these caps. */
#define GST_DESKRING_TIMESTAMP_CAPS "timestamp/x-deskring-producer"

/* What the element attaches to: the guest RAM file, else the region file,
 * else the pid, else the process name. The strings are the record's own. */
typedef struct GstDeskringTarget {
    guint pid;
    gchar* process_name;
    gchar* file;
    gchar* guest_ram;
    gchar* machine;
    guint64 ram_size;
    guint64 cr3;
} GstDeskringTarget;

struct _GstDeskringSrc {
    GstPushSrc parent;

    /* ---- properties (object lock) */
    GstDeskringTarget target;
    guint fps;
    GstDeskringCursor cursor;
    guint timeout_ms;
    const gchar* backend;    /* read-only: the library's names, from the last header read */
    const gchar* status;
    gboolean control_dirty;  /* fps or cursor changed while attached */

    /* ---- streaming */
    deskring* d;
    gboolean guest;          /* guest RAM: stamped with the host's clock at read */
    guint32 width, height;   /* of the caps set downstream (0: none yet) */
    guint32 caps_fps;        /* max-framerate of those caps */
    guint32 header_fps;      /* the rate in effect, from the last header read */
    guint64 last_frame;      /* frame number of the last buffer (0: none) */
    gboolean discont;        /* the next buffer starts a new run of frames */
    /* The producer's clock mapped onto the element's: clock time = producer
     * ns + clock_delta, once a frame was seen as it was published. */
    gboolean mapped;
    gint64 clock_delta;
    guint64 fresh_after;     /* before the mapping: the newest frame at start */
    GstClockTime fresh_until;/* clock time up to which the first buffer waits for a fresh frame */
    guint64 seen_frame;      /* a fresh frame read before its caps were set (0: none) */
    GstClockTime seen_at;    /* the clock time it was read at */
    GstClockTime last_pts;
    GstClockTime bad_since;  /* a region that reads as no contract since then */
    /* Control words the element changed, and what they were before. */
    gboolean fps_written, cursor_written;
    guint32 fps_before, cursor_before;
    gint unlocked;           /* atomic: unlock() asked the read to end */
};

G_END_DECLS

#endif /* GST_DESKRING_SRC_H */
