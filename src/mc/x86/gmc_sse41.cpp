// General-form warp predictors, four positions per step: clamped offsets and weights in
// 32-bit lanes, the sample pairs fetched by 16-bit loads, the bilinear sums by pmaddwd.
#include <smmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mc/gmc.h"

namespace quor {
namespace {

// Computes the bilinear warp for one 16x16 block or two 8x8 blocks, with each row handled in
// groups of eight columns made of two four-lane halves. The entry points fetch the block's start
// and clamp values, and predict broadcasts the constants into a Step and advances the position
// from row to row. For each half, run8 clamps both axes, writes the combined offsets to memory and
// calls sample4 per plane; it packs and stores only after both halves are done. Axis carries the
// index and the packed weight pair from the clamp to the filter.
struct Axis {
  __m128i index, weights;  // sample index; (16 - f) | f << 16
};

// Builds two disjoint masks, so the OR below selects one source per lane: pos >> 4 inside,
// clamp_index beyond the limit, and 0 where neither mask is set.
inline Axis clamp_axis(__m128i pos, __m128i limit, __m128i clamp_index) {
  const __m128i big = _mm_cmpgt_epi32(pos, limit);
  const __m128i inside = _mm_andnot_si128(big, _mm_cmpgt_epi32(pos, _mm_setzero_si128()));
  const __m128i index =
      _mm_or_si128(_mm_and_si128(inside, _mm_srai_epi32(pos, 4)), _mm_and_si128(big, clamp_index));
  const __m128i f = _mm_and_si128(inside, _mm_and_si128(pos, _mm_set1_epi32(15)));
  return {index, _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(16), f), _mm_slli_epi32(f, 16))};
}

// Filled once in predict and read-only afterwards. lanes_du and lanes_dv hold the displacements of
// columns 0 to 3 from the start of a half.
struct Step {
  __m128i limit_u, limit_v, col_clamp, row_clamp, stride, round, lanes_du, lanes_dv;
  __m128i k;
};

// Reads exactly two bytes, with no alignment needed; on little-endian x86 the left sample lands in
// the low byte, where spread expects it.
inline int pair(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Interpolates one plane at the four offsets; returns the four results in 32-bit lanes.
inline __m128i sample4(const uint8_t* src, ptrdiff_t stride, const int32_t* o, __m128i wx, __m128i wy,
                       __m128i round) {
  const __m128i spread = _mm_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
  const __m128i top = _mm_setr_epi32(pair(src + o[0]), pair(src + o[1]), pair(src + o[2]), pair(src + o[3]));
  const uint8_t* b = src + stride;
  const __m128i bottom = _mm_setr_epi32(pair(b + o[0]), pair(b + o[1]), pair(b + o[2]), pair(b + o[3]));
  const __m128i h0 = _mm_madd_epi16(_mm_shuffle_epi8(top, spread), wx);
  const __m128i h1 = _mm_madd_epi16(_mm_shuffle_epi8(bottom, spread), wx);
  // The left operand holds the upper row's sum in the low half of each lane and the lower row's in
  // the high half, matching the order of the weights in wy.
  const __m128i r = _mm_madd_epi16(_mm_or_si128(h0, _mm_slli_epi32(h1, 16)), wy);
  // The weights of both axes multiply to a total of 256, hence the shift by 8. A flat area of 255
  // gives 65280, plus at most 128 is 65408, and the result is still 255.
  return _mm_srli_epi32(_mm_add_epi32(r, round), 8);
}

inline void run8(const Step& s, uint32_t u, uint32_t v, uint32_t du4, uint32_t dv4, uint8_t* dst_a,
                 const uint8_t* src_a, uint8_t* dst_b, const uint8_t* src_b, int src_stride) {
  __m128i ra[2], rb[2];
  for (int half = 0; half < 2; ++half) {
    // The second half starts four columns further on, so lane 1 of half 1 is column 5: du4 plus
    // one du_dx.
    const __m128i uu = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(u + half * du4)), s.lanes_du);
    const __m128i vv = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(v + half * dv4)), s.lanes_dv);
    const __m128i pu = _mm_sll_epi32(_mm_srai_epi32(uu, 16), s.k);
    const __m128i pv = _mm_sll_epi32(_mm_srai_epi32(vv, 16), s.k);
    const Axis h = clamp_axis(pu, s.limit_u, s.col_clamp);
    const Axis w = clamp_axis(pv, s.limit_v, s.row_clamp);
    alignas(16) int32_t o[4];
    // The offsets go through an array because sample4 needs them as scalars for its separate
    // loads. The store requires the 16-byte alignment declared above.
    _mm_store_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi32(_mm_mullo_epi32(w.index, s.stride), h.index));
    ra[half] = sample4(src_a, src_stride, o, h.weights, w.weights, s.round);
    // rb is written only when there is a second plane, and the packing below is guarded by the
    // same test.
    if (dst_b) rb[half] = sample4(src_b, src_stride, o, h.weights, w.weights, s.round);
  }
  const __m128i a = _mm_packus_epi16(_mm_packus_epi32(ra[0], ra[1]), _mm_setzero_si128());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst_a), a);
  if (dst_b) {
    const __m128i b = _mm_packus_epi16(_mm_packus_epi32(rb[0], rb[1]), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst_b), b);
  }
}

void predict(const GmcParameters* gmc, int n, uint32_t u0, uint32_t v0, uint8_t* dst_a, const uint8_t* src_a,
             uint8_t* dst_b, const uint8_t* src_b, int dst_stride, int src_stride, int32_t limit_u, int32_t limit_v,
             int32_t col_clamp, int32_t row_clamp, int rounding) {
  const int k = 3 - gmc->accuracy;
  const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  Step s;
  s.limit_u = _mm_set1_epi32(limit_u);
  s.limit_v = _mm_set1_epi32(limit_v);
  s.col_clamp = _mm_set1_epi32(col_clamp);
  s.row_clamp = _mm_set1_epi32(row_clamp);
  s.stride = _mm_set1_epi32(src_stride);
  // k must not be negative, as it is also a shift count here, so accuracy may be at most 3.
  s.round = _mm_set1_epi32(128 - (rounding << (2 * k)));
  s.lanes_du = _mm_mullo_epi32(lanes, _mm_set1_epi32(gmc->du_dx));
  s.lanes_dv = _mm_mullo_epi32(lanes, _mm_set1_epi32(gmc->dv_dx));
  s.k = _mm_cvtsi32_si128(k);
  // The unsigned casts make the products and the position sums wrap modulo 2^32, as the 32-bit
  // lane additions do, instead of overflowing a signed type.
  const uint32_t du4 = 4u * static_cast<uint32_t>(gmc->du_dx), dv4 = 4u * static_cast<uint32_t>(gmc->dv_dx);
  for (int row = 0; row < n; ++row) {
    for (int j = 0; j < n; j += 8) {
      // Counts in units of four columns to match du4, so j 8 gives step 2 and a displacement of 8
      // * du_dx.
      const uint32_t step = static_cast<uint32_t>(j / 4);
      run8(s, u0 + step * du4, v0 + step * dv4, du4, dv4, dst_a + j, src_a, dst_b ? dst_b + j : nullptr, src_b,
           src_stride);
    }
    // u0 and v0 still hold the start of the row, since the column steps were added only to copies.
    u0 += static_cast<uint32_t>(gmc->du_dy);
    v0 += static_cast<uint32_t>(gmc->dv_dy);
    dst_a += dst_stride;
    if (dst_b) dst_b += dst_stride;
  }
}

}  // namespace

void Predict_16x16_sse41(const GmcParameters* gmc, uint8_t* dst, const uint8_t* src, int dst_stride,
                         int src_stride, int x, int y, int rounding) {
  const GmcBlockStart b = gmc_luma_start(gmc, x, y);
  predict(gmc, 16, b.u0, b.v0, dst, src, nullptr, nullptr, dst_stride, src_stride, b.limit_u, b.limit_v, b.col_clamp,
          b.row_clamp, rounding);
}

// One start and one set of limits serve both planes, so they must share the same dimensions and
// stride.
void Predict_8x8_sse41(const GmcParameters* gmc, uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v,
                       const uint8_t* src_v, int dst_stride, int src_stride, int x, int y, int rounding) {
  const GmcBlockStart b = gmc_chroma_start(gmc, x, y);
  predict(gmc, 8, b.u0, b.v0, dst_u, src_u, dst_v, src_v, dst_stride, src_stride, b.limit_u, b.limit_v, b.col_clamp,
          b.row_clamp, rounding);
}

}  // namespace quor
