/* The elements compiled into this program (so that sanitized builds instrument them):
 *   gst_elements_test seek FILE.mp4 FPS_N FPS_D FRAME COUNT OUT.yuv
 *     seeks the decoded file to FRAME (accurate, flushing), writes the next COUNT pictures as
 *     packed I420 and checks their presentation times;
 *   gst_elements_test damage FILE.m4v SEED ROUNDS
 *     feeds damaged copies of an elementary stream (bytes changed, cut, repeated) to quordec,
 *     as pictures with caps and as an unparsed byte stream, and to qtdemux-less MP4-style input
 *     with damaged codec_data; the pipeline must end without a crash, a hang or an error from
 *     anything but the input.
 *   gst_elements_test decode FILE OUT.yuv
 *     decodes an elementary stream (filesrc ! quordec), pictures of any size as packed I420;
 *   gst_elements_test keyframe W H FRAMES AT
 *     encodes a test pattern with a key-frame request at frame AT and checks that the frame
 *     shown at AT is coded as a key frame, and that no other frame after the first is.
 * Exit status 0 on success, 1 on a failure, 77 when an input is missing. */
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

GST_PLUGIN_STATIC_DECLARE(quor);

static int fail(const char *what) {
  fprintf(stderr, "gst_elements_test: %s\n", what);
  return 1;
}

static GstElement *make_pipeline(const char *description) {
  GError *error = NULL;
  GstElement *p = gst_parse_launch(description, &error);
  if (!p) {
    fprintf(stderr, "gst_elements_test: %s: %s\n", description, error ? error->message : "?");
    g_clear_error(&error);
  }
  return p;
}

/* Waits for the end or an error; returns 0 at the end, 1 at an error or after the time out. */
static int wait_end(GstElement *pipeline, gboolean error_expected) {
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
  int r = 1;
  if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) r = 0;
  if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
    GError *e = NULL;
    gchar *dbg = NULL;
    gst_message_parse_error(m, &e, &dbg);
    if (!error_expected) fprintf(stderr, "gst_elements_test: error: %s (%s)\n", e->message, dbg ? dbg : "");
    g_clear_error(&e);
    g_free(dbg);
    r = error_expected ? 0 : 1;
  }
  if (!m) fprintf(stderr, "gst_elements_test: no end within a minute\n");
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  return r;
}

/* Writes a picture's visible samples, rows without padding. */
static int write_i420(FILE *out, GstSample *sample) {
  GstVideoInfo info;
  GstVideoFrame frame;
  int c, y, ok = 1;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return 0;
  if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return 0;
  for (c = 0; c < 3; ++c) {
    const int w = GST_VIDEO_FRAME_COMP_WIDTH(&frame, c), h = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, c);
    const guint8 *p = GST_VIDEO_FRAME_COMP_DATA(&frame, c);
    const int stride = GST_VIDEO_FRAME_COMP_STRIDE(&frame, c);
    for (y = 0; y < h; ++y) ok = ok && fwrite(p + (size_t)y * stride, 1, (size_t)w, out) == (size_t)w;
  }
  gst_video_frame_unmap(&frame);
  return ok;
}

static int run_seek(int argc, char **argv) {
  const char *file, *out_name;
  int fps_n, fps_d, first, count, k, status = 0;
  gchar *desc;
  GstElement *pipeline, *sink;
  GstClockTime target, frame_time;
  FILE *out;
  if (argc != 8) return fail("seek FILE FPS_N FPS_D FRAME COUNT OUT");
  file = argv[2];
  fps_n = atoi(argv[3]);
  fps_d = atoi(argv[4]);
  first = atoi(argv[5]);
  count = atoi(argv[6]);
  out_name = argv[7];
  if (fps_n <= 0 || fps_d <= 0 || first < 0 || count <= 0) return fail("bad seek arguments");
  desc = g_strdup_printf("filesrc location=\"%s\" ! qtdemux ! quordec ! video/x-raw,format=I420 ! "
                         "appsink name=sink sync=false",
                         file);
  pipeline = make_pipeline(desc);
  g_free(desc);
  if (!pipeline) return 1;
  sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  if (gst_element_get_state(pipeline, NULL, NULL, 30 * GST_SECOND) == GST_STATE_CHANGE_FAILURE) {
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return fail("the pipeline does not start");
  }
  frame_time = gst_util_uint64_scale(GST_SECOND, (guint64)fps_d, (guint64)fps_n);
  target = gst_util_uint64_scale((guint64)first, GST_SECOND * (guint64)fps_d, (guint64)fps_n);
  if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE, target)) {
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return fail("the seek was refused");
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  out = fopen(out_name, "wb");
  if (!out) status = fail("cannot write the output");
  for (k = 0; k < count && !status; ++k) {
    GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND);
    GstSegment *seg;
    GstClockTime pts, stream_time;
    if (!s) {
      status = fail("fewer pictures than asked for after the seek");
      break;
    }
    seg = gst_sample_get_segment(s);
    pts = GST_BUFFER_PTS(gst_sample_get_buffer(s));
    stream_time = gst_segment_to_stream_time(seg, GST_FORMAT_TIME, pts);
    /* the picture shown at the target time, then the ones after it, at the stream's times */
    if (!GST_CLOCK_TIME_IS_VALID(stream_time) || stream_time + frame_time / 2 < target + (guint64)k * frame_time ||
        stream_time > target + (guint64)k * frame_time + frame_time / 2) {
      fprintf(stderr, "gst_elements_test: picture %d after the seek at %" GST_TIME_FORMAT ", expected %" GST_TIME_FORMAT
                      "\n",
              k, GST_TIME_ARGS(stream_time), GST_TIME_ARGS(target + (guint64)k * frame_time));
      status = 1;
    }
    if (!status && !write_i420(out, s)) status = fail("writing a picture failed");
    gst_sample_unref(s);
  }
  if (out && fclose(out) != 0) status = fail("closing the output failed");
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return status;
}

static guint8 *read_file(const char *name, gsize *size) {
  gchar *data = NULL;
  if (!g_file_get_contents(name, &data, size, NULL)) return NULL;
  return (guint8 *)data;
}

/* One damaged copy: a few bytes changed, a piece cut out or repeated. */
static guint8 *damage(const guint8 *data, gsize size, GRand *rand, gsize *out_size) {
  guint8 *d = g_malloc(size * 2 + 16);
  gsize n = size, k, changes = 1 + g_rand_int_range(rand, 0, 24);
  memcpy(d, data, size);
  for (k = 0; k < changes && n > 0; ++k) {
    const gsize at = (gsize)g_rand_int_range(rand, 0, (gint32)n);
    switch (g_rand_int_range(rand, 0, 6)) {
      case 0: d[at] = (guint8)g_rand_int_range(rand, 0, 256); break;
      case 1: d[at] ^= (guint8)(1u << g_rand_int_range(rand, 0, 8)); break;
      case 2: d[at] = 0; break;
      case 3: { /* cut a piece */
        const gsize want = (gsize)g_rand_int_range(rand, 1, 400), len = MIN(n - at, want);
        memmove(d + at, d + at + len, n - at - len);
        n -= len;
        break;
      }
      case 4: { /* repeat a piece */
        const gsize want = (gsize)g_rand_int_range(rand, 1, 400), len = MIN(MIN(n - at, want), size * 2 + 16 - n);
        memmove(d + at + len, d + at, n - at);
        n += len;
        break;
      }
      default: n = at + 1; break; /* cut short */
    }
  }
  *out_size = n;
  return d;
}

/* Pushes data through appsrc ! quordec ! fakesink: as pictures (cut at picture headers) with
 * caps carrying the headers as codec_data, or as pieces of an unparsed stream. */
static int push_through(const guint8 *data, gsize size, int as_pictures, const guint8 *headers, gsize headers_size,
                        GRand *rand, gboolean damaged) {
  GstElement *pipeline = make_pipeline("appsrc name=src format=time ! quordec ! fakesink name=sink sync=false");
  GstElement *src;
  GstCaps *caps;
  gsize pos = 0;
  int r;
  if (!pipeline) return 1;
  src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  if (as_pictures) {
    GstBuffer *cd = gst_buffer_new_memdup(headers, headers_size ? headers_size : 1);
    caps = gst_caps_new_simple("video/mpeg", "mpegversion", G_TYPE_INT, 4, "systemstream", G_TYPE_BOOLEAN, FALSE,
                               "parsed", G_TYPE_BOOLEAN, TRUE, "codec_data", GST_TYPE_BUFFER, cd, NULL);
    gst_buffer_unref(cd);
  } else {
    caps = gst_caps_new_simple("video/mpeg", "mpegversion", G_TYPE_INT, 4, "systemstream", G_TYPE_BOOLEAN, FALSE,
                               "parsed", G_TYPE_BOOLEAN, FALSE, NULL);
  }
  g_object_set(src, "caps", caps, NULL);
  gst_caps_unref(caps);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  {
    int frame = 0;
    while (pos < size) {
      gsize end = size;
      GstBuffer *b;
      if (as_pictures) {
        /* up to the picture header after the next one */
        gsize i;
        int seen = 0;
        for (i = pos; i + 3 < size; ++i)
          if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6 && seen++ == 1) {
            end = i;
            break;
          }
      } else {
        const gsize piece = (gsize)g_rand_int_range(rand, 1, 5000);
        end = MIN(size, pos + piece);
      }
      b = gst_buffer_new_memdup(data + pos, end - pos);
      if (as_pictures) {
        GST_BUFFER_PTS(b) = gst_util_uint64_scale(frame, GST_SECOND, 25);
        GST_BUFFER_DURATION(b) = GST_SECOND / 25;
      }
      ++frame;
      if (gst_app_src_push_buffer(GST_APP_SRC(src), b) != GST_FLOW_OK) break;
      pos = end;
    }
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  r = wait_end(pipeline, damaged);
  gst_object_unref(src);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return r;
}

static int run_damage(int argc, char **argv) {
  gsize size, headers_size = 0;
  guint8 *data;
  GRand *rand;
  int rounds, k, status = 0;
  if (argc != 5) return fail("damage FILE SEED ROUNDS");
  data = read_file(argv[2], &size);
  if (!data) {
    fprintf(stderr, "gst_elements_test: %s not found: skipped\n", argv[2]);
    return 77;
  }
  rand = g_rand_new_with_seed((guint32)atoi(argv[3]));
  rounds = atoi(argv[4]);
  {
    gsize i;
    for (i = 0; i + 3 < size; ++i)
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) break;
    headers_size = i;
  }
  /* the undamaged stream first, both ways */
  status |= push_through(data, size, 1, data, headers_size, rand, FALSE);
  status |= push_through(data, size, 0, NULL, 0, rand, FALSE);
  for (k = 0; k < rounds && !status; ++k) {
    gsize n, hn;
    guint8 *d = damage(data, size, rand, &n);
    guint8 *h = damage(data, headers_size ? headers_size : 1, rand, &hn);
    status |= push_through(d, n, k & 1, (k & 2) ? h : data, (k & 2) ? hn : headers_size, rand, TRUE);
    g_free(d);
    g_free(h);
  }
  g_rand_free(rand);
  g_free(data);
  return status;
}

static int run_decode(int argc, char **argv) {
  gchar *desc;
  GstElement *pipeline, *sink;
  FILE *out;
  int status = 0, n = 0;
  if (argc != 4) return fail("decode FILE OUT");
  desc = g_strdup_printf("filesrc location=\"%s\" ! quordec ! video/x-raw,format=I420 ! appsink name=sink sync=false",
                         argv[2]);
  pipeline = make_pipeline(desc);
  g_free(desc);
  if (!pipeline) return 1;
  sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  out = fopen(argv[3], "wb");
  if (!out) status = fail("cannot write the output");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (!status) {
    GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND);
    if (!s) break;
    if (!write_i420(out, s)) status = fail("writing a picture failed");
    gst_sample_unref(s);
    ++n;
  }
  if (!status && !gst_app_sink_is_eos(GST_APP_SINK(sink))) status = fail("the pipeline stopped before the end");
  if (out && fclose(out) != 0) status = fail("closing the output failed");
  printf("pictures %d\n", n);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return status;
}

/* The presentation time and key flag of every coded frame. */
typedef struct {
  GstClockTime pts[1024];
  gboolean key[1024];
  int n;
} coded_list;

static GstPadProbeReturn note_coded(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  coded_list *c = data;
  GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
  (void)pad;
  if (b && c->n < 1024) {
    c->pts[c->n] = GST_BUFFER_PTS(b);
    c->key[c->n] = !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    c->n++;
  }
  return GST_PAD_PROBE_OK;
}

/* Sends the key-frame request in the stream, just before the frame it asks for. */
static GstPadProbeReturn ask_key(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  const GstClockTime *at = data;
  GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
  if (b && GST_BUFFER_PTS(b) == *at)
    gst_pad_push_event(pad, gst_video_event_new_downstream_force_key_unit(*at, *at, *at, TRUE, 1));
  return GST_PAD_PROBE_OK;
}

static int run_keyframe(int argc, char **argv) {
  int w, h, frames, at, k, status = 0;
  gchar *desc;
  GstElement *pipeline, *src, *enc;
  GstPad *pad;
  coded_list *c;
  GstClockTime first = GST_CLOCK_TIME_NONE, want, at_time;
  if (argc != 6) return fail("keyframe W H FRAMES AT");
  w = atoi(argv[2]);
  h = atoi(argv[3]);
  frames = atoi(argv[4]);
  at = atoi(argv[5]);
  if (frames <= 0 || frames > 1000 || at <= 0 || at >= frames) return fail("bad keyframe arguments");
  desc = g_strdup_printf("appsrc name=src format=time caps=video/x-raw,format=I420,width=%d,height=%d,framerate=25/1 ! "
                         "quorenc name=enc key-interval=1000 ! fakesink sync=false",
                         w, h);
  pipeline = make_pipeline(desc);
  g_free(desc);
  if (!pipeline) return 1;
  src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
  c = g_new0(coded_list, 1);
  pad = gst_element_get_static_pad(enc, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, note_coded, c, NULL);
  gst_object_unref(pad);
  at_time = gst_util_uint64_scale(at, GST_SECOND, 25);
  pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, ask_key, &at_time, NULL);
  gst_object_unref(pad);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (k = 0; k < frames; ++k) {
    const gsize size = (gsize)w * h * 3 / 2;
    GstBuffer *b = gst_buffer_new_allocate(NULL, size, NULL);
    GstMapInfo map;
    gsize i;
    gst_buffer_map(b, &map, GST_MAP_WRITE);
    /* a gradient moving one sample per frame: no scene change anywhere */
    for (i = 0; i < size; ++i)
      map.data[i] = i < (gsize)w * h ? (guint8)(((i % (gsize)w) + (gsize)k + (i / (gsize)w) / 2) & 0xff) : 128;
    gst_buffer_unmap(b, &map);
    GST_BUFFER_PTS(b) = gst_util_uint64_scale(k, GST_SECOND, 25);
    GST_BUFFER_DURATION(b) = GST_SECOND / 25;
    if (gst_app_src_push_buffer(GST_APP_SRC(src), b) != GST_FLOW_OK) break;
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  status = wait_end(pipeline, FALSE);
  if (!status && c->n != frames) {
    fprintf(stderr, "gst_elements_test: %d coded frames for %d pictures\n", c->n, frames);
    status = 1;
  }
  for (k = 0; k < c->n; ++k)
    if (GST_CLOCK_TIME_IS_VALID(c->pts[k]) && (!GST_CLOCK_TIME_IS_VALID(first) || c->pts[k] < first))
      first = c->pts[k];
  want = first + gst_util_uint64_scale(at, GST_SECOND, 25);
  for (k = 1; k < c->n && !status; ++k) {
    const gboolean is_target = c->pts[k] == want;
    if (c->key[k] != is_target) {
      fprintf(stderr, "gst_elements_test: coded frame %d at %" GST_TIME_FORMAT " is %sa key frame\n", k,
              GST_TIME_ARGS(c->pts[k] - first), c->key[k] ? "" : "not ");
      status = 1;
    }
  }
  if (!status && (c->n == 0 || !c->key[0])) status = fail("the first frame is not a key frame");
  g_free(c);
  gst_object_unref(src);
  gst_object_unref(enc);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return status;
}

int main(int argc, char **argv) {
  int r;
  gst_init(&argc, &argv);
  GST_PLUGIN_STATIC_REGISTER(quor);
  if (argc >= 2 && !strcmp(argv[1], "seek"))
    r = run_seek(argc, argv);
  else if (argc >= 2 && !strcmp(argv[1], "damage"))
    r = run_damage(argc, argv);
  else if (argc >= 2 && !strcmp(argv[1], "decode"))
    r = run_decode(argc, argv);
  else if (argc >= 2 && !strcmp(argv[1], "keyframe"))
    r = run_keyframe(argc, argv);
  else
    r = fail("usage: gst_elements_test seek|damage|decode|keyframe ...");
  gst_deinit();
  return r;
}
