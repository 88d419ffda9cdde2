/* quordec: MPEG-4 video in, raw pictures out, on the library's public interface.
 *
 * The library takes one picture's data per call and delivers pictures in display order, one
 * reference late, with their time in the stream; a delivered picture goes out with the waiting
 * frame of that presentation time (see frame_for_picture). Input is cut at picture headers
 * here, elementary streams and the packed buffers of AVI files alike. Damaged pictures are
 * concealed by the library and counted; late B-pictures are skipped and late pictures not
 * converted (quality of service). */
#include "quordec.h"

#include <string.h>

#include "m4vheaders.h"
#include "quor.h"

GST_DEBUG_CATEGORY_STATIC(quordec_debug);
#define GST_CAT_DEFAULT quordec_debug

#if G_BYTE_ORDER == G_LITTLE_ENDIAN
#define OUT_FORMATS "{ I420, YV12, YUY2, UYVY, YVYU, BGRx, xBGR, RGBx, xRGB, BGR, RGB, RGB16, RGB15 }"
#else
#define OUT_FORMATS "{ I420, YV12, YUY2, UYVY, YVYU, BGRx, xBGR, RGBx, xRGB, BGR, RGB }"
#endif

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/mpeg, mpegversion = (int) 4, systemstream = (boolean) false; "
                    "video/x-divx, divxversion = (int) [ 4, 5 ]; video/x-xvid"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) " OUT_FORMATS
                    ", width = (int) [ 1, 8190 ], height = (int) [ 1, 8190 ], framerate = (fraction) [ 0/1, MAX ]"));

enum { PROP_0, PROP_DEBLOCK, PROP_DERING };

#define gst_quor_dec_parent_class parent_class
G_DEFINE_TYPE(GstQuorDec, gst_quor_dec, GST_TYPE_VIDEO_DECODER);

/* Output layouts in the order of preference. */
static const struct {
  GstVideoFormat format;
  int csp;
} formats[] = {
    {GST_VIDEO_FORMAT_I420, QUOR_CSP_I420},   {GST_VIDEO_FORMAT_YV12, QUOR_CSP_YV12},
    {GST_VIDEO_FORMAT_YUY2, QUOR_CSP_YUY2},   {GST_VIDEO_FORMAT_UYVY, QUOR_CSP_UYVY},
    {GST_VIDEO_FORMAT_YVYU, QUOR_CSP_YVYU},   {GST_VIDEO_FORMAT_BGRx, QUOR_CSP_BGRA},
    {GST_VIDEO_FORMAT_xBGR, QUOR_CSP_ABGR},   {GST_VIDEO_FORMAT_RGBx, QUOR_CSP_RGBA},
    {GST_VIDEO_FORMAT_xRGB, QUOR_CSP_ARGB},   {GST_VIDEO_FORMAT_BGR, QUOR_CSP_BGR},
    {GST_VIDEO_FORMAT_RGB, QUOR_CSP_RGB},
#if G_BYTE_ORDER == G_LITTLE_ENDIAN
    {GST_VIDEO_FORMAT_RGB16, QUOR_CSP_RGB565}, {GST_VIDEO_FORMAT_RGB15, QUOR_CSP_RGB555},
#endif
};

/* Frames kept waiting for a picture beyond this are given up (damaged or placeholder input). */
#define MAX_WAITING 16

static void gst_quor_dec_init(GstQuorDec *dec) {
  /* Every input is cut at picture headers, from containers too: a packed buffer holds two
   * pictures, and each needs a frame of its own to leave with. */
  gst_video_decoder_set_packetized(GST_VIDEO_DECODER(dec), FALSE);
  GST_PAD_SET_ACCEPT_TEMPLATE(GST_VIDEO_DECODER_SINK_PAD(dec));
}

static void destroy_decoder(GstQuorDec *dec) {
  if (dec->handle) quor_decore(dec->handle, QUOR_OP_DESTROY, NULL, NULL);
  dec->handle = NULL;
}

static gboolean create_decoder(GstQuorDec *dec) {
  global_init_params init;
  dec_create_params c;
  int r;
  memset(&init, 0, sizeof init);
  init.version = QUOR_VERSION;
  quor_global(NULL, QUOR_GLOBAL_INIT, &init, NULL);
  memset(&c, 0, sizeof c);
  c.version = QUOR_VERSION;
  r = quor_decore(NULL, QUOR_OP_CREATE, &c, NULL);
  if (r < 0) {
    GST_ELEMENT_ERROR(dec, LIBRARY, INIT, ("The decoder could not be created (error %d).", r), (NULL));
    return FALSE;
  }
  dec->handle = c.handle;
  dec->width = dec->height = 0;
  dec->discont = FALSE;
  dec->have_offset = FALSE;
  dec->time_resolution = 0;
  dec->have_layer = dec->interlaced = dec->top_field_first = dec->field_order_known = FALSE;
  return TRUE;
}

static gboolean gst_quor_dec_start(GstVideoDecoder *decoder) {
  GstQuorDec *dec = GST_QUOR_DEC(decoder);
  dec->handle = NULL;
  dec->concealed = 0;
  dec->scan = 0;
  gst_video_decoder_set_packetized(decoder, FALSE);
  return TRUE;
}

static gboolean gst_quor_dec_stop(GstVideoDecoder *decoder) {
  GstQuorDec *dec = GST_QUOR_DEC(decoder);
  destroy_decoder(dec);
  if (dec->input_state) gst_video_codec_state_unref(dec->input_state);
  dec->input_state = NULL;
  if (dec->output_state) gst_video_codec_state_unref(dec->output_state);
  dec->output_state = NULL;
  if (dec->concealed)
    GST_INFO_OBJECT(dec, "%" G_GUINT64_FORMAT " damaged macroblocks were concealed", dec->concealed);
  return TRUE;
}

/* The first of our layouts downstream takes. */
static void choose_format(GstQuorDec *dec) {
  GstCaps *allowed = gst_pad_get_allowed_caps(GST_VIDEO_DECODER_SRC_PAD(dec));
  size_t k;
  dec->format = GST_VIDEO_FORMAT_I420;
  dec->csp = QUOR_CSP_I420;
  if (!allowed) return;
  for (k = 0; k < G_N_ELEMENTS(formats); ++k) {
    GstCaps *c = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                     gst_video_format_to_string(formats[k].format), NULL);
    gboolean ok = gst_caps_can_intersect(c, allowed);
    gst_caps_unref(c);
    /* the packed layouts come through the library's converter, which takes even sizes */
    if (ok && formats[k].csp != QUOR_CSP_I420 && formats[k].csp != QUOR_CSP_YV12 &&
        ((dec->width & 1) || (dec->height & 1)))
      ok = FALSE;
    if (ok) {
      dec->format = formats[k].format;
      dec->csp = formats[k].csp;
      break;
    }
  }
  gst_caps_unref(allowed);
}

/* Output caps for the stream's picture size, its pixel aspect and, when the input has none, its
 * frame rate. */
static gboolean set_output(GstQuorDec *dec, const dec_stats *vol) {
  GstVideoDecoder *decoder = GST_VIDEO_DECODER(dec);
  GstVideoCodecState *out;
  const GstVideoInfo *in = dec->input_state ? &dec->input_state->info : NULL;
  dec->width = vol->data.vol.width;
  dec->height = vol->data.vol.height;
  choose_format(dec);
  if (dec->output_state) gst_video_codec_state_unref(dec->output_state);
  out = gst_video_decoder_set_output_state(decoder, dec->format, dec->width, dec->height, dec->input_state);
  if (vol->data.vol.par_width > 0 && vol->data.vol.par_height > 0 &&
      vol->data.vol.par_width != vol->data.vol.par_height &&
      (!in || GST_VIDEO_INFO_PAR_N(in) == GST_VIDEO_INFO_PAR_D(in))) {
    GST_VIDEO_INFO_PAR_N(&out->info) = vol->data.vol.par_width;
    GST_VIDEO_INFO_PAR_D(&out->info) = vol->data.vol.par_height;
  }
  if (dec->interlaced) {
    GST_VIDEO_INFO_INTERLACE_MODE(&out->info) = GST_VIDEO_INTERLACE_MODE_INTERLEAVED;
    GST_VIDEO_INFO_FIELD_ORDER(&out->info) =
        dec->top_field_first ? GST_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST : GST_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST;
  }
  if (vol->video_signal_type) {
    /* the stream's colour signal, where the caps say nothing of it (pictures converted to RGB
     * keep the default of their layout) */
    GstVideoColorimetry *cm = &out->info.colorimetry;
    const gboolean caps_say = dec->input_state && gst_structure_has_field(
                                                      gst_caps_get_structure(dec->input_state->caps, 0), "colorimetry");
    if (!caps_say && GST_VIDEO_INFO_IS_YUV(&out->info)) {
      cm->range = vol->video_range ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235;
      if (vol->colour_primaries > 0) {
        cm->primaries = gst_video_color_primaries_from_iso((guint)vol->colour_primaries);
        cm->transfer = gst_video_transfer_function_from_iso((guint)vol->transfer_characteristics);
        cm->matrix = gst_video_color_matrix_from_iso((guint)vol->matrix_coefficients);
      }
    }
  }
  if ((!in || GST_VIDEO_INFO_FPS_N(in) == 0) && vol->data.vol.frame_ticks > 0 && vol->data.vol.time_resolution > 0) {
    GST_VIDEO_INFO_FPS_N(&out->info) = vol->data.vol.time_resolution;
    GST_VIDEO_INFO_FPS_D(&out->info) = vol->data.vol.frame_ticks;
  }
  dec->output_state = out;
  {
    /* a picture waits for the next reference, and for the next picture header to be cut */
    const int n = GST_VIDEO_INFO_FPS_N(&out->info), d = GST_VIDEO_INFO_FPS_D(&out->info);
    const GstClockTime l = n > 0 && d > 0 ? gst_util_uint64_scale(2 * GST_SECOND, (guint64)d, (guint64)n) : 0;
    gst_video_decoder_set_latency(decoder, l, l);
  }
  return gst_video_decoder_negotiate(decoder);
}

/* Half a frame: how far a presentation time may lie from the picture's time. */
static GstClockTime tolerance(GstQuorDec *dec, GstVideoCodecFrame *f) {
  if (f && GST_CLOCK_TIME_IS_VALID(f->duration) && f->duration > 0) return f->duration / 2;
  if (dec->output_state && GST_VIDEO_INFO_FPS_N(&dec->output_state->info) > 0)
    return gst_util_uint64_scale(GST_SECOND / 2, (guint64)GST_VIDEO_INFO_FPS_D(&dec->output_state->info),
                                 (guint64)GST_VIDEO_INFO_FPS_N(&dec->output_state->info));
  return 20 * GST_MSECOND;
}

/* The waiting frame a delivered picture belongs to: the one whose presentation time is the
 * picture's own (its time in the stream, at the offset found on the first picture), else the one
 * of the lowest presentation time (containers with B-frames give the frames in decoding order),
 * else the oldest. Frames of earlier times than the one taken will not get a picture any more
 * (pictures come in display order): a damaged picture that never came does not shift the times
 * of the pictures after it. */
static GstVideoCodecFrame *frame_for_picture(GstQuorDec *dec, const dec_stats *st) {
  GstVideoDecoder *decoder = GST_VIDEO_DECODER(dec);
  GList *frames = gst_video_decoder_get_frames(decoder), *l;
  GstVideoCodecFrame *best = NULL, *match = NULL;
  GstClockTime pic = GST_CLOCK_TIME_NONE, want = GST_CLOCK_TIME_NONE, best_gap = GST_CLOCK_TIME_NONE;
  if (dec->time_resolution > 0 && st->time_seconds >= 0 && st->time_ticks >= 0) {
    pic = (GstClockTime)st->time_seconds * GST_SECOND +
          gst_util_uint64_scale((guint64)st->time_ticks, GST_SECOND, (guint64)dec->time_resolution);
    if (dec->have_offset && (gint64)pic + dec->offset >= 0) want = (GstClockTime)((gint64)pic + dec->offset);
  }
  for (l = frames; l; l = l->next) {
    GstVideoCodecFrame *f = l->data;
    if (!best)
      best = f;
    else if (GST_CLOCK_TIME_IS_VALID(f->pts) && (!GST_CLOCK_TIME_IS_VALID(best->pts) || f->pts < best->pts))
      best = f;
    if (GST_CLOCK_TIME_IS_VALID(want) && GST_CLOCK_TIME_IS_VALID(f->pts)) {
      const GstClockTime gap = f->pts > want ? f->pts - want : want - f->pts;
      if (gap <= tolerance(dec, f) && (!match || gap < best_gap)) {
        match = f;
        best_gap = gap;
      }
    }
  }
  if (match) {
    best = match;
  } else if (best && GST_CLOCK_TIME_IS_VALID(best->pts) && GST_CLOCK_TIME_IS_VALID(pic)) {
    /* the stream's clock against the container's, from this picture on */
    dec->offset = (gint64)best->pts - (gint64)pic;
    dec->have_offset = TRUE;
  }
  if (best) {
    gst_video_codec_frame_ref(best);
    if (GST_CLOCK_TIME_IS_VALID(best->pts))
      for (l = frames; l; l = l->next) {
        GstVideoCodecFrame *f = l->data;
        if (f != best && GST_CLOCK_TIME_IS_VALID(f->pts) && f->pts < best->pts) {
          GST_DEBUG_OBJECT(dec, "no picture came for %" GST_TIME_FORMAT, GST_TIME_ARGS(f->pts));
          gst_video_decoder_release_frame(decoder, gst_video_codec_frame_ref(f));
        }
      }
  }
  g_list_free_full(frames, (GDestroyNotify)gst_video_codec_frame_unref);
  return best;
}

static void copy_plane(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int width, int height) {
  int y;
  for (y = 0; y < height; ++y) memcpy(dst + (size_t)y * dst_stride, src + (size_t)y * src_stride, (size_t)width);
}

/* Hands the library's picture (its own planes) downstream. */
static GstFlowReturn deliver(GstQuorDec *dec, const dec_frame *f, const dec_stats *st) {
  GstVideoDecoder *decoder = GST_VIDEO_DECODER(dec);
  GstVideoCodecFrame *frame = frame_for_picture(dec, st);
  GstVideoFrame vframe;
  GstFlowReturn ret;
  if (!frame) {
    GST_DEBUG_OBJECT(dec, "picture without a waiting frame: dropped");
    return GST_FLOW_OK;
  }
  if (!dec->output_state || dec->width <= 0 || dec->height <= 0 || !f->output.plane[0]) {
    gst_video_decoder_release_frame(decoder, frame);
    return GST_FLOW_OK;
  }
  if (gst_video_decoder_get_max_decode_time(decoder, frame) < 0) {
    GST_DEBUG_OBJECT(dec, "late picture dropped");
    return gst_video_decoder_drop_frame(decoder, frame);
  }
  ret = gst_video_decoder_allocate_output_frame(decoder, frame);
  if (ret != GST_FLOW_OK) {
    gst_video_decoder_release_frame(decoder, frame);
    return ret;
  }
  if (!gst_video_frame_map(&vframe, &dec->output_state->info, frame->output_buffer, GST_MAP_WRITE)) {
    gst_video_decoder_release_frame(decoder, frame);
    return GST_FLOW_ERROR;
  }
  if (dec->csp == QUOR_CSP_I420 || dec->csp == QUOR_CSP_YV12) {
    const int cw = (dec->width + 1) / 2, ch = (dec->height + 1) / 2;
    copy_plane(GST_VIDEO_FRAME_COMP_DATA(&vframe, GST_VIDEO_COMP_Y), GST_VIDEO_FRAME_COMP_STRIDE(&vframe, 0),
               f->output.plane[0], f->output.stride[0], dec->width, dec->height);
    copy_plane(GST_VIDEO_FRAME_COMP_DATA(&vframe, GST_VIDEO_COMP_U),
               GST_VIDEO_FRAME_COMP_STRIDE(&vframe, GST_VIDEO_COMP_U), f->output.plane[1], f->output.stride[1], cw,
               ch);
    copy_plane(GST_VIDEO_FRAME_COMP_DATA(&vframe, GST_VIDEO_COMP_V),
               GST_VIDEO_FRAME_COMP_STRIDE(&vframe, GST_VIDEO_COMP_V), f->output.plane[2], f->output.stride[1], cw,
               ch);
  } else {
    global_convert_params c;
    int r;
    memset(&c, 0, sizeof c);
    c.version = QUOR_VERSION;
    c.input = f->output;
    c.output.csp = dec->csp;
    c.output.plane[0] = GST_VIDEO_FRAME_PLANE_DATA(&vframe, 0);
    c.output.stride[0] = GST_VIDEO_FRAME_PLANE_STRIDE(&vframe, 0);
    c.width = dec->width;
    c.height = dec->height;
    r = quor_global(NULL, QUOR_GLOBAL_CONVERT, &c, NULL);
    if (r < 0) {
      gst_video_frame_unmap(&vframe);
      gst_video_decoder_release_frame(decoder, frame);
      GST_ELEMENT_ERROR(dec, STREAM, DECODE, ("The picture could not be converted (error %d).", r), (NULL));
      return GST_FLOW_ERROR;
    }
  }
  gst_video_frame_unmap(&vframe);
  return gst_video_decoder_finish_frame(decoder, frame);
}

/* Decodes data (null: flush the held picture) and delivers what comes out. */
static GstFlowReturn decode(GstQuorDec *dec, const uint8_t *data, int size, int *delivered) {
  GstFlowReturn ret = GST_FLOW_OK;
  const int limit = data ? size + 64 : 4; /* every call but a size report uses input */
  int pos = 0, calls = 0;
  *delivered = 0;
  if (!dec->handle) return GST_FLOW_OK;
  if (data) {
    /* the library does not report interlacing: read it from the layer header, the field order
     * from the first picture after it (the layer may come in codec_data, the picture later) */
    m4v_picture pic;
    if (m4v_read_layer(data, (size_t)size, &dec->layer) == 0) {
      dec->have_layer = TRUE;
      dec->field_order_known = FALSE;
      dec->interlaced = dec->layer.interlaced;
    }
    if (dec->interlaced && !dec->field_order_known &&
        m4v_read_picture(data, (size_t)size, &dec->layer, &pic) == 0) {
      dec->field_order_known = TRUE;
      if (dec->top_field_first != pic.top_field_first) {
        dec->top_field_first = pic.top_field_first;
        if (dec->output_state && !set_output(dec, &dec->last_vol)) return GST_FLOW_NOT_NEGOTIATED;
      }
    }
  }
  while (ret == GST_FLOW_OK && (!data || pos < size) && ++calls <= limit) {
    dec_frame f;
    dec_stats st;
    int r;
    memset(&f, 0, sizeof f);
    memset(&st, 0, sizeof st);
    f.version = QUOR_VERSION;
    st.version = QUOR_VERSION;
    f.decode_flags = QUOR_DEC_MORE_STATS | (dec->discont ? QUOR_DEC_DISCONTINUITY : 0) |
                     (dec->deblock ? QUOR_DEC_DEBLOCK_LUMA | QUOR_DEC_DEBLOCK_CHROMA : 0) |
                     (dec->deblock && dec->dering ? QUOR_DEC_DERING_LUMA | QUOR_DEC_DERING_CHROMA : 0);
    f.bitstream = data ? data + pos : NULL;
    f.length = data ? size - pos : -1;
    f.output.csp = QUOR_CSP_INTERNAL;
    r = quor_decore(dec->handle, QUOR_OP_DECODE, &f, &st);
    dec->discont = FALSE;
    if (r == QUOR_E_END_OF_STREAM) break;
    if (r < 0) {
      if (r == QUOR_E_FAILED && st.type == QUOR_TYPE_VOL) {
        GST_ELEMENT_ERROR(dec, STREAM, DECODE,
                          ("The picture size %dx%d is larger than the decoder takes.", st.data.vol.width,
                           st.data.vol.height),
                          (NULL));
        return GST_FLOW_ERROR;
      }
      if (r == QUOR_E_NO_MEMORY) {
        GST_ELEMENT_ERROR(dec, RESOURCE, FAILED, ("Out of memory for the pictures."), (NULL));
        return GST_FLOW_ERROR;
      }
      GST_VIDEO_DECODER_ERROR(dec, 1, STREAM, DECODE, ("The stream uses tools the decoder does not have."),
                              ("error %d", r), ret);
      break;
    }
    if (data) pos += r > size - pos ? size - pos : r;
    dec->placeholders += st.placeholders;
    if (st.type == QUOR_TYPE_VOL) {
      if (st.data.vol.time_resolution > 0) dec->time_resolution = st.data.vol.time_resolution;
      dec->last_vol = st;
      if (st.data.vol.width != dec->width || st.data.vol.height != dec->height || !dec->output_state) {
        if (!set_output(dec, &st)) return GST_FLOW_NOT_NEGOTIATED;
      }
    } else if (st.type > 0) {
      if (st.data.vop.concealed > 0) {
        dec->concealed += (guint64)st.data.vop.concealed;
        GST_WARNING_OBJECT(dec, "%d damaged macroblocks concealed", st.data.vop.concealed);
      }
      ++*delivered;
      ret = deliver(dec, &f, &st);
    } else if (!data || r == 0) {
      break; /* nothing more comes out of this input */
    }
  }
  return ret;
}

static gboolean gst_quor_dec_set_format(GstVideoDecoder *decoder, GstVideoCodecState *state) {
  GstQuorDec *dec = GST_QUOR_DEC(decoder);
  GstStructure *s = gst_caps_get_structure(state->caps, 0);
  const GValue *v;
  int delivered;
  if (dec->input_state && dec->handle && gst_caps_is_equal(dec->input_state->caps, state->caps)) return TRUE;
  if (dec->handle) {
    decode(dec, NULL, 0, &delivered);
    destroy_decoder(dec);
  }
  if (dec->input_state) gst_video_codec_state_unref(dec->input_state);
  dec->input_state = gst_video_codec_state_ref(state);
  if (dec->output_state) gst_video_codec_state_unref(dec->output_state);
  dec->output_state = NULL;
  dec->scan = 0;
  if (!create_decoder(dec)) return FALSE;
  v = gst_structure_get_value(s, "codec_data");
  if (v && G_VALUE_HOLDS(v, GST_TYPE_BUFFER)) {
    GstBuffer *codec_data = gst_value_get_buffer(v);
    GstMapInfo map;
    if (gst_buffer_map(codec_data, &map, GST_MAP_READ)) {
      GstFlowReturn ret = decode(dec, map.data, (int)MIN(map.size, (gsize)G_MAXINT), &delivered);
      gst_buffer_unmap(codec_data, &map);
      if (ret != GST_FLOW_OK && ret != GST_FLOW_FLUSHING) return FALSE;
    }
  }
  return TRUE;
}

/* Gives up frames that waited too long for a picture. */
static void release_stale(GstQuorDec *dec) {
  GList *frames = gst_video_decoder_get_frames(GST_VIDEO_DECODER(dec)), *l;
  guint n = g_list_length(frames);
  for (l = frames; l && n > MAX_WAITING; l = l->next, --n)
    gst_video_decoder_release_frame(GST_VIDEO_DECODER(dec), gst_video_codec_frame_ref(l->data));
  g_list_free_full(frames, (GDestroyNotify)gst_video_codec_frame_unref);
}

static GstFlowReturn gst_quor_dec_handle_frame(GstVideoDecoder *decoder, GstVideoCodecFrame *frame) {
  GstQuorDec *dec = GST_QUOR_DEC(decoder);
  GstMapInfo map;
  GstFlowReturn ret;
  int delivered = 0;
  m4v_picture pic;
  gboolean one_picture;
  if (!dec->handle && !create_decoder(dec)) {
    gst_video_decoder_drop_frame(decoder, frame);
    return GST_FLOW_ERROR;
  }
  if (!gst_buffer_map(frame->input_buffer, &map, GST_MAP_READ)) {
    gst_video_decoder_drop_frame(decoder, frame);
    GST_ELEMENT_ERROR(dec, STREAM, DECODE, ("The input could not be read."), (NULL));
    return GST_FLOW_ERROR;
  }
  one_picture = m4v_count_pictures(map.data, map.size) == 1 && m4v_read_picture(map.data, map.size, NULL, &pic) == 0;
  /* late B-pictures are not decoded: nothing refers to them */
  if (one_picture && pic.type == 2 && gst_video_decoder_get_max_decode_time(decoder, frame) < 0) {
    gst_buffer_unmap(frame->input_buffer, &map);
    GST_DEBUG_OBJECT(dec, "late B-picture skipped");
    return gst_video_decoder_drop_frame(decoder, frame);
  }
  dec->placeholders = 0;
  ret = decode(dec, map.data, (int)MIN(map.size, (gsize)G_MAXINT), &delivered);
  gst_buffer_unmap(frame->input_buffer, &map);
  /* a placeholder of a packed stream has no picture of its own: without times it is not waited for */
  if (!delivered && !GST_CLOCK_TIME_IS_VALID(frame->pts) && dec->placeholders > 0) {
    gst_video_decoder_release_frame(decoder, frame);
    frame = NULL;
  }
  if (frame) gst_video_codec_frame_unref(frame);
  release_stale(dec);
  return ret;
}

/* Cuts an elementary stream after each picture; headers go with the picture after them. */
static GstFlowReturn gst_quor_dec_parse(GstVideoDecoder *decoder, GstVideoCodecFrame *frame, GstAdapter *adapter,
                                        gboolean at_eos) {
  GstQuorDec *dec = GST_QUOR_DEC(decoder);
  gsize size = gst_adapter_available(adapter);
  const uint8_t *data;
  long vop, next = -1;
  int code = 0;
  m4v_picture pic;
  if (size == 0) return GST_VIDEO_DECODER_FLOW_NEED_DATA;
  data = gst_adapter_map(adapter, size);
  vop = m4v_find_code(data, size, 0, 0xB6);
  if (vop >= 0) {
    long at = m4v_find_any(data, size, MAX((size_t)vop + 4, dec->scan), &code);
    while (at >= 0) {
      if (code == 0xB6 || code == 0xB0 || code == 0xB2 || code == 0xB3 || code == 0xB5 || code <= 0x2F) {
        next = at;
        break;
      }
      at = m4v_find_any(data, size, (size_t)at + 3, &code);
    }
  }
  if (next < 0 && !at_eos && size < 64u * 1024 * 1024) {
    /* rescan only the new bytes next time (a start code may straddle the end) */
    dec->scan = size > 3 ? size - 3 : 0;
    gst_adapter_unmap(adapter);
    return GST_VIDEO_DECODER_FLOW_NEED_DATA;
  }
  if (next < 0) next = (long)size;
  if (vop >= 0 && vop < next && m4v_read_picture(data + vop, (size_t)(next - vop), NULL, &pic) == 0 && pic.type == 0)
    GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
  gst_adapter_unmap(adapter);
  dec->scan = 0;
  gst_video_decoder_add_to_frame(decoder, (int)next);
  return gst_video_decoder_have_frame(decoder);
}

static GstFlowReturn gst_quor_dec_finish(GstVideoDecoder *decoder) {
  GstQuorDec *dec = GST_QUOR_DEC(decoder);
  int delivered;
  GstFlowReturn ret = decode(dec, NULL, 0, &delivered);
  GList *frames = gst_video_decoder_get_frames(decoder), *l;
  for (l = frames; l; l = l->next)
    gst_video_decoder_release_frame(decoder, gst_video_codec_frame_ref(l->data));
  g_list_free_full(frames, (GDestroyNotify)gst_video_codec_frame_unref);
  return ret;
}

/* Nothing is given out before the stream goes on: the held reference leaves only with the next
 * picture, as emptying the library would make it wait for a key frame again. */
static GstFlowReturn gst_quor_dec_drain(GstVideoDecoder *decoder) {
  (void)decoder;
  return GST_FLOW_OK;
}

static gboolean gst_quor_dec_flush(GstVideoDecoder *decoder) {
  GstQuorDec *dec = GST_QUOR_DEC(decoder);
  dec->discont = TRUE; /* the held pictures are forgotten; decoding resumes at a key frame */
  dec->have_offset = FALSE;
  dec->scan = 0;
  return TRUE;
}

static gboolean gst_quor_dec_negotiate(GstVideoDecoder *decoder) {
  GstQuorDec *dec = GST_QUOR_DEC(decoder);
  /* a new downstream may take another layout */
  if (dec->output_state) {
    GstVideoFormat old = dec->format;
    choose_format(dec);
    if (dec->format != old) {
      GstVideoCodecState *out =
          gst_video_decoder_set_output_state(decoder, dec->format, dec->width, dec->height, dec->output_state);
      gst_video_codec_state_unref(dec->output_state);
      dec->output_state = out;
    }
  }
  return GST_VIDEO_DECODER_CLASS(parent_class)->negotiate(decoder);
}

static void gst_quor_dec_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstQuorDec *dec = GST_QUOR_DEC(object);
  switch (id) {
    case PROP_DEBLOCK: dec->deblock = g_value_get_boolean(value); break;
    case PROP_DERING: dec->dering = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
}

static void gst_quor_dec_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstQuorDec *dec = GST_QUOR_DEC(object);
  switch (id) {
    case PROP_DEBLOCK: g_value_set_boolean(value, dec->deblock); break;
    case PROP_DERING: g_value_set_boolean(value, dec->dering); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
}

static void gst_quor_dec_class_init(GstQuorDecClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstVideoDecoderClass *vdec_class = GST_VIDEO_DECODER_CLASS(klass);
  const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING;

  gobject_class->set_property = gst_quor_dec_set_property;
  gobject_class->get_property = gst_quor_dec_get_property;
  g_object_class_install_property(gobject_class, PROP_DEBLOCK,
                                  g_param_spec_boolean("deblock", "Deblock",
                                                       "Smooth block edges of the output pictures", FALSE, rw));
  g_object_class_install_property(gobject_class, PROP_DERING,
                                  g_param_spec_boolean("dering", "Dering",
                                                       "Remove ringing around edges too (with deblock)", FALSE, rw));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "quor MPEG-4 video decoder", "Codec/Decoder/Video",
                                        "Decodes MPEG-4 video (Simple and Advanced Simple profile) with quor",
                                        "quor developers");

  vdec_class->start = GST_DEBUG_FUNCPTR(gst_quor_dec_start);
  vdec_class->stop = GST_DEBUG_FUNCPTR(gst_quor_dec_stop);
  vdec_class->set_format = GST_DEBUG_FUNCPTR(gst_quor_dec_set_format);
  vdec_class->handle_frame = GST_DEBUG_FUNCPTR(gst_quor_dec_handle_frame);
  vdec_class->parse = GST_DEBUG_FUNCPTR(gst_quor_dec_parse);
  vdec_class->finish = GST_DEBUG_FUNCPTR(gst_quor_dec_finish);
  vdec_class->drain = GST_DEBUG_FUNCPTR(gst_quor_dec_drain);
  vdec_class->flush = GST_DEBUG_FUNCPTR(gst_quor_dec_flush);
  vdec_class->negotiate = GST_DEBUG_FUNCPTR(gst_quor_dec_negotiate);

  GST_DEBUG_CATEGORY_INIT(quordec_debug, "quordec", 0, "quor MPEG-4 video decoder");
}
