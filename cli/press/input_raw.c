/* Raw planar 4:2:0 frames one after the other, in the order -csp names. */
#include <errno.h>
#include <string.h>

#include "press/input.h"

static int raw_read(press_input *in, int frame) {
  size_t got = input_fread(in, in->picture, in->frame_bytes);
  (void)frame;
  if (got == in->frame_bytes) return 1;
  if (ferror(in->file)) return input_fail(in, strerror(errno));
  return 0; /* a short read is the end of the input */
}

int raw_open(press_input *in, press_settings *s) {
  in->width = s->width;
  in->height = s->height;
  in->csp = s->csp;
  in->stride = s->width;
  in->read = raw_read;
  if (input_alloc(in, (size_t)s->width * s->height * 3 / 2) != 0) return -1;
  /* a seek that fails, as on standard input, leaves the start frames in place */
  if (in->file != stdin)
    fseeko(in->file, (off_t)s->start * (off_t)in->frame_bytes, SEEK_SET);
  return 0;
}
