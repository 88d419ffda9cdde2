#ifndef QUOR_GST_QUORENC_H
#define QUOR_GST_QUORENC_H

#include <gst/gst.h>
#include <gst/video/video.h>

#include "m4vheaders.h"
#include "quor.h"

G_BEGIN_DECLS

#define GST_TYPE_QUOR_ENC (gst_quor_enc_get_type())
G_DECLARE_FINAL_TYPE(GstQuorEnc, gst_quor_enc, GST, QUOR_ENC, GstVideoEncoder)

struct _GstQuorEnc {
  GstVideoEncoder parent;

  /* properties */
  guint bitrate; /* kbit/s */
  gdouble quantizer;
  gint pass;
  gchar *stats_file;
  gint max_bframes, key_interval, quality, vhq_level;
  gboolean quarter_sample, gmc, trellis, chroma_motion, bframe_rd, bframe_strict, bframe_direct, turbo, closed_gop, mpeg_quant, colorimetry, packed;
  gint bquant_ratio, bquant_offset, threads, slices, preset, drift_refresh, idct;
  gboolean data_partitioned, reversible_vlc;

  /* the running encoder */
  void *handle;
  GstVideoCodecState *input_state;
  int fps_n, fps_d;
  uint8_t *buffer;
  int buffer_size;
  zone_entry zone;
  union {
    single_params single;
    twopass1_params pass1;
    twopass2_params pass2;
  } rc;
  plugin_entry plugins[1];
  int plugin_count;
  gint64 frames_in;           /* pictures handed to the library */
  GstVideoCodecFrame *held;   /* the newest picture, not yet handed in */
  GQueue pending;             /* handed in, bytes not yet out (references held) */
  GQueue input_pts;           /* presentation times in input order: the decoding times */
  m4v_layer layer;
  gboolean have_layer, caps_sent;
};

G_END_DECLS

#endif
