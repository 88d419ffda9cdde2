/* A decoder's whole life on a stream of any encoder: input in pieces, the picture size learnt
 * from the stream, pictures in display order, the held picture flushed at the end.
 *
 *   decoder INPUT.m4v [OUTPUT.yuv]
 *
 * Writes the pictures as planar I420 when OUTPUT is given. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quor.h>

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: decoder INPUT.m4v [OUTPUT.yuv]\n");
    return 2;
  }
  FILE *in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  FILE *out = argc > 2 ? fopen(argv[2], "wb") : NULL;
  if (argc > 2 && !out) {
    perror(argv[2]);
    fclose(in);
    return 1;
  }

  dec_create_params create = {.version = QUOR_VERSION}; /* size 0: taken from the stream */
  if (quor_decore(NULL, QUOR_OP_CREATE, &create, NULL) < 0) {
    fclose(in);
    if (out) fclose(out);
    return 1;
  }

  size_t size = 1 << 16;
  uint8_t *buffer = malloc(size);
  uint8_t *picture = NULL;
  int width = 0, height = 0, pictures = 0, failed = !buffer;
  size_t have = 0;
  int eof = 0, stalled = 0;
  while (!failed) {
    /* The bytes a call leaves unused go into the next one, followed by more of the file; a call
     * that could use nothing (a picture larger than the buffer) gets a larger buffer. */
    if (stalled && have == size) {
      uint8_t *larger = realloc(buffer, size * 2);
      if (!larger) {
        failed = 1;
        break;
      }
      buffer = larger;
      size *= 2;
    }
    while (!eof && have < size) {
      size_t got = fread(buffer + have, 1, size - have, in);
      have += got;
      eof = got == 0;
    }
    dec_frame frame = {.version = QUOR_VERSION, .bitstream = buffer, .length = (int32_t)have};
    if (have == 0) frame.length = -1; /* end of input: deliver the picture held for reordering */
    frame.output.csp = picture ? QUOR_CSP_I420 : QUOR_CSP_NULL;
    frame.output.plane[0] = picture;
    frame.output.stride[0] = width;
    dec_stats stats = {.version = QUOR_VERSION};
    int used = quor_decore(create.handle, QUOR_OP_DECODE, &frame, &stats);
    if (used == QUOR_E_END_OF_STREAM) break; /* flushed: nothing held any more */
    if (used < 0) {
      fprintf(stderr, "decoder error %d\n", used);
      failed = 1;
      break;
    }
    if (stats.type == QUOR_TYPE_VOL) { /* a sequence header: (re)size the picture buffer */
      width = stats.data.vol.width;
      height = stats.data.vol.height;
      free(picture);
      picture = malloc((size_t)width * height * 3 / 2);
      if (!picture) failed = 1;
      printf("%dx%d\n", width, height);
    } else if (stats.type > 0) {
      pictures++;
      if (out && fwrite(picture, 1, (size_t)width * height * 3 / 2, out) != (size_t)width * height * 3 / 2)
        failed = 1;
      if (stats.data.vop.concealed) fprintf(stderr, "picture %d: damaged, concealed\n", pictures);
    }
    if (frame.length < 0) continue;
    stalled = used == 0 && stats.type == QUOR_TYPE_NOTHING;
    if (stalled && eof) used = (int)have; /* a truncated end: nothing more will come */
    memmove(buffer, buffer + used, have - (size_t)used);
    have -= (size_t)used;
  }
  quor_decore(create.handle, QUOR_OP_DESTROY, NULL, NULL);
  free(buffer);
  free(picture);
  fclose(in);
  if (out && fclose(out) != 0) failed = 1;
  printf("%d pictures\n", pictures);
  return failed || pictures == 0;
}
