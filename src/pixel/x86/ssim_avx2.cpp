/*
 * Sums squares and cross products of two 8x8 blocks with AVX2 and subtracts the mean terms,
 * leaving unnormalised variances and covariance. Rows go in pairs through rows2, and hsum32 folds
 * each accumulator once, after the loop.
 */
#include <immintrin.h>

#include "pixel/ssim.h"

namespace quor {
namespace {

// Two rows of eight samples as sixteen 16-bit lanes.
inline __m256i rows2(const uint8_t* p, int stride) {
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride));
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b));
}

inline int hsum32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}

}  // namespace

// lo and lc must be the 64-sample sums of o and c. A flat block of 10 has lo = 640 and squares
// adding up to 6400; (409600 + 32) >> 6 is also 6400, so *vo is 0.
void consim_avx2(const uint8_t* o, const uint8_t* c, int stride, int lo, int lc, int* vo, int* vc, int* cov) {
  __m256i oo = _mm256_setzero_si256(), cc = oo, oc = oo;
  for (int r = 0; r < 8; r += 2, o += 2 * stride, c += 2 * stride) {
    const __m256i a = rows2(o, stride), b = rows2(c, stride);
    oo = _mm256_add_epi32(oo, _mm256_madd_epi16(a, a));
    cc = _mm256_add_epi32(cc, _mm256_madd_epi16(b, b));
    oc = _mm256_add_epi32(oc, _mm256_madd_epi16(a, b));
  }
  *vo = hsum32(oo) - ((lo * lo + 32) >> 6);
  *vc = hsum32(cc) - ((lc * lc + 32) >> 6);
  *cov = hsum32(oc) - ((lo * lc + 32) >> 6);
}

}  // namespace quor
