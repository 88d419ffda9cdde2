/* quor-press inputs: each format (raw YUV, grey-map YUV, YUV4MPEG2, AVI) behind one record, and what
 * the format readers share. Which reader reads an input is chosen in press/formats.h. */
#ifndef QUOR_PRESS_INPUT_H
#define QUOR_PRESS_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "press/settings.h"

typedef struct press_input press_input;
struct press_input {
  /* Reads input frame number `frame` (frames come in order); 1 read, 0 end of input, -1 failure
   * (message printed, `failed` set). */
  int (*read)(press_input *in, int frame);
  void (*close)(press_input *in);
  const char *name; /* for messages */
  FILE *file;
  int width, height;
  int csp;    /* colour code handed to the encoder */
  int stride; /* of plane 0 */
  size_t frame_bytes;
  uint8_t *picture; /* the picture read, frame_bytes long */
  int failed;
  void *state;
};

/* Closes the file (not standard input) and frees the picture and the reader's state. */
void input_close(press_input *in);

/* Reads up to n bytes of standard input ahead into buf (n at most Y4M_SIGNATURE_LENGTH); they are
 * handed to the readers again before the rest. Returns the count read. */
size_t input_peek_stdin(uint8_t *buf, size_t n);

/* For the readers: bytes of the file, after what was peeked from standard input. */
size_t input_fread(press_input *in, void *buf, size_t n);
int input_getc(press_input *in);
int input_fail(press_input *in, const char *what);
int input_alloc(press_input *in, size_t bytes);

/* The readers: each fills the record for its format (probe: only learn the sizes and rate). */
int raw_open(press_input *in, press_settings *s);
int pgm_open(press_input *in, press_settings *s);
int y4m_open(press_input *in, press_settings *s, int probe);
int avi_open(press_input *in, press_settings *s, int probe);

#endif
