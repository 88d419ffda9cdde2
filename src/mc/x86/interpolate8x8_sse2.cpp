// SSE2 half-sample interpolation. Byte averages use pavgb, which rounds up; rounding type 1
// subtracts the carry bit ((a ^ b) & 1) to round down. Wider sums run in 16-bit lanes.
#include <emmintrin.h>

#include <array>
#include <cstddef>
#include <utility>

#include "mc/interpolate8x8.h"

namespace quor {

namespace {
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline __m128i widen(const uint8_t* p) { return _mm_unpacklo_epi8(load8(p), _mm_setzero_si128()); }
// Row p0 in the low half, row p1 in the high half.
inline __m128i load8x2(const uint8_t* p0, const uint8_t* p1) {
  return _mm_castps_si128(_mm_loadh_pi(_mm_castsi128_ps(load8(p0)), reinterpret_cast<const __m64*>(p1)));
}
inline void store8x2(uint8_t* p0, uint8_t* p1, __m128i v) {
  store8(p0, v);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p1), _mm_castsi128_ps(v));
}

// (a + b + 1 - rounding) >> 1 per byte; lsb_mask is 0x01 bytes when rounding is 1, else 0.
inline __m128i avg_round(__m128i a, __m128i b, __m128i lsb_mask) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), lsb_mask));
}
inline __m128i lsb_mask_for(int rounding) { return _mm_set1_epi8(rounding ? 1 : 0); }

inline void halfpel_h(uint8_t* dst, const uint8_t* src, int stride, int rounding, int rows) {
  const __m128i m = lsb_mask_for(rounding);
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = src + y * stride;
    store8(dst + y * stride, avg_round(load8(s), load8(s + 1), m));
  }
}

// Vertical average, two output rows per register: every source row is loaded once and serves
// as row y + 1 of one output and row y of the next. Rounding type 0 (plain pavgb) has its own
// loop, so it pays nothing for the correction.
inline void halfpel_v(uint8_t* dst, const uint8_t* src, int stride, int rounding, int rows) {
  __m128i r0 = load8(src);
  if (rounding) {
    const __m128i m = _mm_set1_epi8(1);
    for (int y = 0; y < rows; y += 2, src += 2 * stride, dst += 2 * stride) {
      __m128i r1 = load8(src + stride), r2 = load8(src + 2 * stride);
      store8x2(dst, dst + stride, avg_round(_mm_unpacklo_epi64(r0, r1), _mm_unpacklo_epi64(r1, r2), m));
      r0 = r2;
    }
  } else {
    for (int y = 0; y < rows; y += 2, src += 2 * stride, dst += 2 * stride) {
      __m128i r1 = load8(src + stride), r2 = load8(src + 2 * stride);
      store8x2(dst, dst + stride, _mm_avg_epu8(_mm_unpacklo_epi64(r0, r1), _mm_unpacklo_epi64(r1, r2)));
      r0 = r2;
    }
  }
}

// Sums s(x) + s(x + 1) of one row in 16-bit lanes.
inline __m128i hsum(const uint8_t* s) { return _mm_add_epi16(widen(s), widen(s + 1)); }

// (four-sample sum + bias) >> 2 for the block, 8-bit results in the low half of each row.
inline void halfpel_hv(uint8_t* dst, const uint8_t* src, int stride, int bias, int rows) {
  const __m128i b = _mm_set1_epi16(static_cast<int16_t>(bias));
  __m128i prev = hsum(src);
  for (int y = 0; y < rows; y += 2) {
    __m128i h1 = hsum(src + (y + 1) * stride);
    __m128i h2 = hsum(src + (y + 2) * stride);
    __m128i r0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(prev, h1), b), 2);
    __m128i r1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h1, h2), b), 2);
    __m128i p = _mm_packus_epi16(r0, r1);
    store8(dst + y * stride, p);
    store8(dst + (y + 1) * stride, _mm_srli_si128(p, 8));
    prev = h2;
  }
}
// 16x16 blocks: one row per register.
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
}  // namespace

void interpolate16x16_halfpel_h_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const __m128i m = lsb_mask_for(rounding);
  for (int y = 0; y < 16; ++y, src += stride, dst += stride) store16(dst, avg_round(load16(src), load16(src + 1), m));
}

void interpolate16x16_halfpel_v_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const __m128i m = lsb_mask_for(rounding);
  __m128i r0 = load16(src);
  for (int y = 0; y < 16; ++y, src += stride, dst += stride) {
    const __m128i r1 = load16(src + stride);
    store16(dst, avg_round(r0, r1, m));
    r0 = r1;
  }
}

// (four-sample sum + 2 - rounding) >> 2 in 16-bit lanes, the row's two halves apart; each
// row's horizontal sums serve two output rows.
void interpolate16x16_halfpel_hv_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const __m128i zero = _mm_setzero_si128(), b = _mm_set1_epi16(static_cast<int16_t>(2 - rounding));
  auto sums = [&](const uint8_t* s, __m128i& lo, __m128i& hi) {
    const __m128i a = load16(s), c = load16(s + 1);
    lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(c, zero));
    hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(c, zero));
  };
  __m128i lo0, hi0;
  sums(src, lo0, hi0);
  for (int y = 0; y < 16; ++y, src += stride, dst += stride) {
    __m128i lo1, hi1;
    sums(src + stride, lo1, hi1);
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo0, lo1), b), 2);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi0, hi1), b), 2);
    store16(dst, _mm_packus_epi16(lo, hi));
    lo0 = lo1;
    hi0 = hi1;
  }
}

void interpolate8x8_halfpel_h_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_h(dst, src, stride, rounding, 8);
}
void interpolate8x8_halfpel_v_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_v(dst, src, stride, rounding, 8);
}
void interpolate8x8_halfpel_hv_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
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

void interpolate8x8_halfpel_add_sse2(uint8_t* dst, const uint8_t* src, int stride, int /*rounding*/) {
  for (int y = 0; y < 8; y += 2, src += 2 * stride, dst += 2 * stride)
    store8x2(dst, dst + stride, _mm_avg_epu8(load8x2(dst, dst + stride), load8x2(src, src + stride)));
}

void interpolate8x8_halfpel_h_add_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const __m128i m = lsb_mask_for(rounding);
  for (int y = 0; y < 8; ++y) {
    const uint8_t* s = src + y * stride;
    uint8_t* d = dst + y * stride;
    store8(d, _mm_avg_epu8(load8(d), avg_round(load8(s), load8(s + 1), m)));
  }
}

void interpolate8x8_halfpel_v_add_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const __m128i m = _mm_set1_epi8(1);
  __m128i r0 = load8(src);
  for (int y = 0; y < 8; y += 2, src += 2 * stride, dst += 2 * stride) {
    __m128i r1 = load8(src + stride), r2 = load8(src + 2 * stride);
    __m128i a = _mm_unpacklo_epi64(r0, r1), b = _mm_unpacklo_epi64(r1, r2);
    __m128i v = rounding ? avg_round(a, b, m) : _mm_avg_epu8(a, b);
    store8x2(dst, dst + stride, _mm_avg_epu8(load8x2(dst, dst + stride), v));
    r0 = r2;
  }
}

void interpolate8x8_halfpel_hv_add_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  // Inner (sum + 2 - R) >> 2, outer (d + t + 1 - R) >> 1.
  const __m128i b = _mm_set1_epi16(static_cast<int16_t>(2 - rounding));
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
  __m128i mid = _mm_mullo_epi16(_mm_add_epi16(c, d), _mm_set1_epi16(20));
  __m128i near = _mm_mullo_epi16(_mm_add_epi16(b, e), _mm_set1_epi16(5));
  __m128i sum = _mm_add_epi16(_mm_sub_epi16(mid, near), _mm_add_epi16(_mm_add_epi16(a, f), bias));
  return _mm_srai_epi16(sum, 5);  // -2550 ... 10725 fits 16 bits; packus clips
}
}  // namespace

void interpolate8x8_6tap_lowpass_h_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(16 - rounding));
  for (int y = 0; y < 8; y += 2) {
    const uint8_t* s0 = src + y * stride;
    const uint8_t* s1 = s0 + stride;
    __m128i r0 = six_tap(widen(s0 - 2), widen(s0 - 1), widen(s0), widen(s0 + 1), widen(s0 + 2), widen(s0 + 3), bias);
    __m128i r1 = six_tap(widen(s1 - 2), widen(s1 - 1), widen(s1), widen(s1 + 1), widen(s1 + 2), widen(s1 + 3), bias);
    __m128i p = _mm_packus_epi16(r0, r1);
    store8(dst + y * stride, p);
    store8(dst + (y + 1) * stride, _mm_srli_si128(p, 8));
  }
}

void interpolate8x8_6tap_lowpass_v_sse2(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(16 - rounding));
  __m128i r[13];
  for (int i = 0; i < 13; ++i) r[i] = widen(src + (i - 2) * stride);
  for (int y = 0; y < 8; y += 2) {
    __m128i a = six_tap(r[y], r[y + 1], r[y + 2], r[y + 3], r[y + 4], r[y + 5], bias);
    __m128i b = six_tap(r[y + 1], r[y + 2], r[y + 3], r[y + 4], r[y + 5], r[y + 6], bias);
    __m128i p = _mm_packus_epi16(a, b);
    store8(dst + y * stride, p);
    store8(dst + (y + 1) * stride, _mm_srli_si128(p, 8));
  }
}

// Bound by its two loads per row; rounding type 0 skips the correction.
void interpolate8x8_avg2_sse2(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, int stride, int rounding,
                              int height) {
  if (rounding) {
    const __m128i m = _mm_set1_epi8(1);
    for (int y = 0; y < height; ++y, src1 += stride, src2 += stride, dst += stride)
      store8(dst, avg_round(load8(src1), load8(src2), m));
  } else {
    for (int y = 0; y < height; ++y, src1 += stride, src2 += stride, dst += stride)
      store8(dst, _mm_avg_epu8(load8(src1), load8(src2)));
  }
}

namespace {
// (a + b + c + d + 2 - rounding) >> 2 exactly, in bytes. With h = floor((a + b) / 2) and
// l = (a ^ b) & 1 for each pair, the sum is 2 (h1 + h2) + l1 + l2; pavgb(h1, h2) is then right
// except when rounding 0 meets l1 = l2 = 1 with h1 + h2 even (one more), or rounding 1 meets
// l1 = l2 = 0 with h1 + h2 odd (one less).
inline __m128i avg4_bytes(__m128i a, __m128i b, __m128i c, __m128i d, int rounding) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i l1 = _mm_xor_si128(a, b), l2 = _mm_xor_si128(c, d);
  __m128i h1 = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(l1, one));
  __m128i h2 = _mm_sub_epi8(_mm_avg_epu8(c, d), _mm_and_si128(l2, one));
  __m128i odd = _mm_xor_si128(h1, h2), p = _mm_avg_epu8(h1, h2);
  if (!rounding) return _mm_add_epi8(p, _mm_and_si128(_mm_andnot_si128(odd, _mm_and_si128(l1, l2)), one));
  return _mm_sub_epi8(p, _mm_and_si128(_mm_andnot_si128(_mm_or_si128(l1, l2), odd), one));
}
}  // namespace

void interpolate8x8_avg4_sse2(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                              const uint8_t* src4, int stride, int rounding) {
  for (int y = 0; y < 8; y += 2) {
    const int o0 = y * stride, o1 = o0 + stride;
    __m128i v = avg4_bytes(load8x2(src1 + o0, src1 + o1), load8x2(src2 + o0, src2 + o1),
                           load8x2(src3 + o0, src3 + o1), load8x2(src4 + o0, src4 + o1), rounding);
    store8x2(dst + o0, dst + o1, v);
  }
}

void halfpel_planes_sse2(uint8_t* h, uint8_t* v, uint8_t* hv, const uint8_t* src, int stride, int width, int rows,
                         int rounding) {
  // Column strips of 16: each source row is loaded once and its horizontal sums serve two
  // rows of the diagonal plane.
  const __m128i m = lsb_mask_for(rounding), zero = _mm_setzero_si128();
  const __m128i b = _mm_set1_epi16(static_cast<int16_t>(2 - rounding));
  for (int x = 0; x < width; x += 16) {
    const uint8_t* s = src + x;
    __m128i r0 = load16(s), r0n = load16(s + 1);
    __m128i lo0 = _mm_add_epi16(_mm_unpacklo_epi8(r0, zero), _mm_unpacklo_epi8(r0n, zero));
    __m128i hi0 = _mm_add_epi16(_mm_unpackhi_epi8(r0, zero), _mm_unpackhi_epi8(r0n, zero));
    for (int y = 0; y < rows; ++y, s += stride) {
      const ptrdiff_t o = ptrdiff_t{y} * stride + x;
      const __m128i r1 = load16(s + stride), r1n = load16(s + stride + 1);
      store16(h + o, avg_round(r0, r0n, m));
      store16(v + o, avg_round(r0, r1, m));
      const __m128i lo1 = _mm_add_epi16(_mm_unpacklo_epi8(r1, zero), _mm_unpacklo_epi8(r1n, zero));
      const __m128i hi1 = _mm_add_epi16(_mm_unpackhi_epi8(r1, zero), _mm_unpackhi_epi8(r1n, zero));
      const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo0, lo1), b), 2);
      const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi0, hi1), b), 2);
      store16(hv + o, _mm_packus_epi16(lo, hi));
      r0 = r1, r0n = r1n, lo0 = lo1, hi0 = hi1;
    }
  }
}

namespace {

// Rows of the half-sample prediction with rounding type 0 at phase P, W (8 or 16) samples:
// the byte average is exact for two samples, four are summed in 16-bit lanes. Each source row
// is loaded (and its horizontal sums made) once: it serves as the lower row of one output and
// the upper row of the next.
template <int W>
inline __m128i load_row(const uint8_t* p) {
  if constexpr (W == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  else return load8(p);
}

template <int W, int P>
struct RowPredictor {
  const uint8_t* s;
  int stride;
  __m128i up, up_lo, up_hi;  // the row above: samples (P 1), sums s(x) + s(x + 1) (P 3)
  RowPredictor(const uint8_t* src, int st) : s(src), stride(st) {
    if constexpr (P == 1) up = load_row<W>(s);
    if constexpr (P == 3) sums(s, &up_lo, &up_hi);
  }
  static void sums(const uint8_t* p, __m128i* lo, __m128i* hi) {
    const __m128i z = _mm_setzero_si128(), a = load_row<W>(p), b = load_row<W>(p + 1);
    *lo = _mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    if constexpr (W == 16) *hi = _mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z));
  }
  __m128i next() {
    __m128i r;
    if constexpr (P == 0) {
      r = load_row<W>(s);
    } else if constexpr (P == 1) {
      const __m128i down = load_row<W>(s + stride);
      r = _mm_avg_epu8(up, down);
      up = down;
    } else if constexpr (P == 2) {
      r = _mm_avg_epu8(load_row<W>(s), load_row<W>(s + 1));
    } else {
      const __m128i two = _mm_set1_epi16(2);
      __m128i lo, hi = _mm_setzero_si128();
      sums(s + stride, &lo, &hi);
      const __m128i rlo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(up_lo, lo), two), 2);
      if constexpr (W == 16) {
        const __m128i rhi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(up_hi, hi), two), 2);
        r = _mm_packus_epi16(rlo, rhi);
      } else {
        r = _mm_packus_epi16(rlo, rlo);
      }
      up_lo = lo;
      up_hi = hi;
    }
    s += stride;
    return r;
  }
};

template <int W, int PF, int PB>
void bidir_block(uint8_t* dst, const uint8_t* fwd, const uint8_t* bwd, int stride) {
  RowPredictor<W, PF> f(fwd, stride);
  RowPredictor<W, PB> b(bwd, stride);
  for (int y = 0; y < W; ++y, dst += stride) {
    const __m128i v = _mm_avg_epu8(f.next(), b.next());
    if constexpr (W == 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    else store8(dst, v);
  }
}

using BidirBlockFn = void(uint8_t*, const uint8_t*, const uint8_t*, int);

// The sixteen phase pairs, indexed like the phases argument.
template <int W, int... I>
constexpr auto bidir_table(std::integer_sequence<int, I...>) {
  return std::array<BidirBlockFn*, 16>{{&bidir_block<W, (I & 3), (I >> 2)>...}};
}
constexpr auto kBidir8 = bidir_table<8>(std::make_integer_sequence<int, 16>{});
constexpr auto kBidir16 = bidir_table<16>(std::make_integer_sequence<int, 16>{});

}  // namespace

void interpolate8x8_bidir_sse2(uint8_t* dst, const uint8_t* fwd, const uint8_t* bwd, int stride, int phases) {
  kBidir8[phases & 15](dst, fwd, bwd, stride);
}
void interpolate16x16_bidir_sse2(uint8_t* dst, const uint8_t* fwd, const uint8_t* bwd, int stride, int phases) {
  kBidir16[phases & 15](dst, fwd, bwd, stride);
}

}  // namespace quor
