// Forward DCT, SSE2. Each output is the reference's sum of products written out per input.
// Row pass: a constant C is split as 65536*a + b with b a 16-bit value, so pmaddwd forms the
// b terms and a 16-bit sum of the a terms lands in the high halves (exact modulo 2^32, and
// these sums fit). Column pass: the sums need 33 bits, so C = 32768*a + b and the two partial
// sums are shifted apart: (V >> 21) = ((((sum b) + round) >> 15) + sum a) >> 6.
#include <emmintrin.h>

#include "dct/fdct.h"

namespace quor {

namespace {

struct Split {
  int16_t a, b;
};
constexpr Split split(int32_t c) {
  int32_t a = (c + 32768) >> 16;
  return {static_cast<int16_t>(a), static_cast<int16_t>(c - a * 65536)};
}

inline __m128i pair_const(int32_t c0, int32_t c1) {
  const uint32_t lo = static_cast<uint16_t>(split(c0).b), hi = static_cast<uint16_t>(split(c1).b);
  return _mm_set1_epi32(static_cast<int32_t>(lo | (hi << 16)));
}

// 16-bit a-part of v0*c0 + v1*c1 (modulo 2^16).
inline __m128i high_part(__m128i acc, __m128i v, int32_t c) {
  const int a = split(c).a;
  if (a == 0) return acc;
  if (a == 1) return _mm_add_epi16(acc, v);
  if (a == -1) return _mm_sub_epi16(acc, v);
  return _mm_add_epi16(acc, _mm_mullo_epi16(v, _mm_set1_epi16(static_cast<int16_t>(a))));
}

struct Pair {
  __m128i lo, hi;  // v0,v1 interleaved: columns/rows 0..3 and 4..7
  __m128i v0, v1;
};
inline Pair make_pair(__m128i v0, __m128i v1) { return {_mm_unpacklo_epi16(v0, v1), _mm_unpackhi_epi16(v0, v1), v0, v1}; }

struct Wide {
  __m128i lo, hi;  // 32-bit results for lanes 0..3 and 4..7
};

// Sum over pairs of v*c plus a rounding term, in 32 bits.
inline Wide lin(const Pair& p, int32_t c0, int32_t c1, const Pair* q, int32_t c2, int32_t c3, int32_t round) {
  const __m128i k = pair_const(c0, c1);
  __m128i lo = _mm_madd_epi16(p.lo, k), hi = _mm_madd_epi16(p.hi, k);
  __m128i s = high_part(high_part(_mm_setzero_si128(), p.v0, c0), p.v1, c1);
  if (q) {
    const __m128i k2 = pair_const(c2, c3);
    lo = _mm_add_epi32(lo, _mm_madd_epi16(q->lo, k2));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(q->hi, k2));
    s = high_part(high_part(s, q->v0, c2), q->v1, c3);
  }
  const __m128i zero = _mm_setzero_si128(), r = _mm_set1_epi32(round);
  lo = _mm_add_epi32(_mm_add_epi32(lo, r), _mm_unpacklo_epi16(zero, s));
  hi = _mm_add_epi32(_mm_add_epi32(hi, r), _mm_unpackhi_epi16(zero, s));
  return {lo, hi};
}

struct Split15 {
  int16_t a, b;
};
constexpr Split15 split15(int32_t c) {
  int32_t a = (c + 16384) >> 15;
  return {static_cast<int16_t>(a), static_cast<int16_t>(c - a * 32768)};
}
inline __m128i pair16(int16_t lo, int16_t hi) {
  return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(lo) | (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16)));
}

// Column output (sum v*c + 2^20) >> 21 over one or two pairs, without 32-bit overflow.
inline __m128i col_out(const Pair& p, int32_t c0, int32_t c1, const Pair* q, int32_t c2, int32_t c3) {
  const __m128i kb = pair16(split15(c0).b, split15(c1).b), ka = pair16(split15(c0).a, split15(c1).a);
  __m128i blo = _mm_madd_epi16(p.lo, kb), bhi = _mm_madd_epi16(p.hi, kb);
  __m128i alo = _mm_madd_epi16(p.lo, ka), ahi = _mm_madd_epi16(p.hi, ka);
  if (q) {
    const __m128i kb2 = pair16(split15(c2).b, split15(c3).b), ka2 = pair16(split15(c2).a, split15(c3).a);
    blo = _mm_add_epi32(blo, _mm_madd_epi16(q->lo, kb2));
    bhi = _mm_add_epi32(bhi, _mm_madd_epi16(q->hi, kb2));
    alo = _mm_add_epi32(alo, _mm_madd_epi16(q->lo, ka2));
    ahi = _mm_add_epi32(ahi, _mm_madd_epi16(q->hi, ka2));
  }
  const __m128i r = _mm_set1_epi32(1 << 20);
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(blo, r), 15), alo), 6);
  const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(bhi, r), 15), ahi), 6);
  return _mm_packs_epi32(lo, hi);
}

template <int S>
inline __m128i shift_pack(const Wide& w) {
  return _mm_packs_epi32(_mm_srai_epi32(w.lo, S), _mm_srai_epi32(w.hi, S));
}

inline void transpose(__m128i m[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(m[0], m[1]), a1 = _mm_unpackhi_epi16(m[0], m[1]);
  const __m128i a2 = _mm_unpacklo_epi16(m[2], m[3]), a3 = _mm_unpackhi_epi16(m[2], m[3]);
  const __m128i a4 = _mm_unpacklo_epi16(m[4], m[5]), a5 = _mm_unpackhi_epi16(m[4], m[5]);
  const __m128i a6 = _mm_unpacklo_epi16(m[6], m[7]), a7 = _mm_unpackhi_epi16(m[6], m[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  m[0] = _mm_unpacklo_epi64(b0, b4);
  m[1] = _mm_unpackhi_epi64(b0, b4);
  m[2] = _mm_unpacklo_epi64(b1, b5);
  m[3] = _mm_unpackhi_epi64(b1, b5);
  m[4] = _mm_unpacklo_epi64(b2, b6);
  m[5] = _mm_unpackhi_epi64(b2, b6);
  m[6] = _mm_unpacklo_epi64(b3, b7);
  m[7] = _mm_unpackhi_epi64(b3, b7);
}

}  // namespace

void fdct_sse2(int16_t* block) {
  __m128i* blk = reinterpret_cast<__m128i*>(block);
  __m128i m[8];
  for (int i = 0; i < 8; ++i) m[i] = _mm_loadu_si128(blk + i);

  // Row pass on the transposed block: register i holds input i of all eight rows.
  transpose(m);
  {
    const __m128i s07 = _mm_add_epi16(m[0], m[7]), d07 = _mm_sub_epi16(m[0], m[7]);
    const __m128i s16 = _mm_add_epi16(m[1], m[6]), d16 = _mm_sub_epi16(m[1], m[6]);
    const __m128i s25 = _mm_add_epi16(m[2], m[5]), d25 = _mm_sub_epi16(m[2], m[5]);
    const __m128i s34 = _mm_add_epi16(m[3], m[4]), d34 = _mm_sub_epi16(m[3], m[4]);
    const __m128i e0 = _mm_add_epi16(s07, s34), e3 = _mm_sub_epi16(s07, s34);
    const __m128i e1 = _mm_add_epi16(s16, s25), e2 = _mm_sub_epi16(s16, s25);
    const Pair e23 = make_pair(e2, e3), pa = make_pair(d07, d16), pb = make_pair(d25, d34);
    m[0] = _mm_slli_epi16(_mm_add_epi16(e0, e1), 2);
    m[4] = _mm_slli_epi16(_mm_sub_epi16(e0, e1), 2);
    m[2] = shift_pack<14>(lin(e23, 35468, 85627, nullptr, 0, 0, 8192));
    m[6] = shift_pack<14>(lin(e23, -85627, 35468, nullptr, 0, 0, 8192));
    const Wide P = lin(pa, 77062, -51491, &pb, 77062, -51491, 8192);
    const Wide Q = lin(pa, 51491, 77062, &pb, 51491, 77062, 8192);
    const Pair pc = make_pair(d07, d34), pd = make_pair(d16, d25);
    const Wide h7 = lin(pc, -58981, -39410, nullptr, 0, 0, 8192);
    const Wide h5 = lin(pd, -167963, -33410, nullptr, 0, 0, 8192);
    const Wide h3 = lin(pd, 33410, -167963, nullptr, 0, 0, 8192);
    const Wide h1 = lin(pc, 39410, -58981, nullptr, 0, 0, 8192);
    auto odd = [](const Wide& x, const Wide& h) {
      return _mm_packs_epi32(_mm_add_epi32(_mm_srai_epi32(x.lo, 14), _mm_srai_epi32(h.lo, 14)),
                             _mm_add_epi32(_mm_srai_epi32(x.hi, 14), _mm_srai_epi32(h.hi, 14)));
    };
    m[7] = odd(P, h7);
    m[5] = odd(Q, h5);
    m[3] = odd(P, h3);
    m[1] = odd(Q, h1);
  }

  // Column pass: register i is row i again, lanes are columns.
  transpose(m);
  {
    const __m128i s07 = _mm_add_epi16(m[0], m[7]), d07 = _mm_sub_epi16(m[0], m[7]);
    const __m128i s16 = _mm_add_epi16(m[1], m[6]), d16 = _mm_sub_epi16(m[1], m[6]);
    const __m128i s25 = _mm_add_epi16(m[2], m[5]), d25 = _mm_sub_epi16(m[2], m[5]);
    const __m128i s34 = _mm_add_epi16(m[3], m[4]), d34 = _mm_sub_epi16(m[3], m[4]);
    const __m128i e0 = _mm_add_epi16(s07, s34), e3 = _mm_sub_epi16(s07, s34);
    const __m128i e1 = _mm_add_epi16(s16, s25), e2 = _mm_sub_epi16(s16, s25);
    const Pair e01 = make_pair(e0, e1), e23 = make_pair(e2, e3), pa = make_pair(d07, d16), pb = make_pair(d25, d34);
    const __m128i plus = _mm_set1_epi32(0x00010001), minus = _mm_set1_epi32(static_cast<int32_t>(0xffff0001u));
    const __m128i r15 = _mm_set1_epi32(15);
    const Wide y0{_mm_add_epi32(_mm_madd_epi16(e01.lo, plus), r15), _mm_add_epi32(_mm_madd_epi16(e01.hi, plus), r15)};
    const Wide y4{_mm_add_epi32(_mm_madd_epi16(e01.lo, minus), r15), _mm_add_epi32(_mm_madd_epi16(e01.hi, minus), r15)};
    _mm_storeu_si128(blk + 0, shift_pack<5>(y0));
    _mm_storeu_si128(blk + 4, shift_pack<5>(y4));
    _mm_storeu_si128(blk + 2, col_out(e23, 35468, 85627, nullptr, 0, 0));
    _mm_storeu_si128(blk + 6, col_out(e23, -85627, 35468, nullptr, 0, 0));
    _mm_storeu_si128(blk + 1, col_out(pa, 90901, 77062, &pb, 51491, 18081));
    _mm_storeu_si128(blk + 3, col_out(pa, 77062, -18081, &pb, -90901, -51491));
    _mm_storeu_si128(blk + 5, col_out(pa, 51491, -90901, &pb, 18081, 77062));
    _mm_storeu_si128(blk + 7, col_out(pa, 18081, -51491, &pb, 77062, -90901));
  }
}

}  // namespace quor
