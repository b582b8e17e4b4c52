/* gst/plugin.c: the deskring GStreamer plugin (libgstdeskring.so), which
 * registers the deskringsrc element. */
#include <gst/gst.h>

#include "gst/deskringsrc.h"

static gboolean plugin_init(GstPlugin* plugin) {
    return gst_element_register(plugin, "deskringsrc", GST_RANK_NONE, GST_TYPE_DESKRING_SRC);
}

#ifndef PACKAGE
#define PACKAGE "deskring"
#endif

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, deskring,
                  "Frames of a deskring producer as a live video source", plugin_init, DESKRING_PLUGIN_VERSION,
                  "unknown", "deskring", "the deskring source tree")
