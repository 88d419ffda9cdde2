/* The shortest round trip: encode one grey picture, decode it back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quor.h>

/* Encodes a uniform 64x48 picture at quantizer 4, feeds the resulting bytes to a decoder and
   checks what comes back. The byte count returned by the encoder bounds the decoding loop, and the
   exit status is 0 only for an intra picture whose first sample lies within 2 of 128. */
int main(void) {
  enum { W = 64, H = 48 };
  static uint8_t picture[W * H * 3 / 2], bits[QUOR_ENC_MAX_FRAME_BYTES(W, H)], out[W * H * 3 / 2];
  memset(picture, 128, sizeof picture);

  encoder_create_params ec = {.version = QUOR_VERSION, .width = W, .height = H,
                              .time_increment = 1, .time_resolution = 25};
  if (quor_encore(NULL, QUOR_OP_CREATE, &ec, NULL) < 0) return 1;
  encoder_frame_params ef = {.version = QUOR_VERSION, .quant = 4, .bitstream = bits,
                             .input = {.csp = QUOR_CSP_I420, .plane = {picture}, .stride = {W}}};
  int bytes = quor_encore(ec.handle, QUOR_OP_ENCODE, &ef, NULL);
  quor_encore(ec.handle, QUOR_OP_DESTROY, NULL, NULL);
  if (bytes <= 0) return 1;

  dec_create_params dc = {.version = QUOR_VERSION};
  if (quor_decore(NULL, QUOR_OP_CREATE, &dc, NULL) < 0) return 1;
  /* Low delay asks for the picture without reordering, because the loop below makes no flush call. */
  dec_frame df = {.version = QUOR_VERSION, .decode_flags = QUOR_DEC_LOW_DELAY, .bitstream = bits,
                  .length = bytes, .output = {.csp = QUOR_CSP_I420, .plane = {out}, .stride = {W}}};
  dec_stats ds = {.version = QUOR_VERSION};
  int used = 0;
  /* The first call reads the sequence header and reports the size (QUOR_TYPE_VOL). */
  while (used < bytes && ds.type <= 0) {
    /* A call may use only part of the bytes, such as the header, so each one starts where the last
       stopped. */
    df.bitstream = bits + used;
    df.length = bytes - used;
    int r = quor_decore(dc.handle, QUOR_OP_DECODE, &df, &ds);
    if (r < 0) return 1;
    used += r;
  }
  quor_decore(dc.handle, QUOR_OP_DESTROY, NULL, NULL);
  printf("%d bytes, decoded picture type %d, first sample %d\n", bytes, ds.type, out[0]);
  return ds.type == QUOR_TYPE_IVOP && abs(out[0] - 128) <= 2 ? 0 : 1;
}
