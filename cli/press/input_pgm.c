/* YUV frames in grey-map (P5) images: the luma rows, then rows holding half a row of each chroma
 * plane side by side (the layout the dump plug-in writes, without its comment line). */
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "press/input.h"

typedef struct {
  int width, height3; /* of the first header */
} pgm_state;

static int read_number(press_input *in, int *value) {
  int c, digits = 0;
  long v = 0;
  while ((c = input_getc(in)) != EOF && isspace(c)) {}
  for (; c != EOF && isdigit(c); c = input_getc(in)) {
    if (++digits > 9) return -1;
    v = v * 10 + (c - '0');
  }
  if (!digits || c == EOF || !isspace(c)) return -1;
  /* the white space after the last number is the one byte that ends the header */
  *value = (int)v;
  return 0;
}

/* 0; 1 when the input ends before the header; -1 when the header is not one of ours (the reason
 * in *why, at most why_size bytes). */
static int read_header(press_input *in, int *width, int *height3, char *why, size_t why_size) {
  int maxval, c = input_getc(in);
  if (c == EOF) return 1;
  if (c != 'P' || input_getc(in) != '5') {
    snprintf(why, why_size, "not a grey-map (P5) header");
    return -1;
  }
  if (read_number(in, width) || read_number(in, height3) || read_number(in, &maxval)) {
    snprintf(why, why_size, "grey-map header without its width, height and maximum value");
    return -1;
  }
  if (*width <= 0 || *width > 4096 || *height3 < 3 || *height3 > 6144) {
    snprintf(why, why_size, "grey-map of %dx%d; YUV in grey maps must be 1...4096 wide and 3...6144 high", *width,
             *height3);
    return -1;
  }
  if (maxval != 255) {
    snprintf(why, why_size, "grey-map maximum value %d; only 8-bit samples (255) can be read", maxval);
    return -1;
  }
  return 0;
}

static int read_samples(press_input *in) {
  const size_t w = (size_t)in->width, h = (size_t)in->height, cw = w / 2;
  uint8_t *u = in->picture + w * h, *v = u + cw * (h / 2);
  size_t row;
  if (input_fread(in, in->picture, w * h) != w * h) goto short_read;
  for (row = 0; row < h / 2; ++row, u += cw, v += cw)
    if (input_fread(in, u, cw) != cw || input_fread(in, v, cw) != cw) goto short_read;
  return 1;
short_read:
  if (ferror(in->file)) return input_fail(in, strerror(errno));
  return 0;
}

static int pgm_read(press_input *in, int frame) {
  pgm_state *st = (pgm_state *)in->state;
  if (st->width < 0) { /* every frame after the first brings its own header */
    int w, h3, r;
    char why[160];
    r = read_header(in, &w, &h3, why, sizeof why);
    if (r != 0 && ferror(in->file)) return input_fail(in, strerror(errno));
    if (r > 0) return 0; /* the input ends between frames */
    if (r < 0) {
      fprintf(stderr, "quor-press: %s: frame %d: %s\n", in->name, frame, why);
      in->failed = 1;
      return -1;
    }
    if (w != in->width || 2 * h3 / 3 != in->height) {
      fprintf(stderr, "quor-press: %s: frame %d: grey-map frame of %dx%d after frames of %dx%d\n", in->name, frame, w,
              2 * h3 / 3, in->width, in->height);
      in->failed = 1;
      return -1;
    }
  }
  st->width = -1;
  return read_samples(in);
}

static void pgm_close(press_input *in) {
  free(in->state);
  in->state = NULL;
}

int pgm_open(press_input *in, press_settings *s) {
  pgm_state *st = (pgm_state *)calloc(1, sizeof *st);
  int w, h3;
  char why[160] = "the input is empty";
  if (!st) return -1;
  in->state = st;
  in->close = pgm_close;
  in->read = pgm_read;
  if (read_header(in, &w, &h3, why, sizeof why) != 0) {
    fprintf(stderr, "Wrong input format, I want YUV encapsulated in PGM\n");
    fprintf(stderr, "quor-press: %s: %s\n", in->name, why);
    return -1;
  }
  if (s->width == 0 || s->height == 0) {
    s->width = w;
    s->height = 2 * h3 / 3;
  } else if (s->width != w || s->height != 2 * h3 / 3) {
    /* the picture buffer is sized by the settings: rows of another size cannot go into it */
    fprintf(stderr, "quor-press: %s: grey-map frames of %dx%d, not the %dx%d given\n", in->name, w, 2 * h3 / 3,
            s->width, s->height);
    return -1;
  }
  st->width = w;
  st->height3 = h3;
  in->width = s->width;
  in->height = s->height;
  in->csp = s->csp;
  in->stride = s->width;
  return input_alloc(in, (size_t)in->width * in->height * 3 / 2);
}
