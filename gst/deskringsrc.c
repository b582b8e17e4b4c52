/* gst/deskringsrc.c: deskringsrc, a live source of a producer's frames.
 *
 * One buffer per frame read: the newest frame after the last one pushed,
 * copied once by the library from the region into a buffer of the element's
 * pool. Frames the producer published in between are not invented: the
 * buffers' frame numbers (GST_BUFFER_OFFSET) and timestamps show the gaps.
 * The caps carry the frame's size and framerate 0/1 (frames come as they
 * are published, at most at the rate in effect, given as max-framerate); a
 * frame of another size, or a new rate in effect, renegotiates before the
 * buffer that has it.
 *
 * Timestamps: the producer's publication time (its performance counter in
 * ns) mapped onto the pipeline's clock once per attach, from the first
 * frame the element saw as it was published (clock time at its read minus
 * its publication time); a first buffer waits up to a few intervals for
 * such a frame and, when none comes (a still desktop publishes nothing), is
 * stamped with the running time at its read, as are buffers before the
 * mapping. A guest's producer counts time on the guest's clock, which stops
 * while the guest is paused: its buffers are stamped with the host's clock
 * at read. With do-timestamp the base class stamps every buffer instead.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gst/deskringsrc.h"

#include <gst/video/video.h>
#include <string.h>

GST_DEBUG_CATEGORY_STATIC(deskringsrc_debug);
#define GST_CAT_DEFAULT deskringsrc_debug

#define DEFAULT_PROCESS_NAME "deskring.exe"
#define DEFAULT_TIMEOUT_MS 5000
/* One read waits at most this long, so that unlock and control changes are
 * seen while no frame comes. */
#define READ_WAIT_MS 20
/* A region that reads as no contract for this long has gone away. */
#define BAD_CONTRACT_NS (1 * GST_SECOND)
/* How long a first buffer waits for a frame published while it waits (to
 * map the clock), at least; three intervals of the rate in effect when longer. */
#define FRESH_WAIT_NS (250 * GST_MSECOND)

enum {
    PROP_0,
    PROP_PID,
    PROP_PROCESS_NAME,
    PROP_FILE,
    PROP_GUEST_RAM,
    PROP_MACHINE,
    PROP_RAM_SIZE,
    PROP_CR3,
    PROP_FPS,
    PROP_CURSOR,
    PROP_TIMEOUT_MS,
    PROP_BACKEND,
    PROP_STATUS
};

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) BGRx, width = (int) [ 1, MAX ], height = (int) [ 1, MAX ], "
                    "framerate = (fraction) 0/1"));

G_DEFINE_TYPE(GstDeskringSrc, gst_deskring_src, GST_TYPE_PUSH_SRC)

static GstCaps* timestamp_caps; /* GST_DESKRING_TIMESTAMP_CAPS, made once */

GType gst_deskring_cursor_get_type(void) {
    static gsize id = 0;
    static const GEnumValue values[] = {
        {GST_DESKRING_CURSOR_LEAVE, "Leave the producer's setting", "leave"},
        {GST_DESKRING_CURSOR_OFF, "No cursor in the frames", "off"},
        {GST_DESKRING_CURSOR_ON, "Cursor drawn into the frames", "on"},
        {0, NULL, NULL}};
    if (g_once_init_enter(&id)) g_once_init_leave(&id, g_enum_register_static("GstDeskringCursor", values));
    return (GType)id;
}

/* ---- small helpers ---------------------------------------------------------------- */

/* One interval of a rate in effect (0: none known, or every frame). */
static GstClockTime interval_ns(guint32 fps) {
    if (fps == 0 || fps > 1000000000u) return 0;
    return gst_util_uint64_scale_int(GST_SECOND, 1, (gint)fps);
}

static GstCaps* caps_for(guint32 width, guint32 height, guint32 fps) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT,
                                        (gint)width, "height", G_TYPE_INT, (gint)height, "framerate",
                                        GST_TYPE_FRACTION, 0, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                                        NULL);
    if (fps)
        gst_caps_set_simple(caps, "max-framerate", GST_TYPE_FRACTION, (gint)MIN(fps, (guint32)G_MAXINT), 1, NULL);
    return caps;
}

/* The clock time now, or GST_CLOCK_TIME_NONE without a clock. */
static GstClockTime clock_now(GstClock* clock) {
    return clock ? gst_clock_get_time(clock) : GST_CLOCK_TIME_NONE;
}

/* ---- control words ------------------------------------------------------------------ */

/* Writes what the fps and cursor properties ask: a value set is written
 * (what the block held before is kept, once); a property set back to 0 or
 * "leave" writes back what the block held before the element changed it.
 * Streaming thread, or start/stop. */
static void src_write_control(GstDeskringSrc* s, guint fps, GstDeskringCursor cursor) {
    deskring_control c;
    memset(&c, 0, sizeof c);
    if (fps) {
        c.set |= DESKRING_SET_FPS;
        c.fps = fps;
    } else if (s->fps_written) {
        c.set |= DESKRING_SET_FPS;
        c.fps = s->fps_before;
    }
    if (cursor != GST_DESKRING_CURSOR_LEAVE) {
        c.set |= DESKRING_SET_CURSOR;
        c.cursor = cursor == GST_DESKRING_CURSOR_ON;
    } else if (s->cursor_written) {
        c.set |= DESKRING_SET_CURSOR;
        c.cursor = s->cursor_before;
    }
    if (!c.set) return;
    int rc = deskring_write_control(s->d, &c, 0, NULL);
    if (rc != DESKRING_OK) {
        GST_WARNING_OBJECT(s, "control write: %s", deskring_last_message());
        return;
    }
    s->fps_written = fps != 0;
    s->cursor_written = cursor != GST_DESKRING_CURSOR_LEAVE;
    GST_INFO_OBJECT(s, "control written: fps %u, cursor %u (set 0x%x)", c.fps, c.cursor, c.set);
}

static void src_apply_control(GstDeskringSrc* s) {
    GST_OBJECT_LOCK(s);
    gboolean dirty = s->control_dirty;
    guint fps = s->fps;
    GstDeskringCursor cursor = s->cursor;
    s->control_dirty = FALSE;
    GST_OBJECT_UNLOCK(s);
    if (dirty) src_write_control(s, fps, cursor);
}

/* ---- properties -------------------------------------------------------------------- */

static void set_string(GstDeskringSrc* s, gchar** field, const GValue* value) {
    GST_OBJECT_LOCK(s);
    g_free(*field);
    *field = g_value_dup_string(value);
    GST_OBJECT_UNLOCK(s);
}

static void src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec) {
    GstDeskringSrc* s = GST_DESKRING_SRC(object);
    switch (prop_id) {
    case PROP_PID:
        GST_OBJECT_LOCK(s);
        s->target.pid = g_value_get_uint(value);
        GST_OBJECT_UNLOCK(s);
        break;
    case PROP_PROCESS_NAME: set_string(s, &s->target.process_name, value); break;
    case PROP_FILE: set_string(s, &s->target.file, value); break;
    case PROP_GUEST_RAM: set_string(s, &s->target.guest_ram, value); break;
    case PROP_MACHINE: set_string(s, &s->target.machine, value); break;
    case PROP_RAM_SIZE:
        GST_OBJECT_LOCK(s);
        s->target.ram_size = g_value_get_uint64(value);
        GST_OBJECT_UNLOCK(s);
        break;
    case PROP_CR3:
        GST_OBJECT_LOCK(s);
        s->target.cr3 = g_value_get_uint64(value);
        GST_OBJECT_UNLOCK(s);
        break;
    case PROP_FPS:
        GST_OBJECT_LOCK(s);
        s->fps = g_value_get_uint(value);
        s->control_dirty = TRUE;
        GST_OBJECT_UNLOCK(s);
        break;
    case PROP_CURSOR:
        GST_OBJECT_LOCK(s);
        s->cursor = (GstDeskringCursor)g_value_get_enum(value);
        s->control_dirty = TRUE;
        GST_OBJECT_UNLOCK(s);
        break;
    case PROP_TIMEOUT_MS:
        GST_OBJECT_LOCK(s);
        s->timeout_ms = g_value_get_uint(value);
        GST_OBJECT_UNLOCK(s);
        break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
}

static void src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
    GstDeskringSrc* s = GST_DESKRING_SRC(object);
    GST_OBJECT_LOCK(s);
    switch (prop_id) {
    case PROP_PID: g_value_set_uint(value, s->target.pid); break;
    case PROP_PROCESS_NAME: g_value_set_string(value, s->target.process_name); break;
    case PROP_FILE: g_value_set_string(value, s->target.file); break;
    case PROP_GUEST_RAM: g_value_set_string(value, s->target.guest_ram); break;
    case PROP_MACHINE: g_value_set_string(value, s->target.machine); break;
    case PROP_RAM_SIZE: g_value_set_uint64(value, s->target.ram_size); break;
    case PROP_CR3: g_value_set_uint64(value, s->target.cr3); break;
    case PROP_FPS: g_value_set_uint(value, s->fps); break;
    case PROP_CURSOR: g_value_set_enum(value, s->cursor); break;
    case PROP_TIMEOUT_MS: g_value_set_uint(value, s->timeout_ms); break;
    case PROP_BACKEND: g_value_set_string(value, s->backend); break;
    case PROP_STATUS: g_value_set_string(value, s->status); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
    GST_OBJECT_UNLOCK(s);
}

/* ---- attach and detach ------------------------------------------------------------ */

/* A copy of the target with strings of its own; released by target_clear. */
static GstDeskringTarget target_copy(const GstDeskringTarget* from) {
    GstDeskringTarget t = *from;
    t.process_name = g_strdup(from->process_name);
    t.file = g_strdup(from->file);
    t.guest_ram = g_strdup(from->guest_ram);
    t.machine = g_strdup(from->machine);
    return t;
}

static void target_clear(GstDeskringTarget* t) {
    g_free(t->process_name);
    g_free(t->file);
    g_free(t->guest_ram);
    g_free(t->machine);
    memset(t, 0, sizeof *t);
}

/* One attempt: the guest RAM file, else the region file, else the pid, else
 * the name. Returns the library's result. */
static int target_attach(const GstDeskringTarget* t, int writable, deskring** d) {
    if (t->guest_ram) {
        deskring_guest_options o;
        memset(&o, 0, sizeof o);
        o.machine = t->machine;
        o.ram_size = t->ram_size;
        o.cr3 = t->cr3;
        o.writable = writable;
        return deskring_attach_guest(t->guest_ram, &o, d);
    }
    if (t->file) return deskring_attach_file(t->file, 0, writable, d);
    if (t->pid) return deskring_attach_pid(t->pid, 0, d);
    return deskring_attach_name(t->process_name ? t->process_name : DEFAULT_PROCESS_NAME, 0, d);
}

/* A producer or its region that is not there yet may come within the time
 * given; anything else is final. */
static gboolean attach_may_come(int rc) {
    return rc == DESKRING_NO_PROCESS || rc == DESKRING_NOT_FOUND || rc == DESKRING_BAD_CONTRACT;
}

/* Takes the values the element shows and follows from a header just read. */
static void src_take_header(GstDeskringSrc* s, const deskring_producer_header* h) {
    GST_OBJECT_LOCK(s);
    s->backend = deskring_backend_name(h->backend_id);
    s->status = deskring_status_name(h->status);
    GST_OBJECT_UNLOCK(s);
    s->header_fps = h->fps;
}

static gboolean src_start(GstBaseSrc* bsrc) {
    GstDeskringSrc* s = GST_DESKRING_SRC(bsrc);
    GST_OBJECT_LOCK(s);
    GstDeskringTarget t = target_copy(&s->target);
    /* A region file or guest RAM is opened for writing only when a control
     * value is asked for. */
    int writable = s->fps != 0 || s->cursor != GST_DESKRING_CURSOR_LEAVE;
    guint timeout_ms = s->timeout_ms;
    guint fps = s->fps;
    GstDeskringCursor cursor = s->cursor;
    s->control_dirty = FALSE;
    GST_OBJECT_UNLOCK(s);

    /* Attach, and read a header that passes the checks (a file is not
     * checked at attach), retried while the producer or its region may still
     * come. */
    gint64 until = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
    deskring* d = NULL;
    deskring_producer_header h;
    int rc;
    gchar* message = NULL;
    for (;;) {
        rc = target_attach(&t, writable, &d);
        if (rc == DESKRING_OK) {
            rc = deskring_read_header(d, &h);
            if (rc != DESKRING_OK) {
                g_free(message);
                message = g_strdup(deskring_last_message());
                deskring_detach(d);
                d = NULL;
            }
        } else {
            g_free(message);
            message = g_strdup(deskring_last_message());
        }
        if (rc == DESKRING_OK || !attach_may_come(rc) || g_get_monotonic_time() >= until) break;
        g_usleep(50 * 1000);
    }
    if (rc != DESKRING_OK) {
        /* The error's message is the library's; its debug text says what was
         * attached to. */
        GstResourceError code = rc == DESKRING_NO_PROCESS || rc == DESKRING_NOT_FOUND ? GST_RESOURCE_ERROR_NOT_FOUND
                                : rc == DESKRING_DENIED ? GST_RESOURCE_ERROR_NOT_AUTHORIZED
                                                        : GST_RESOURCE_ERROR_OPEN_READ;
        gchar* what = t.guest_ram ? g_strdup_printf("guest RAM %s", t.guest_ram)
                      : t.file    ? g_strdup_printf("file %s", t.file)
                      : t.pid     ? g_strdup_printf("pid %u", t.pid)
                                  : g_strdup_printf("process %s", t.process_name ? t.process_name : DEFAULT_PROCESS_NAME);
        gst_element_message_full(GST_ELEMENT(s), GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, code, message,
                                 g_strdup_printf("attaching to %s: %s", what, deskring_strerror(rc)), __FILE__,
                                 GST_FUNCTION, __LINE__);
        g_free(what);
        target_clear(&t);
        return FALSE;
    }
    g_free(message);

    s->d = d;
    s->guest = t.guest_ram != NULL;
    GST_INFO_OBJECT(s, "attached: pid %u, base 0x%" G_GINT64_MODIFIER "x", deskring_pid(d), deskring_base(d));
    target_clear(&t);
    src_take_header(s, &h);
    /* The newest frame's size for the first negotiation (a later frame of
     * another size renegotiates before its buffer). */
    guint32 w = 0, hh = 0;
    if (h.latest_slot < DESKRING_CONTRACT_SLOT_COUNT) {
        w = h.slots[h.latest_slot].width;
        hh = h.slots[h.latest_slot].height;
    }
    GST_OBJECT_LOCK(s);
    s->width = w;
    s->height = hh;
    s->caps_fps = s->header_fps;
    GST_OBJECT_UNLOCK(s);
    s->last_frame = 0;
    s->discont = TRUE;
    s->mapped = FALSE;
    s->seen_frame = 0;
    s->fresh_until = GST_CLOCK_TIME_NONE;
    s->last_pts = GST_CLOCK_TIME_NONE;
    s->bad_since = GST_CLOCK_TIME_NONE;
    s->fps_written = s->cursor_written = FALSE;
    deskring_control_block cb;
    if (deskring_read_control(d, &cb) == DESKRING_OK) {
        s->fps_before = cb.fps;
        s->cursor_before = cb.cursor;
    } else {
        s->fps_before = 0;
        s->cursor_before = 1;
    }
    src_write_control(s, fps, cursor);
    return TRUE;
}

static gboolean src_stop(GstBaseSrc* bsrc) {
    GstDeskringSrc* s = GST_DESKRING_SRC(bsrc);
    if (s->d) {
        /* Whatever the element wrote goes back to what it was. */
        src_write_control(s, 0, GST_DESKRING_CURSOR_LEAVE);
        deskring_detach(s->d);
        s->d = NULL;
    }
    GST_OBJECT_LOCK(s);
    s->width = s->height = 0;
    s->caps_fps = 0;
    s->backend = "none";
    s->status = "none";
    GST_OBJECT_UNLOCK(s);
    return TRUE;
}

/* ---- caps, allocation, queries -------------------------------------------------- */

static GstCaps* src_get_caps(GstBaseSrc* bsrc, GstCaps* filter) {
    GstDeskringSrc* s = GST_DESKRING_SRC(bsrc);
    GST_OBJECT_LOCK(s);
    guint32 w = s->width, h = s->height, fps = s->caps_fps;
    GST_OBJECT_UNLOCK(s);
    GstCaps* caps = w ? caps_for(w, h, fps) : gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(bsrc));
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

/* Before the first frame's size is known there is nothing to negotiate:
 * create negotiates when it has read it. */
static gboolean src_negotiate(GstBaseSrc* bsrc) {
    GstDeskringSrc* s = GST_DESKRING_SRC(bsrc);
    GST_OBJECT_LOCK(s);
    gboolean known = s->width != 0;
    GST_OBJECT_UNLOCK(s);
    if (!known) return TRUE;
    return GST_BASE_SRC_CLASS(gst_deskring_src_parent_class)->negotiate(bsrc);
}

/* The element's own pool of packed frames (rows of width * 4 bytes, as the
 * library writes them), at the size of the caps; no upper bound on buffers,
 * so a downstream element that holds many (an encoder's look-ahead) never
 * makes the source wait. */
static gboolean src_decide_allocation(GstBaseSrc* bsrc, GstQuery* query) {
    GstCaps* caps = NULL;
    gst_query_parse_allocation(query, &caps, NULL);
    /* No caps before the first frame's size is known: no pool yet. */
    if (!caps) return TRUE;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return FALSE;
    guint min = 0, max = 0, size = 0;
    gboolean have = gst_query_get_n_allocation_pools(query) > 0;
    if (have) gst_query_parse_nth_allocation_pool(query, 0, NULL, &size, &min, &max);
    GstBufferPool* pool = gst_video_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, (guint)GST_VIDEO_INFO_SIZE(&info), MAX(min, 2), 0);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    if (!gst_buffer_pool_set_config(pool, config)) {
        gst_object_unref(pool);
        return FALSE;
    }
    if (have)
        gst_query_set_nth_allocation_pool(query, 0, pool, (guint)GST_VIDEO_INFO_SIZE(&info), MAX(min, 2), 0);
    else
        gst_query_add_allocation_pool(query, pool, (guint)GST_VIDEO_INFO_SIZE(&info), MAX(min, 2), 0);
    gst_object_unref(pool);
    return TRUE;
}

/* Latency: one interval of the rate in effect (a frame is read at most that
 * long after its publication while the producer keeps pace); no upper bound,
 * since the source skips frames rather than holding them. */
static gboolean src_query(GstBaseSrc* bsrc, GstQuery* query) {
    GstDeskringSrc* s = GST_DESKRING_SRC(bsrc);
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        GST_OBJECT_LOCK(s);
        guint32 fps = s->caps_fps;
        GST_OBJECT_UNLOCK(s);
        gst_query_set_latency(query, TRUE, interval_ns(fps), GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_deskring_src_parent_class)->query(bsrc, query);
}

static gboolean src_unlock(GstBaseSrc* bsrc) {
    g_atomic_int_set(&GST_DESKRING_SRC(bsrc)->unlocked, 1);
    return TRUE;
}

static gboolean src_unlock_stop(GstBaseSrc* bsrc) {
    g_atomic_int_set(&GST_DESKRING_SRC(bsrc)->unlocked, 0);
    return TRUE;
}

/* ---- reading ------------------------------------------------------------------------ */

typedef enum { STEP_AGAIN, STEP_PUSH, STEP_EOS, STEP_ERROR } step_result;

/* Sets caps for a frame of this size at the rate in effect. */
static gboolean src_renegotiate(GstDeskringSrc* s, guint32 w, guint32 h) {
    GST_OBJECT_LOCK(s);
    gboolean rate_changed = s->caps_fps != s->header_fps;
    s->width = w;
    s->height = h;
    s->caps_fps = s->header_fps;
    GST_OBJECT_UNLOCK(s);
    GST_INFO_OBJECT(s, "caps: %ux%u, up to %u frames/s", w, h, s->header_fps);
    gboolean ok = gst_base_src_negotiate(GST_BASE_SRC(s));
    if (ok && rate_changed) gst_element_post_message(GST_ELEMENT(s), gst_message_new_latency(GST_OBJECT(s)));
    return ok;
}

/* The state a read waits for fresh frames from: none mapped, a new window. */
static void src_restart_mapping(GstDeskringSrc* s) {
    s->mapped = FALSE;
    s->seen_frame = 0;
    s->fresh_until = GST_CLOCK_TIME_NONE;
    s->discont = TRUE;
}

/* A buffer for a frame of the caps' size, mapped for writing. */
static GstFlowReturn src_buffer(GstDeskringSrc* s, GstBuffer** buf, GstMapInfo* map) {
    GstBufferPool* pool = gst_base_src_get_buffer_pool(GST_BASE_SRC(s));
    if (!pool) return GST_FLOW_NOT_NEGOTIATED;
    GstFlowReturn ret = gst_buffer_pool_acquire_buffer(pool, buf, NULL);
    gst_object_unref(pool);
    if (ret != GST_FLOW_OK) return ret;
    if (!gst_buffer_map(*buf, map, GST_MAP_WRITE)) {
        gst_buffer_unref(*buf);
        *buf = NULL;
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

static void src_drop_buffer(GstBuffer** buf, GstMapInfo* map) {
    if (!*buf) return;
    gst_buffer_unmap(*buf, map);
    gst_buffer_unref(*buf);
    *buf = NULL;
}

/* Stamps a frame just read (now: the clock time after the read; seen: the
 * clock time it was first read at when it was published while a read
 * waited, else GST_CLOCK_TIME_NONE). */
static void src_stamp(GstDeskringSrc* s, GstBuffer* buf, const deskring_frame_info* fi, GstClockTime now,
                      GstClockTime seen) {
    GST_BUFFER_OFFSET(buf) = fi->frame_number;
    GST_BUFFER_OFFSET_END(buf) = fi->frame_number + 1;
    GstClockTime iv = interval_ns(s->header_fps);
    GST_BUFFER_DURATION(buf) = iv ? iv : GST_CLOCK_TIME_NONE;
    gst_buffer_add_reference_timestamp_meta(buf, timestamp_caps, fi->timestamp_ns, GST_CLOCK_TIME_NONE);
    if (s->discont) {
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
        s->discont = FALSE;
    }
    GST_BUFFER_PTS(buf) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
    if (gst_base_src_get_do_timestamp(GST_BASE_SRC(s)) || !GST_CLOCK_TIME_IS_VALID(now)) return;
    if (!s->guest && !s->mapped && GST_CLOCK_TIME_IS_VALID(seen)) {
        s->clock_delta = (gint64)seen - (gint64)fi->timestamp_ns;
        s->mapped = TRUE;
        GST_INFO_OBJECT(s, "producer time mapped at frame %" G_GUINT64_FORMAT, fi->frame_number);
    }
    gint64 at = s->mapped ? (gint64)fi->timestamp_ns + s->clock_delta : (gint64)now;
    gint64 pts = at - (gint64)gst_element_get_base_time(GST_ELEMENT(s));
    if (pts < 0) pts = 0;
    /* A frame never goes before the one pushed before it. */
    if (GST_CLOCK_TIME_IS_VALID(s->last_pts) && (GstClockTime)pts <= s->last_pts) pts = (gint64)s->last_pts + 1;
    GST_BUFFER_PTS(buf) = (GstClockTime)pts;
    s->last_pts = (GstClockTime)pts;
}

/* Ends the stream: the producer has ended, or its region went away. */
static step_result src_end(GstDeskringSrc* s, int rc) {
    if (rc == DESKRING_GONE)
        GST_INFO_OBJECT(s, "the producer has ended: end of stream");
    else
        GST_ELEMENT_WARNING(s, RESOURCE, READ, ("%s", deskring_last_message()),
                            ("the region cannot be read any more (%s): end of stream", deskring_strerror(rc)));
    return STEP_EOS;
}

/* A frame seen as it was published but not pushed yet (its caps come
 * first): when the next read takes it, it maps the clock at this time. */
static void src_keep_seen(GstDeskringSrc* s, const deskring_frame_info* fi, gboolean fresh, GstClockTime now) {
    if (fresh && !s->mapped) {
        s->seen_frame = fi->frame_number;
        s->seen_at = now;
    }
}

/* The region read as no contract (a header or descriptor that fails the
 * checks) now: 1 once that has lasted BAD_CONTRACT_NS. A descriptor caught
 * half rewritten, or one stray write into the header, lasts far less. */
static gboolean src_no_contract(GstDeskringSrc* s, GstClockTime now) {
    if (!GST_CLOCK_TIME_IS_VALID(now)) return FALSE;
    if (!GST_CLOCK_TIME_IS_VALID(s->bad_since)) s->bad_since = now;
    return now - s->bad_since >= BAD_CONTRACT_NS;
}

/* One read of the newest frame after the last one pushed, and what follows
 * from its result. */
static step_result src_step(GstDeskringSrc* s, GstClock* clock, GstBuffer** buf, GstMapInfo* map,
                            GstFlowReturn* flow) {
    src_apply_control(s);
    deskring_producer_header h;
    int hrc = deskring_read_header(s->d, &h);
    if (hrc == DESKRING_GONE || hrc == DESKRING_IO) return src_end(s, hrc);
    if (hrc == DESKRING_OK) src_take_header(s, &h);
    GstClockTime now = clock_now(clock);
    if (hrc == DESKRING_BAD_CONTRACT) {
        if (src_no_contract(s, now)) return src_end(s, hrc);
        g_usleep(10 * 1000);
        return STEP_AGAIN;
    }
    s->bad_since = GST_CLOCK_TIME_NONE;
    if (s->width && s->caps_fps != s->header_fps) {
        src_drop_buffer(buf, map);
        if (!src_renegotiate(s, s->width, s->height)) {
            *flow = GST_FLOW_NOT_NEGOTIATED;
            return STEP_ERROR;
        }
    }
    if (s->width && !*buf) {
        *flow = src_buffer(s, buf, map);
        if (*flow != GST_FLOW_OK) return STEP_ERROR;
    }

    /* Before the mapping, a first buffer waits (a few intervals at most)
     * for a frame published after it started waiting. */
    guint64 after = s->last_frame;
    if (!s->guest && !s->mapped && GST_CLOCK_TIME_IS_VALID(now)) {
        if (!GST_CLOCK_TIME_IS_VALID(s->fresh_until)) {
            s->fresh_until = now + MAX(FRESH_WAIT_NS, 3 * interval_ns(s->header_fps));
            s->fresh_after = hrc == DESKRING_OK ? h.frame_count : 0;
        }
        if (now < s->fresh_until && s->fresh_after > after && *buf) after = s->fresh_after;
    }
    /* Whatever this read returns was published after the header was read. */
    gboolean fresh = hrc == DESKRING_OK && h.frame_count <= after;

    deskring_frame_info fi;
    int rc = deskring_read_next_frame(s->d, after, READ_WAIT_MS, *buf ? map->data : NULL, *buf ? map->size : 0, &fi);
    now = clock_now(clock);
    GstClockTime now_seen = now;
    switch (rc) {
    case DESKRING_OK:
        if (fi.width != s->width || fi.height != s->height) {
            /* Read, not pushed: the next read takes it again at its size. */
            src_keep_seen(s, &fi, fresh, now);
            src_drop_buffer(buf, map);
            if (!src_renegotiate(s, fi.width, fi.height)) {
                *flow = GST_FLOW_NOT_NEGOTIATED;
                return STEP_ERROR;
            }
            return STEP_AGAIN;
        }
        /* A rate that came into effect while the read waited is in the caps
         * of this buffer already. */
        if (deskring_read_header(s->d, &h) == DESKRING_OK) src_take_header(s, &h);
        if (s->caps_fps != s->header_fps && !src_renegotiate(s, s->width, s->height)) {
            *flow = GST_FLOW_NOT_NEGOTIATED;
            return STEP_ERROR;
        }
        s->last_frame = fi.frame_number;
        gst_buffer_unmap(*buf, map);
        gst_buffer_set_size(*buf, (gsize)fi.height * fi.stride);
        if (!fresh && fi.frame_number == s->seen_frame) {
            fresh = TRUE;
            now_seen = s->seen_at;
        }
        src_stamp(s, *buf, &fi, now, fresh ? now_seen : GST_CLOCK_TIME_NONE);
        return STEP_PUSH;
    case DESKRING_TOO_SMALL:
        src_keep_seen(s, &fi, fresh, now);
        src_drop_buffer(buf, map);
        if (!src_renegotiate(s, fi.width, fi.height)) {
            *flow = GST_FLOW_NOT_NEGOTIATED;
            return STEP_ERROR;
        }
        return STEP_AGAIN;
    case DESKRING_WENT_BACK:
        /* The producer numbers from 1 again (restarted in place): resume
         * from its newest frame, with the clock mapped anew. */
        GST_INFO_OBJECT(s, "frame numbers went back from %" G_GUINT64_FORMAT " to %" G_GUINT64_FORMAT
                           ": resuming from the newest frame", s->last_frame, fi.frame_number);
        s->last_frame = fi.frame_number ? fi.frame_number - 1 : 0;
        src_restart_mapping(s);
        return STEP_AGAIN;
    case DESKRING_TIMEOUT:
    case DESKRING_BUSY: return STEP_AGAIN;
    case DESKRING_NO_FRAME:
    case DESKRING_NOT_FOUND:
        /* A guest's producer restarting: the library finds its new region. */
        g_usleep(10 * 1000);
        return STEP_AGAIN;
    case DESKRING_BAD_CONTRACT:
        if (src_no_contract(s, now)) return src_end(s, rc);
        g_usleep(10 * 1000);
        return STEP_AGAIN;
    case DESKRING_GONE:
    case DESKRING_IO: return src_end(s, rc);
    default:
        GST_ELEMENT_ERROR(s, RESOURCE, READ, ("%s", deskring_last_message()), ("reading a frame: %s", deskring_strerror(rc)));
        *flow = GST_FLOW_ERROR;
        return STEP_ERROR;
    }
}

static GstFlowReturn src_create(GstPushSrc* push, GstBuffer** out) {
    GstDeskringSrc* s = GST_DESKRING_SRC(push);
    GstClock* clock = gst_element_get_clock(GST_ELEMENT(s));
    GstBuffer* buf = NULL;
    GstMapInfo map;
    memset(&map, 0, sizeof map);
    GstFlowReturn flow = GST_FLOW_OK;
    step_result r;
    for (;;) {
        if (g_atomic_int_get(&s->unlocked)) {
            flow = GST_FLOW_FLUSHING;
            break;
        }
        r = src_step(s, clock, &buf, &map, &flow);
        if (r == STEP_AGAIN) continue;
        if (r == STEP_PUSH) {
            *out = buf;
            buf = NULL;
            flow = GST_FLOW_OK;
        } else if (r == STEP_EOS) {
            flow = GST_FLOW_EOS;
        }
        break;
    }
    src_drop_buffer(&buf, &map);
    if (clock) gst_object_unref(clock);
    return flow;
}

/* ---- type ----------------------------------------------------------------------------- */

static void src_finalize(GObject* object) {
    GstDeskringSrc* s = GST_DESKRING_SRC(object);
    target_clear(&s->target);
    G_OBJECT_CLASS(gst_deskring_src_parent_class)->finalize(object);
}

static void gst_deskring_src_init(GstDeskringSrc* s) {
    s->target.process_name = g_strdup(DEFAULT_PROCESS_NAME);
    s->timeout_ms = DEFAULT_TIMEOUT_MS;
    s->cursor = GST_DESKRING_CURSOR_LEAVE;
    s->backend = "none";
    s->status = "none";
    gst_base_src_set_live(GST_BASE_SRC(s), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(s), GST_FORMAT_TIME);
}

static void gst_deskring_src_class_init(GstDeskringSrcClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* push_class = GST_PUSH_SRC_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(deskringsrc_debug, "deskringsrc", 0, "deskring frame source");
    timestamp_caps = gst_caps_new_empty_simple(GST_DESKRING_TIMESTAMP_CAPS);
    GST_MINI_OBJECT_FLAG_SET(timestamp_caps, GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);

    gobject_class->set_property = src_set_property;
    gobject_class->get_property = src_get_property;
    gobject_class->finalize = src_finalize;

    const GParamFlags rw = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    const GParamFlags live = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    const GParamFlags ro = (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(gobject_class, PROP_PID,
        g_param_spec_uint("pid", "Process id",
                          "The producer's process id (on Linux the Wine process's); 0: by process-name", 0,
                          G_MAXUINT32, 0, rw));
    g_object_class_install_property(gobject_class, PROP_PROCESS_NAME,
        g_param_spec_string("process-name", "Process name",
                            "Attach to the one process of this name in the caller's Wine prefix", DEFAULT_PROCESS_NAME,
                            rw));
    g_object_class_install_property(gobject_class, PROP_FILE,
        g_param_spec_string("file", "Region file",
                            "Read the region from this file (a memory image, a file under /dev/shm) at offset 0",
                            NULL, rw));
    g_object_class_install_property(gobject_class, PROP_GUEST_RAM,
        g_param_spec_string("guest-ram", "Guest RAM file",
                            "Read a producer inside a virtual machine from its guest RAM file", NULL, rw));
    g_object_class_install_property(gobject_class, PROP_MACHINE,
        g_param_spec_string("machine", "Machine type",
                            "How guest RAM lies in the file: pc, q35 or raw (unset: pc)", NULL, rw));
    g_object_class_install_property(gobject_class, PROP_RAM_SIZE,
        g_param_spec_uint64("ram-size", "Guest RAM size", "Guest RAM in bytes (0: the file's length)", 0, G_MAXUINT64,
                            0, rw));
    g_object_class_install_property(gobject_class, PROP_CR3,
        g_param_spec_uint64("cr3", "Page-table base",
                            "The producer's page-table base in the guest, when known (0: searched for)", 0,
                            G_MAXUINT64, 0, rw));
    g_object_class_install_property(gobject_class, PROP_FPS,
        g_param_spec_uint("fps", "Frame rate",
                          "Frame rate written to the control block (0: the producer's own); restored at stop", 0,
                          G_MAXUINT32, 0, live));
    g_object_class_install_property(gobject_class, PROP_CURSOR,
        g_param_spec_enum("cursor", "Cursor", "Cursor drawn into the frames; restored at stop",
                          GST_TYPE_DESKRING_CURSOR, GST_DESKRING_CURSOR_LEAVE, live));
    g_object_class_install_property(gobject_class, PROP_TIMEOUT_MS,
        g_param_spec_uint("timeout-ms", "Attach time-out",
                          "How long starting waits for the producer and its region to be there (ms)", 0, G_MAXUINT32,
                          DEFAULT_TIMEOUT_MS, rw));
    g_object_class_install_property(gobject_class, PROP_BACKEND,
        g_param_spec_string("backend", "Backend", "The producer's capture backend (none, nvfbc, dda, gdi)", "none",
                            ro));
    g_object_class_install_property(gobject_class, PROP_STATUS,
        g_param_spec_string("status", "Status",
                            "The producer's state (none, running, paused, stopped, no_backend)", "none", ro));

    gst_element_class_set_static_metadata(element_class, "deskring source", "Source/Video",
                                          "Frames of a deskring producer, read from its shared region",
                                          "deskring developers");
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_type_mark_as_plugin_api(GST_TYPE_DESKRING_CURSOR, 0);

    base_class->start = src_start;
    base_class->stop = src_stop;
    base_class->get_caps = src_get_caps;
    base_class->negotiate = src_negotiate;
    base_class->decide_allocation = src_decide_allocation;
    base_class->query = src_query;
    base_class->unlock = src_unlock;
    base_class->unlock_stop = src_unlock_stop;
    push_class->create = src_create;
}
