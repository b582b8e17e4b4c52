/* bench_gst: what the GStreamer element costs per frame against the
 * consumer library's own read of the same producer's frames (tools/bench-gst.sh,
 * run by make bench). Native Linux; GST_PLUGIN_PATH names the plugin's folder.
 *
 *   bench_gst PID SECONDS ROUNDS
 *
 * Alternately, ROUNDS times each, for SECONDS:
 *   library  deskring_read_next_frame of every newer frame into a buffer of
 *            the frame's size, back to back (as the element reads);
 *   element  deskringsrc pid=PID ! fakesink sync=false, buffers counted by a
 *            probe on the element's pad.
 * The process's CPU time (every thread, user and system: getrusage) over
 * each window, divided by the frames it took. Prints one line:
 *   width=W height=H library_us=U element_us=E ratio=E/U library_fps=F element_fps=F
 * with the medians over the rounds.
 */
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <deskring/deskring.h>

static double cpu_s(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

static double wall_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

typedef struct window {
    double us_per_frame;
    double fps;
} window;

static int by_cost(const void* a, const void* b) {
    double x = ((const window*)a)->us_per_frame, y = ((const window*)b)->us_per_frame;
    return x < y ? -1 : x > y;
}

/* The library's read of every newer frame for `seconds`. */
static int library_window(deskring* d, unsigned char* buf, size_t cap, double seconds, window* out) {
    deskring_frame_info fi;
    uint64_t after = 0;
    long frames = 0;
    double c0 = cpu_s(), t0 = wall_s();
    while (wall_s() - t0 < seconds) {
        int rc = deskring_read_next_frame(d, after, 100, buf, cap, &fi);
        if (rc == DESKRING_OK) {
            after = fi.frame_number;
            frames++;
        } else if (rc != DESKRING_TIMEOUT && rc != DESKRING_BUSY) {
            fprintf(stderr, "bench_gst: read: %s\n", deskring_last_message());
            return 1;
        }
    }
    double c1 = cpu_s(), t1 = wall_s();
    if (frames == 0) return 1;
    out->us_per_frame = (c1 - c0) * 1e6 / frames;
    out->fps = frames / (t1 - t0);
    return 0;
}

static GstPadProbeReturn count_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    (void)pad;
    (void)info;
    g_atomic_int_inc((gint*)data);
    return GST_PAD_PROBE_OK;
}

/* The element into a fakesink for `seconds`, from its first buffer on. */
static int element_window(unsigned pid, double seconds, window* out) {
    gchar* desc = g_strdup_printf("deskringsrc name=src pid=%u ! fakesink sync=false", pid);
    GError* err = NULL;
    GstElement* pipe = gst_parse_launch(desc, &err);
    g_free(desc);
    if (!pipe || err) {
        fprintf(stderr, "bench_gst: %s\n", err ? err->message : "no pipeline");
        return 1;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
    GstPad* pad = gst_element_get_static_pad(src, "src");
    gint count = 0;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &count, NULL);
    int rc = 1;
    if (gst_element_set_state(pipe, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        /* Past the start (attach, negotiation, the pool's first buffers). */
        double t = wall_s();
        while (g_atomic_int_get(&count) < 5 && wall_s() - t < 10) g_usleep(1000);
        gint n0 = g_atomic_int_get(&count);
        double c0 = cpu_s(), t0 = wall_s();
        g_usleep((gulong)(seconds * 1e6));
        gint n1 = g_atomic_int_get(&count);
        double c1 = cpu_s(), t1 = wall_s();
        if (n1 > n0) {
            out->us_per_frame = (c1 - c0) * 1e6 / (n1 - n0);
            out->fps = (n1 - n0) / (t1 - t0);
            rc = 0;
        }
    }
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pad);
    gst_object_unref(src);
    gst_object_unref(pipe);
    return rc;
}

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    if (argc < 4) {
        fprintf(stderr, "usage: bench_gst PID SECONDS ROUNDS\n");
        return 2;
    }
    unsigned pid = (unsigned)strtoul(argv[1], NULL, 10);
    double seconds = atof(argv[2]);
    int rounds = atoi(argv[3]);
    if (rounds < 1 || rounds > 32 || seconds <= 0) return 2;
    deskring* d = NULL;
    if (deskring_attach_pid(pid, 0, &d) != DESKRING_OK) {
        fprintf(stderr, "bench_gst: attach: %s\n", deskring_last_message());
        return 1;
    }
    /* A buffer of the frame's size, touched once, as the element's pool
     * buffers are after their first use. */
    deskring_frame_info fi;
    int rc = deskring_read_next_frame(d, 0, 5000, NULL, 0, &fi);
    if (rc != DESKRING_TOO_SMALL) {
        fprintf(stderr, "bench_gst: no frame: %s\n", deskring_last_message());
        return 1;
    }
    size_t cap = (size_t)fi.height * fi.stride;
    unsigned char* buf = malloc(cap);
    if (!buf) return 1;
    memset(buf, 0, cap);
    window lib[32], el[32];
    for (int r = 0; r < rounds; r++)
        if (library_window(d, buf, cap, seconds, &lib[r]) || element_window(pid, seconds, &el[r])) return 1;
    qsort(lib, (size_t)rounds, sizeof lib[0], by_cost);
    qsort(el, (size_t)rounds, sizeof el[0], by_cost);
    window l = lib[rounds / 2], e = el[rounds / 2];
    printf("width=%u height=%u library_us=%.1f element_us=%.1f ratio=%.3f library_fps=%.1f element_fps=%.1f\n",
           fi.width, fi.height, l.us_per_frame, e.us_per_frame, e.us_per_frame / l.us_per_frame, l.fps, e.fps);
    free(buf);
    deskring_detach(d);
    return 0;
}
