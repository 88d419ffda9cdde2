// General-form warp predictors, eight positions per step: the clamped sample offsets are
// formed in 32-bit lanes and the two samples of each row pair fetched with dword gathers.
// A gather reads the four bytes from the sample used, so up to 3 samples right of it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "mc/gmc.h"

namespace quor {
namespace {

// Predicts one 16x16 block, or two 8x8 blocks together, by bilinear sampling at positions that
// move linearly with column and row. An entry point obtains the start position and clamp values,
// and predict turns them into a Step of constants before walking the rows. For each group of eight
// columns, run8 derives one Axis per direction, merges the two indexes into byte offsets and hands
// them to sample8, which filters and stores. An Axis keeps both weights of a lane as 16-bit
// halves, so a single multiply-add applies them to a sample pair.
struct Axis {
  __m256i index, weights;  // sample index; (16 - f) | f << 16
};

// Clamp of one axis, lane-wise: beyond the limit -> clamp index, at or below 0 -> 0, both
// without fraction.
inline Axis clamp_axis(__m256i pos, __m256i limit, __m256i clamp_index) {
  const __m256i big = _mm256_cmpgt_epi32(pos, limit);
  // Lanes outside this mask end up with fraction 0 and so weights 16 and 0. Inside, a position of
  // 37 sixteenths gives index 2 and f 5, hence weights 11 and 5.
  const __m256i inside = _mm256_andnot_si256(big, _mm256_cmpgt_epi32(pos, _mm256_setzero_si256()));
  const __m256i index = _mm256_or_si256(_mm256_and_si256(inside, _mm256_srai_epi32(pos, 4)),
                                        _mm256_and_si256(big, clamp_index));
  const __m256i f = _mm256_and_si256(inside, _mm256_and_si256(pos, _mm256_set1_epi32(15)));
  return {index, _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(16), f), _mm256_slli_epi32(f, 16))};
}

// The limits are in sixteenths of a sample, like the positions they are compared with, while the
// clamp values are whole sample indexes.
struct Step {
  __m256i limit_u, limit_v, col_clamp, row_clamp, stride, round, lanes_du, lanes_dv;
  __m128i k;
};

// Interpolates one plane at the eight offsets and stores 8 bytes.
inline void sample8(uint8_t* dst, const uint8_t* src, ptrdiff_t stride, __m256i off, __m256i wx, __m256i wy,
                    __m256i round) {
  const __m256i spread = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1,  //
                                          0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
  const __m256i top = _mm256_i32gather_epi32(reinterpret_cast<const int*>(src), off, 1);
  // The lower row is fetched even where its weight is 0, so the row after the clamp row must be
  // readable too.
  const __m256i bottom = _mm256_i32gather_epi32(reinterpret_cast<const int*>(src + stride), off, 1);
  const __m256i h0 = _mm256_madd_epi16(_mm256_shuffle_epi8(top, spread), wx);
  const __m256i h1 = _mm256_madd_epi16(_mm256_shuffle_epi8(bottom, spread), wx);
  // h0 and h1 are at most 255 * 16 = 4080, so both fit the signed 16-bit halves of a lane without
  // overlapping.
  __m256i r = _mm256_madd_epi16(_mm256_or_si256(h0, _mm256_slli_epi32(h1, 16)), wy);
  r = _mm256_srli_epi32(_mm256_add_epi32(r, round), 8);
  r = _mm256_packus_epi16(_mm256_packus_epi32(r, r), _mm256_setzero_si256());
  // The packs work within 128-bit lanes and leave columns 0-3 in dword 0 and columns 4-7 in dword
  // 4; the permute joins them for the 8-byte store.
  r = _mm256_permutevar8x32_epi32(r, _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(r));
}

inline void run8(const Step& s, uint32_t u, uint32_t v, uint8_t* dst_a, const uint8_t* src_a, uint8_t* dst_b,
                 const uint8_t* src_b, int src_stride) {
  const __m256i uu = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(u)), s.lanes_du);
  const __m256i vv = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(v)), s.lanes_dv);
  // The arithmetic shift keeps negative positions negative for clamp_axis. Shifting by k then
  // scales to sixteenths: with accuracy 1, k is 2 and a value of 5 becomes 20, which is index 1
  // and f 4.
  const __m256i pu = _mm256_sll_epi32(_mm256_srai_epi32(uu, 16), s.k);
  const __m256i pv = _mm256_sll_epi32(_mm256_srai_epi32(vv, 16), s.k);
  const Axis h = clamp_axis(pu, s.limit_u, s.col_clamp);
  const Axis w = clamp_axis(pv, s.limit_v, s.row_clamp);
  const __m256i off = _mm256_add_epi32(_mm256_mullo_epi32(w.index, s.stride), h.index);
  sample8(dst_a, src_a, src_stride, off, h.weights, w.weights, s.round);
  if (dst_b) sample8(dst_b, src_b, src_stride, off, h.weights, w.weights, s.round);
}

void predict(const GmcParameters* gmc, int n, uint32_t u0, uint32_t v0, uint8_t* dst_a, const uint8_t* src_a,
             uint8_t* dst_b, const uint8_t* src_b, int dst_stride, int src_stride, int32_t limit_u, int32_t limit_v,
             int32_t col_clamp, int32_t row_clamp, int rounding) {
  const int k = 3 - gmc->accuracy;
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  Step s;
  s.limit_u = _mm256_set1_epi32(limit_u);
  s.limit_v = _mm256_set1_epi32(limit_v);
  s.col_clamp = _mm256_set1_epi32(col_clamp);
  s.row_clamp = _mm256_set1_epi32(row_clamp);
  s.stride = _mm256_set1_epi32(src_stride);
  // Rounding 1 lowers the bias by 4^k, to 127 at k 0 and 64 at k 3.
  s.round = _mm256_set1_epi32(128 - (rounding << (2 * k)));
  s.lanes_du = _mm256_mullo_epi32(lanes, _mm256_set1_epi32(gmc->du_dx));
  s.lanes_dv = _mm256_mullo_epi32(lanes, _mm256_set1_epi32(gmc->dv_dx));
  s.k = _mm_cvtsi32_si128(k);
  const uint32_t du8 = 8u * static_cast<uint32_t>(gmc->du_dx), dv8 = 8u * static_cast<uint32_t>(gmc->dv_dx);
  for (int row = 0; row < n; ++row) {
    for (int j = 0; j < n; j += 8) {
      const uint32_t step = static_cast<uint32_t>(j / 8);
      // The source pointers stay at their base because the offsets hold the whole position. dst_b
      // is tested before j is added, since run8 detects an absent second plane by null.
      run8(s, u0 + step * du8, v0 + step * dv8, dst_a + j, src_a, dst_b ? dst_b + j : nullptr, src_b, src_stride);
    }
    u0 += static_cast<uint32_t>(gmc->du_dy);
    v0 += static_cast<uint32_t>(gmc->dv_dy);
    dst_a += dst_stride;
    if (dst_b) dst_b += dst_stride;
  }
}

}  // namespace

void Predict_16x16_avx2(const GmcParameters* gmc, uint8_t* dst, const uint8_t* src, int dst_stride,
                        int src_stride, int x, int y, int rounding) {
  const GmcBlockStart b = gmc_luma_start(gmc, x, y);
  predict(gmc, 16, b.u0, b.v0, dst, src, nullptr, nullptr, dst_stride, src_stride, b.limit_u, b.limit_v, b.col_clamp,
          b.row_clamp, rounding);
}

void Predict_8x8_avx2(const GmcParameters* gmc, uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v,
                      const uint8_t* src_v, int dst_stride, int src_stride, int x, int y, int rounding) {
  const GmcBlockStart b = gmc_chroma_start(gmc, x, y);
  predict(gmc, 8, b.u0, b.v0, dst_u, src_u, dst_v, src_v, dst_stride, src_stride, b.limit_u, b.limit_v, b.col_clamp,
          b.row_clamp, rounding);
}

}  // namespace quor
