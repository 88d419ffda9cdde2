/* quorenc: raw pictures in, MPEG-4 video out, on the library's public interface.
 *
 * The stream headers the encoder writes at every key frame stay in the stream (elementary stream
 * files need them) and also go into the caps as codec_data (MP4, Matroska). B-frames leave the
 * encoder after the reference that follows them: each output is matched to its picture by the
 * time in its header, and decoding time stamps run one frame behind the input's. The last picture
 * is held back until the end of the stream so that it can be coded as a reference, as the console
 * encoder does; the held B-frames are flushed at the end. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif
#include "quorenc.h"

#include <string.h>

#include "common/presets.h"
#include "m4vheaders.h"
#include "quor.h"

/* The logging macros in this file, such as GST_WARNING_OBJECT, write to the category
   GST_CAT_DEFAULT names. class_init registers it, and that runs before the first element exists,
   so the instance code can log freely. */
GST_DEBUG_CATEGORY_STATIC(quorenc_debug);
#define GST_CAT_DEFAULT quorenc_debug

#if G_BYTE_ORDER == G_LITTLE_ENDIAN
/* The two 16-bit RGB layouts are offered on little-endian machines only; apart from them both
   lists are the same. A format added here also needs a case in csp_of, or set_format turns down
   caps that the pad template accepted. */
#define RAW_FORMATS \
  "{ I420, YV12, YUY2, UYVY, YVYU, BGRA, ABGR, RGBA, ARGB, BGRx, xBGR, RGBx, xRGB, BGR, RGB, RGB16, RGB15 }"
#else
#define RAW_FORMATS "{ I420, YV12, YUY2, UYVY, YVYU, BGRA, ABGR, RGBA, ARGB, BGRx, xBGR, RGBx, xRGB, BGR, RGB }"
#endif

/* The template is wider than what the encoder takes. Odd sizes pass here because the ranges have
   no step, and set_format refuses them with an error. A frame rate of 0/1 (variable) also passes,
   and create_encoder then codes at 25 frames per second. */
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-raw, format = (string) " RAW_FORMATS
                                            ", width = (int) [ 2, 8190 ], height = (int) [ 2, 8190 ], "
                                            "framerate = (fraction) [ 0/1, MAX ]"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/mpeg, mpegversion = (int) 4, systemstream = (boolean) false, "
                    "width = (int) [ 2, 8190 ], height = (int) [ 2, 8190 ], framerate = (fraction) [ 0/1, MAX ]"));

/* These ids stay inside the element: applications address properties by name, so the order here is
   free. GObject reserves id 0, hence the unused first entry. A new property needs an id here, a
   case in both the setter and the getter, and an install call in class_init. */
enum {
  PROP_0,
  PROP_BITRATE,
  PROP_QUANTIZER,
  PROP_PASS,
  PROP_STATS_FILE,
  PROP_MAX_BFRAMES,
  PROP_KEY_INTERVAL,
  PROP_QUALITY,
  PROP_VHQ_LEVEL,
  PROP_QUARTER_SAMPLE,
  PROP_GMC,
  PROP_TRELLIS,
  PROP_CHROMA_MOTION,
  PROP_BFRAME_RD,
  PROP_TURBO,
  PROP_BFRAME_STRICT,
  PROP_BFRAME_DIRECT,
  PROP_CLOSED_GOP,
  PROP_MPEG_QUANT,
  PROP_BQUANT_RATIO,
  PROP_BQUANT_OFFSET,
  PROP_THREADS,
  PROP_SLICES,
  PROP_COLORIMETRY,
  PROP_PACKED,
  PROP_PRESET,
  PROP_DRIFT_REFRESH,
  PROP_DATA_PARTITIONED,
  PROP_REVERSIBLE_VLC,
  PROP_IDCT,
};

/* The zero values double as the defaults. gst_quor_enc_init sets neither drift_refresh nor idct
   and relies on GObject handing out zero-filled instances, so "auto" and "accurate" must stay 0. */
enum { DRIFT_AUTO = 0, DRIFT_ON = 1, DRIFT_OFF = 2 };
enum { IDCT_ACCURATE = 0, IDCT_SPEC = 1 };

#define GST_TYPE_QUOR_ENC_DRIFT (quor_enc_drift_get_type())
/* Registers the enum type on the first call and returns the stored id afterwards. GLib keeps a
   pointer to the value table instead of copying it, so the table has to be static and end with the
   all-zero row. The other three enum types below work the same way. */
static GType quor_enc_drift_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {{DRIFT_AUTO, "With a constant quantizer", "auto"},
                                      {DRIFT_ON, "Always", "on"},
                                      {DRIFT_OFF, "Never", "off"},
                                      {0, NULL, NULL}};
  if (!type) type = g_enum_register_static("GstQuorEncDriftRefresh", values);
  return type;
}

#define GST_TYPE_QUOR_ENC_IDCT (quor_enc_idct_get_type())
static GType quor_enc_idct_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {IDCT_ACCURATE, "Accurate (marked in the stream for quor decoders)", "accurate"},
      {IDCT_SPEC, "The standard's reference design (drifts in other decoders at low quantizers)", "spec"},
      {0, NULL, NULL}};
  if (!type) type = g_enum_register_static("GstQuorEncIdct", values);
  return type;
}

/* The pass picks the rate control plugin in create_encoder: one pass takes quor_plugin_single, the
   first of two quor_plugin_2pass1, the second quor_plugin_2pass2. */
enum { PASS_SINGLE = 0, PASS_FIRST = 1, PASS_SECOND = 2 };

#define DEFAULT_BITRATE 0
#define DEFAULT_QUANTIZER 4.0
#define DEFAULT_PASS PASS_SINGLE
#define DEFAULT_STATS_FILE "quor.stats"
/* Counted in frames, so the default is 12 seconds at 25 frames per second. A value of 0 makes
   create_encoder derive the interval from the frame rate. */
#define DEFAULT_KEY_INTERVAL 300
/* Ratio and offset are both in hundredths: 150 stands for a factor of 1.5 and 100 for an offset of
   1. */
#define DEFAULT_BQUANT_RATIO 150
#define DEFAULT_BQUANT_OFFSET 100

#define GST_TYPE_QUOR_ENC_PASS (quor_enc_pass_get_type())
static GType quor_enc_pass_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {PASS_SINGLE, "One pass: constant quantizer, or the bit rate when one is set", "single"},
      {PASS_FIRST, "First of two passes: writes the statistics file", "first"},
      {PASS_SECOND, "Second of two passes: reads the statistics file, codes to the bit rate", "second"},
      {0, NULL, NULL}};
  if (!type) type = g_enum_register_static("GstQuorEncPass", values);
  return type;
}

/* quor-press's presets and defaults (one table for both). Setting a preset sets the tool
 * properties; properties set after it change it. */
static void set_tools(GstQuorEnc *enc, const press_tools *t) {
  enc->quality = t->quality;
  enc->vhq_level = t->vhqmode;
  enc->bframe_rd = t->bvhq;
  enc->quarter_sample = t->qpel;
  enc->gmc = t->gmc;
  enc->max_bframes = t->max_bframes;
  enc->trellis = t->trellis;
  enc->turbo = t->turbo;
  enc->chroma_motion = t->chroma_me;
  enc->bframe_strict = t->bstrict;
  enc->bframe_direct = t->bdirect;
}

#define GST_TYPE_QUOR_ENC_PRESET (quor_enc_preset_get_type())
static GType quor_enc_preset_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {{PRESS_PRESET_ULTRAFAST, "Quickest", "ultrafast"},
                                      {PRESS_PRESET_FAST, "Fast", "fast"},
                                      {PRESS_PRESET_MEDIUM, "The defaults", "medium"},
                                      {PRESS_PRESET_SLOW, "Smaller streams, slower", "slow"},
                                      {PRESS_PRESET_BEST, "Smallest streams, slowest", "best"},
                                      {0, NULL, NULL}};
  if (!type) type = g_enum_register_static("GstQuorEncPreset", values);
  return type;
}

/* G_DEFINE_TYPE declares a static variable named gst_quor_enc_parent_class. This define shortens
   its name to parent_class, which finalize and propose_allocation use to chain up, and it has to
   stand before the macro is expanded. */
#define gst_quor_enc_parent_class parent_class
G_DEFINE_TYPE(GstQuorEnc, gst_quor_enc, GST_TYPE_VIDEO_ENCODER);

/* Maps a GStreamer format to the library's colour space, with 0 for a format the encoder cannot
   take. set_format tests for that 0 before an encoder is made, so encode_one can use the result
   unchecked. */
static int csp_of(GstVideoFormat f) {
  switch (f) {
    /* Both planar formats share one code although their chroma planes lie in opposite order in
       memory. encode_one looks the planes up by component, not by position, which evens out the
       difference. */
    case GST_VIDEO_FORMAT_I420:
    case GST_VIDEO_FORMAT_YV12: return QUOR_CSP_PLANAR;
    case GST_VIDEO_FORMAT_YUY2: return QUOR_CSP_YUY2;
    case GST_VIDEO_FORMAT_UYVY: return QUOR_CSP_UYVY;
    case GST_VIDEO_FORMAT_YVYU: return QUOR_CSP_YVYU;
    /* Formats with alpha and with a padding byte have the same byte layout, so each pair shares a
       code. Nothing passed on to the library tells the two apart. */
    case GST_VIDEO_FORMAT_BGRA:
    case GST_VIDEO_FORMAT_BGRx: return QUOR_CSP_BGRA;
    case GST_VIDEO_FORMAT_ABGR:
    case GST_VIDEO_FORMAT_xBGR: return QUOR_CSP_ABGR;
    case GST_VIDEO_FORMAT_RGBA:
    case GST_VIDEO_FORMAT_RGBx: return QUOR_CSP_RGBA;
    case GST_VIDEO_FORMAT_ARGB:
    case GST_VIDEO_FORMAT_xRGB: return QUOR_CSP_ARGB;
    case GST_VIDEO_FORMAT_BGR: return QUOR_CSP_BGR;
    case GST_VIDEO_FORMAT_RGB: return QUOR_CSP_RGB;
    case GST_VIDEO_FORMAT_RGB16: return QUOR_CSP_RGB565;
    case GST_VIDEO_FORMAT_RGB15: return QUOR_CSP_RGB555;
    default: return 0;
  }
}

/* Euclid's algorithm: gcd(24, 22) goes to (22, 2), then (2, 0), and returns 2. When a is smaller
   than b the first round just swaps them. Callers pass positive numbers, so the result is at least
   1 and can be divided by. */
static int gcd(int a, int b) {
  while (b) {
    int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

/* GObject does not apply the defaults of the property specs by itself, so the non-zero ones are
   set here and must agree with those in class_init. Fields not mentioned start at zero from the
   instance allocation, which gives FALSE for mpeg-quant, packed, colorimetry and the partitioning
   switches. */
static void gst_quor_enc_init(GstQuorEnc *enc) {
  enc->bitrate = DEFAULT_BITRATE;
  enc->quantizer = DEFAULT_QUANTIZER;
  enc->pass = DEFAULT_PASS;
  /* The name lives on the heap because the property setter frees the old one before it stores a
     new one. */
  enc->stats_file = g_strdup(DEFAULT_STATS_FILE);
  enc->key_interval = DEFAULT_KEY_INTERVAL;
  /* Takes the tools from the same table entry that class_init uses for the property defaults, so a
     fresh element and gst-inspect report the same values. */
  set_tools(enc, &press_presets[PRESS_PRESET_DEFAULTS].tools);
  enc->closed_gop = TRUE;
  enc->bquant_ratio = DEFAULT_BQUANT_RATIO;
  enc->bquant_offset = DEFAULT_BQUANT_OFFSET;
  enc->threads = 0;
  enc->slices = 1;
  enc->preset = PRESS_PRESET_DEFAULTS;
  /* The queues are embedded in the instance, not allocated. pending holds a reference to each
     picture the library has been given and not yet returned; input_pts holds the times of those
     pictures in input order. */
  g_queue_init(&enc->pending);
  g_queue_init(&enc->input_pts);
}

/* Frees what the element owns for its whole life. The encoder, its buffer and the input state
   belong to a running stream and are let go in gst_quor_enc_stop. The parent's finalize comes last
   because it releases the instance. */
static void gst_quor_enc_finalize(GObject *object) {
  GstQuorEnc *enc = GST_QUOR_ENC(object);
  g_free(enc->stats_file);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

/* Gives up the pictures still waiting for output and the held one, without sending them on. Code
   that wants them coded calls drain first. */
static void clear_queues(GstQuorEnc *enc) {
  GstVideoCodecFrame *f;
  while ((f = g_queue_pop_head(&enc->pending)) != NULL) gst_video_codec_frame_unref(f);
  g_queue_clear(&enc->input_pts);
  if (enc->held) {
    gst_video_codec_frame_unref(enc->held);
    enc->held = NULL;
  }
}

/* Ends the library's encoder; a first pass completes its statistics file here. */
static gboolean destroy_encoder(GstQuorEnc *enc) {
  gboolean ok = TRUE;
  if (enc->handle) {
    if (quor_encore(enc->handle, QUOR_OP_DESTROY, NULL, NULL) != 0) {
      GST_ELEMENT_ERROR(enc, RESOURCE, WRITE, ("The statistics file '%s' could not be written.", enc->stats_file),
                        (NULL));
      ok = FALSE;
    }
    /* Cleared on failure as well, so the handle is not destroyed twice. A null handle is also the
       sign by which handle_frame knows that it must create a new encoder. */
    enc->handle = NULL;
  }
  g_free(enc->buffer);
  enc->buffer = NULL;
  clear_queues(enc);
  return ok;
}

/* Builds a library encoder from the properties and the current input caps. It needs
   enc->input_state and expects no live handle. Besides the handle it sets fps_n and fps_d, the
   output buffer, the frame counter and a provisional time base. On failure it returns FALSE with
   the handle still null. */
static gboolean create_encoder(GstQuorEnc *enc) {
  const GstVideoInfo *info = &enc->input_state->info;
  encoder_create_params c;
  global_init_params init;
  int fps_n = GST_VIDEO_INFO_FPS_N(info), fps_d = GST_VIDEO_INFO_FPS_D(info), r;

  /* The library's structures are cleared and then stamped with the version, so fields not named
     here reach the library as zero. The same pattern is used for each structure passed to it in
     this file. */
  memset(&init, 0, sizeof init);
  init.version = QUOR_VERSION;
  quor_global(NULL, QUOR_GLOBAL_INIT, &init, NULL);

  /* Without this step a 0/1 rate would become a zero time resolution and a division by zero in the
     time stamp arithmetic. The values stored in enc->fps_n and enc->fps_d are therefore positive
     from here on. */
  if (fps_n <= 0 || fps_d <= 0) {
    GST_WARNING_OBJECT(enc, "no fixed frame rate in the caps: coding at 25 frames per second");
    fps_n = 25;
    fps_d = 1;
  }
  enc->fps_n = fps_n;
  enc->fps_d = fps_d;

  /* Zone and rate control parameters sit in the element, not on the stack, so the pointers handed
     to the library stay valid after this function returns. Clearing the zone also matters for its
     mode: 0 means no zone is passed on below. */
  memset(&enc->zone, 0, sizeof enc->zone);
  memset(&enc->rc, 0, sizeof enc->rc);
  enc->plugin_count = 0;
  if (enc->pass == PASS_SINGLE) {
    enc->rc.single.version = QUOR_VERSION;
    /* The property is in kbit/s and the library field in bits per second: 4000 becomes 4000000.
       The product is formed in 64 bits and capped, so it cannot wrap in the 32-bit field. */
    enc->rc.single.bitrate = (int32_t)MIN((guint64)enc->bitrate * 1000, G_MAXINT32);
    enc->rc.single.reaction_delay_factor = 16;
    enc->rc.single.averaging_period = 100;
    enc->rc.single.smoothing_buffer = 100;
    enc->plugins[0].func = quor_plugin_single;
    enc->plugins[0].param = &enc->rc.single;
    enc->plugin_count = 1;
    /* The plugin above is installed in both cases. With a bit rate of 0 the zone overrides its
       choice and fixes the quantizer instead. */
    if (enc->bitrate == 0) {
      /* a constant quantizer: a quantizer zone over the whole stream */
      enc->zone.frame = 0;
      enc->zone.mode = 1;
      /* Increment over base is the quantizer: 4.0 gives 400 / 100. Digits beyond hundredths are
         cut off by the conversion. */
      enc->zone.increment = (int32_t)(enc->quantizer * 100);
      enc->zone.base = 100;
    }
  } else if (enc->pass == PASS_FIRST) {
    enc->rc.pass1.version = QUOR_VERSION;
    enc->rc.pass1.filename = enc->stats_file;
    enc->plugins[0].func = quor_plugin_2pass1;
    enc->plugins[0].param = &enc->rc.pass1;
    enc->plugin_count = 1;
    enc->zone.frame = 0;
    enc->zone.mode = 1;
    /* The first pass codes at a quantizer of 200 / 100 = 2 whatever the quantizer property says.
       Its frame sizes are material for the statistics, not the final result. */
    enc->zone.increment = 200;
    enc->zone.base = 100;
  } else {
    /* What remains is the second pass. It distributes a bit budget over the frames recorded by the
       first one, so it cannot run without a bit rate. The test comes before any library object is
       made, and nothing has to be undone on return. */
    twopass2_params *p = &enc->rc.pass2;
    if (enc->bitrate == 0) {
      GST_ELEMENT_ERROR(enc, LIBRARY, SETTINGS, ("The second pass needs a bit rate."), (NULL));
      return FALSE;
    }
    p->version = QUOR_VERSION;
    p->bitrate = (int32_t)MIN((guint64)enc->bitrate * 1000, G_MAXINT32);
    p->filename = enc->stats_file;
    /* Fixed tuning of the second pass; no property reaches these five values. */
    p->iframe_boost = 10;
    p->overflow_strength = 5;
    p->max_overflow_improvement = 5;
    p->max_overflow_degradation = 5;
    p->iframe_reduction = 20;
    p->iframe_reduction_distance = 1;
    enc->plugins[0].func = quor_plugin_2pass2;
    enc->plugins[0].param = p;
    enc->plugin_count = 1;
  }

  memset(&c, 0, sizeof c);
  c.version = QUOR_VERSION;
  c.profile = 0; /* the lowest level the stream keeps to, as quor-press writes it */
  c.width = GST_VIDEO_INFO_WIDTH(info);
  c.height = GST_VIDEO_INFO_HEIGHT(info);
  /* The zone's mode decides. It is non-zero for the constant quantizer and the first pass, and
     still zero from the memset when a bit rate steers the encode. */
  c.zone_count = enc->zone.mode ? 1 : 0;
  c.zone_list = enc->zone.mode ? &enc->zone : NULL;
  c.plugin_count = enc->plugin_count;
  c.plugin_list = enc->plugins;
  c.thread_count = enc->threads;
  /* Zero threads means one per processor, so the library is asked for its count. The property
     itself keeps the 0, and the question is put again for the next encoder. */
  if (c.thread_count == 0) {
    global_info gi;
    memset(&gi, 0, sizeof gi);
    gi.version = QUOR_VERSION;
    quor_global(NULL, QUOR_GLOBAL_INFO, &gi, NULL);
    c.thread_count = gi.thread_count;
  }
  c.max_bframes = enc->max_bframes;
  /* Reversible codes are tested along with partitioning because they imply it. Whether the
     pictures are interlaced is known from the caps alone, so the check has to wait until here and
     cannot be made when the property is set. */
  if ((enc->data_partitioned || enc->reversible_vlc) && GST_VIDEO_INFO_IS_INTERLACED(info)) {
    GST_ELEMENT_ERROR(enc, LIBRARY, SETTINGS, ("Data partitioning is not supported with interlaced pictures."),
                      (NULL));
    return FALSE;
  }
  /* Under "auto" the drift refresh is switched on only for a single pass without a bit rate, which
     is the constant quantizer case. Both two-pass modes and a one-pass bit rate leave it off. */
  c.global_flags = (enc->closed_gop ? QUOR_GLOBAL_CLOSED_GOP : 0) | (enc->packed ? QUOR_GLOBAL_PACKED : 0) |
                   (enc->idct == IDCT_SPEC ? QUOR_GLOBAL_SPEC_IDCT : 0) |
                   (enc->drift_refresh == DRIFT_ON ||
                            (enc->drift_refresh == DRIFT_AUTO && enc->pass == PASS_SINGLE && enc->bitrate == 0)
                        ? QUOR_GLOBAL_DRIFT_REFRESH
                        : 0) |
                   (enc->data_partitioned ? QUOR_GLOBAL_DATA_PARTITIONED : 0) |
                   (enc->reversible_vlc ? QUOR_GLOBAL_REVERSIBLE_VLC : 0);
  /* One frame lasts fps_d ticks of a clock running at fps_n ticks per second: 30000/1001 gives an
     increment of 1001 at a resolution of 30000. */
  c.time_increment = fps_d;
  c.time_resolution = fps_n;
  /* The rate is cut to a whole number before it is multiplied: 30000/1001 is 29.97, becomes 29 and
     gives 290 frames, not 299. */
  c.max_key_interval = enc->key_interval > 0 ? enc->key_interval : 10 * (int)((float)fps_n / (float)fps_d);
  c.bquant_ratio = enc->bquant_ratio;
  c.bquant_offset = enc->bquant_offset;
  /* The three entries of each array limit the quantizer for the three frame types. The constant
     quantizer property reaches down to 1.0, the floor passed here is 2. */
  c.quant_floor[0] = c.quant_floor[1] = c.quant_floor[2] = 2;
  c.quant_ceiling[0] = c.quant_ceiling[1] = c.quant_ceiling[2] = 31;
  c.slice_count = enc->slices;
  if (enc->colorimetry) {
    /* the caps' colour signal into the stream headers (codes the headers cannot hold stay out) */
    const GstVideoColorimetry *cm = &info->colorimetry;
    const guint primaries = gst_video_color_primaries_to_iso(cm->primaries);
    const guint transfer = gst_video_transfer_function_to_iso(cm->transfer);
    /* RGB input is coded with the library's conversion: BT.601 matrix, limited range */
    const gboolean rgb = GST_VIDEO_INFO_IS_RGB(info);
    /* 6 is the ISO code of the BT.601 matrix. For RGB input the caps describe the RGB pictures,
       not the YUV the library makes from them, so their matrix and range are not used. */
    const guint matrix = rgb ? 6 : gst_video_color_matrix_to_iso(cm->matrix);
    c.global_flags |= QUOR_GLOBAL_VIDEO_SIGNAL;
    c.video_format = 5;
    c.video_range = !rgb && cm->range == GST_VIDEO_COLOR_RANGE_0_255 ? 1 : 0;
    /* The three codes are written together or not at all. If one of them has no ISO code (0), all
       three stay zero, while the range and the video format are still signalled. */
    if (primaries >= 1 && primaries <= 255 && transfer >= 1 && transfer <= 255 && matrix >= 1 && matrix <= 255) {
      c.colour_primaries = (int32_t)primaries;
      c.transfer_characteristics = (int32_t)transfer;
      c.matrix_coefficients = (int32_t)matrix;
    }
  }
  c.global_flags |= QUOR_GLOBAL_LEVEL_FIELDS;
  /* The level fields tell the library what to expect when it picks the level. The first pass has
     no target, and its own output says nothing about the final rate, so 0 goes in. */
  c.level_bitrate = enc->pass == PASS_FIRST ? 0 : (int32_t)MIN((guint64)enc->bitrate * 1000, G_MAXINT32);
  /* These flags repeat the first three of vol_flags in frame_settings. Keep the two places in
     step, since the level is announced here and the tools are switched on there for each picture. */
  c.level_vol_flags = (enc->quarter_sample ? QUOR_VOL_QUARTER_SAMPLE : 0) | (enc->gmc ? QUOR_VOL_GMC : 0) |
                      (enc->mpeg_quant ? QUOR_VOL_MPEG_QUANT : 0);
  /* The new encoder comes back in c.handle, not in the return value, which is negative on failure.
     The debug text carries the size, rate and pass because a refusal may come from any of them. */
  r = quor_encore(NULL, QUOR_OP_CREATE, &c, NULL);
  if (r < 0) {
    GST_ELEMENT_ERROR(enc, LIBRARY, INIT, ("The encoder refused the settings (error %d).", r),
                      ("%dx%d, %d/%d frames per second, pass %d", c.width, c.height, fps_n, fps_d, enc->pass));
    return FALSE;
  }
  enc->handle = c.handle;
  /* a packed output holds a reference and the B-frame behind it: room for two frames */
  enc->buffer_size = QUOR_ENC_MAX_FRAME_BYTES(c.width, c.height) * (enc->packed ? 2 : 1);
  /* One buffer serves each call of the library, and push_output copies the bytes out before the
     next call overwrites them. g_malloc ends the program when memory runs out, so there is no null
     check. */
  enc->buffer = g_malloc(enc->buffer_size);
  /* Counts the pictures given to this encoder. encode_one derives the expected header time from
     it, so it has to restart at 0 together with the encoder. */
  enc->frames_in = 0;
  enc->have_layer = FALSE;
  enc->caps_sent = FALSE;
  /* the time base as the encoder reduces it; the layer header, once read, replaces it */
  {
    /* Example: 50/2 has a common divisor of 2 and becomes 25 ticks per second with 1 tick per
       frame. The loop then finds the fewest bits that can hold the resolution, here 5 because 32
       is the first power of two not below 25; 30000 needs 15. push_output needs these numbers to
       read picture headers. */
    const int g = gcd(fps_n, fps_d);
    int bits = 1;
    enc->layer.time_resolution = fps_n / g;
    enc->layer.fixed_ticks = fps_d / g;
    while (bits < 16 && (1 << bits) < enc->layer.time_resolution) ++bits;
    enc->layer.time_bits = bits;
  }
  return TRUE;
}

/* Nothing is created yet because the size and rate are unknown before set_format. The encoder is
   made there, or in handle_frame after a flush or an end of stream. */
static gboolean gst_quor_enc_start(GstVideoEncoder *encoder) {
  GstQuorEnc *enc = GST_QUOR_ENC(encoder);
  enc->handle = NULL;
  return TRUE;
}

/* Pictures still inside the encoder are discarded, not coded. At a regular end of the stream
   gst_quor_enc_finish has already drained them. */
static gboolean gst_quor_enc_stop(GstVideoEncoder *encoder) {
  GstQuorEnc *enc = GST_QUOR_ENC(encoder);
  destroy_encoder(enc);
  if (enc->input_state) {
    gst_video_codec_state_unref(enc->input_state);
    enc->input_state = NULL;
  }
  return TRUE;
}

/* Declared ahead because set_format has to empty the old encoder before it makes a new one. */
static GstFlowReturn drain(GstQuorEnc *enc);

/* Called by the base class with the first caps and again when they change. On a change the old
   encoder is emptied and ended while enc->input_state still describes its pictures, because drain
   reads the format from there. Only then is the new state stored and a new encoder created. */
static gboolean gst_quor_enc_set_format(GstVideoEncoder *encoder, GstVideoCodecState *state) {
  GstQuorEnc *enc = GST_QUOR_ENC(encoder);
  const GstVideoInfo *info = &state->info;
  if (enc->handle) {
    drain(enc);
    if (!destroy_encoder(enc)) return FALSE;
  }
  /* The caps template cannot rule out odd sizes, so they are refused here with a message that
     names the size. */
  if ((GST_VIDEO_INFO_WIDTH(info) & 1) || (GST_VIDEO_INFO_HEIGHT(info) & 1)) {
    GST_ELEMENT_ERROR(enc, STREAM, FORMAT, ("The picture size %dx%d is odd; the encoder takes even sizes only.",
                                            GST_VIDEO_INFO_WIDTH(info), GST_VIDEO_INFO_HEIGHT(info)),
                      (NULL));
    return FALSE;
  }
  if (!csp_of(GST_VIDEO_INFO_FORMAT(info))) return FALSE;
  if (enc->input_state) gst_video_codec_state_unref(enc->input_state);
  /* The element keeps its own reference: the state is read for each picture and again when
     handle_frame has to recreate the encoder. */
  enc->input_state = gst_video_codec_state_ref(state);
  if (!create_encoder(enc)) return FALSE;
  /* a B-frame's decoding time lies one frame before the first presentation time */
  if (enc->max_bframes > 0 && !enc->packed)
    gst_video_encoder_set_min_pts(encoder, gst_util_uint64_scale(GST_SECOND, enc->fps_d, enc->fps_n));
  {
    /* most pictures the encoder holds: the B-frames plus the one kept back here */
    GstClockTime d = gst_util_uint64_scale(GST_SECOND, (guint64)(enc->max_bframes + 2) * enc->fps_d, enc->fps_n);
    /* The latency can be computed only after create_encoder, which replaces a missing frame rate
       and makes fps_n a valid divisor. With 2 B-frames at 25 frames per second it is 4 frames, or
       160 ms, reported as both minimum and maximum. */
    gst_video_encoder_set_latency(encoder, d, d);
  }
  return TRUE;
}

/* Fills in the flags and the pixel aspect ratio for one call of the library. The caller has
   cleared f beforehand. frame is null on a flush step, and then the field order rests on the caps
   alone. */
static void frame_settings(GstQuorEnc *enc, GstVideoCodecFrame *frame, encoder_frame_params *f) {
  const GstVideoInfo *info = &enc->input_state->info;
  int pw = GST_VIDEO_INFO_PAR_N(info), ph = GST_VIDEO_INFO_PAR_D(info);
  const gboolean interlaced = GST_VIDEO_INFO_IS_INTERLACED(info);
  f->vol_flags = (enc->quarter_sample ? QUOR_VOL_QUARTER_SAMPLE : 0) | (enc->gmc ? QUOR_VOL_GMC : 0) |
                 (enc->mpeg_quant ? QUOR_VOL_MPEG_QUANT : 0) | (interlaced ? QUOR_VOL_INTERLACED : 0);
  /* 1 is the code for square pixels. It also stands when the caps give no usable ratio. */
  f->aspect_ratio_info = 1;
  if (pw > 0 && ph > 0 && pw != ph) {
    /* Each row is the code from the MPEG-4 standard followed by width and height of the pixel.
       Caps of 24:22 are reduced to 12:11, match the first row and give code 2. The reduction has
       to come first, since the rows are in lowest terms. */
    static const int ratio[4][3] = {{2, 12, 11}, {3, 10, 11}, {4, 16, 11}, {5, 40, 33}};
    int k, g = gcd(pw, ph);
    pw /= g;
    ph /= g;
    f->aspect_ratio_info = 0;
    for (k = 0; k < 4; ++k)
      if (pw == ratio[k][1] && ph == ratio[k][2]) f->aspect_ratio_info = ratio[k][0];
    if (!f->aspect_ratio_info) {
      /* Code 15 means the ratio is written out, in eight bits for each number, so larger ones are
         halved until both fit. Rounding up keeps them from reaching 0. Example: 512:255 becomes
         256:128 and then 128:64, close to the original but not exact. */
      while (pw > 255 || ph > 255) {
        pw = (pw + 1) / 2;
        ph = (ph + 1) / 2;
      }
      f->aspect_ratio_info = 15;
      f->par_width = MAX(pw, 1);
      f->par_height = MAX(ph, 1);
    }
  }
  /* interlaced caps: field coding, bottom field first unless the caps or the picture say top */
  const gboolean tff =
      interlaced && (GST_VIDEO_INFO_FIELD_ORDER(info) == GST_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST ||
                     (frame && GST_BUFFER_FLAG_IS_SET(frame->input_buffer, GST_VIDEO_BUFFER_FLAG_TFF)));
  /* The initializer goes by position, so this list has to follow the member order of press_tools.
     A member inserted there would shift the values without an error from the compiler wherever the
     types convert. */
  const press_tools t = {enc->quality, enc->vhq_level, enc->bframe_rd, enc->quarter_sample, enc->gmc,
                         enc->max_bframes, enc->trellis, enc->turbo, enc->chroma_motion, enc->bframe_strict,
                         enc->bframe_direct};
  f->vop_flags = (tff ? QUOR_VOP_TOP_FIELD_FIRST : 0) | press_tools_vop_flags(&t);
  f->motion_flags = press_tools_motion_flags(&t);
}

/* Caps with the stream headers of the first output, sent before its buffer. */
static gboolean send_caps(GstQuorEnc *enc, const uint8_t *data, int size) {
  GstVideoEncoder *encoder = GST_VIDEO_ENCODER(enc);
  GstVideoCodecState *out;
  GstCaps *caps;
  /* 0xB3 starts a group of pictures and 0xB6 a picture, so the stream headers are the bytes before
     whichever comes first. With a group at 40 and a picture at 47 the cut is at 40. Without a
     group the picture's position is taken, and without either nothing goes into the caps. */
  long end = m4v_find_code(data, (size_t)size, 0, 0xB3);
  long vop = m4v_find_code(data, (size_t)size, 0, 0xB6);
  if (end < 0 || (vop >= 0 && vop < end)) end = vop;
  if (m4v_read_layer(data, (size_t)size, &enc->layer) == 0) enc->have_layer = TRUE;
  caps = gst_caps_new_simple("video/mpeg", "mpegversion", G_TYPE_INT, 4, "systemstream", G_TYPE_BOOLEAN, FALSE, NULL);
  out = gst_video_encoder_set_output_state(encoder, caps, enc->input_state);
  if (end > 0) {
    GstBuffer *codec_data = gst_buffer_new_memdup(data, (gsize)end);
    /* The caps take their own reference to the buffer, so the local one is dropped right after.
       This has to happen before the negotiate call, which sends the caps downstream. */
    gst_caps_set_simple(out->caps, "codec_data", GST_TYPE_BUFFER, codec_data, NULL);
    gst_buffer_unref(codec_data);
  }
  gst_video_codec_state_unref(out);
  enc->caps_sent = TRUE;
  return gst_video_encoder_negotiate(encoder);
}

/* Hands one coded frame downstream, matched to its picture by the time in its header. */
static GstFlowReturn push_output(GstQuorEnc *enc, int bytes, int keyframe) {
  GstVideoEncoder *encoder = GST_VIDEO_ENCODER(enc);
  GstVideoCodecFrame *frame = NULL;
  m4v_picture pic;
  GList *l;
  GstClockTime *dts;
  /* Caps have to reach downstream before the first buffer. The layer read in there is also used
     just below to parse the picture header, so the order of the two steps matters. */
  if (!enc->caps_sent && !send_caps(enc, enc->buffer, bytes)) return GST_FLOW_NOT_NEGOTIATED;
  /* packed: the outputs go to the pictures in input order, one each (the container has no
   * reordering; a reference travels with the B-frame after it, a placeholder fills its slot) */
  if (m4v_read_picture(enc->buffer, (size_t)bytes, &enc->layer, &pic) == 0) {
    for (l = enc->packed ? NULL : enc->pending.head; l; l = l->next) {
      GstVideoCodecFrame *f = l->data;
      /* encode_one stores the ticks plus one. Taking the one off again turns a picture without a
         stored value into -1, which equals no header time. */
      if (GPOINTER_TO_INT(gst_video_codec_frame_get_user_data(f)) - 1 == pic.ticks) {
        frame = f;
        break;
      }
    }
    /* Picture type 0 is an intra picture, so it is marked as a key frame even if the library's
       flag did not say so. */
    if (pic.type == 0) keyframe = 1;
  }
  /* Used for packed streams, and as a fallback when the header cannot be read or no time matches:
     the oldest waiting picture gets the bytes. */
  if (!frame) frame = g_queue_peek_head(&enc->pending);
  if (!frame) {
    GST_WARNING_OBJECT(enc, "coded frame without a picture waiting: dropped");
    return GST_FLOW_OK;
  }
  g_queue_remove(&enc->pending, frame);
  frame->output_buffer = gst_buffer_new_memdup(enc->buffer, (gsize)bytes);
  if (keyframe)
    GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
  else
    GST_VIDEO_CODEC_FRAME_UNSET_SYNC_POINT(frame);
  /* The n-th output takes the time of the n-th input, less one frame when B-frames are reordered.
     At 25 frames per second, inputs at 40, 80, 120 and 160 ms coded as I, P, B, B leave with
     presentation times 40, 160, 80, 120 and decoding times 0, 40, 80, 120. Decoding times rise
     steadily and none lies after its presentation time. */
  dts = g_queue_pop_head(&enc->input_pts);
  if (dts) {
    GstClockTime d = *dts, back = 0;
    g_free(dts);
    if (enc->max_bframes > 0 && !enc->packed) back = gst_util_uint64_scale(GST_SECOND, enc->fps_d, enc->fps_n);
    /* Time stamps are unsigned, so a time less than one frame from zero is set to 0 rather than
       wrapping round. An input without a valid time leaves the decoding time untouched. */
    if (GST_CLOCK_TIME_IS_VALID(d)) frame->dts = d >= back ? d - back : 0;
  }
  /* the frame's reference from the pending list goes with it */
  return gst_video_encoder_finish_frame(encoder, frame);
}

/* One call of the library: a picture (frame given) or a flush step (frame null). Returns the
 * library's result in *result. */
static GstFlowReturn encode_one(GstQuorEnc *enc, GstVideoCodecFrame *frame, int type, int *result) {
  encoder_frame_params f;
  encoder_frame_stats st;
  GstVideoFrame vframe;
  gboolean mapped = FALSE;
  int r;
  memset(&f, 0, sizeof f);
  f.version = QUOR_VERSION;
  f.type = type;
  /* Has to follow the memset of f, which would wipe the flags and the aspect ratio. */
  frame_settings(enc, frame, &f);
  f.bitstream = enc->buffer;
  f.length = enc->buffer_size;
  if (frame) {
    const GstVideoInfo *info = &enc->input_state->info;
    GstClockTime *pts;
    /* If mapping fails nothing has been queued yet, so pending and input_pts still match each
       other. *result is not set on this path, and callers look at the returned flow value first. */
    if (!gst_video_frame_map(&vframe, (GstVideoInfo *)info, frame->input_buffer, GST_MAP_READ)) {
      GST_ELEMENT_ERROR(enc, STREAM, ENCODE, ("The input picture could not be read."), (NULL));
      return GST_FLOW_ERROR;
    }
    mapped = TRUE;
    f.input.csp = csp_of(GST_VIDEO_INFO_FORMAT(info));
    if (f.input.csp == QUOR_CSP_PLANAR) {
      /* Looked up by component, so YV12 with its V plane ahead of U comes out right. Pointers and
         strides are taken from the mapped frame and not computed from the width, which lets
         upstream use its own padding. */
      f.input.plane[0] = GST_VIDEO_FRAME_COMP_DATA(&vframe, GST_VIDEO_COMP_Y);
      f.input.plane[1] = GST_VIDEO_FRAME_COMP_DATA(&vframe, GST_VIDEO_COMP_U);
      f.input.plane[2] = GST_VIDEO_FRAME_COMP_DATA(&vframe, GST_VIDEO_COMP_V);
      f.input.stride[0] = GST_VIDEO_FRAME_COMP_STRIDE(&vframe, GST_VIDEO_COMP_Y);
      f.input.stride[1] = f.input.stride[2] = GST_VIDEO_FRAME_COMP_STRIDE(&vframe, GST_VIDEO_COMP_U);
    } else {
      f.input.plane[0] = GST_VIDEO_FRAME_PLANE_DATA(&vframe, 0);
      f.input.stride[0] = GST_VIDEO_FRAME_PLANE_STRIDE(&vframe, 0);
    }
    /* the ticks its picture header will carry, to find it when its bytes come out */
    {
      /* At 30000/1001 picture 1 gets 1001 ticks and picture 30 gets 30030 % 30000 = 30, because a
         picture header holds only the part within the second. The product is formed in 64 bits so
         that long streams do not overflow it. */
      const gint64 stamp = enc->frames_in * (gint64)enc->layer.fixed_ticks;
      const int ticks = enc->layer.time_resolution > 0 ? (int)(stamp % enc->layer.time_resolution) : 0;
      gst_video_codec_frame_set_user_data(frame, GINT_TO_POINTER(ticks + 1), NULL);
    }
    /* Queued before the library is called, since without reordering the output of this same
       picture may come straight back and push_output has to find it. The list takes a reference of
       its own. */
    g_queue_push_tail(&enc->pending, gst_video_codec_frame_ref(frame));
    pts = g_new(GstClockTime, 1);
    *pts = frame->pts;
    g_queue_push_tail(&enc->input_pts, pts);
    enc->frames_in++;
  } else {
    /* A null input tells the library that no picture follows and that it should hand out one it
       still holds. */
    f.input.csp = QUOR_CSP_NULL;
  }
  memset(&st, 0, sizeof st);
  st.version = QUOR_VERSION;
  r = quor_encore(enc->handle, QUOR_OP_ENCODE, &f, &st);
  /* The plane pointers in f are valid until this unmap, so it comes after the encode call. A flush
     step has nothing mapped. */
  if (mapped) gst_video_frame_unmap(&vframe);
  *result = r;
  if (r > 0) return push_output(enc, r, f.out_flags & QUOR_OUT_KEYFRAME);
  if (r < 0 && r != QUOR_E_END_OF_STREAM) {
    GST_ELEMENT_ERROR(enc, STREAM, ENCODE, ("Encoding failed (error %d).", r), (NULL));
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}

/* Decides how much freedom the library gets. Quality 0 codes key frames only, and a key frame
   requested from outside comes next, ahead of the rule for the last picture. That rule forces a
   P-frame when B-frames are in use, as a B-frame at the end would lack the reference after it.
   Otherwise the library chooses. */
static int frame_type(GstQuorEnc *enc, GstVideoCodecFrame *frame, gboolean last) {
  if (enc->quality == 0) return QUOR_TYPE_IVOP;
  if (GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame)) return QUOR_TYPE_IVOP;
  if (last && enc->max_bframes > 0) return QUOR_TYPE_PVOP;
  return QUOR_TYPE_AUTO;
}

/* Codes the held picture as the last one, then empties the encoder. */
static GstFlowReturn drain(GstQuorEnc *enc) {
  GstFlowReturn ret = GST_FLOW_OK;
  int r = 0, guard = 0;
  if (!enc->handle) return GST_FLOW_OK;
  if (enc->held) {
    GstVideoCodecFrame *held = enc->held;
    /* Taken out of the element before coding, so an error on the way cannot leave a pointer to a
       picture whose reference is dropped below. */
    enc->held = NULL;
    ret = encode_one(enc, held, frame_type(enc, held, TRUE), &r);
    gst_video_codec_frame_unref(held);
    if (ret != GST_FLOW_OK) return ret;
  }
  /* Each round brings out at most one frame. The loop ends when the library reports the end with a
     negative result. The guard limits the rounds in case that report does not come, with several
     times more than the B-frames it can hold. */
  do {
    ret = encode_one(enc, NULL, 0, &r);
  } while (ret == GST_FLOW_OK && r >= 0 && ++guard < 4 * (QUOR_ENC_MAX_BFRAMES + 2));
  /* pictures no output came for (none are expected) go out as dropped */
  while (ret == GST_FLOW_OK && !g_queue_is_empty(&enc->pending)) {
    GstVideoCodecFrame *f = g_queue_pop_head(&enc->pending);
    GST_WARNING_OBJECT(enc, "no coded frame for the picture at %" GST_TIME_FORMAT, GST_TIME_ARGS(f->pts));
    /* One time is dropped with each picture, which keeps the two queues the same length. A frame
       finished without an output buffer counts as dropped in the base class. */
    g_free(g_queue_pop_head(&enc->input_pts));
    ret = gst_video_encoder_finish_frame(GST_VIDEO_ENCODER(enc), f);
  }
  return ret;
}

/* Runs one picture behind: with inputs A and B the first call just holds A, the second codes A and
   holds B, and finish codes B as the last one. The flow value returned therefore belongs to the
   previous picture. */
static GstFlowReturn gst_quor_enc_handle_frame(GstVideoEncoder *encoder, GstVideoCodecFrame *frame) {
  GstQuorEnc *enc = GST_QUOR_ENC(encoder);
  GstFlowReturn ret = GST_FLOW_OK;
  int r;
  /* The handle is null after a flush or an end of stream, when no new caps need to arrive. The
     stored input state is then enough to make a new encoder. On failure the frame has to be
     released here, as this function owns the reference. */
  if (!enc->handle && (!enc->input_state || !create_encoder(enc))) {
    gst_video_codec_frame_unref(frame);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  if (enc->held) {
    GstVideoCodecFrame *held = enc->held;
    enc->held = NULL;
    ret = encode_one(enc, held, frame_type(enc, held, FALSE), &r);
    gst_video_codec_frame_unref(held);
  }
  enc->held = frame; /* the reference handed in */
  return ret;
}

/* Called by the base class at the end of the stream. The encoder is ended even if draining failed,
   and a failure to end it takes precedence over the result of the drain. */
static GstFlowReturn gst_quor_enc_finish(GstVideoEncoder *encoder) {
  GstQuorEnc *enc = GST_QUOR_ENC(encoder);
  GstFlowReturn ret = drain(enc);
  /* a first pass writes its statistics when the encoder ends; frames after this start a new
   * encoder */
  if (enc->handle && !destroy_encoder(enc)) return GST_FLOW_ERROR;
  return ret;
}

/* Called on a flushing seek. What is still in the encoder belongs to the old position, so it is
   thrown away instead of drained. */
static gboolean gst_quor_enc_flush(GstVideoEncoder *encoder) {
  GstQuorEnc *enc = GST_QUOR_ENC(encoder);
  destroy_encoder(enc); /* the next frame starts a new encoder, with a key frame */
  return TRUE;
}

/* Announces support for the video meta, so upstream may deliver pictures with its own strides and
   plane offsets. This holds because encode_one reads both from the mapped frame. */
static gboolean gst_quor_enc_propose_allocation(GstVideoEncoder *encoder, GstQuery *query) {
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL);
  return GST_VIDEO_ENCODER_CLASS(parent_class)->propose_allocation(encoder, query);
}

/* Only stores the value, under the object lock. Settings that go into the create parameters take
   effect with the next encoder, not the running one. */
static void gst_quor_enc_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstQuorEnc *enc = GST_QUOR_ENC(object);
  GST_OBJECT_LOCK(enc);
  switch (id) {
    case PROP_BITRATE: enc->bitrate = g_value_get_uint(value); break;
    case PROP_QUANTIZER: enc->quantizer = g_value_get_double(value); break;
    case PROP_PASS: enc->pass = g_value_get_enum(value); break;
    case PROP_STATS_FILE:
      g_free(enc->stats_file);
      enc->stats_file = g_value_dup_string(value);
      /* A null name falls back to the default, so stats_file is never null when create_encoder
         hands it to the library. */
      if (!enc->stats_file) enc->stats_file = g_strdup(DEFAULT_STATS_FILE);
      break;
    case PROP_MAX_BFRAMES: enc->max_bframes = g_value_get_int(value); break;
    case PROP_KEY_INTERVAL: enc->key_interval = g_value_get_int(value); break;
    case PROP_QUALITY: enc->quality = g_value_get_int(value); break;
    case PROP_VHQ_LEVEL: enc->vhq_level = g_value_get_int(value); break;
    case PROP_QUARTER_SAMPLE: enc->quarter_sample = g_value_get_boolean(value); break;
    case PROP_GMC: enc->gmc = g_value_get_boolean(value); break;
    case PROP_TRELLIS: enc->trellis = g_value_get_boolean(value); break;
    case PROP_CHROMA_MOTION: enc->chroma_motion = g_value_get_boolean(value); break;
    case PROP_BFRAME_RD: enc->bframe_rd = g_value_get_boolean(value); break;
    case PROP_TURBO: enc->turbo = g_value_get_boolean(value); break;
    case PROP_BFRAME_STRICT: enc->bframe_strict = g_value_get_boolean(value); break;
    case PROP_BFRAME_DIRECT: enc->bframe_direct = g_value_get_boolean(value); break;
    case PROP_CLOSED_GOP: enc->closed_gop = g_value_get_boolean(value); break;
    case PROP_MPEG_QUANT: enc->mpeg_quant = g_value_get_boolean(value); break;
    case PROP_BQUANT_RATIO: enc->bquant_ratio = g_value_get_int(value); break;
    case PROP_BQUANT_OFFSET: enc->bquant_offset = g_value_get_int(value); break;
    case PROP_THREADS: enc->threads = g_value_get_int(value); break;
    case PROP_SLICES: enc->slices = g_value_get_int(value); break;
    case PROP_COLORIMETRY: enc->colorimetry = g_value_get_boolean(value); break;
    case PROP_PACKED: enc->packed = g_value_get_boolean(value); break;
    case PROP_DRIFT_REFRESH: enc->drift_refresh = g_value_get_enum(value); break;
    case PROP_DATA_PARTITIONED: enc->data_partitioned = g_value_get_boolean(value); break;
    case PROP_REVERSIBLE_VLC: enc->reversible_vlc = g_value_get_boolean(value); break;
    case PROP_IDCT: enc->idct = g_value_get_enum(value); break;
    case PROP_PRESET: {
      const int k = g_value_get_enum(value);
      /* The value indexes press_presets, so it is checked against the table size before use. */
      if (k >= 0 && k < PRESS_PRESET_COUNT) {
        enc->preset = k;
        set_tools(enc, &press_presets[k].tools);
      }
      break;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(enc);
}

static void gst_quor_enc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstQuorEnc *enc = GST_QUOR_ENC(object);
  GST_OBJECT_LOCK(enc);
  switch (id) {
    case PROP_BITRATE: g_value_set_uint(value, enc->bitrate); break;
    case PROP_QUANTIZER: g_value_set_double(value, enc->quantizer); break;
    case PROP_PASS: g_value_set_enum(value, enc->pass); break;
    case PROP_STATS_FILE: g_value_set_string(value, enc->stats_file); break;
    case PROP_MAX_BFRAMES: g_value_set_int(value, enc->max_bframes); break;
    case PROP_KEY_INTERVAL: g_value_set_int(value, enc->key_interval); break;
    case PROP_QUALITY: g_value_set_int(value, enc->quality); break;
    case PROP_VHQ_LEVEL: g_value_set_int(value, enc->vhq_level); break;
    case PROP_QUARTER_SAMPLE: g_value_set_boolean(value, enc->quarter_sample); break;
    case PROP_GMC: g_value_set_boolean(value, enc->gmc); break;
    case PROP_TRELLIS: g_value_set_boolean(value, enc->trellis); break;
    case PROP_CHROMA_MOTION: g_value_set_boolean(value, enc->chroma_motion); break;
    case PROP_BFRAME_RD: g_value_set_boolean(value, enc->bframe_rd); break;
    case PROP_TURBO: g_value_set_boolean(value, enc->turbo); break;
    case PROP_BFRAME_STRICT: g_value_set_boolean(value, enc->bframe_strict); break;
    case PROP_BFRAME_DIRECT: g_value_set_boolean(value, enc->bframe_direct); break;
    case PROP_CLOSED_GOP: g_value_set_boolean(value, enc->closed_gop); break;
    case PROP_MPEG_QUANT: g_value_set_boolean(value, enc->mpeg_quant); break;
    case PROP_BQUANT_RATIO: g_value_set_int(value, enc->bquant_ratio); break;
    case PROP_BQUANT_OFFSET: g_value_set_int(value, enc->bquant_offset); break;
    case PROP_THREADS: g_value_set_int(value, enc->threads); break;
    case PROP_SLICES: g_value_set_int(value, enc->slices); break;
    case PROP_COLORIMETRY: g_value_set_boolean(value, enc->colorimetry); break;
    case PROP_PACKED: g_value_set_boolean(value, enc->packed); break;
    /* Reports the preset chosen last. It does not change when single tool properties are set
       afterwards, so the tools in use may differ from it. */
    case PROP_PRESET: g_value_set_enum(value, enc->preset); break;
    case PROP_DRIFT_REFRESH: g_value_set_enum(value, enc->drift_refresh); break;
    case PROP_DATA_PARTITIONED: g_value_set_boolean(value, enc->data_partitioned); break;
    case PROP_REVERSIBLE_VLC: g_value_set_boolean(value, enc->reversible_vlc); break;
    case PROP_IDCT: g_value_set_enum(value, enc->idct); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(enc);
}

static void gst_quor_enc_class_init(GstQuorEncClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstVideoEncoderClass *venc_class = GST_VIDEO_ENCODER_CLASS(klass);
  /* The mutable-ready flag tells applications to change properties in the READY state or below,
     since create_encoder reads many of them just once for each encoder. */
  const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY;
  /* Default values of the tool properties come from the preset table. A change to the table then
     reaches both these specs and set_tools in gst_quor_enc_init. */
  const press_tools *defaults = &press_presets[PRESS_PRESET_DEFAULTS].tools;

  gobject_class->set_property = gst_quor_enc_set_property;
  gobject_class->get_property = gst_quor_enc_get_property;
  gobject_class->finalize = gst_quor_enc_finalize;

  /* first: a preset sets the tool properties installed after it (gst-inspect lists it first) */
  g_object_class_install_property(
      gobject_class, PROP_PRESET,
      g_param_spec_enum("preset", "Preset",
                        "quor-press's named tool sets; sets quality, vhq-level, bframe-rd, quarter-sample, gmc, "
                        "max-bframes, trellis, turbo, chroma-motion, bframe-strict and bframe-early-direct (properties after "
                        "it change it)",
                        GST_TYPE_QUOR_ENC_PRESET, PRESS_PRESET_DEFAULTS, rw));
  g_object_class_install_property(
      gobject_class, PROP_BITRATE,
      g_param_spec_uint("bitrate", "Bit rate", "Target bit rate in kbit/s (0: constant quantizer in one pass)", 0,
                        G_MAXINT32 / 1000, DEFAULT_BITRATE, rw));
  g_object_class_install_property(
      gobject_class, PROP_QUANTIZER,
      g_param_spec_double("quantizer", "Quantizer", "Constant quantizer of a one-pass encode without bit rate", 1.0,
                          31.0, DEFAULT_QUANTIZER, rw));
  g_object_class_install_property(gobject_class, PROP_PASS,
                                  g_param_spec_enum("pass", "Pass", "Rate control pass", GST_TYPE_QUOR_ENC_PASS,
                                                    DEFAULT_PASS, rw));
  g_object_class_install_property(
      gobject_class, PROP_STATS_FILE,
      g_param_spec_string("stats-file", "Statistics file", "Two-pass statistics file (written by the first pass)",
                          DEFAULT_STATS_FILE, rw));
  g_object_class_install_property(
      gobject_class, PROP_MAX_BFRAMES,
      g_param_spec_int("max-bframes", "Max B-frames", "Most consecutive B-frames (0: none)", 0, QUOR_ENC_MAX_BFRAMES,
                       defaults->max_bframes, rw));
  g_object_class_install_property(
      gobject_class, PROP_KEY_INTERVAL,
      g_param_spec_int("key-interval", "Key interval", "Most frames from one key frame to the next (0: 10 seconds)", 0,
                       G_MAXINT32, DEFAULT_KEY_INTERVAL, rw));
  g_object_class_install_property(
      gobject_class, PROP_QUALITY,
      g_param_spec_int("quality", "Quality", "Motion search quality (0: key frames only ... 6: best)", 0, 6,
                       defaults->quality, rw));
  g_object_class_install_property(
      gobject_class, PROP_VHQ_LEVEL,
      g_param_spec_int("vhq-level", "Rate-distortion level",
                       "Rate-distortion decisions (0: none, 1: modes, 2 ... 4: also the vector refinements)", 0, 4,
                       defaults->vhqmode, rw));
  g_object_class_install_property(gobject_class, PROP_QUARTER_SAMPLE,
                                  g_param_spec_boolean("quarter-sample", "Quarter sample",
                                                       "Quarter-sample motion compensation", defaults->qpel, rw));
  g_object_class_install_property(
      gobject_class, PROP_GMC, g_param_spec_boolean("gmc", "GMC", "Global motion compensation", defaults->gmc, rw));
  g_object_class_install_property(
      gobject_class, PROP_TRELLIS, g_param_spec_boolean("trellis", "Trellis", "Trellis quantization", defaults->trellis, rw));
  g_object_class_install_property(gobject_class, PROP_CHROMA_MOTION,
                                  g_param_spec_boolean("chroma-motion", "Chroma motion",
                                                       "Chroma in the motion search", defaults->chroma_me, rw));
  g_object_class_install_property(gobject_class, PROP_BFRAME_RD,
                                  g_param_spec_boolean("bframe-rd", "B-frame rate-distortion",
                                                       "Rate-distortion decisions in B-frames", defaults->bvhq, rw));
  g_object_class_install_property(gobject_class, PROP_TURBO,
                                  g_param_spec_boolean("turbo", "Turbo",
                                                       "Faster motion refinements at some cost in quality", defaults->turbo, rw));
  g_object_class_install_property(
      gobject_class, PROP_BFRAME_STRICT,
      g_param_spec_boolean("bframe-strict", "Strict B-frame interpolation",
                           "B-frames refine the interpolated vectors only where they start best", defaults->bstrict, rw));
  g_object_class_install_property(
      gobject_class, PROP_BFRAME_DIRECT,
      g_param_spec_boolean("bframe-early-direct", "Early B-frame direct mode",
                           "B-frames take direct mode without further search where its cost is already low",
                           defaults->bdirect, rw));
  g_object_class_install_property(gobject_class, PROP_CLOSED_GOP,
                                  g_param_spec_boolean("closed-gop", "Closed GOP",
                                                       "No B-frame refers across a key frame", TRUE, rw));
  g_object_class_install_property(gobject_class, PROP_MPEG_QUANT,
                                  g_param_spec_boolean("mpeg-quant", "MPEG quantization",
                                                       "MPEG quantization with the default matrices instead of H.263",
                                                       FALSE, rw));
  g_object_class_install_property(gobject_class, PROP_BQUANT_RATIO,
                                  g_param_spec_int("bquant-ratio", "B quantizer ratio",
                                                   "B-frame quantizer ratio in percent", 0, 1000, DEFAULT_BQUANT_RATIO,
                                                   rw));
  g_object_class_install_property(gobject_class, PROP_BQUANT_OFFSET,
                                  g_param_spec_int("bquant-offset", "B quantizer offset",
                                                   "B-frame quantizer offset in hundredths", -1000, 1000,
                                                   DEFAULT_BQUANT_OFFSET, rw));
  g_object_class_install_property(
      gobject_class, PROP_THREADS,
      g_param_spec_int("threads", "Threads", "Threads to code slices on (0: one per processor)", 0, 64, 0, rw));
  g_object_class_install_property(
      gobject_class, PROP_SLICES,
      g_param_spec_int("slices", "Slices", "Video packets per frame (threads work on slices)", 1, 512, 1, rw));
  g_object_class_install_property(
      gobject_class, PROP_DRIFT_REFRESH,
      g_param_spec_enum("drift-refresh", "Drift refresh",
                        "Rotating intra macroblocks in P-frames at low quantizers, against other decoders' drift",
                        GST_TYPE_QUOR_ENC_DRIFT, DRIFT_AUTO, rw));
  g_object_class_install_property(
      gobject_class, PROP_DATA_PARTITIONED,
      g_param_spec_boolean("data-partitioned", "Data partitioning",
                           "Headers and vectors ahead of the texture in each video packet (not with interlacing)",
                           FALSE, rw));
  g_object_class_install_property(
      gobject_class, PROP_REVERSIBLE_VLC,
      g_param_spec_boolean("reversible-vlc", "Reversible codes",
                           "Texture codes readable backward from a packet's end (implies data partitioning)", FALSE,
                           rw));
  g_object_class_install_property(gobject_class, PROP_IDCT,
                                  g_param_spec_enum("idct", "Inverse DCT", "Inverse DCT of the reconstruction",
                                                    GST_TYPE_QUOR_ENC_IDCT, IDCT_ACCURATE, rw));
  g_object_class_install_property(
      gobject_class, PROP_PACKED,
      g_param_spec_boolean("packed", "Packed B-frames",
                           "Each B-frame in the buffer of the reference after it, a placeholder in its own slot: "
                           "for AVI files and players that cannot reorder (not for MP4 or Matroska)",
                           FALSE, rw));
  g_object_class_install_property(
      gobject_class, PROP_COLORIMETRY,
      g_param_spec_boolean("colorimetry", "Colorimetry",
                           "Write the caps' range, primaries, transfer and matrix into the stream headers", FALSE,
                           rw));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "quor MPEG-4 video encoder", "Codec/Encoder/Video",
                                        "Encodes MPEG-4 video (Simple and Advanced Simple profile) with quor",
                                        "quor developers");

  /* The base class calls start, then set_format, then handle_frame for each picture, and finish at
     the end of the stream. flush can come in between and stop ends the run. */
  venc_class->start = GST_DEBUG_FUNCPTR(gst_quor_enc_start);
  venc_class->stop = GST_DEBUG_FUNCPTR(gst_quor_enc_stop);
  venc_class->set_format = GST_DEBUG_FUNCPTR(gst_quor_enc_set_format);
  venc_class->handle_frame = GST_DEBUG_FUNCPTR(gst_quor_enc_handle_frame);
  venc_class->finish = GST_DEBUG_FUNCPTR(gst_quor_enc_finish);
  venc_class->flush = GST_DEBUG_FUNCPTR(gst_quor_enc_flush);
  venc_class->propose_allocation = GST_DEBUG_FUNCPTR(gst_quor_enc_propose_allocation);

  GST_DEBUG_CATEGORY_INIT(quorenc_debug, "quorenc", 0, "quor MPEG-4 video encoder");
  /* Marks the four enum types as part of the plugin's interface, so that GStreamer's documentation
     tools list them with their values. */
  gst_type_mark_as_plugin_api(GST_TYPE_QUOR_ENC_PASS, 0);
  gst_type_mark_as_plugin_api(GST_TYPE_QUOR_ENC_PRESET, 0);
  gst_type_mark_as_plugin_api(GST_TYPE_QUOR_ENC_DRIFT, 0);
  gst_type_mark_as_plugin_api(GST_TYPE_QUOR_ENC_IDCT, 0);
}
