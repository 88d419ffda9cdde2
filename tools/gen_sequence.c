/* gen_sequence: writes a synthetic raw I420 sequence (textured picture panning with sub-sample
 * motion plus a moving block), for runs without the shared test sequences.
 * usage: gen_sequence W H FRAMES OUTPUT.yuv   (OUTPUT - writes standard output) */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/files.h"

/* The amplitudes 60, 40 and 20 add up to 120, so v stays within 8 to 248 before the cast drops the
   fraction. */
static unsigned char texture(double x, double y) {
  double v = 128 + 60 * sin(x * 0.11) * cos(y * 0.07) + 40 * sin((x + 2 * y) * 0.031) + 20 * cos(x * y * 0.0007);
  return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: gen_sequence W H FRAMES OUTPUT.yuv   (- for standard output)\n" EXIT_STATUS_HELP);
    return 2;
  }
  int w = atoi(argv[1]), h = atoi(argv[2]), n = atoi(argv[3]);
  if (w <= 0 || h <= 0 || (w | h) & 1 || n <= 0) {
    fprintf(stderr, "gen_sequence: bad size or frame count\n");
    return 2;
  }
  cli_output out;
  if (cli_open_output(&out, argv[4]) < 0) {
    fprintf(stderr, "gen_sequence: cannot write %s\n", argv[4]);
    return 1;
  }
  FILE *f = out.file;
  unsigned char *row = malloc((size_t)w);
  if (!row) {
    cli_close_output(&out, 1);
    return 1;
  }
  for (int t = 0; t < n; ++t) {
    double dx = 0.75 * t, dy = 0.25 * t;
    /* The block moves 3 pixels a frame and wraps before its right edge leaves the picture. For
       widths up to 32 the modulus is 1, which pins bx to 0 and avoids a zero or negative divisor. */
    int bx = (t * 3) % (w > 32 ? w - 32 : 1), by = h / 3;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        int in_block = x >= bx && x < bx + 32 && y >= by && y < by + 32;
        /* Both offsets are 0 to 31, so their XOR is too, and the block's values run from 200 down
           to 107. */
        row[x] = in_block ? (unsigned char)(200 - ((x - bx) ^ (y - by)) * 3) : texture(x + dx, y + dy);
      }
      fwrite(row, 1, (size_t)w, f);
    }
    for (int p = 0; p < 2; ++p)
      for (int y = 0; y < h / 2; ++y) {
        /* Chroma has half the width, so it pans by dx / 2. The second plane mirrors the first
           around 128. */
        for (int x = 0; x < w / 2; ++x) row[x] = (unsigned char)(128 + (p ? -1 : 1) * (int)(20 * sin((x + dx / 2) * 0.05 + y * 0.03)));
        fwrite(row, 1, (size_t)(w / 2), f);
      }
  }
  free(row);
  /* The fwrite results are not checked one by one; the stream's error flag keeps any failure until
     here. */
  if (cli_close_output(&out, ferror(f) != 0) < 0) {
    fprintf(stderr, "gen_sequence: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
