// PLACEHOLDER until the macroblock transform unit lands: frame DCT only (no field DCT, no
// trellis). Replace this file with the real MBTransQuantIntra / MBTransQuantInter.
#include "dct/fdct.h"
#include "dct/idct.h"
#include "quant/mbtransquant.h"
#include "quant/quant_h263.h"
#include "quant/quant_matrix.h"
#include "quant/quant_mpeg.h"
#include "utils/mem_transfer.h"

namespace quor {
namespace {

// Where each block lies in the picture, indexed like the sample buffers, so that one loop index
// addresses samples, levels and pixels together.
struct BlockPlace {
  uint8_t* pixels[6];
  int stride[6];
};

BlockPlace place(const CodecParams* p, FrameState* f, int x, int y) {
  // Chrominance lines are half as long as luminance lines. x and y count macroblocks, so one step
  // covers 16 luminance or 8 chrominance pixels.
  const int s = p->edged_width, cs = s / 2;
  uint8_t* luma = f->image.y + 16 * (y * s + x);
  BlockPlace b;
  b.pixels[0] = luma;
  b.pixels[1] = luma + 8;
  b.pixels[2] = luma + 8 * s;
  b.pixels[3] = luma + 8 * s + 8;
  b.pixels[4] = f->image.u + 8 * (y * cs + x);
  b.pixels[5] = f->image.v + 8 * (y * cs + x);
  for (int i = 0; i < 6; ++i) b.stride[i] = i < 4 ? s : cs;
  return b;
}

}  // namespace

void MBTransQuantIntra(const CodecParams* params, FrameState* frame, Macroblock* mb, int x, int y, int16_t* samples,
                       int16_t* levels) {
  const BlockPlace b = place(params, frame, x, y);
  const int q = mb->quant;
  const bool mpeg = frame->vol_flags & QUOR_VOL_MPEG_QUANT;
  QuantMatrices* m = params->quant_matrices;
  mb->dct_type = 0;
  // quant_mpeg_intra takes its reciprocals from m, so they must match q before the loop starts;
  // the call returns at once if they already do.
  if (mpeg) init_intra_matrix(m, q);
  for (int i = 0; i < 6; ++i) {
    int16_t* s = samples + 64 * i;
    int16_t* l = levels + 64 * i;
    const int scaler = get_dc_scaler(q, i < 4);
    // The picture is both source and destination, so the pixels are read before the reconstruction
    // overwrites them.
    transfer_8to16copy(s, b.pixels[i], b.stride[i]);
    fdct(s);
    (mpeg ? quant_mpeg_intra : quant_h263_intra)(l, s, q, scaler, m);
    (mpeg ? dequant_mpeg_intra : dequant_h263_intra)(s, l, q, scaler, m);
    idct(s);
    transfer_16to8copy(b.pixels[i], s, b.stride[i]);
  }
}

int MBTransQuantInter(const CodecParams* params, FrameState* frame, Macroblock* mb, int x, int y, int16_t* samples,
                      int16_t* levels) {
  const BlockPlace b = place(params, frame, x, y);
  const int q = mb->quant;
  const bool mpeg = frame->vol_flags & QUOR_VOL_MPEG_QUANT;
  const bool bias = frame->vop_flags & QUOR_VOP_STATIC_BIAS;
  // Smallest level sum that keeps a block by itself. For q = 1 without the bias flag it is 2: a
  // lone level of 1 at position 5 is dropped, while the same level at 0, 1 or 8 still sets the bit
  // in the test below.
  const uint32_t limit = bias ? (q == 1 ? 6 : 3) : (q == 1 ? 2 : 1);
  QuantMatrices* m = params->quant_matrices;
  mb->dct_type = 0;
  int cbp = 0;
  for (int i = 0; i < 6; ++i) {
    int16_t* s = samples + 64 * i;
    int16_t* l = levels + 64 * i;
    fdct(s);
    const uint32_t sum = (mpeg ? quant_mpeg_inter : quant_h263_inter)(l, s, q, m);
    if (sum >= limit || l[1] || l[8] || l[0]) cbp |= 1 << (5 - i);
  }
  // Blocks without a bit are skipped, so the picture keeps the bare prediction there. Their levels
  // are not cleared; only cbp tells that they are uncoded.
  for (int i = 0; i < 6; ++i) {
    if (!(cbp & (1 << (5 - i)))) continue;
    int16_t* s = samples + 64 * i;
    (mpeg ? dequant_mpeg_inter : dequant_h263_inter)(s, levels + 64 * i, q, m);
    idct(s);
    transfer_16to8add(b.pixels[i], s, b.stride[i]);
  }
  return cbp;
}

}  // namespace quor
