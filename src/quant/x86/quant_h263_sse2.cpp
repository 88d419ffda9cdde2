// H.263 quantizers, SSE2. Magnitudes are taken as unsigned 16-bit so that -32768 works too;
// (|x| * multiplier) >> 16 is one pmulhuw, and it is already 0 below 2q for every q in 1..31.
#include <emmintrin.h>

#include "quant/quant_h263.h"
#include "records_coding.h"

namespace quor {

namespace {

// s holds 0 or -1 per lane: xor and subtract leave v alone for 0 and negate it for -1. The same
// step therefore takes a magnitude and later puts the sign back.
inline __m128i apply_sign(__m128i v, __m128i s) { return _mm_sub_epi16(_mm_xor_si128(v, s), s); }

inline int16_t saturate(int32_t v) { return static_cast<int16_t>(v < -2048 ? -2048 : v > 2047 ? 2047 : v); }

// s * min(2q|L| + r, cap), zero for L = 0; |L| >= 1024 saturates for every q.
inline __m128i dequant8(__m128i l, __m128i q16, __m128i r16) {
  const __m128i zero = _mm_setzero_si128();
  // The clamp keeps a * q within signed 16 bits: 1024 * 31 = 31744. Doubling may pass 32767, so
  // the sums below saturate instead of wrapping.
  const __m128i lc = _mm_min_epi16(_mm_max_epi16(l, _mm_set1_epi16(-1024)), _mm_set1_epi16(1024));
  const __m128i s = _mm_srai_epi16(lc, 15);
  const __m128i a = apply_sign(lc, s);
  __m128i v = _mm_mullo_epi16(a, q16);
  v = _mm_adds_epi16(_mm_adds_epi16(v, v), r16);
  v = _mm_min_epi16(v, _mm_set1_epi16(2048));
  // The cap is 2048 before the sign and 2047 after it, giving the range -2048..2047. With q = 5, r
  // = 5 and L = -3: 15, 30, 35, then -35.
  v = _mm_min_epi16(apply_sign(v, s), _mm_set1_epi16(2047));
  // Without this mask a zero level would come out as r instead of 0.
  return _mm_andnot_si128(_mm_cmpeq_epi16(l, zero), v);
}

}  // namespace

// The DC is computed before the loop, so its input is still intact if out and in are the same
// block. The loop also writes lane 0 as if it were AC; the last store replaces that value.
uint32_t quant_h263_intra_sse2(int16_t* out, const int16_t* in, int32_t quant, int32_t dcscalar,
                               const QuantMatrices*) {
  const uint32_t q = clamp_quant(quant);
  const __m128i mult = _mm_set1_epi16(static_cast<int16_t>(h263::multipliers[q]));
  const int16_t dc = quant_intra_dc(in[0], dcscalar);
  for (int i = 0; i < 64; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i s = _mm_srai_epi16(x, 15);
    const __m128i level = _mm_mulhi_epu16(apply_sign(x, s), mult);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), apply_sign(level, s));
  }
  out[0] = dc;
  return 0;
}

// Returns the sum of the level magnitudes, which is 0 exactly when the whole block quantized to
// zero.
uint32_t quant_h263_inter_sse2(int16_t* out, const int16_t* in, int32_t quant, const QuantMatrices*) {
  const uint32_t q = clamp_quant(quant);
  const __m128i mult = _mm_set1_epi16(static_cast<int16_t>(h263::multipliers[q]));
  const __m128i dead = _mm_set1_epi16(static_cast<int16_t>(q >> 1)), ones = _mm_set1_epi16(1);
  __m128i sum = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i s = _mm_srai_epi16(x, 15);
    // The unsigned saturating subtraction stops small inputs at 0: for q = 8 and |x| = 3, 3 - 4
    // gives 0 rather than 65535.
    const __m128i level = _mm_mulhi_epu16(_mm_subs_epu16(apply_sign(x, s), dead), mult);
    // madd reads signed lanes. A magnitude of at most 32768 times a 16-bit multiplier, shifted by
    // 16, stays below 32768, so no level is taken as negative.
    sum = _mm_add_epi32(sum, _mm_madd_epi16(level, ones));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), apply_sign(level, s));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
}

uint32_t dequant_h263_intra_sse2(int16_t* out, const int16_t* in, int32_t quant, int32_t dcscalar,
                                 const QuantMatrices*) {
  const uint32_t q = clamp_quant(quant);
  const __m128i q16 = _mm_set1_epi16(static_cast<int16_t>(q));
  // The offset is odd for either parity of q: 5 for q = 5, and also 5 for q = 6.
  const __m128i r16 = _mm_set1_epi16(static_cast<int16_t>(q & 1 ? q : q - 1));
  const int16_t dc = saturate(in[0] * dcscalar);
  for (int i = 0; i < 64; i += 8) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), dequant8(l, q16, r16));
  }
  out[0] = dc;
  return 0;
}

// No DC exception here: all 64 coefficients go through dequant8.
uint32_t dequant_h263_inter_sse2(int16_t* out, const int16_t* in, int32_t quant, const QuantMatrices*) {
  const uint32_t q = clamp_quant(quant);
  const __m128i q16 = _mm_set1_epi16(static_cast<int16_t>(q));
  const __m128i r16 = _mm_set1_epi16(static_cast<int16_t>(q & 1 ? q : q - 1));
  for (int i = 0; i < 64; i += 8) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), dequant8(l, q16, r16));
  }
  return 0;
}

}  // namespace quor
