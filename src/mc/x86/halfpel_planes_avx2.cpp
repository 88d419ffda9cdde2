// AVX2 half-sample planes: 32 columns per register.
#include <immintrin.h>

#include <cstddef>

#include "mc/interpolate8x8.h"

namespace quor {

namespace {
inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// (a + b + 1 - rounding) >> 1 per byte; mask is 0x01 bytes for rounding 1, else 0.
inline __m256i avg_round(__m256i a, __m256i b, __m256i mask) {
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), mask));
}
inline __m128i avg_round(__m128i a, __m128i b, __m128i mask) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), mask));
}
// s(x) + s(x + 1) of 16 columns in 16-bit lanes.
inline __m256i hsum16(const uint8_t* s) {
  return _mm256_add_epi16(_mm256_cvtepu8_epi16(load16(s)), _mm256_cvtepu8_epi16(load16(s + 1)));
}
}  // namespace

void halfpel_planes_avx2(uint8_t* h, uint8_t* v, uint8_t* hv, const uint8_t* src, int stride, int width, int rows,
                         int rounding) {
  // Column strips: each source row is loaded once and its horizontal sums serve two rows of
  // the diagonal plane.
  const __m256i m = _mm256_set1_epi8(rounding ? 1 : 0);
  const __m256i b = _mm256_set1_epi16(static_cast<int16_t>(2 - rounding));
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const uint8_t* s = src + x;
    __m256i r0 = load32(s), r0n = load32(s + 1);
    __m256i lo0 = hsum16(s), hi0 = hsum16(s + 16);
    for (int y = 0; y < rows; ++y, s += stride) {
      const ptrdiff_t o = ptrdiff_t{y} * stride + x;
      const __m256i r1 = load32(s + stride), r1n = load32(s + stride + 1);
      store32(h + o, avg_round(r0, r0n, m));
      store32(v + o, avg_round(r0, r1, m));
      const __m256i lo1 = hsum16(s + stride), hi1 = hsum16(s + stride + 16);
      const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(lo0, lo1), b), 2);
      const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(hi0, hi1), b), 2);
      // packus works within 128-bit lanes: put the quarters back in order.
      store32(hv + o, _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xd8));
      r0 = r1, r0n = r1n, lo0 = lo1, hi0 = hi1;
    }
  }
  if (x < width) {  // a last strip of 16
    const __m128i m16 = _mm256_castsi256_si128(m);
    const uint8_t* s = src + x;
    __m128i r0 = load16(s), r0n = load16(s + 1);
    __m256i s0 = hsum16(s);
    for (int y = 0; y < rows; ++y, s += stride) {
      const ptrdiff_t o = ptrdiff_t{y} * stride + x;
      const __m128i r1 = load16(s + stride), r1n = load16(s + stride + 1);
      store16(h + o, avg_round(r0, r0n, m16));
      store16(v + o, avg_round(r0, r1, m16));
      const __m256i s1 = hsum16(s + stride);
      const __m256i d = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(s0, s1), b), 2);
      store16(hv + o, _mm_packus_epi16(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1)));
      r0 = r1, r0n = r1n, s0 = s1;
    }
  }
}

}  // namespace quor
