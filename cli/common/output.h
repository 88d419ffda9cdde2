/* The programs' outputs behind one interface: coded frames into the elementary stream, AVI or
 * Matroska; decoded pictures into raw I420 or YUV4MPEG2. */
#ifndef QUOR_CLI_OUTPUT_H
#define QUOR_CLI_OUTPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "common/md5.h"
#include "quor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int width, height;
  int fps_num, fps_den;
  int par_width, par_height; /* pixel aspect; 1:1 for coded frames when unknown, 0:0 for pictures */
  char range;                /* pictures: 'F' full or 'L' limited sample range, 0 unknown */
  /* coded frames: the stream's video signal type when signal is set (codes as in quor.h) */
  int signal, video_range, colour_primaries, transfer_characteristics, matrix_coefficients;
  char fourcc[4]; /* AVI: the stream's FourCC; all zero: FMP4 */
} media_info;

typedef struct media_output media_output;
struct media_output {
  /* A coded frame; `key` marks frames that start with an intra picture. 0, or -1 after a message. */
  int (*write)(media_output *out, const uint8_t *data, size_t n, int key);
  /* A decoded picture of width x height; odd sizes carry their last chroma column and row. 0 or -1. */
  int (*picture)(media_output *out, const picture_planes *pic, int width, int height);
  int (*finish)(media_output *out); /* completes the file (headers, index); 0 or -1 */
  void (*release)(media_output *out); /* frees what state holds besides itself */
  const char *name;
  FILE *file; /* null for pictures: only counted into md5 */
  void *state;
  int failed;     /* a write failed (and was reported unless quiet) */
  int quiet;      /* write failures only set `failed`: the program reports them in its own words */
  int borrowed;   /* the file belongs to the caller: output_close flushes it but does not close it */
  int pipe;       /* standard output: written in order, never rewound (nor renamed) */
  char *part;     /* the name written until the file is complete (see cli_part_begin) */
  md5_state *md5; /* when set, every byte written is added to it */
};

int m4v_output_open(media_output *out, const char *name);
int avi_output_open(media_output *out, const char *name, const media_info *info);
/* On standard output Matroska is written as a live stream: unknown segment size, no seek head
 * and no duration. */
int mkv_output_open(media_output *out, const char *name, const media_info *info);
/* Pictures into a file the caller opened (null: none, md5 only), YUV4MPEG2 when y4m is set, else
 * raw I420. Write failures are quiet. The YUV4MPEG2 header is written before the first picture
 * from picture_output_info as it stands then. 0, or -1 after a message. */
int picture_output_open(media_output *out, FILE *file, const char *name, int y4m, md5_state *md5);
media_info *picture_output_info(media_output *out);
/* Finishes, closes and frees; 0 or -1 after a message (also when an earlier write failed). A file
 * gets its name only when it is complete: one that failed is removed. */
int output_close(media_output *out);
/* Closes and removes a file the run could not complete (for a reason of its own); a pipe is only
 * flushed. */
void output_discard(media_output *out);

/* For the writers. Creates the file; "-" is standard output (see cli_take_stdout). */
int output_create(media_output *out, const char *name);
int output_put(media_output *out, const void *data, size_t n);
int output_error(media_output *out);

#ifdef __cplusplus
}
#endif

#endif
