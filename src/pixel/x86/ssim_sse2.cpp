/*
 * Sums one 8x8 block and, for a pair of blocks, forms unnormalised variances and covariance with
 * SSE2. A sum as lum_8x8_sse2 returns it is what consim_sse2 needs as lo and lc to take the mean
 * out.
 */
#include <emmintrin.h>

#include "pixel/ssim.h"

namespace quor {
namespace {

inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

inline int hsum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

}  // namespace

int lum_8x8_sse2(const uint8_t* p, int stride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (int r = 0; r < 8; r += 2, p += 2 * stride)
    sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_unpacklo_epi64(load8(p), load8(p + stride)), zero));
  // The SAD against zero leaves one sum in each 64-bit half; together they reach at most 64 * 255
  // = 16320, so the low 32 bits hold each half in full.
  return _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8));
}

void consim_sse2(const uint8_t* o, const uint8_t* c, int stride, int lo, int lc, int* vo, int* vc, int* cov) {
  const __m128i zero = _mm_setzero_si128();
  __m128i oo = zero, cc = zero, oc = zero;
  for (int r = 0; r < 8; ++r, o += stride, c += stride) {
    // Interleaving with zero gives 0 to 255 per 16-bit lane, so the signed multiply in madd is
    // exact.
    const __m128i a = _mm_unpacklo_epi8(load8(o), zero), b = _mm_unpacklo_epi8(load8(c), zero);
    oo = _mm_add_epi32(oo, _mm_madd_epi16(a, a));
    cc = _mm_add_epi32(cc, _mm_madd_epi16(b, b));
    oc = _mm_add_epi32(oc, _mm_madd_epi16(a, b));
  }
  *vo = hsum32(oo) - ((lo * lo + 32) >> 6);
  *vc = hsum32(cc) - ((lc * lc + 32) >> 6);
  *cov = hsum32(oc) - ((lo * lc + 32) >> 6);
}

}  // namespace quor
