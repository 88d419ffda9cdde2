/*
 * Turns one inter macroblock into six 8x8 residual blocks, taking luma and chroma predictions from
 * reference planes at the macroblock's vectors. The two public entry points choose the vector set
 * and the mode's path. Luma goes through predict, which returns a pointer either into a reference
 * plane or into scratch, and chroma through interpolate8x8_switch2, which works the same way. The
 * transfer kernels then write the residual and leave the prediction in cur. Scratch is shared by
 * the successive predictions, so each one must be transferred before the next overwrites it.
 */
#include "motion/motion_comp.h"

#include "mc/interpolate8x8.h"
#include "mc/qpel.h"
#include "mc/reconstruction.h"
#include "utils/mem_transfer.h"

namespace quor {

namespace {

// Full-sample luma plane and its three half-sample planes (origins).
struct RefSet {
  const uint8_t* n;
  const uint8_t* h;
  const uint8_t* v;
  const uint8_t* hv;
};

inline ptrdiff_t at(int px, int py, int stride) { return static_cast<ptrdiff_t>(py) * stride + px; }

// Luma half-sample prediction read in place from the plane of the vector's parity.
const uint8_t* get_ref(const RefSet& r, int px, int py, int dx, int dy, int stride) {
  // Bit 1 of the selector is the horizontal half, bit 0 the vertical one. Odd components subtract
  // 1 before halving so that negative vectors round down: dx = -3 gives -4 / 2 = -2, and the
  // half-sample plane supplies the remaining +0.5, whereas -3 / 2 would truncate to -1.
  switch (((dx & 1) << 1) | (dy & 1)) {
    case 0:
      return r.n + at(px + dx / 2, py + dy / 2, stride);
    case 1:
      return r.v + at(px + dx / 2, py + (dy - 1) / 2, stride);
    case 2:
      return r.h + at(px + (dx - 1) / 2, py + dy / 2, stride);
    default:
      return r.hv + at(px + (dx - 1) / 2, py + (dy - 1) / 2, stride);
  }
}

// Prediction of a 16x16 (size 16) or 8x8 block at (px, py); quarter-sample positions are
// filtered into dst, everything else is read in place. tmp takes the filter intermediate.
const uint8_t* predict(const RefSet& r, int size, int px, int py, Vector v, int stride, int qpel, int rounding,
                       uint8_t* dst, uint8_t* tmp) {
  // Without qpel the vector is in half samples and rounding goes unused, since the half-sample
  // planes are read as they stand.
  if (!qpel) return get_ref(r, px, py, v.x, v.y, stride);
  // Both components must be multiples of 4 for a whole-sample position; the division is then exact
  // for negative values too.
  if (((v.x | v.y) & 3) == 0) return r.n + at(px + v.x / 4, py + v.y / 4, stride);
  if (size == 16)
    interpolate16x16_quarterpel(dst, r.n, tmp, px, py, v.x, v.y, stride, rounding);
  else
    interpolate8x8_quarterpel(dst, r.n, tmp, px, py, v.x, v.y, stride, rounding);
  return dst;
}

// Offset of 8x8 block i in raster order within a macroblock: i = 3 gives 8 * stride + 8.
inline ptrdiff_t quadrant(int i, int stride) { return 8 * (static_cast<ptrdiff_t>(i >> 1) * stride + (i & 1)); }

// Cb and Cr go to blocks 4 and 5, at 4 * 64 = 256 and 5 * 64 = 320. Both may interpolate into the
// start of scratch, which works because the Cb transfer finishes before the Cr prediction is made.
void CompensateChroma(int16_t* coefficients, Image* cur, const Image* ref, Vector c, int x, int y, int stride,
                      int rounding, uint8_t* scratch) {
  const ptrdiff_t o = at(8 * x, 8 * y, stride);
  transfer_8to16sub(coefficients + 256, cur->u + o, interpolate8x8_switch2(scratch, ref->u, c, x, y, stride, rounding),
                    stride);
  transfer_8to16sub(coefficients + 320, cur->v + o, interpolate8x8_switch2(scratch, ref->v, c, x, y, stride, rounding),
                    stride);
}

void compensate16x16_interpolate(int16_t* coefficients, uint8_t* cur, const RefSet& r, int x, int y, Vector v,
                                 int stride, int qpel, int rounding, uint8_t* scratch) {
  // The whole 16x16 area is predicted once and then cut into quadrants. The same offsets fit pred
  // and cur because scratch uses the plane's stride.
  const uint8_t* pred = predict(r, 16, 16 * x, 16 * y, v, stride, qpel, rounding, scratch, scratch + 32);
  for (int i = 0; i < 4; ++i)
    transfer_8to16sub(coefficients + 64 * i, cur + quadrant(i, stride), pred + quadrant(i, stride), stride);
}

}  // namespace

const uint8_t* interpolate8x8_switch2(uint8_t* dst, const uint8_t* plane, Vector c, int x, int y, int stride,
                                      int rounding) {
  return halfpel8x8_ref(dst, plane + at(8 * x, 8 * y, stride), c.x, c.y, stride, rounding);
}

void MBMotionCompensation(Macroblock* mb, int x, int y, const Image* ref, const Image* ref_h, const Image* ref_v,
                          const Image* ref_hv, const Image* ref_gmc, Image* cur, int16_t* coefficients, int, int,
                          int edged_width, int qpel, int rounding, uint8_t* scratch) {
  const int s = edged_width, cs = edged_width / 2;
  const ptrdiff_t luma = at(16 * x, 16 * y, s), chroma = at(8 * x, 8 * y, cs);

  // Returns before anything is written to coefficients, so the caller must not expect a residual
  // for this mode.
  if (mb->mode == QUOR_MODE_NOT_CODED) {
    for (int i = 0; i < 4; ++i) transfer8x8_copy(cur->y + luma + quadrant(i, s), ref->y + luma + quadrant(i, s), s);
    transfer8x8_copy(cur->u + chroma, ref->u + chroma, cs);
    transfer8x8_copy(cur->v + chroma, ref->v + chroma, cs);
    return;
  }

  const bool one_vector = mb->mode == QUOR_MODE_INTER || mb->mode == QUOR_MODE_INTER_Q;
  // The warped reference already contains the motion, so blocks are taken at the macroblock's own
  // position and its vectors are ignored. The flag counts only in the one-vector modes.
  if (one_vector && mb->mcsel) {
    for (int i = 0; i < 4; ++i)
      transfer_8to16sub(coefficients + 64 * i, cur->y + luma + quadrant(i, s), ref_gmc->y + luma + quadrant(i, s), s);
    transfer_8to16sub(coefficients + 256, cur->u + chroma, ref_gmc->u + chroma, cs);
    transfer_8to16sub(coefficients + 320, cur->v + chroma, ref_gmc->v + chroma, cs);
    return;
  }

  const RefSet r{ref->y, ref_h->y, ref_v->y, ref_hv->y};
  // qvectors are in quarter samples and vectors in half samples; the chroma derivation is given
  // the same flag so that it reads the units correctly.
  const Vector* vectors = qpel ? mb->qvectors : mb->vectors;
  if (one_vector) {
    compensate16x16_interpolate(coefficients, cur->y + luma, r, x, y, vectors[0], s, qpel, rounding, scratch);
    CompensateChroma(coefficients, cur, ref, chroma_vector_one(vectors[0], qpel != 0), x, y, cs, rounding, scratch);
    return;
  }

  // Every remaining mode takes one vector per 8x8 block. Here pred already points at the block
  // itself, so only cur needs the quadrant offset. For x = 2, y = 1, block 3 lies at px = 40, py =
  // 24.
  for (int i = 0; i < 4; ++i) {
    const int px = 16 * x + 8 * (i & 1), py = 16 * y + 8 * (i >> 1);
    const uint8_t* pred = predict(r, 8, px, py, vectors[i], s, qpel, rounding, scratch, scratch + 32);
    transfer_8to16sub(coefficients + 64 * i, cur->y + luma + quadrant(i, s), pred, s);
  }
  CompensateChroma(coefficients, cur, ref, chroma_vector_four(vectors, qpel != 0), x, y, cs, rounding, scratch);
}

void MBMotionCompensationBVOP(const CodecParams* params, int qpel, Macroblock* mb, int x, int y, Image* cur,
                              const Image* f_ref, const Image* f_ref_h, const Image* f_ref_v,
                              const Image* f_ref_hv, const Image* b_ref, const Image* b_ref_h,
                              const Image* b_ref_v, const Image* b_ref_hv, int16_t* coefficients,
                              uint8_t* scratch) {
  const int s = params->edged_width, cs = s / 2;
  const ptrdiff_t luma = at(16 * x, 16 * y, s), chroma = at(8 * x, 8 * y, cs);
  const RefSet fr{f_ref->y, f_ref_h->y, f_ref_v->y, f_ref_hv->y};
  const RefSet br{b_ref->y, b_ref_h->y, b_ref_v->y, b_ref_hv->y};
  const Vector* fv = qpel ? mb->qvectors : mb->vectors;
  const Vector* bv = qpel ? mb->b_qvectors : mb->b_vectors;

  // One-directional modes finish here, with all roundings 0; the others need both predictions at
  // once.
  switch (mb->mode) {
    case QUOR_MODE_BACKWARD:
      compensate16x16_interpolate(coefficients, cur->y + luma, br, x, y, bv[0], s, qpel, 0, scratch);
      CompensateChroma(coefficients, cur, b_ref, chroma_vector_one(bv[0], qpel != 0), x, y, cs, 0, scratch);
      return;
    case QUOR_MODE_FORWARD:
      compensate16x16_interpolate(coefficients, cur->y + luma, fr, x, y, fv[0], s, qpel, 0, scratch);
      CompensateChroma(coefficients, cur, f_ref, chroma_vector_one(fv[0], qpel != 0), x, y, cs, 0, scratch);
      return;
    default:
      break;
  }

  Vector fc, bc;
  if (mb->mode == QUOR_MODE_INTERPOLATE || mb->mode == QUOR_MODE_DIRECT_16) {
    // Forward and backward predictions must coexist until the transfer, so they occupy columns
    // 0..15 and 16..31 of scratch. The filter intermediate at column 32 can be shared, as the
    // forward filter is done with it before the backward one starts.
    const uint8_t* pf = predict(fr, 16, 16 * x, 16 * y, fv[0], s, qpel, 0, scratch, scratch + 32);
    const uint8_t* pb = predict(br, 16, 16 * x, 16 * y, bv[0], s, qpel, 0, scratch + 16, scratch + 32);
    for (int i = 0; i < 4; ++i)
      transfer_8to16sub2(coefficients + 64 * i, cur->y + luma + quadrant(i, s), pf + quadrant(i, s),
                         pb + quadrant(i, s), s);
    fc = chroma_vector_one(fv[0], qpel != 0);
    bc = chroma_vector_one(bv[0], qpel != 0);
  } else {
    // Modes other than those handled above use four vectors in each direction, and chroma derives
    // one vector per direction from each set of four.
    for (int i = 0; i < 4; ++i) {
      const int px = 16 * x + 8 * (i & 1), py = 16 * y + 8 * (i >> 1);
      const uint8_t* pf = predict(fr, 8, px, py, fv[i], s, qpel, 0, scratch, scratch + 32);
      const uint8_t* pb = predict(br, 8, px, py, bv[i], s, qpel, 0, scratch + 16, scratch + 32);
      transfer_8to16sub2(coefficients + 64 * i, cur->y + luma + quadrant(i, s), pf, pb, s);
    }
    fc = chroma_vector_four(fv, qpel != 0);
    bc = chroma_vector_four(bv, qpel != 0);
  }
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* fp = plane ? f_ref->v : f_ref->u;
    const uint8_t* bp = plane ? b_ref->v : b_ref->u;
    uint8_t* c = (plane ? cur->v : cur->u) + chroma;
    // The two chroma predictions are 8 samples wide and sit side by side in scratch, so neither
    // overwrites the other before they are combined.
    const uint8_t* pb = interpolate8x8_switch2(scratch, bp, bc, x, y, cs, 0);
    const uint8_t* pf = interpolate8x8_switch2(scratch + 8, fp, fc, x, y, cs, 0);
    transfer_8to16sub2(coefficients + 256 + 64 * plane, c, pf, pb, cs);
  }
}

}  // namespace quor
