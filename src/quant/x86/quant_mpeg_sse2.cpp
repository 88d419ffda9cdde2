// MPEG quantizers, SSE2.
#include <emmintrin.h>

#include "quant/quant_mpeg.h"
#include "records_coding.h"

namespace quor {

namespace {

inline __m128i apply_sign(__m128i v, __m128i s) { return _mm_sub_epi16(_mm_xor_si128(v, s), s); }

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Low 16 bits of each 32-bit lane, packed.
inline __m128i pack_low16(__m128i lo, __m128i hi) {
  // Sign-extending the low halves first keeps the signed pack from saturating, so the result
  // wraps: a lane of 0x00018001 gives 0x8001, not 0x7fff.
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}

// Saturation of a 16-bit magnitude v (>= 0) with the level's sign: -2048..2047; 0 where l = 0.
inline __m128i finish(__m128i v, __m128i s, __m128i l) {
  v = _mm_min_epi16(v, _mm_set1_epi16(2048));
  v = _mm_min_epi16(apply_sign(v, s), _mm_set1_epi16(2047));
  // The mask tests the level itself, because the inter formula gives a nonzero v for l = 0: with w
  // = 16 and q = 4, (1 * 64) >> 4 is 4.
  return _mm_andnot_si128(_mm_cmpeq_epi16(l, _mm_setzero_si128()), v);
}

// Bounds the magnitude to 16384, which is positive as a signed lane and still fits an unsigned
// lane as 2 * 16384 + 1 = 32769.
inline __m128i clamp16k(__m128i l) {
  return _mm_min_epi16(_mm_max_epi16(l, _mm_set1_epi16(-16384)), _mm_set1_epi16(16384));
}

}  // namespace

// The quantizer argument is ignored: AC levels depend only on the reciprocal tables, so these must
// already match the quantizer in force. Each level is (x * reciprocal + 8192) >> 14, and the DC
// goes through quant_intra_dc instead.
uint32_t quant_mpeg_intra_sse2(int16_t* out, const int16_t* in, int32_t, int32_t dcscalar,
                               const QuantMatrices* matrices) {
  const uint16_t* m = matrices->m;
  const int16_t dc = quant_intra_dc(in[0], dcscalar);
  // 8192 is half of 1 << 14. With the arithmetic shift, halves round upwards: a product of 8192
  // gives 1 and one of -8192 gives 0.
  const __m128i round = _mm_set1_epi32(8192);
  for (int i = 0; i < 64; i += 8) {
    const __m128i x = load(in + i);
    const __m128i r = load(m + kIntraRecip + i), rh = load(m + kIntraRecipHigh + i);
    // x * (r + 65536 rh), r unsigned: correct pmulhw's signed view of r by adding x where r >= 32768.
    const __m128i lo = _mm_mullo_epi16(x, r);
    // Example with x = 2, r = 40000, rh = 0: the signed view of r is -25536, the high half is -1,
    // and adding x makes it 1. With the low half 14464 that is 65536 + 14464 = 80000.
    __m128i hi = _mm_add_epi16(_mm_mulhi_epi16(x, r), _mm_and_si128(_mm_srai_epi16(r, 15), x));
    hi = _mm_add_epi16(hi, _mm_mullo_epi16(x, rh));
    const __m128i p0 = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), round), 14);
    const __m128i p1 = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), round), 14);
    store(out + i, pack_low16(p0, p1));
  }
  out[0] = dc;
  return 0;
}

// Divides by the matrix weight first and by the quantizer second, on magnitudes, then restores the
// signs. Returns the sum of the level magnitudes.
uint32_t quant_mpeg_inter_sse2(int16_t* out, const int16_t* in, int32_t quant, const QuantMatrices* matrices) {
  // The float division below is exact for magnitudes up to 2048 (the transform's range);
  // anything larger takes the reference.
  __m128i big = _mm_setzero_si128();
  const __m128i lim_hi = _mm_set1_epi16(2048), lim_lo = _mm_set1_epi16(-2048);
  for (int i = 0; i < 64; i += 8) {
    const __m128i x = load(in + i);
    big = _mm_or_si128(big, _mm_or_si128(_mm_cmpgt_epi16(x, lim_hi), _mm_cmplt_epi16(x, lim_lo)));
  }
  // One lane out of range sends the whole block to the C kernel. Nothing has been written to out
  // yet, so that kernel sees the input unchanged.
  if (_mm_movemask_epi8(big)) return quant_mpeg_inter_c(out, in, quant, matrices);

  const uint16_t* w = matrices->m + kInterMatrix;
  const uint32_t mult = mpeg::multipliers[clamp_quant(quant)];
  // The multiplier may need more than 16 bits, so it is split for the 16-bit lanes: 65536 becomes
  // mlo = 0 and mhi = 1.
  const __m128i mlo = _mm_set1_epi16(static_cast<int16_t>(mult & 0xffff));
  const __m128i mhi = _mm_set1_epi16(static_cast<int16_t>(mult >> 16));
  // The bias moves t from 0..32768 to -16384..16384; a plain signed pack would turn 32768 into
  // 32767.
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1), bias = _mm_set1_epi32(16384);
  __m128i sum = zero;
  for (int i = 0; i < 64; i += 8) {
    const __m128i x = load(in + i);
    const __m128i s = _mm_srai_epi16(x, 15);
    const __m128i ax = apply_sign(x, s);  // 0..2048
    const __m128i wv = load(w + i);
    // t = (16|x| + w/2) / w, 0..32768
    const __m128i n16 = _mm_add_epi16(_mm_slli_epi16(ax, 4), _mm_srli_epi16(wv, 1));  // <= 32895, unsigned
    // Unpacking with zero widens without a sign, so values from 32768 to 32895 stay positive in
    // the conversion to float.
    const __m128 n0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(n16, zero)), n1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(n16, zero));
    const __m128 w0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(wv, zero)), w1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(wv, zero));
    // Truncation is the floor here, as nothing is negative: |x| = 100 and w = 16 give 1608 / 16 =
    // 100.5, so t = 100.
    const __m128i t0 = _mm_cvttps_epi32(_mm_div_ps(n0, w0)), t1 = _mm_cvttps_epi32(_mm_div_ps(n1, w1));
    // Back to unsigned 16 bits through a biased signed pack.
    const __m128i t = _mm_add_epi16(_mm_packs_epi32(_mm_sub_epi32(t0, bias), _mm_sub_epi32(t1, bias)), _mm_set1_epi16(16384));
    // (t * mult) >> 17 with mult = mhi * 65536 + mlo.
    const __m128i plo = _mm_mullo_epi16(t, mlo);
    const __m128i phi = _mm_add_epi16(_mm_mulhi_epu16(t, mlo), _mm_mullo_epi16(t, mhi));
    // The shift must be logical: t = 32768 times 65536 sets bit 31, and the level has to be 16384,
    // not negative.
    const __m128i l0 = _mm_srli_epi32(_mm_unpacklo_epi16(plo, phi), 17);
    const __m128i l1 = _mm_srli_epi32(_mm_unpackhi_epi16(plo, phi), 17);
    __m128i level = _mm_packs_epi32(l0, l1);  // <= 16384
    level = _mm_andnot_si128(_mm_cmpeq_epi16(x, zero), level);
    // Summed before the signs return, so opposite levels do not cancel.
    sum = _mm_add_epi32(sum, _mm_madd_epi16(level, ones));
    store(out + i, apply_sign(level, s));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
}

// Rebuilds each AC value as the sign times (|l| * w * q) >> 3. For l = -5, w = 16 and q = 4 that
// is 320 >> 3 = 40, hence -40.
uint32_t dequant_mpeg_intra_sse2(int16_t* out, const int16_t* in, int32_t quant, int32_t dcscalar,
                                 const QuantMatrices* matrices) {
  const uint16_t* w = matrices->m + kIntraMatrix;
  const __m128i q16 = _mm_set1_epi16(static_cast<int16_t>(clamp_quant(quant)));
  const int32_t dcv = in[0] * dcscalar;
  const int16_t dc = static_cast<int16_t>(dcv < -2048 ? -2048 : dcv > 2047 ? 2047 : dcv);
  for (int i = 0; i < 64; i += 8) {
    const __m128i l = load(in + i);
    const __m128i lc = clamp16k(l);  // 16384 * w * q >> 3 saturates already
    const __m128i s = _mm_srai_epi16(lc, 15);
    const __m128i a = apply_sign(lc, s);
    const __m128i wq = _mm_mullo_epi16(load(w + i), q16);  // <= 7905
    const __m128i plo = _mm_mullo_epi16(a, wq), phi = _mm_mulhi_epi16(a, wq);
    // The pack saturates at 32767, well above the 2048 cap in finish, so large products still end
    // at the limit.
    const __m128i v = _mm_packs_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(plo, phi), 3),
                                      _mm_srai_epi32(_mm_unpackhi_epi16(plo, phi), 3));
    store(out + i, finish(v, s, l));
  }
  out[0] = dc;
  return 0;
}

// Rebuilds each value as the sign times ((2|l| + 1) * w * q) >> 4, then forces the sum of the
// block to be odd. For l = 2, w = 16 and q = 4: 5 * 64 >> 4 = 20.
uint32_t dequant_mpeg_inter_sse2(int16_t* out, const int16_t* in, int32_t quant, const QuantMatrices* matrices) {
  const uint16_t* w = matrices->m + kInterMatrix;
  const __m128i q16 = _mm_set1_epi16(static_cast<int16_t>(clamp_quant(quant)));
  __m128i par = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) {
    const __m128i l = load(in + i);
    const __m128i lc = clamp16k(l);
    const __m128i s = _mm_srai_epi16(lc, 15);
    const __m128i n = _mm_add_epi16(_mm_add_epi16(apply_sign(lc, s), apply_sign(lc, s)), _mm_set1_epi16(1));  // unsigned
    const __m128i wq = _mm_mullo_epi16(load(w + i), q16);
    // n can reach 32769, so the high half needs the unsigned multiply, unlike the intra version.
    const __m128i plo = _mm_mullo_epi16(n, wq), phi = _mm_mulhi_epu16(n, wq);
    const __m128i v = _mm_packs_epi32(_mm_srli_epi32(_mm_unpacklo_epi16(plo, phi), 4),
                                      _mm_srli_epi32(_mm_unpackhi_epi16(plo, phi), 4));
    const __m128i res = finish(v, s, l);
    // The low bit of the xor of all results is the parity of their sum, so no addition is needed.
    par = _mm_xor_si128(par, res);
    store(out + i, res);
  }
  par = _mm_xor_si128(par, _mm_srli_si128(par, 8));
  par = _mm_xor_si128(par, _mm_srli_si128(par, 4));
  par = _mm_xor_si128(par, _mm_srli_si128(par, 2));
  // An even sum flips the low bit of the last coefficient; an all-zero block ends with out[63] =
  // 1. The range holds: 2047 becomes 2046 and -2048 becomes -2047.
  if (!(_mm_cvtsi128_si32(par) & 1)) out[63] = static_cast<int16_t>(out[63] ^ 1);
  return 0;
}

}  // namespace quor
