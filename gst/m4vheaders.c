/*
 * Finds MPEG-4 start codes in a byte buffer and reads the few layer and picture header fields
 * needed. The header readers place a bit cursor just after the code byte and take fields in stream
 * order, so unwanted fields must still be read to keep the position. Reads past the end give zero
 * bits and set a flag, tested once at the end. The layer supplies the tick width for reading
 * pictures.
 */
#include "m4vheaders.h"

typedef struct {
  const uint8_t *data;
  size_t size;
  size_t bit; /* next bit */
  int over;   /* a read went past the end */
} bits;

static unsigned get(bits *b, int n) {
  unsigned v = 0;
  int k;
  for (k = 0; k < n; ++k) {
    size_t byte = b->bit >> 3;
    unsigned x = 0;
    if (byte < b->size)
      x = (b->data[byte] >> (7 - (b->bit & 7))) & 1u;
    else
      b->over = 1;
    v = (v << 1) | x;
    b->bit++;
  }
  return v;
}

long m4v_find_any(const uint8_t *data, size_t size, size_t from, int *code) {
  size_t i;
  /* The code byte must be present too, so a prefix ending the buffer is not reported. */
  for (i = from; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (code) *code = data[i + 3];
      return (long)i;
    }
  }
  return -1;
}

long m4v_find_code(const uint8_t *data, size_t size, size_t from, int code) {
  int c;
  /* Resumes on the code byte itself, since a 00 there may begin the next prefix. */
  long at = m4v_find_any(data, size, from, &c);
  while (at >= 0 && c != code) at = m4v_find_any(data, size, (size_t)at + 3, &c);
  return at;
}

int m4v_read_layer(const uint8_t *data, size_t size, m4v_layer *layer) {
  size_t from = 0;
  long at;
  int code = 0;
  bits b;
  int verid = 1, shape, resolution, n;
  for (;;) {
    at = m4v_find_any(data, size, from, &code);
    if (at < 0) return -1;
    if (code >= 0x20 && code <= 0x2F) break;
    from = (size_t)at + 3;
  }
  b.data = data + at + 4;
  b.size = size - (size_t)at - 4;
  b.bit = 0;
  b.over = 0;
  get(&b, 1); /* random_accessible_vol */
  get(&b, 8); /* video_object_type_indication */
  if (get(&b, 1)) {
    verid = (int)get(&b, 4);
    get(&b, 3);
  }
  if (get(&b, 4) == 15) get(&b, 16); /* extended pixel aspect ratio */
  if (get(&b, 1)) {                  /* vol_control_parameters */
    get(&b, 3);                      /* chroma_format, low_delay */
    /* Skips 79 bits; the high ones shift out of the result, which is unused. */
    if (get(&b, 1)) get(&b, 15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
  }
  shape = (int)get(&b, 2);
  if (shape == 3 && verid != 1) get(&b, 4);
  get(&b, 1);
  resolution = (int)get(&b, 16);
  get(&b, 1);
  if (resolution <= 0) return -1;
  /* Smallest width, at least 1, that holds 0 to resolution - 1: 25 gives 5 bits, 30000 gives 15. */
  for (n = 1; n < 16 && (1 << n) < resolution; ++n) {
  }
  layer->time_resolution = resolution;
  layer->time_bits = n;
  layer->fixed_ticks = get(&b, 1) ? (int)get(&b, n) : 0;
  layer->width = layer->height = layer->interlaced = 0;
  if (shape == 0) {
    get(&b, 1);
    layer->width = (int)get(&b, 13);
    get(&b, 1);
    layer->height = (int)get(&b, 13);
    get(&b, 1);
    layer->interlaced = (int)get(&b, 1);
  }
  return b.over ? -1 : 0;
}

int m4v_read_picture(const uint8_t *data, size_t size, const m4v_layer *layer, m4v_picture *picture) {
  long at = m4v_find_code(data, size, 0, 0xB6);
  bits b;
  int guard = 0;
  if (at < 0) return -1;
  b.data = data + at + 4;
  b.size = size - (size_t)at - 4;
  b.bit = 0;
  b.over = 0;
  picture->type = (int)get(&b, 2);
  picture->ticks = 0;
  picture->coded = 1;
  picture->top_field_first = 0;
  if (!layer) return b.over ? -1 : 0;
  /* Skips the run of 1 bits, one per whole second elapsed, and its closing 0; the guard bounds the
     run in damaged data. */
  while (get(&b, 1) && !b.over && ++guard < 4096) {
  }
  get(&b, 1);
  picture->ticks = (int)get(&b, layer->time_bits);
  get(&b, 1);
  picture->coded = (int)get(&b, 1);
  picture->top_field_first = 0;
  if (picture->coded && layer->interlaced && layer->width > 0) {
    if (picture->type == 1 || picture->type == 3) get(&b, 1); /* rounding type */
    get(&b, 3);                                                /* intra_dc_vlc_thr */
    picture->top_field_first = (int)get(&b, 1);
  }
  return b.over ? -1 : 0;
}

int m4v_count_pictures(const uint8_t *data, size_t size) {
  int n = 0;
  long at = m4v_find_code(data, size, 0, 0xB6);
  while (at >= 0) {
    ++n;
    /* Stepping over all four bytes loses nothing, as B6 cannot start a prefix. */
    at = m4v_find_code(data, size, (size_t)at + 4, 0xB6);
  }
  return n;
}
