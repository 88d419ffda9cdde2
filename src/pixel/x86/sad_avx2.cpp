// AVX2 distortion kernels: two 16-byte rows per register.
#include <immintrin.h>

#include "pixel/sad.h"

namespace quor {

namespace {
// Row p goes to the low lane and the next row to the high lane. The loads accept any alignment and
// touch just 16 bytes per row.
inline __m256i load_rows(const uint8_t* p, int stride) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)), 1);
}
// psadbw leaves four 64-bit partial sums, one per 8 bytes. Both lanes are added, then both halves;
// the low 32 bits hold the whole result, as a 16x16 block reaches 65280 at most.
inline uint32_t hsum_sad(__m256i v) {
  __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(s, _mm_srli_si128(s, 8))));
}
}  // namespace

// The limit is ignored: all 16 rows are summed, so the result can exceed what sad16_c returns once
// best is reached.
uint32_t sad16_avx2(const uint8_t* cur, const uint8_t* ref, int stride, uint32_t /*best*/) {
  const int s2 = 2 * stride;
  // Four separate accumulators avoid one long chain of dependent additions. a0 takes rows 0-1 and
  // 8-9, a1 rows 2-3 and 10-11, and so on.
  __m256i a0 = _mm256_sad_epu8(load_rows(cur, stride), load_rows(ref, stride));
  __m256i a1 = _mm256_sad_epu8(load_rows(cur + s2, stride), load_rows(ref + s2, stride));
  __m256i a2 = _mm256_sad_epu8(load_rows(cur + 2 * s2, stride), load_rows(ref + 2 * s2, stride));
  __m256i a3 = _mm256_sad_epu8(load_rows(cur + 3 * s2, stride), load_rows(ref + 3 * s2, stride));
  cur += 4 * s2;
  ref += 4 * s2;
  a0 = _mm256_add_epi64(a0, _mm256_sad_epu8(load_rows(cur, stride), load_rows(ref, stride)));
  a1 = _mm256_add_epi64(a1, _mm256_sad_epu8(load_rows(cur + s2, stride), load_rows(ref + s2, stride)));
  a2 = _mm256_add_epi64(a2, _mm256_sad_epu8(load_rows(cur + 2 * s2, stride), load_rows(ref + 2 * s2, stride)));
  a3 = _mm256_add_epi64(a3, _mm256_sad_epu8(load_rows(cur + 3 * s2, stride), load_rows(ref + 3 * s2, stride)));
  return hsum_sad(_mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)));
}

uint32_t sad32v_avx2(const uint8_t* cur, const uint8_t* ref, int stride, int32_t sad[4]) {
  // A 32-byte row per register: psadbw leaves the left half's sums in the low lane, the
  // right half's in the high lane.
  for (int h = 0; h < 2; ++h) {
    // h = 0 covers rows 0-15 and h = 1 rows 16-31, the upper and lower quadrant pairs.
    const uint8_t* c = cur + 16 * h * stride;
    const uint8_t* r = ref + 16 * h * stride;
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
    // Two rows per step: a0 gathers the even rows, a1 the odd ones.
    for (int y = 0; y < 16; y += 2, c += 2 * stride, r += 2 * stride) {
      a0 = _mm256_add_epi64(a0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)),
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r))));
      a1 = _mm256_add_epi64(a1, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + stride)),
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + stride))));
    }
    const __m256i a = _mm256_add_epi64(a0, a1);
    const __m128i lo = _mm256_castsi256_si128(a), hi = _mm256_extracti128_si256(a, 1);
    // Lanes are folded separately, since adding them together would mix the left and right
    // quadrants. Indexes 2h and 2h + 1 give the same order as sad32v_c.
    sad[2 * h] = _mm_cvtsi128_si32(_mm_add_epi64(lo, _mm_srli_si128(lo, 8)));
    sad[2 * h + 1] = _mm_cvtsi128_si32(_mm_add_epi64(hi, _mm_srli_si128(hi, 8)));
  }
  return static_cast<uint32_t>(sad[0] + sad[1] + sad[2] + sad[3]);
}

uint32_t square_sum8_avx2(const int16_t* v) {
  // pmaddwd sums two squares exactly modulo 2^32 (only -32768 twice reaches 2^31).
  const __m256i* p = reinterpret_cast<const __m256i*>(v);
  // The four loads cover 4 * 16 = 64 values, so v must have 128 readable bytes; no alignment is
  // needed.
  const __m256i x0 = _mm256_loadu_si256(p), x1 = _mm256_loadu_si256(p + 1);
  const __m256i x2 = _mm256_loadu_si256(p + 2), x3 = _mm256_loadu_si256(p + 3);
  const __m256i a = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(x0, x0), _mm256_madd_epi16(x1, x1)),
                                     _mm256_add_epi32(_mm256_madd_epi16(x2, x2), _mm256_madd_epi16(x3, x3)));
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  // 0x4e swaps the 64-bit halves and 0xb1 the neighbours within each half. Lanes 1, 2, 3, 4 become
  // 4, 6, 4, 6 and then 10 throughout.
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

uint32_t sad16bi_avx2(const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  for (int r = 0; r < 16; r += 4) {
    // Each step takes four rows: r = 4 reads rows 4-5 through o0 and rows 6-7 through o1.
    const int o0 = r * stride, o1 = (r + 2) * stride;
    // vpavgb rounds halves up, the same (a + b + 1) >> 1 as sadbi. The average has to come before
    // the SAD; averaging two SADs would give another value.
    __m256i p0 = _mm256_avg_epu8(load_rows(ref1 + o0, stride), load_rows(ref2 + o0, stride));
    __m256i p1 = _mm256_avg_epu8(load_rows(ref1 + o1, stride), load_rows(ref2 + o1, stride));
    acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(load_rows(cur + o0, stride), p0));
    acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(load_rows(cur + o1, stride), p1));
  }
  return hsum_sad(_mm256_add_epi64(acc0, acc1));
}

uint32_t dev16_avx2(const uint8_t* cur, int stride) {
  const __m256i zero = _mm256_setzero_si256();
  // The mean is known only after all rows are summed, so the rows are kept here for the second
  // pass instead of being loaded again.
  __m256i rows[8];
  __m256i acc = zero;
  for (int r = 0; r < 8; ++r) {
    rows[r] = load_rows(cur + 2 * r * stride, stride);
    // A SAD against zero is simply the sum of the bytes.
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(rows[r], zero));
  }
  // The mean is at most 65280 >> 8 = 255 and fits a byte. The cast to char keeps the bit pattern,
  // so a mean of 200 is still read as 200 by the unsigned SAD.
  const __m256i mean = _mm256_set1_epi8(static_cast<char>(hsum_sad(acc) >> 8));
  __m256i dev = zero;
  for (int r = 0; r < 8; ++r) dev = _mm256_add_epi64(dev, _mm256_sad_epu8(rows[r], mean));
  return hsum_sad(dev);
}

}  // namespace quor
