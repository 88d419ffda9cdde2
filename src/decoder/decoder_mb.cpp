// Macroblock reconstruction: intra blocks, motion-compensated prediction (half-sample,
// quarter-sample, field, global motion, bidirectional) and the residual.
#include <cstring>

#include "bitstream/mbcoding.h"
#include "dct/idct.h"
#include "decoder/decoder.h"
#include "decoder/decoder_quant.h"
#include "mc/interpolate8x8.h"
#include "mc/qpel.h"
#include "prediction/mbprediction.h"
#include "mc/reconstruction.h"
#include "utils/mem_transfer.h"

namespace quor {
namespace {

// Half-sample prediction of the block at (x, y) of cur from the same place of ref.
inline void interp8(uint8_t* cur, const uint8_t* ref, int x, int y, int dx, int dy, int stride, int rounding) {
  // The same offset goes to both planes, so callers pass plane starts with pixel coordinates, and
  // (dx, dy) is the displacement from that shared position in half samples.
  halfpel8x8(cur + y * stride + x, ref + y * stride + x, dx, dy, stride, rounding);
}
inline void interp16(uint8_t* cur, const uint8_t* ref, int x, int y, int dx, int dy, int stride, int rounding) {
  halfpel16x16(cur + y * stride + x, ref + y * stride + x, dx, dy, stride, rounding);
}
inline void interp8_add(uint8_t* cur, const uint8_t* ref, int x, int y, int dx, int dy, int stride) {
  halfpel8x8_add(cur + y * stride + x, ref + y * stride + x, dx, dy, stride);
}
// Eight wide and four high: the chroma of one field of a macroblock. The caller doubles the stride
// and starts both planes on the field's first line.
inline void interp8x4(uint8_t* cur, const uint8_t* ref, int x, int y, int dx, int dy, int stride, int rounding) {
  halfpel8x4(cur + y * stride + x, ref + y * stride + x, dx, dy, stride, rounding);
}

// Chroma vectors; the quarter-sample rule of our builds up to 1 for their streams.
inline Vector chroma_vector_one(const Decoder* dec, Vector v) {
  return chroma_vector_one(v, dec->hdr.quarter_sample != 0, dec->hdr.encoder_build <= 1);
}
inline Vector chroma_vector_four(const Decoder* dec, const Vector* mv) {
  return chroma_vector_four(mv, dec->hdr.quarter_sample != 0, dec->hdr.encoder_build <= 1);
}

// Zeroes one block with eight 16-byte stores: a 128-byte memset is compiled into a slow string
// store here.
inline void clear_block(int16_t* b) {
  using Row = int16_t __attribute__((vector_size(16)));
  // Eight rows of eight 16-bit values cover the 64 coefficients of the block.
  for (int k = 0; k < 8; ++k) {
    const Row zero = {};
    std::memcpy(b + 8 * k, &zero, sizeof zero);
  }
}


}  // namespace

// Reads and writes four vectors whatever the mode, so a caller holding fewer fills the rest with
// zeros. It changes the array in place; callers here hand it a local copy.
void validate_vector(Vector* mv, int x, int y, const Decoder* dec) {
  for (int i = 0; i < 4; i++)
    mv[i] = clamp_to_decoder_range(mv[i], x, y, dec->mb_width, dec->mb_height, dec->hdr.quarter_sample != 0);
}

// All six blocks are read and dequantised before the first pixel is stored, so a -1 return leaves
// the picture untouched. The macroblock's own prediction state may have changed by then. bound is
// passed on to the predictor search; the loops set it to the first macroblock of the current video
// packet.
int decoder_mbintra(Decoder* dec, Macroblock* mb, int x, int y, int ac_pred, int cbp, Bitstream* bs, int quant,
                    int dc_threshold, int bound, const int16_t* dc_levels) {
  alignas(64) int16_t levels[64];
  alignas(64) int16_t data[6][64];
  const int stride = dec->edged_width, cstride = stride / 2;
  // Below the threshold the DC has its own code and the coefficients start at index 1. Otherwise
  // the DC is read as the block's first coefficient, from index 0.
  const bool dc_apart = quant < dc_threshold;
  // Without AC prediction and coded coefficients a block holds its DC alone (both dequantizers
  // keep zero levels zero): the accurate transform of it is one value everywhere.
  const bool flat = !ac_pred && dec->idct_kind == IdctKind::accurate;
  for (int i = 0; i < 6; i++) {
    // Blocks 0 to 3 are luma, 4 and 5 chroma; the two kinds have different DC scalers.
    const int scaler = get_dc_scaler(quant, i < 4);
    int16_t predictors[8];
    clear_block(levels);
    // Has to run before the coefficients are read, because the direction it finds selects the
    // scan. It works on neighbours in dec->mbs, so the macroblocks before this one must hold their
    // final values.
    predict_acdc(dec->mbs, x, y, dec->mb_width, i, levels, quant, scaler, predictors, bound, ac_pred != 0);
    // The direction doubles as the scan index below, so without AC prediction it goes back to 0.
    if (!ac_pred) mb->ac_direction[i] = 0;
    int start = 0;
    if (dc_apart) {
      // DC levels that the caller has read already are taken as they are, and no DC bits are
      // consumed here. They are looked at only when the DC is coded apart.
      if (dc_levels) {
        levels[0] = dc_levels[i];
      } else {
        int32_t dc;
        if (get_intra_dc(bs, i, &dc) < 0) return -1;
        levels[0] = int16_t(dc);
      }
      start = 1;
    }
    // Block i has bit 5 - i: a cbp of 33 (100001 in binary) codes block 0, the first luma block,
    // and block 5, the V block.
    if (cbp & (32 >> i)) {
      const int scan = dec->alt_scan ? SCAN_ALT_VERTICAL : mb->ac_direction[i];
      if (get_intra_block(bs, levels, scan, start) < 0) return -1;
    }
    // Runs for uncoded blocks too: even with no coefficients in the stream, a block takes its
    // predicted DC from here.
    add_acdc(mb, i, levels, scaler, predictors, dec->hdr.encoder_build);
    dequant_intra(dec, data[i], levels, quant, scaler);
  }
  // Transformed apart from the reading: its loads find the stores of the dequantiser retired.
  for (int i = 0; i < 6; i++) {
    // Both conditions are needed: AC prediction can put coefficients into a block whose cbp bit is
    // clear, and the one-value shortcut stands in for the accurate transform only.
    if (flat && !(cbp & (32 >> i))) {
      const int16_t v = idct_accurate_dc(data[i][0]);
      for (int k = 0; k < 64; k++) data[i][k] = v;
    } else {
      idct_of(dec->idct_kind, data[i]);
    }
  }
  uint8_t* py = dec->cur.y + 16 * y * stride + 16 * x;
  int lstride = stride, next = 8 * stride;
  if (dec->interlacing && mb->dct_type) {
    lstride = 2 * stride;
    next = stride;
  }
  transfer_16to8copy(py, data[0], lstride);
  transfer_16to8copy(py + 8, data[1], lstride);
  transfer_16to8copy(py + next, data[2], lstride);
  transfer_16to8copy(py + next + 8, data[3], lstride);
  // Chroma is stored in frame order whatever dct_type says.
  transfer_16to8copy(dec->cur.u + 8 * y * cstride + 8 * x, data[4], cstride);
  transfer_16to8copy(dec->cur.v + 8 * y * cstride + 8 * x, data[5], cstride);
  return 0;
}

// Adds the residual to a prediction that must already be in the picture at py, pu and pv. Callers
// skip it when cbp is 0. On a read error it returns -1 after adding the blocks read before the bad
// one.
int decoder_mb_decode(Decoder* dec, int cbp, Bitstream* bs, uint8_t* py, uint8_t* pu, uint8_t* pv,
                      const Macroblock* mb) {
  alignas(64) int16_t data[6][64];
  const int stride = dec->edged_width, cstride = stride / 2;
  int lstride = stride, next = 8 * stride;
  if (dec->interlacing && mb->dct_type) {
    lstride = 2 * stride;
    next = stride;
  }
  // Inter blocks have no prediction direction, so the scan depends on the picture's alternate scan
  // flag alone.
  const int scan = dec->alt_scan ? SCAN_ALT_VERTICAL : SCAN_ZIGZAG;
  const int quant = mb->quant;
  uint8_t* const dst[6] = {py, py + 8, py + next, py + next + 8, pu, pv};
  // Every block is read first and transformed afterwards: the transform's wide loads then find
  // the reader's narrow stores retired instead of waiting for them. A block that fails to read
  // ends the macroblock with the blocks before it added, as when each is added at once.
  // The coded blocks are visited by their bits (block i is bit 5 - i), without a branch per block.
  const uint32_t coded = uint32_t(cbp) & 63;
  // Collects the blocks that were read whole, in the same bit order as cbp; only these are
  // transformed.
  uint32_t read = 0;
  int status = 0;
  for (uint32_t left = coded; left;) {
    // The mask to six bits keeps the count of leading zeros at 26 or more, and the loop condition
    // keeps zero out of the builtin, where it is undefined. With cbp 18 (010010), 27 leading zeros
    // give block 1; clearing 16 leaves 2, whose 30 leading zeros give block 4.
    const int i = __builtin_clz(left) - 26;
    left &= ~(32u >> i);
    clear_block(data[i]);
    // The quantizer goes into the reader, so there is no separate dequantising step before the
    // transform.
    const int r = dec->hdr.quant_type ? get_inter_block_mpeg(bs, data[i], scan, quant, inter_matrix(dec))
                                      : get_inter_block_h263(bs, data[i], scan, quant);
    if (r < 0) {
      status = -1;
      break;
    }
    read |= 32u >> i;
  }
  for (uint32_t left = read; left;) {
    const int i = __builtin_clz(left) - 26;
    left &= ~(32u >> i);
    idct_add_of(dec->idct_kind, data[i], dst[i], i < 4 ? lstride : cstride);
  }
  return status;
}

// Copies from refs[0] at the same position. Reference and current picture share one stride, so one
// offset serves both.
void decoder_mb_copy(Decoder* dec, int x, int y) {
  const int stride = dec->edged_width, cstride = stride / 2;
  const uint8_t* sy = dec->refs[0].y + 16 * y * stride + 16 * x;
  uint8_t* dy = dec->cur.y + 16 * y * stride + 16 * x;
  transfer16x16_copy(dy, sy, stride);
  const int co = 8 * y * cstride + 8 * x;
  transfer8x8_copy(dec->cur.u + co, dec->refs[0].u + co, cstride);
  transfer8x8_copy(dec->cur.v + co, dec->refs[0].v + co, cstride);
}

// ref picks the reference: P-VOPs use refs[0], while a B-VOP passes 1 for forward and 0 for
// backward prediction. With single_vector set, only vectors[0] counts, whatever the mode.
int decoder_mbinter(Decoder* dec, Macroblock* mb, int x, int y, int cbp, Bitstream* bs, int rounding, int ref,
                    bool single_vector, const Vector* vectors) {
  const int stride = dec->edged_width, cstride = stride / 2;
  const Image& r = dec->refs[ref];
  // Clamping works on this copy. mb->vectors keeps the unclamped values, from which the vectors of
  // later macroblocks are predicted.
  Vector mv[4] = {vectors[0], vectors[1], vectors[2], vectors[3]};
  const bool one = mb->mode != QUOR_MODE_INTER4V || single_vector;
  if (one)  // only the first vector is used
    mv[0] = clamp_to_decoder_range(mv[0], x, y, dec->mb_width, dec->mb_height, dec->hdr.quarter_sample != 0);
  else
    validate_vector(mv, x, y, dec);
  const int px = 16 * x, py = 16 * y;
  Vector c;
  if (one) {
    // Chroma follows the clamped luma vector, so both planes point at the same place.
    c = chroma_vector_one(dec, mv[0]);
    if (dec->hdr.quarter_sample) {
      // The destination pointer is already at the macroblock, but the reference is passed as a
      // plane start with coordinates. dec->qtmp is scratch space.
      interpolate16x16_quarterpel(dec->cur.y + py * stride + px, r.y, dec->qtmp.y, px, py, mv[0].x, mv[0].y,
                                  stride, rounding);
    } else {
      interp16(dec->cur.y, r.y, px, py, mv[0].x, mv[0].y, stride, rounding);
    }
  } else {
    c = chroma_vector_four(dec, mv);
    for (int k = 0; k < 4; k++) {
      // Bit 0 of k is the column and bit 1 the row: block 3 lies 8 right and 8 down.
      const int bx = px + 8 * (k & 1), by = py + 8 * (k >> 1);
      if (dec->hdr.quarter_sample)
        interpolate8x8_quarterpel(dec->cur.y + by * stride + bx, r.y, dec->qtmp.y, bx, by, mv[k].x, mv[k].y, stride,
                                  rounding);
      else
        interp8(dec->cur.y, r.y, bx, by, mv[k].x, mv[k].y, stride, rounding);
    }
  }
  interp8(dec->cur.u, r.u, 8 * x, 8 * y, c.x, c.y, cstride, rounding);
  interp8(dec->cur.v, r.v, 8 * x, 8 * y, c.x, c.y, cstride, rounding);
  if (cbp)
    return decoder_mb_decode(dec, cbp, bs, dec->cur.y + py * stride + px, dec->cur.u + 8 * y * cstride + 8 * x,
                             dec->cur.v + 8 * y * cstride + 8 * x, mb);
  return 0;
}

namespace {

// Average of an 8x4 block into dst: (d + p + 1) >> 1.
inline void average8x4(uint8_t* dst, const uint8_t* pred, int stride) {
  // Halves round up: 10 and 13 give 12.
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 8; c++) dst[r * stride + c] = uint8_t((dst[r * stride + c] + pred[r * stride + c] + 1) >> 1);
}

}  // namespace

void decoder_predict_fields(Decoder* dec, const Image& r, int x, int y, const Vector* mv, const int* field_ref,
                            int rounding, bool add) {
  const int stride = dec->edged_width, cstride = stride / 2;
  const bool qpel = dec->hdr.quarter_sample;
  for (int f = 0; f < 2; f++) {
    // Vertical components are kept in frame units: the field value is half of it.
    const Vector v{mv[f].x, mv[f].y / 2};
    uint8_t* cy = dec->cur.y + f * stride;
    const uint8_t* ry = r.y + field_ref[f] * stride;
    int cx, cyv;
    if (qpel) {
      // Each field half as two 8x8 quarter-sample blocks; chroma from the halved vector.
      uint8_t* d = cy + 8 * y * 2 * stride + 16 * x;
      if (add) {
        interpolate8x8_add_quarterpel(d, ry, dec->qtmp.y, 16 * x, 8 * y, v.x, v.y, 2 * stride, rounding);
        interpolate8x8_add_quarterpel(d + 8, ry, dec->qtmp.y, 16 * x + 8, 8 * y, v.x, v.y, 2 * stride, rounding);
      } else {
        interpolate8x8_quarterpel(d, ry, dec->qtmp.y, 16 * x, 8 * y, v.x, v.y, 2 * stride, rounding);
        interpolate8x8_quarterpel(d + 8, ry, dec->qtmp.y, 16 * x + 8, 8 * y, v.x, v.y, 2 * stride, rounding);
      }
      // The halvings differ for negative odd values: x truncates toward zero and y rounds down, so
      // -3 becomes -1 in x but -2 in y.
      const int hx = v.x / 2, hy = v.y >> 1;
      cx = (hx >> 1) | (hx & 1);
      cyv = (hy >> 1) | (hy & 1);
    } else {
      if (add) {
        interp8_add(cy, ry, 16 * x, 8 * y, v.x, v.y, 2 * stride);
        interp8_add(cy, ry, 16 * x + 8, 8 * y, v.x, v.y, 2 * stride);
      } else {
        interp8(cy, ry, 16 * x, 8 * y, v.x, v.y, 2 * stride, rounding);
        interp8(cy, ry, 16 * x + 8, 8 * y, v.x, v.y, 2 * stride, rounding);
      }
      // Halves for chroma but keeps an odd value odd, so in-between positions land on a half
      // sample: 4 gives 2, while 5 gives 2 | 1 = 3.
      cx = (v.x >> 1) | (v.x & 1);
      cyv = (v.y >> 1) | (v.y & 1);
    }
    const uint8_t* ru = r.u + field_ref[f] * cstride;
    const uint8_t* rv = r.v + field_ref[f] * cstride;
    if (add) {
      // No 8x4 averaging kernel: predict into the scratch picture, then average.
      const int co = (4 * y) * 2 * cstride + f * cstride + 8 * x;
      // interp8x4 adds the macroblock offset itself, so only the field's line is added here. The
      // result lands at co, the same place in the scratch picture as in cur.
      interp8x4(dec->qtmp.u + f * cstride, ru, 8 * x, 4 * y, cx, cyv, 2 * cstride, rounding);
      interp8x4(dec->qtmp.v + f * cstride, rv, 8 * x, 4 * y, cx, cyv, 2 * cstride, rounding);
      average8x4(dec->cur.u + co, dec->qtmp.u + co, 2 * cstride);
      average8x4(dec->cur.v + co, dec->qtmp.v + co, 2 * cstride);
    } else {
      interp8x4(dec->cur.u + f * cstride, ru, 8 * x, 4 * y, cx, cyv, 2 * cstride, rounding);
      interp8x4(dec->cur.v + f * cstride, rv, 8 * x, 4 * y, cx, cyv, 2 * cstride, rounding);
    }
  }
}

int decoder_mbinter_field(Decoder* dec, Macroblock* mb, int x, int y, int cbp, Bitstream* bs, int rounding) {
  const int stride = dec->edged_width, cstride = stride / 2;
  // Only two field vectors exist; the zeros fill the places that validate_vector also reads.
  Vector mv[4] = {mb->vectors[0], mb->vectors[1], Vector{0, 0}, Vector{0, 0}};
  validate_vector(mv, x, y, dec);
  const int field_ref[2] = {mb->top_field_ref, mb->bottom_field_ref};
  decoder_predict_fields(dec, dec->refs[0], x, y, mv, field_ref, rounding, false);
  if (cbp)
    return decoder_mb_decode(dec, cbp, bs, dec->cur.y + 16 * y * stride + 16 * x,
                             dec->cur.u + 8 * y * cstride + 8 * x, dec->cur.v + 8 * y * cstride + 8 * x, mb);
  return 0;
}

int decoder_bf_field(Decoder* dec, Macroblock* mb, int x, int y, Bitstream* bs, bool forward, bool backward,
                     const int* fwd_ref, const int* bwd_ref) {
  const int stride = dec->edged_width, cstride = stride / 2;
  Vector fv[4] = {mb->vectors[0], mb->vectors[1], Vector{0, 0}, Vector{0, 0}};
  Vector bv[4] = {mb->b_vectors[0], mb->b_vectors[1], Vector{0, 0}, Vector{0, 0}};
  validate_vector(fv, x, y, dec);
  validate_vector(bv, x, y, dec);
  // Forward goes first and overwrites. Backward is then averaged onto it, or overwrites when it is
  // the only direction, which is why forward is passed as its add flag.
  if (forward) decoder_predict_fields(dec, dec->refs[1], x, y, fv, fwd_ref, 0, false);
  if (backward) decoder_predict_fields(dec, dec->refs[0], x, y, bv, bwd_ref, 0, forward);
  if (mb->cbp)
    return decoder_mb_decode(dec, mb->cbp, bs, dec->cur.y + 16 * y * stride + 16 * x,
                             dec->cur.u + 8 * y * cstride + 8 * x, dec->cur.v + 8 * y * cstride + 8 * x, mb);
  return 0;
}

// Needs dec->gmc set up for this picture by prepare_warp, which decoder_pframe calls before its
// loop.
int decoder_mbgmc(Decoder* dec, Macroblock* mb, int x, int y, int fcode, int cbp, Bitstream* bs, int rounding) {
  const int stride = dec->edged_width, cstride = stride / 2;
  uint8_t* py = dec->cur.y + 16 * y * stride + 16 * x;
  uint8_t* pu = dec->cur.u + 8 * y * cstride + 8 * x;
  uint8_t* pv = dec->cur.v + 8 * y * cstride + 8 * x;
  const GmcParameters* g = &dec->gmc;
  g->predict_16x16(g, py, dec->refs[0].y, stride, stride, x, y, rounding);
  g->predict_8x8(g, pu, dec->refs[0].u, pv, dec->refs[0].v, cstride, cstride, x, y, rounding);
  Vector avg;
  // The warp has no single vector, so its average over the macroblock is brought into the range of
  // fcode and stored in all four places, where the prediction of neighbouring vectors finds it.
  g->get_average_mv(g, &avg, x, y, dec->hdr.quarter_sample ? 1 : 0);
  avg.x = gmc_sanitize(avg.x, fcode);
  avg.y = gmc_sanitize(avg.y, fcode);
  for (int k = 0; k < 4; k++) mb->vectors[k] = avg;
  mb->mcsel = 1;
  if (cbp) return decoder_mb_decode(dec, cbp, bs, py, pu, pv, mb);
  return 0;
}

// direct means four vectors each way, one per luma block; otherwise one each way. Forward reads
// refs[1], backward refs[0], and rounding is 0 throughout.
int decoder_bf_interpolate_mbinter(Decoder* dec, Macroblock* mb, int x, int y, Bitstream* bs, bool direct) {
  const int stride = dec->edged_width, cstride = stride / 2;
  const Image& fwd = dec->refs[1];
  const Image& bwd = dec->refs[0];
  Vector fv[4] = {}, bv[4] = {};
  const bool q = dec->hdr.quarter_sample != 0;
  const int n = direct ? 4 : 1;  // else only the first vector of each direction is used
  auto clamped = [&](const Vector* v) {
    return clamp_to_decoder_range(load_vector(v), x, y, dec->mb_width, dec->mb_height, q);
  };
  // The chroma vectors' sums are taken here as the vectors are made: summing the array in wide
  // loads would wait for the stores just made.
  const bool keep_odd = dec->hdr.encoder_build <= 1;
  // Quarter-sample components are converted to half samples one by one before they are summed, as
  // the chroma rule for four vectors takes half-sample sums.
  auto half = [&](int32_t c) { return q ? qpel_to_half(c, keep_odd) : c; };
  // Order: forward x, forward y, backward x, backward y.
  int32_t sum[4] = {0, 0, 0, 0};
  for (int k = 0; k < n; k++) {
    const Vector f = clamped(&mb->vectors[k]), b = clamped(&mb->b_vectors[k]);
    set_vector(&fv[k], f.x, f.y);
    set_vector(&bv[k], b.x, b.y);
    sum[0] += half(f.x);
    sum[1] += half(f.y);
    sum[2] += half(b.x);
    sum[3] += half(b.y);
  }
  const Vector fc = direct ? Vector{chroma_from_sum4(sum[0]), chroma_from_sum4(sum[1])}
                           : chroma_vector_one(dec, Vector{fv[0].x, fv[0].y});
  const Vector bc = direct ? Vector{chroma_from_sum4(sum[2]), chroma_from_sum4(sum[3])}
                           : chroma_vector_one(dec, Vector{bv[0].x, bv[0].y});
  const int px = 16 * x, py = 16 * y;
  uint8_t* const cy = dec->cur.y + py * stride + px;
  const bool qpel = dec->hdr.quarter_sample;
  if (qpel && !direct) {
    // The order matters: the forward call writes the block and the backward call averages into it.
    interpolate16x16_quarterpel(cy, fwd.y, dec->qtmp.y, px, py, fv[0].x, fv[0].y, stride, 0);
    interpolate16x16_add_quarterpel(cy, bwd.y, dec->qtmp.y, px, py, bv[0].x, bv[0].y, stride, 0);
  } else if (qpel) {
    for (int k = 0; k < 4; k++) {
      const int bx = px + 8 * (k & 1), by = py + 8 * (k >> 1);
      interpolate8x8_quarterpel(dec->cur.y + by * stride + bx, fwd.y, dec->qtmp.y, bx, by, fv[k].x, fv[k].y, stride,
                                0);
      interpolate8x8_add_quarterpel(dec->cur.y + by * stride + bx, bwd.y, dec->qtmp.y, bx, by, bv[k].x, bv[k].y,
                                    stride, 0);
    }
  } else {
    // Half samples: both directions in one pass, a whole macroblock when it has one vector each
    // way (direct mode from a one-vector co-located macroblock too).
    const size_t at = size_t(py) * stride + px;
    // XOR is zero only for equal components, so the combined OR is zero only when all four vectors
    // match. It looks at the clamped vectors, the ones the prediction uses.
    const auto same = [](const Vector* v) {
      return ((v[0].x ^ v[1].x) | (v[0].x ^ v[2].x) | (v[0].x ^ v[3].x) | (v[0].y ^ v[1].y) | (v[0].y ^ v[2].y) |
              (v[0].y ^ v[3].y)) == 0;
    };
    if (!direct || (same(fv) && same(bv))) {
      halfpel16x16_bidir(cy, fwd.y + at, fv[0], bwd.y + at, bv[0], stride);
    } else {
      for (int k = 0; k < 4; k++) {
        const size_t o = at + size_t(8 * (k >> 1)) * stride + 8 * (k & 1);
        halfpel8x8_bidir(dec->cur.y + o, fwd.y + o, fv[k], bwd.y + o, bv[k], stride);
      }
    }
  }
  const size_t co = size_t(8 * y) * cstride + 8 * x;
  // Serves the quarter-sample paths as well, since fc and bc are in half samples by now.
  halfpel8x8_bidir(dec->cur.u + co, fwd.u + co, fc, bwd.u + co, bc, cstride);
  halfpel8x8_bidir(dec->cur.v + co, fwd.v + co, fc, bwd.v + co, bc, cstride);
  if (mb->cbp)
    return decoder_mb_decode(dec, mb->cbp, bs, cy, dec->cur.u + 8 * y * cstride + 8 * x,
                             dec->cur.v + 8 * y * cstride + 8 * x, mb);
  return 0;
}

}  // namespace quor
