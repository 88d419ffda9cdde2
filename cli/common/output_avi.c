/* AVI output: one video stream of MPEG-4 Part 2 frames under the FourCC FMP4 (or the one given),
 * one chunk per frame (packed frames as the encoder gives them, so that chunks keep the frame times), an idx1 index
 * marking the intra frames, and the headers completed when the file is closed. AVI 1.0 only:
 * the file is kept under 1 GiB, where OpenDML parts would begin. */
#define _XOPEN_SOURCE 700
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "common/output.h"

/* Writes coded frames as AVI chunks in one pass, then goes back once to complete the headers.
   Opening writes a provisional header block of fixed size, and each frame appends a chunk to the
   file and a 16-byte entry to an index kept in memory. Closing appends that index and overwrites
   the block with the final counts and sizes, so the output must be seekable. The running
   movi_bytes ties these together: index offsets, list sizes and the size limit all come from it. */
enum { AVI_LIMIT = 1 << 30, HEADER_BYTES = 224, KEY_FLAG = 0x10 };

typedef struct {
  media_info info;
  uint8_t *index; /* idx1 entries */
  size_t index_bytes, index_cap;
  uint32_t frames, largest;
  off_t movi_bytes; /* after the 'movi' word */
} avi_writer;

static void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}
static void put16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }

/* RIFF header, hdrl with avih and one strl (strh, strf), and the movi list header. */
static void headers(const avi_writer *w, uint8_t *h, uint32_t riff_size) {
  const media_info *i = &w->info;
  /* The four characters have no terminating zero, so they are tested one by one and copied with
     memcpy. */
  const char *fourcc = (i->fourcc[0] || i->fourcc[1] || i->fourcc[2] || i->fourcc[3]) ? i->fourcc : "FMP4";
  /* Rounded to the nearest microsecond: 25/1 gives 40000, 30000/1001 gives 33367. */
  const uint32_t us_per_frame = (uint32_t)((double)i->fps_den * 1e6 / i->fps_num + 0.5);
  memset(h, 0, HEADER_BYTES);
  memcpy(h, "RIFF", 4), put32(h + 4, riff_size), memcpy(h + 8, "AVI ", 4);
  /* 192 is the 4-byte 'hdrl' word, 64 bytes of avih and 124 of the strl list. With 12 bytes before
     it and the 12-byte movi list header after it, that makes HEADER_BYTES, 224. */
  memcpy(h + 12, "LIST", 4), put32(h + 16, 192), memcpy(h + 20, "hdrl", 4);
  memcpy(h + 24, "avih", 4), put32(h + 28, 56);
  put32(h + 32, us_per_frame);
  /* Peak bytes per second, as if every frame were as big as the largest: 5000 bytes at 25/1 gives
     125000. */
  put32(h + 36, (uint32_t)((double)w->largest * i->fps_num / i->fps_den));
  put32(h + 44, KEY_FLAG); /* AVIF_HASINDEX */
  put32(h + 48, w->frames);
  put32(h + 56, 1); /* streams */
  put32(h + 60, w->largest);
  put32(h + 64, (uint32_t)i->width), put32(h + 68, (uint32_t)i->height);
  memcpy(h + 88, "LIST", 4), put32(h + 92, 116), memcpy(h + 96, "strl", 4);
  memcpy(h + 100, "strh", 4), put32(h + 104, 56);
  memcpy(h + 108, "vids", 4), memcpy(h + 112, fourcc, 4);
  /* Scale and rate: their quotient is the exact frame rate, unlike the rounded microseconds above. */
  put32(h + 128, (uint32_t)i->fps_den), put32(h + 132, (uint32_t)i->fps_num);
  put32(h + 140, w->frames);
  put32(h + 144, w->largest);
  put32(h + 148, 0xffffffffu); /* quality: default */
  put16(h + 160, (uint32_t)i->width), put16(h + 162, (uint32_t)i->height);
  memcpy(h + 164, "strf", 4), put32(h + 168, 40);
  put32(h + 172, 40), put32(h + 176, (uint32_t)i->width), put32(h + 180, (uint32_t)i->height);
  put16(h + 184, 1), put16(h + 186, 24);
  memcpy(h + 188, fourcc, 4);
  put32(h + 192, (uint32_t)i->width * (uint32_t)i->height * 3);
  memcpy(h + 212, "LIST", 4), put32(h + 216, (uint32_t)(4 + w->movi_bytes)), memcpy(h + 220, "movi", 4);
}

static int avi_write(media_output *out, const uint8_t *data, size_t n, int key) {
  avi_writer *w = (avi_writer *)out->state;
  uint8_t h[8], *e;
  const uint8_t pad = 0;
  /* Counts what the file would hold if closed after this frame: the new index entry (16), chunk
     header (8), data, a possible pad byte and the idx1 header (8). A first frame of n bytes is
     tested as 257 + n. This also keeps the 32-bit sizes and offsets from overflowing. */
  if ((off_t)(HEADER_BYTES + w->movi_bytes + w->index_bytes + 16 + 8 + n + 1 + 8) > AVI_LIMIT) {
    fprintf(stderr, "Error writing output file %s: AVI output is limited to 1 GiB\n", out->name);
    out->failed = 1;
    return -1;
  }
  if (w->index_bytes + 16 > w->index_cap) {
    size_t cap = w->index_cap ? w->index_cap * 2 : 4096;
    /* Kept apart from w->index until it succeeds: on failure the old block is still owned by the
       state and freed by avi_release. */
    uint8_t *grown = (uint8_t *)realloc(w->index, cap);
    if (!grown) {
      fprintf(stderr, "Error writing output file %s: out of memory for its index\n", out->name);
      out->failed = 1;
      return -1;
    }
    w->index = grown;
    w->index_cap = cap;
  }
  e = w->index + w->index_bytes;
  /* Offsets count from the 'movi' word, so the first chunk is at 4. After a 5-byte frame (8 + 5 +
     1 pad) the next is at 18. */
  memcpy(e, "00dc", 4), put32(e + 4, key ? KEY_FLAG : 0), put32(e + 8, (uint32_t)(4 + w->movi_bytes));
  put32(e + 12, (uint32_t)n);
  w->index_bytes += 16;
  memcpy(h, "00dc", 4), put32(h + 4, (uint32_t)n);
  /* Chunks start at even offsets; the pad byte counts in movi_bytes but not in the chunk's own
     size. */
  if (output_put(out, h, 8) != 0 || output_put(out, data, n) != 0 || ((n & 1) && output_put(out, &pad, 1) != 0))
    return -1;
  w->movi_bytes += 8 + (off_t)n + (off_t)(n & 1);
  w->frames++;
  if (n > w->largest) w->largest = (uint32_t)n;
  return 0;
}

static int avi_finish(media_output *out) {
  avi_writer *w = (avi_writer *)out->state;
  uint8_t h[HEADER_BYTES], ih[8];
  memcpy(ih, "idx1", 4), put32(ih + 4, (uint32_t)w->index_bytes);
  if (output_put(out, ih, 8) != 0 || output_put(out, w->index, w->index_bytes) != 0) return -1;
  /* The file size less the 8 bytes of "RIFF" and this field: one 5-byte frame gives 216 + 14 + 8 +
     16 = 254 in a file of 262. */
  headers(w, h, (uint32_t)(HEADER_BYTES - 8 + w->movi_bytes + 8 + w->index_bytes));
  if (fseeko(out->file, 0, SEEK_SET) != 0) {
    fprintf(stderr, "Error writing output file %s: it cannot be rewound to complete its headers\n", out->name);
    out->failed = 1;
    return -1;
  }
  return output_put(out, h, HEADER_BYTES);
}

static void avi_release(media_output *out) {
  free(((avi_writer *)out->state)->index);
}

int avi_output_open(media_output *out, const char *name, const media_info *info) {
  avi_writer *w;
  uint8_t h[HEADER_BYTES];
  memset(out, 0, sizeof *out);
  w = (avi_writer *)calloc(1, sizeof *w);
  if (!w) {
    fprintf(stderr, "Error opening output file %s: out of memory\n", name);
    return -1;
  }
  w->info = *info;
  /* Set before output_create, so that output_close can free the state when creating the file
     fails. */
  out->state = w;
  out->write = avi_write;
  out->finish = avi_finish;
  out->release = avi_release;
  if (output_create(out, name) != 0) return -1;
  headers(w, h, 0);
  return output_put(out, h, HEADER_BYTES);
}
