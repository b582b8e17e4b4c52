/* gst_frames: a GStreamer application reading deskringsrc into an appsink,
 * for the end-to-end tests (native Linux, GST_PLUGIN_PATH naming the
 * plugin's folder).
 *
 *   gst_frames OUTDIR [PROPERTY=VALUE...]
 *
 * Runs "deskringsrc PROPERTIES ! appsink sync=false" until the end of the
 * stream or an error, and writes:
 *   OUTDIR/frames.txt  one line per buffer: "OFFSET PTS PRODUCER_TS WIDTH
 *                      HEIGHT VALUE UNIFORM" (PTS -1 when none; VALUE the
 *                      third pixel's 32-bit word; UNIFORM 1 when the
 *                      buffer has the caps' size and every pixel from the
 *                      third on holds that word)
 *   OUTDIR/first.ppm   the first buffer as an RGB image
 * On standard output "buffer N" after each buffer, then "eos realtime_ns=T"
 * (CLOCK_REALTIME when the end of the stream came) and exit 0, or
 * "error: MESSAGE" and exit 2.
 */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int write_ppm(const char* path, const guint8* bgrx, int w, int h) {
    FILE* f = fopen(path, "wb");
    if (!f) return 1;
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    guint8* row = g_malloc((size_t)w * 3);
    for (int y = 0; y < h; y++) {
        const guint8* p = bgrx + (size_t)y * w * 4;
        for (int x = 0; x < w; x++) {
            row[x * 3] = p[x * 4 + 2];
            row[x * 3 + 1] = p[x * 4 + 1];
            row[x * 3 + 2] = p[x * 4];
        }
        fwrite(row, 1, (size_t)w * 3, f);
    }
    g_free(row);
    return fclose(f) != 0;
}

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    if (argc < 2) {
        fprintf(stderr, "usage: gst_frames OUTDIR [PROPERTY=VALUE...]\n");
        return 1;
    }
    GString* desc = g_string_new("deskringsrc name=src");
    for (int i = 2; i < argc; i++) g_string_append_printf(desc, " %s", argv[i]);
    g_string_append(desc, " ! appsink name=sink sync=false");
    GError* err = NULL;
    GstElement* pipe = gst_parse_launch(desc->str, &err);
    if (!pipe || err) {
        printf("error: %s\n", err ? err->message : "no pipeline");
        return 2;
    }
    GstAppSink* sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipe), "sink"));
    gchar* path = g_build_filename(argv[1], "frames.txt", NULL);
    FILE* out = fopen(path, "w");
    g_free(path);
    if (!out) return 1;
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstCaps* ref = gst_caps_new_empty_simple("timestamp/x-deskring-producer");
    int n = 0, rc = 0;
    for (;;) {
        GstSample* s = gst_app_sink_try_pull_sample(sink, 100 * GST_MSECOND);
        if (!s) {
            if (gst_app_sink_is_eos(sink)) {
                struct timespec ts;
                clock_gettime(CLOCK_REALTIME, &ts);
                printf("eos realtime_ns=%lld\n", (long long)ts.tv_sec * 1000000000ll + ts.tv_nsec);
                break;
            }
            GstBus* bus = gst_element_get_bus(pipe);
            GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
            gst_object_unref(bus);
            if (m) {
                GError* e = NULL;
                gst_message_parse_error(m, &e, NULL);
                printf("error: %s\n", e ? e->message : "?");
                g_clear_error(&e);
                gst_message_unref(m);
                rc = 2;
                break;
            }
            continue;
        }
        GstVideoInfo vi;
        GstBuffer* b = gst_sample_get_buffer(s);
        GstMapInfo map;
        if (gst_video_info_from_caps(&vi, gst_sample_get_caps(s)) && gst_buffer_map(b, &map, GST_MAP_READ)) {
            const guint32* px = (const guint32*)map.data;
            size_t count = map.size / 4;
            guint32 value = count > 2 ? px[2] : 0;
            int uniform = count > 2 && map.size == (gsize)GST_VIDEO_INFO_WIDTH(&vi) * GST_VIDEO_INFO_HEIGHT(&vi) * 4;
            for (size_t i = 2; i < count && uniform; i++) uniform = px[i] == value;
            GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(b, ref);
            GstClockTime pts = GST_BUFFER_PTS(b);
            fprintf(out, "%" G_GUINT64_FORMAT " %" G_GINT64_FORMAT " %" G_GUINT64_FORMAT " %d %d %u %d\n",
                    GST_BUFFER_OFFSET(b), GST_CLOCK_TIME_IS_VALID(pts) ? (gint64)pts : (gint64)-1,
                    meta ? meta->timestamp : 0, GST_VIDEO_INFO_WIDTH(&vi), GST_VIDEO_INFO_HEIGHT(&vi), value,
                    uniform);
            if (n == 0) {
                gchar* first = g_build_filename(argv[1], "first.ppm", NULL);
                if (map.size >= (gsize)GST_VIDEO_INFO_WIDTH(&vi) * GST_VIDEO_INFO_HEIGHT(&vi) * 4)
                    write_ppm(first, map.data, GST_VIDEO_INFO_WIDTH(&vi), GST_VIDEO_INFO_HEIGHT(&vi));
                g_free(first);
            }
            gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(s);
        fflush(out);
        printf("buffer %d\n", ++n);
        fflush(stdout);
    }
    fclose(out);
    gst_caps_unref(ref);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipe);
    g_string_free(desc, TRUE);
    return rc;
}
