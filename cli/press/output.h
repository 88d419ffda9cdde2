/* quor-press outputs: the elementary stream and the containers, behind one interface. */
#ifndef QUOR_PRESS_OUTPUT_H
#define QUOR_PRESS_OUTPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef struct {
  int width, height;
  int fps_num, fps_den;
  int par_width, par_height; /* pixel aspect, 1:1 when unknown */
} press_stream_info;

typedef struct press_output press_output;
struct press_output {
  /* 0, or -1 after a message; `key` marks frames that start with an intra picture. */
  int (*write)(press_output *out, const uint8_t *data, size_t n, int key);
  int (*finish)(press_output *out); /* completes the file (headers, index); 0 or -1 */
  void (*release)(press_output *out); /* frees what state holds besides itself */
  const char *name;
  FILE *file;
  void *state;
  int failed; /* a write failed and was reported */
};

int m4v_output_open(press_output *out, const char *name);
int avi_output_open(press_output *out, const char *name, const press_stream_info *info);
int mkv_output_open(press_output *out, const char *name, const press_stream_info *info);
/* Finishes, closes and frees; 0 or -1 after a message (also when an earlier write failed). */
int output_close(press_output *out);

/* For the writers. */
int output_create(press_output *out, const char *name);
int output_put(press_output *out, const void *data, size_t n);
int output_error(press_output *out);

#endif
