#ifndef QUOR_GST_QUORDEC_H
#define QUOR_GST_QUORDEC_H

#include <gst/gst.h>
#include <gst/video/video.h>

#include "m4vheaders.h"
#include "quor.h"

G_BEGIN_DECLS

#define GST_TYPE_QUOR_DEC (gst_quor_dec_get_type())
G_DECLARE_FINAL_TYPE(GstQuorDec, gst_quor_dec, GST, QUOR_DEC, GstVideoDecoder)

struct _GstQuorDec {
  GstVideoDecoder parent;
  gboolean deblock, dering; /* properties */

  void *handle;
  GstVideoCodecState *input_state, *output_state;
  int width, height; /* size the library reported */
  GstVideoFormat format;
  int csp;
  gboolean discont; /* the next call forgets the pictures held (after a seek) */
  size_t scan;      /* bytes of the adapter already searched for the end of a picture */
  int placeholders; /* packed-stream placeholders read in this frame */
  int time_resolution; /* ticks per second of the stream's clock */
  gint64 offset;       /* presentation time minus the stream's time of a picture */
  gboolean have_offset;
  /* from the latest layer header and the picture after it */
  m4v_layer layer;
  gboolean have_layer, interlaced, top_field_first, field_order_known;
  dec_stats last_vol; /* the library's latest size report, to renegotiate on a field order */
  guint64 concealed;
};

G_END_DECLS

#endif
