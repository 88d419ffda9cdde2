/* What the format readers share: reads that first hand back what was peeked from standard input,
 * failure, the picture, closing. */
#include "press/input.h"

#include <stdlib.h>
#include <string.h>

#include "common/y4m.h"

/* Standard input cannot be reopened: the bytes peeked at are kept for the reader. */
static uint8_t stdin_prefix[Y4M_SIGNATURE_LENGTH];
static size_t stdin_prefix_len, stdin_prefix_pos;

size_t input_peek_stdin(uint8_t *buf, size_t n) {
  if (n > sizeof stdin_prefix) n = sizeof stdin_prefix;
  stdin_prefix_len = fread(stdin_prefix, 1, n, stdin);
  stdin_prefix_pos = 0;
  memcpy(buf, stdin_prefix, stdin_prefix_len);
  return stdin_prefix_len;
}

/* Serves what is left of the probe's prefix first, then the file: with 9 bytes kept, a request for
   100 copies 9 and reads 91. A result below n means end of input or a read error, which the
   readers tell apart with ferror. */
size_t input_fread(press_input *in, void *buf, size_t n) {
  size_t got = 0;
  if (in->file == stdin && stdin_prefix_pos < stdin_prefix_len) {
    got = stdin_prefix_len - stdin_prefix_pos < n ? stdin_prefix_len - stdin_prefix_pos : n;
    memcpy(buf, stdin_prefix + stdin_prefix_pos, got);
    stdin_prefix_pos += got;
  }
  return got + fread((uint8_t *)buf + got, 1, n - got, in->file);
}

int input_getc(press_input *in) {
  if (in->file == stdin && stdin_prefix_pos < stdin_prefix_len) return stdin_prefix[stdin_prefix_pos++];
  return getc(in->file);
}

int input_fail(press_input *in, const char *what) {
  fprintf(stderr, "Error reading input file %s: %s\n", in->name, what);
  in->failed = 1;
  return -1;
}

int input_alloc(press_input *in, size_t bytes) {
  in->picture = (uint8_t *)malloc(bytes ? bytes : 1);
  in->frame_bytes = bytes;
  if (!in->picture) fprintf(stderr, "quor-press: out of memory for the input picture\n");
  return in->picture ? 0 : -1;
}

void input_close(press_input *in) {
  /* The format's hook runs while the file is still open. The pointers cleared below make a second
     call do nothing. */
  if (in->close) in->close(in);
  if (in->file && in->file != stdin) fclose(in->file);
  free(in->picture);
  in->file = NULL;
  in->picture = NULL;
  in->close = NULL;
}
