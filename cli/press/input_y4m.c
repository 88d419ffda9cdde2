/* YUV4MPEG2 input: 8-bit 4:2:0 frames after FRAME lines; size, rate, pixel aspect and field order
 * come from the stream header unless given on the command line. */
#include <errno.h>
#include <string.h>

#include "common/y4m.h"
#include "press/input.h"
#include "quor.h"

static int y4m_read(press_input *in, int frame) {
  int r = y4m_read_frame_header(in->file);
  size_t got;
  char what[64];
  if (r == -2) return input_fail(in, strerror(errno));
  if (r == -1) {
    snprintf(what, sizeof what, "frame %d: not a FRAME line where a frame should start", frame);
    return input_fail(in, what);
  }
  if (r == 0) return 0;
  got = fread(in->picture, 1, in->frame_bytes, in->file);
  if (got == in->frame_bytes) return 1;
  if (ferror(in->file)) return input_fail(in, strerror(errno));
  return 0; /* a frame cut short ends the input, as with raw files */
}

static int header(press_input *in, y4m_info *info) {
  const size_t consumed = in->file == stdin ? Y4M_SIGNATURE_LENGTH : 0; /* the probe read the signature */
  memset(info, 0, sizeof *info);
  if (y4m_read_header(in->file, consumed, info) != 0) {
    fprintf(stderr, "quor-press: %s: not a YUV4MPEG2 stream of 8-bit 4:2:0 pictures\n", in->name);
    return -1;
  }
  return 0;
}

int y4m_open(press_input *in, press_settings *s, int probe) {
  y4m_info info;
  int k;
  if (probe || in->file != stdin) {
    if (header(in, &info) != 0) return -1;
  } else {
    info.width = s->width; /* read by the probe */
    info.height = s->height;
  }
  if (probe) {
    if (info.width > 4095 || info.height > 4095) { /* the sizes every other input is held to */
      fprintf(stderr, "quor-press: %s: pictures of %dx%d; width and height must lie within 1...4095\n", in->name,
              info.width, info.height);
      return -1;
    }
    s->width = info.width;
    s->height = info.height;
    if (s->framerate == 0 && info.fps_num > 0) {
      s->fps_num = info.fps_num;
      s->fps_den = info.fps_den;
      s->framerate = (float)((double)info.fps_num / info.fps_den);
    }
    if (!s->par_given && info.par_num > 0 && info.par_den > 0) {
      static const int preset[6][2] = {{0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
      int g = settings_gcd(info.par_num, info.par_den);
      s->par = 15;
      s->par_width = info.par_num / g;
      s->par_height = info.par_den / g;
      for (k = 1; k <= 5; ++k)
        if (s->par_width == preset[k][0] && s->par_height == preset[k][1]) s->par = k;
    }
    if (!s->interlaced_given && (info.interlace == 't' || info.interlace == 'b'))
      s->interlaced = info.interlace == 't' ? 2 : 1;
    if (!s->range_given && info.range) {
      s->video_range = info.range == 'F';
      s->signal_given = 1;
    }
    return 0;
  }
  in->width = s->width;
  in->height = s->height;
  in->csp = QUOR_CSP_I420;
  in->stride = s->width;
  in->read = y4m_read;
  if (input_alloc(in, (size_t)in->width * in->height * 3 / 2) != 0) return -1;
  /* start frames are skipped by reading them */
  for (k = 0; k < s->start; ++k)
    if (y4m_read(in, k) != 1) break;
  return in->failed ? -1 : 0;
}
