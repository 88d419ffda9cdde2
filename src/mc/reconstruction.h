// Arithmetic of inter prediction that the encoder's reconstruction and the decoder must share
// to the bit: chroma vectors, 8x8 half-sample block prediction, direct-mode vectors and the
// range the decoder clamps vectors to. Both sides call these; neither keeps a copy.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mc/interpolate8x8.h"
#include "records_vector.h"
#include "utils/mem_transfer.h"

namespace quor {

// Chroma vector rounding: one luma vector v -> (v >> 1) + roundtab_79[v & 3]; the sum s of
// four -> (s >> 3) + roundtab_76[s & 15] (half-sample units on both sides). Arithmetic shifts
// and two's-complement masks make both rules odd-symmetric.
inline constexpr int32_t roundtab_79[4] = {0, 1, 0, 0};
inline constexpr int32_t roundtab_76[16] = {0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1};

constexpr int32_t chroma_from_one(int32_t v) { return (v >> 1) + roundtab_79[v & 3]; }
constexpr int32_t chroma_from_sum4(int32_t s) { return (s >> 3) + roundtab_76[s & 15]; }

// Half of a quarter-sample component for the chroma vector, truncating; the streams of our
// builds up to 1 kept the odd bit instead (keep_odd_bit, set by the decoder for them).
constexpr int32_t qpel_to_half(int32_t v, bool keep_odd_bit) { return keep_odd_bit ? (v >> 1) | (v & 1) : v / 2; }

// Chroma vector (half chroma samples) of a one-vector macroblock, and of four block vectors.
// Luma vectors in half samples, or quarter samples with qpel.
constexpr Vector chroma_vector_one(Vector v, bool qpel, bool keep_odd_bit = false) {
  if (qpel) v = Vector{qpel_to_half(v.x, keep_odd_bit), qpel_to_half(v.y, keep_odd_bit)};
  return Vector{chroma_from_one(v.x), chroma_from_one(v.y)};
}
constexpr Vector chroma_vector_four(const Vector v[4], bool qpel, bool keep_odd_bit = false) {
  int32_t sx = 0, sy = 0;
  for (int i = 0; i < 4; ++i) {
    sx += qpel ? qpel_to_half(v[i].x, keep_odd_bit) : v[i].x;
    sy += qpel ? qpel_to_half(v[i].y, keep_odd_bit) : v[i].y;
  }
  return Vector{chroma_from_sum4(sx), chroma_from_sum4(sy)};
}

// Half-sample block prediction. origin is the block's full-sample position in the reference,
// (dx, dy) the vector in half samples.
inline const uint8_t* halfpel_source(const uint8_t* origin, int dx, int dy, int stride) {
  return origin + static_cast<ptrdiff_t>(dy >> 1) * stride + (dx >> 1);
}

// The kernel for the vector's half-sample phase: full (copy), vertical, horizontal or both.
template <class Copy>
inline void halfpel_by_phase(uint8_t* dst, const uint8_t* origin, int dx, int dy, int stride, int rounding, Copy copy,
                             InterpolateFn* v, InterpolateFn* h, InterpolateFn* hv) {
  const uint8_t* src = halfpel_source(origin, dx, dy, stride);
  switch (((dx & 1) << 1) | (dy & 1)) {
    case 0: copy(dst, src, stride); break;
    case 1: v(dst, src, stride, rounding); break;
    case 2: h(dst, src, stride, rounding); break;
    default: hv(dst, src, stride, rounding); break;
  }
}

// 8x8 prediction into dst (a copy at a full-sample position).
inline void halfpel8x8(uint8_t* dst, const uint8_t* origin, int dx, int dy, int stride, int rounding) {
  halfpel_by_phase(dst, origin, dx, dy, stride, rounding, transfer8x8_copy, interpolate8x8_halfpel_v,
                   interpolate8x8_halfpel_h, interpolate8x8_halfpel_hv);
}

// 16x16 prediction into dst: the four 8x8 ones of a macroblock with one vector at once.
inline void halfpel16x16(uint8_t* dst, const uint8_t* origin, int dx, int dy, int stride, int rounding) {
  halfpel_by_phase(dst, origin, dx, dy, stride, rounding, transfer16x16_copy, interpolate16x16_halfpel_v,
                   interpolate16x16_halfpel_h, interpolate16x16_halfpel_hv);
}

// The same averaged into what dst holds: the second prediction of a bidirectional block.
inline void halfpel8x8_add(uint8_t* dst, const uint8_t* origin, int dx, int dy, int stride) {
  halfpel_by_phase(dst, origin, dx, dy, stride, 0,
                   [](uint8_t* d, const uint8_t* s, int st) { interpolate8x8_halfpel_add(d, s, st, 0); },
                   interpolate8x8_halfpel_v_add, interpolate8x8_halfpel_h_add, interpolate8x8_halfpel_hv_add);
}

// Both predictions of a bidirectional block averaged in one pass (rounding type 0), from the
// block's full-sample positions fwd and bwd in the two references.
inline int halfpel_phases(Vector f, Vector b) {
  return ((f.x & 1) << 1 | (f.y & 1)) | ((b.x & 1) << 1 | (b.y & 1)) << 2;
}
inline void halfpel8x8_bidir(uint8_t* dst, const uint8_t* fwd, Vector f, const uint8_t* bwd, Vector b, int stride) {
  interpolate8x8_bidir(dst, halfpel_source(fwd, f.x, f.y, stride), halfpel_source(bwd, b.x, b.y, stride), stride,
                       halfpel_phases(f, b));
}
inline void halfpel16x16_bidir(uint8_t* dst, const uint8_t* fwd, Vector f, const uint8_t* bwd, Vector b,
                               int stride) {
  interpolate16x16_bidir(dst, halfpel_source(fwd, f.x, f.y, stride), halfpel_source(bwd, b.x, b.y, stride), stride,
                         halfpel_phases(f, b));
}

// 8x4 prediction (one field of an 8x8 block, stride two lines) into dst.
inline void halfpel8x4(uint8_t* dst, const uint8_t* origin, int dx, int dy, int stride, int rounding) {
  halfpel_by_phase(dst, origin, dx, dy, stride, rounding, transfer8x4_copy, interpolate8x4_halfpel_v,
                   interpolate8x4_halfpel_h, interpolate8x4_halfpel_hv);
}

// 8x8 prediction read in place at a full-sample position, else made in dst; returns it.
inline const uint8_t* halfpel8x8_ref(uint8_t* dst, const uint8_t* origin, int dx, int dy, int stride,
                                     int rounding) {
  if (((dx | dy) & 1) == 0) return halfpel_source(origin, dx, dy, stride);
  halfpel8x8(dst, origin, dx, dy, stride, rounding);
  return dst;
}

// Direct mode: the forward and backward vector components of a block from the co-located
// component c of the future reference, the coded delta d, trb (past reference to the B-frame)
// and trd (past to future reference, > 0). A component with a zero delta keeps the scaled
// backward vector; otherwise the backward one follows the forward one. Divisions truncate.
struct DirectComponents {
  int64_t forward, backward;
};
constexpr DirectComponents direct_components(int64_t c, int64_t d, int64_t trb, int64_t trd) {
  const int64_t f = trb * c / trd + d;
  return DirectComponents{f, d ? f - c : (trb - trd) * c / trd};
}

struct DirectVectors {
  Vector forward, backward;
};
constexpr DirectVectors direct_mode_vectors(Vector colocated, Vector delta, int64_t trb, int64_t trd) {
  const DirectComponents x = direct_components(colocated.x, delta.x, trb, trd);
  const DirectComponents y = direct_components(colocated.y, delta.y, trb, trd);
  return DirectVectors{Vector{int32_t(x.forward), int32_t(y.forward)},
                       Vector{int32_t(x.backward), int32_t(y.backward)}};
}

// The decoder keeps every vector of macroblock (x, y) within one macroblock beyond the picture
// (half samples, or quarter samples with qpel); a prediction from anywhere else is not its.
inline Vector clamp_to_decoder_range(Vector v, int x, int y, int mb_width, int mb_height, bool qpel) {
  const int shift = 5 + (qpel ? 1 : 0);
  return Vector{std::clamp(v.x, -((x + 1) << shift), (mb_width - x) << shift),
                std::clamp(v.y, -((y + 1) << shift), (mb_height - y) << shift)};
}

}  // namespace quor
