/* Small readers of the stream headers the elements need around the library: where the sequence
 * headers end, the time base of a layer header, the type and time of a picture. */
#ifndef QUOR_GST_M4VHEADERS_H
#define QUOR_GST_M4VHEADERS_H

#include <stddef.h>
#include <stdint.h>

typedef struct {
  int time_resolution; /* ticks per second */
  int time_bits;       /* bits of a picture's tick count */
  int fixed_ticks;     /* ticks of every picture, 0 when the rate is not fixed */
  int width, height;   /* 0 when the header has no rectangular size */
  int interlaced;
} m4v_layer;

typedef struct {
  int type;  /* 0 I, 1 P, 2 B, 3 S */
  int coded; /* 0: a not-coded picture */
  int ticks;
  int top_field_first; /* interlaced layers (rectangular) */
} m4v_picture;

/* Offset of the first start code 00 00 01 CODE at or after from, or -1. */
long m4v_find_code(const uint8_t *data, size_t size, size_t from, int code);
/* Offset of the first start code at or after from (any code), or -1; *code receives its byte. */
long m4v_find_any(const uint8_t *data, size_t size, size_t from, int *code);
/* Reads the first layer header (00 00 01 2x) of data. 0 on success, -1 when there is none or
 * it is cut short. */
int m4v_read_layer(const uint8_t *data, size_t size, m4v_layer *layer);
/* Reads the first picture header of data with the layer's time base (null: its type only). 0 on
 * success, else -1. */
int m4v_read_picture(const uint8_t *data, size_t size, const m4v_layer *layer, m4v_picture *picture);
/* Number of picture headers in data. */
int m4v_count_pictures(const uint8_t *data, size_t size);

#endif
