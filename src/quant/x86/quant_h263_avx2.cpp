// H.263 inter quantizer and dequantizers, AVX2: the SSE2 arithmetic on sixteen values at a time.
#include <immintrin.h>

#include "quant/quant_h263.h"
#include "records_coding.h"

namespace quor {

namespace {

// s is 0 or -1 in each lane: -1 negates v, 0 leaves it. The same call therefore takes the absolute
// value and later puts the sign back.
inline __m256i apply_sign(__m256i v, __m256i s) { return _mm256_sub_epi16(_mm256_xor_si256(v, s), s); }

inline int16_t saturate(int32_t v) { return static_cast<int16_t>(v < -2048 ? -2048 : v > 2047 ? 2047 : v); }

// s * min(2q|L| + r, cap), zero for L = 0; |L| >= 1024 saturates for every q.
inline __m256i dequant16(__m256i l, __m256i q16, __m256i r16) {
  // Keeps the 16-bit product from wrapping: 1024 * 31 = 31744 still fits. Even at q = 1 a
  // magnitude of 1024 gives 2049, past the cap, so the clamp changes no result.
  const __m256i lc = _mm256_min_epi16(_mm256_max_epi16(l, _mm256_set1_epi16(-1024)), _mm256_set1_epi16(1024));
  const __m256i s = _mm256_srai_epi16(lc, 15);
  const __m256i a = apply_sign(lc, s);
  __m256i v = _mm256_mullo_epi16(a, q16);
  // Doubling 31744 would overflow a signed lane; the saturating adds stop at 32767 and the next
  // line caps that.
  v = _mm256_adds_epi16(_mm256_adds_epi16(v, v), r16);
  // The magnitude may reach 2048 because -2048 is a valid result; the second minimum, after the
  // sign is back, brings +2048 down to 2047.
  v = _mm256_min_epi16(v, _mm256_set1_epi16(2048));
  v = _mm256_min_epi16(apply_sign(v, s), _mm256_set1_epi16(2047));
  // A zero level would otherwise come out as r.
  return _mm256_andnot_si256(_mm256_cmpeq_epi16(l, _mm256_setzero_si256()), v);
}

inline void dequant_block(int16_t* out, const int16_t* in, uint32_t q) {
  const __m256i q16 = _mm256_set1_epi16(static_cast<int16_t>(q));
  // r is q when odd, q - 1 when even: q = 5, L = -3 gives -(30 + 5) = -35; q = 4, L = 3 gives 24 +
  // 3 = 27.
  const __m256i r16 = _mm256_set1_epi16(static_cast<int16_t>(q & 1 ? q : q - 1));
  for (int i = 0; i < 64; i += 16) {
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), dequant16(l, q16, r16));
  }
}

}  // namespace

uint32_t dequant_h263_intra_avx2(int16_t* out, const int16_t* in, int32_t quant, int32_t dcscalar,
                                 const QuantMatrices*) {
  // Taken before dequant_block, which overwrites in[0] if out and in are the same block; stored
  // afterwards because dequant_block also writes position 0, with the AC rule.
  const int16_t dc = saturate(in[0] * dcscalar);
  dequant_block(out, in, clamp_quant(quant));
  out[0] = dc;
  return 0;
}

uint32_t dequant_h263_inter_avx2(int16_t* out, const int16_t* in, int32_t quant, const QuantMatrices*) {
  dequant_block(out, in, clamp_quant(quant));
  return 0;
}

uint32_t quant_h263_inter_avx2(int16_t* out, const int16_t* in, int32_t quant, const QuantMatrices*) {
  const uint32_t q = clamp_quant(quant);
  const __m256i mult = _mm256_set1_epi16(static_cast<int16_t>(h263::multipliers[q]));
  // Half a quantizer comes off each magnitude before the division; the unsigned saturating
  // subtraction turns anything smaller into 0.
  const __m256i dead = _mm256_set1_epi16(static_cast<int16_t>(q >> 1)), ones = _mm256_set1_epi16(1);
  __m256i sum = _mm256_setzero_si256();
  for (int i = 0; i < 64; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i s = _mm256_srai_epi16(x, 15);
    // For q = 5 and x = -37: 37 - 2 = 35, 35 * 6554 >> 16 = 3, stored as -3. The multiply has to
    // be unsigned, since 32769 (q = 1) is negative as a signed lane.
    const __m256i level = _mm256_mulhi_epu16(_mm256_subs_epu16(apply_sign(x, s), dead), mult);
    // Adds neighbouring levels into 32-bit lanes while they are still magnitudes; they are at most
    // 16384, so the signed multiply reads them correctly.
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(level, ones));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), apply_sign(level, s));
  }
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4e));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(t));
}

}  // namespace quor
