/* The quor GStreamer plugin: the quorenc and quordec elements. */
#include <gst/gst.h>

#include "quordec.h"
#include "quorenc.h"

#ifndef PACKAGE
/* GST_PLUGIN_DEFINE expands PACKAGE, so it needs a value when the build sets none. */
#define PACKAGE "quor"
#endif

static gboolean plugin_init(GstPlugin *plugin) {
  /* If quorenc fails to register, quordec is not tried and the plugin does not load. */
  return gst_element_register(plugin, "quorenc", GST_RANK_PRIMARY, GST_TYPE_QUOR_ENC) &&
         gst_element_register(plugin, "quordec", GST_RANK_PRIMARY, GST_TYPE_QUOR_DEC);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, quor, "MPEG-4 video encoder and decoder on the quor library",
                  plugin_init, QUOR_GST_VERSION, "unknown", "quor", "none")
