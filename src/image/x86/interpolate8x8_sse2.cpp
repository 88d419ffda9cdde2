// SSE2 half-sample interpolation. Byte averages use pavgb, which rounds up; rounding type 1
// subtracts the carry bit ((a ^ b) & 1) to round down. Wider sums run in 16-bit lanes.
#include <emmintrin.h>

#include "image/interpolate8x8.h"

namespace quor {

namespace {
// Reads exactly eight bytes at any alignment and zeroes the upper half of the register.
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// Writes only the low eight bytes, so samples to the right of the block keep their values.
inline void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
// Zero-extends eight samples to 16-bit lanes, giving sums room beyond 255.
inline __m128i widen(const uint8_t* p) { return _mm_unpacklo_epi8(load8(p), _mm_setzero_si128()); }

// (a + b + 1 - rounding) >> 1 per byte; lsb_mask is 0x01 bytes when rounding is 1, else 0.
inline __m128i avg_round(__m128i a, __m128i b, __m128i lsb_mask) {
  // The two low bits differ exactly when a + b is odd, the one case where pavgb has rounded up.
  // For 3 and 4 pavgb gives 4, and with rounding 1 the subtraction makes it 3. An odd sum averages
  // to at least 1, so no byte can borrow.
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), lsb_mask));
}
inline __m128i lsb_mask_for(int rounding) { return _mm_set1_epi8(rounding ? 1 : 0); }

// The h kernels of both heights come here, and rows is the only difference between them. The load
// at s + 1 reaches column 8.
inline void halfpel_h(uint8_t* dst, const uint8_t* src, int stride, int rounding, int rows) {
  const __m128i m = lsb_mask_for(rounding);
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = src + y * stride;
    store8(dst + y * stride, avg_round(load8(s), load8(s + 1), m));
  }
}

// Carries the lower row over as the next upper row, so each of the rows + 1 source rows is loaded
// once.
inline void halfpel_v(uint8_t* dst, const uint8_t* src, int stride, int rounding, int rows) {
  const __m128i m = lsb_mask_for(rounding);
  __m128i prev = load8(src);
  for (int y = 0; y < rows; ++y) {
    __m128i next = load8(src + (y + 1) * stride);
    store8(dst + y * stride, avg_round(prev, next, m));
    prev = next;
  }
}

// Sums s(x) + s(x + 1) of one row in 16-bit lanes.
inline __m128i hsum(const uint8_t* s) { return _mm_add_epi16(widen(s), widen(s + 1)); }

// (four-sample sum + bias) >> 2 for the block, 8-bit results in the low half of each row.
inline void halfpel_hv(uint8_t* dst, const uint8_t* src, int stride, int bias, int rows) {
  // The bias is 2 for rounding 0 and 1 for rounding 1. Samples 1, 1, 2, 2 sum to 6: (6 + 2) >> 2
  // is 2, while (6 + 1) >> 2 is 1.
  const __m128i b = _mm_set1_epi16(static_cast<int16_t>(bias));
  __m128i prev = hsum(src);
  // Two rows are produced per pass, so rows must be even; the callers pass 8 or 4.
  for (int y = 0; y < rows; y += 2) {
    __m128i h1 = hsum(src + (y + 1) * stride);
    __m128i h2 = hsum(src + (y + 2) * stride);
    // The largest value is (4 * 255 + 2) >> 2 = 255, so the pack below narrows without clipping.
    __m128i r0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(prev, h1), b), 2);
    __m128i r1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h1, h2), b), 2);
    __m128i p = _mm_packus_epi16(r0, r1);
    store8(dst + y * stride, p);
    // The second row sits in the upper eight bytes and has to be shifted down, because store8
    // writes the low half.
    store8(dst + (y + 1) * stride, _mm_srli_si128(p, 8));
    // The sums of row y + 2 are the upper row of the next pair, which saves computing them again.
    prev = h2;
  }
}
}  // namespace

void interpolate8x8_halfpel_h_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_h(dst, src, stride, rounding, 8);
}
void interpolate8x8_halfpel_v_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_v(dst, src, stride, rounding, 8);
}
void interpolate8x8_halfpel_hv_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  // halfpel_hv takes the finished bias rather than the rounding type, so the conversion is made
  // here.
  halfpel_hv(dst, src, stride, 2 - rounding, 8);
}
void interpolate8x4_halfpel_h_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_h(dst, src, stride, rounding, 4);
}
void interpolate8x4_halfpel_v_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_v(dst, src, stride, rounding, 4);
}
void interpolate8x4_halfpel_hv_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_hv(dst, src, stride, 2 - rounding, 4);
}

// Ignores the rounding type: this average always rounds up, so 3 and 4 give 4 with either value.
void interpolate8x8_halfpel_add_sse2(uint8_t* dst, const uint8_t* src, int stride, int /*rounding*/) {
  for (int y = 0; y < 8; ++y) {
    uint8_t* d = dst + y * stride;
    store8(d, _mm_avg_epu8(load8(d), load8(src + y * stride)));
  }
}

// Rounds twice, and only the inner mean follows the rounding type. With dst 10 and source samples
// 20 and 21, rounding 0 gives 21 and then 16, while rounding 1 gives 20 and then 15.
void interpolate8x8_halfpel_h_add_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const __m128i m = lsb_mask_for(rounding);
  for (int y = 0; y < 8; ++y) {
    const uint8_t* s = src + y * stride;
    uint8_t* d = dst + y * stride;
    store8(d, _mm_avg_epu8(load8(d), avg_round(load8(s), load8(s + 1), m)));
  }
}

// Same two stages as the h form: the vertical mean follows the rounding type, the average with dst
// rounds up.
void interpolate8x8_halfpel_v_add_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const __m128i m = lsb_mask_for(rounding);
  __m128i prev = load8(src);
  for (int y = 0; y < 8; ++y) {
    __m128i next = load8(src + (y + 1) * stride);
    uint8_t* d = dst + y * stride;
    store8(d, _mm_avg_epu8(load8(d), avg_round(prev, next, m)));
    prev = next;
  }
}

void interpolate8x8_halfpel_hv_add_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  // Inner (sum + 2 - R) >> 2, outer (d + t + 1 - R) >> 1.
  const __m128i b = _mm_set1_epi16(static_cast<int16_t>(2 - rounding));
  // Here the outer average with dst follows the rounding type too, unlike in the h and v forms, so
  // the mask is needed in addition to the bias.
  const __m128i m = lsb_mask_for(rounding);
  __m128i prev = hsum(src);
  for (int y = 0; y < 8; y += 2) {
    __m128i h1 = hsum(src + (y + 1) * stride);
    __m128i h2 = hsum(src + (y + 2) * stride);
    __m128i r0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(prev, h1), b), 2);
    __m128i r1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h1, h2), b), 2);
    __m128i t = _mm_packus_epi16(r0, r1);
    uint8_t* d0 = dst + y * stride;
    uint8_t* d1 = d0 + stride;
    // Joins two dst rows in one register to match the layout of t, so a single avg_round serves
    // both.
    __m128i d = _mm_unpacklo_epi64(load8(d0), load8(d1));
    __m128i out = avg_round(d, t, m);
    store8(d0, out);
    store8(d1, _mm_srli_si128(out, 8));
    prev = h2;
  }
}

namespace {
// 20 * (c + d) - 5 * (b + e) + a + f + bias, >> 5, clipped, for one row of 8 outputs.
inline __m128i six_tap(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f, __m128i bias) {
  // a ... f are six neighbouring samples in order, and the output lies between c and d. The
  // weights add up to 32, so a flat area is preserved: six samples of 100 give 3200, and (3200 +
  // 16) >> 5 is 100.
  __m128i mid = _mm_mullo_epi16(_mm_add_epi16(c, d), _mm_set1_epi16(20));
  __m128i near = _mm_mullo_epi16(_mm_add_epi16(b, e), _mm_set1_epi16(5));
  __m128i sum = _mm_add_epi16(_mm_sub_epi16(mid, near), _mm_add_epi16(_mm_add_epi16(a, f), bias));
  return _mm_srai_epi16(sum, 5);  // -2550 ... 10725 fits 16 bits; packus clips
}
}  // namespace

void interpolate8x8_6tap_lowpass_h_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  // The bias decides exact halves: a weighted sum of 16 gives (16 + 16) >> 5 = 1 with rounding 0
  // and (16 + 15) >> 5 = 0 with rounding 1.
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(16 - rounding));
  for (int y = 0; y < 8; y += 2) {
    const uint8_t* s0 = src + y * stride;
    const uint8_t* s1 = s0 + stride;
    // The six unaligned loads start at columns -2 ... 3, so lane x of each holds one tap of output
    // x.
    __m128i r0 = six_tap(widen(s0 - 2), widen(s0 - 1), widen(s0), widen(s0 + 1), widen(s0 + 2), widen(s0 + 3), bias);
    __m128i r1 = six_tap(widen(s1 - 2), widen(s1 - 1), widen(s1), widen(s1 + 1), widen(s1 + 2), widen(s1 + 3), bias);
    // Results may still be negative or above 255 here; the signed-to-unsigned saturation of this
    // pack is what clips them.
    __m128i p = _mm_packus_epi16(r0, r1);
    store8(dst + y * stride, p);
    store8(dst + (y + 1) * stride, _mm_srli_si128(p, 8));
  }
}

void interpolate8x8_6tap_lowpass_v_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(16 - rounding));
  __m128i r[13];
  // r[i] holds source row i - 2, so the array covers rows -2 ... 10. Widening them up front avoids
  // repeating the work, since a row can contribute to six outputs.
  for (int i = 0; i < 13; ++i) r[i] = widen(src + (i - 2) * stride);
  for (int y = 0; y < 8; y += 2) {
    // Output row y needs source rows y - 2 ... y + 3, which are r[y] ... r[y + 5]. In the last
    // pass, y = 6, the second call ends at r[12], the last element.
    __m128i a = six_tap(r[y], r[y + 1], r[y + 2], r[y + 3], r[y + 4], r[y + 5], bias);
    __m128i b = six_tap(r[y + 1], r[y + 2], r[y + 3], r[y + 4], r[y + 5], r[y + 6], bias);
    __m128i p = _mm_packus_epi16(a, b);
    store8(dst + y * stride, p);
    store8(dst + (y + 1) * stride, _mm_srli_si128(p, 8));
  }
}

// Reads just the eight columns it writes, as both predictions are already formed. Any height
// works, odd ones included, because rows are handled singly.
void interpolate8x8_avg2_sse2(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, int stride, int rounding,
                              int height) {
  const __m128i m = lsb_mask_for(rounding);
  for (int y = 0; y < height; ++y) {
    const int o = y * stride;
    store8(dst + o, avg_round(load8(src1 + o), load8(src2 + o), m));
  }
}

void interpolate8x8_avg4_sse2(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                              const uint8_t* src4, int stride, int rounding) {
  const __m128i zero = _mm_setzero_si128();
  // One bias for the sum of all four samples, so rounding happens once.
  const __m128i b = _mm_set1_epi16(static_cast<int16_t>(2 - rounding));
  for (int y = 0; y < 8; y += 2) {
    const int o0 = y * stride, o1 = o0 + stride;
    // Two rows per register; the sums of four bytes fit 16-bit lanes.
    __m128i a = _mm_unpacklo_epi64(load8(src1 + o0), load8(src1 + o1));
    __m128i c = _mm_unpacklo_epi64(load8(src2 + o0), load8(src2 + o1));
    __m128i d = _mm_unpacklo_epi64(load8(src3 + o0), load8(src3 + o1));
    __m128i e = _mm_unpacklo_epi64(load8(src4 + o0), load8(src4 + o1));
    // Unpacking the low halves yields the sums of the first row and unpacking the high halves
    // those of the second, so lo and hi are rows, not columns. A sum is at most 1020.
    __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(c, zero)),
                               _mm_add_epi16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(e, zero)));
    __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(c, zero)),
                               _mm_add_epi16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(e, zero)));
    // The pack restores that order: row o0 in the low eight bytes, row o1 in the high eight.
    __m128i p = _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(lo, b), 2), _mm_srli_epi16(_mm_add_epi16(hi, b), 2));
    store8(dst + o0, p);
    store8(dst + o1, _mm_srli_si128(p, 8));
  }
}

}  // namespace quor
