// Forward DCT, AVX2: the SSE2 scheme with the 32-bit sums of all eight lanes in one register.
// Row pass: a constant C is split as 65536*a + b with b a 16-bit value, so pmaddwd forms the
// b terms and a 16-bit sum of the a terms lands in the high halves (exact modulo 2^32, and
// these sums fit). Column pass: the sums need 33 bits, so C = 32768*a + b and the two partial
// sums are shifted apart: (V >> 21) = ((((sum b) + round) >> 15) + sum a) >> 6.
#include <immintrin.h>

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

inline __m256i pair_const(int32_t c0, int32_t c1) {
  const uint32_t lo = static_cast<uint16_t>(split(c0).b), hi = static_cast<uint16_t>(split(c1).b);
  return _mm256_set1_epi32(static_cast<int32_t>(lo | (hi << 16)));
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
  __m256i p;  // v0,v1 interleaved, lanes 0..7
  __m128i v0, v1;
};
inline Pair make_pair(__m128i v0, __m128i v1) {
  return {_mm256_set_m128i(_mm_unpackhi_epi16(v0, v1), _mm_unpacklo_epi16(v0, v1)), v0, v1};
}

using Wide = __m256i;  // 32-bit results for lanes 0..7

// Sum over pairs of v*c plus a rounding term, in 32 bits.
inline Wide lin(const Pair& p, int32_t c0, int32_t c1, const Pair* q, int32_t c2, int32_t c3, int32_t round) {
  __m256i acc = _mm256_madd_epi16(p.p, pair_const(c0, c1));
  __m128i s = high_part(high_part(_mm_setzero_si128(), p.v0, c0), p.v1, c1);
  if (q) {
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(q->p, pair_const(c2, c3)));
    s = high_part(high_part(s, q->v0, c2), q->v1, c3);
  }
  acc = _mm256_add_epi32(acc, _mm256_set1_epi32(round));
  return _mm256_add_epi32(acc, _mm256_slli_epi32(_mm256_cvtepu16_epi32(s), 16));
}

inline __m128i pack(__m256i v) { return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }

struct Split15 {
  int16_t a, b;
};
constexpr Split15 split15(int32_t c) {
  int32_t a = (c + 16384) >> 15;
  return {static_cast<int16_t>(a), static_cast<int16_t>(c - a * 32768)};
}
inline __m256i pair16(int16_t lo, int16_t hi) {
  return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(lo) | (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16)));
}

// Column output (sum v*c + 2^20) >> 21 over one or two pairs, without 32-bit overflow.
inline __m128i col_out(const Pair& p, int32_t c0, int32_t c1, const Pair* q, int32_t c2, int32_t c3) {
  __m256i b = _mm256_madd_epi16(p.p, pair16(split15(c0).b, split15(c1).b));
  __m256i a = _mm256_madd_epi16(p.p, pair16(split15(c0).a, split15(c1).a));
  if (q) {
    b = _mm256_add_epi32(b, _mm256_madd_epi16(q->p, pair16(split15(c2).b, split15(c3).b)));
    a = _mm256_add_epi32(a, _mm256_madd_epi16(q->p, pair16(split15(c2).a, split15(c3).a)));
  }
  b = _mm256_srai_epi32(_mm256_add_epi32(b, _mm256_set1_epi32(1 << 20)), 15);
  return pack(_mm256_srai_epi32(_mm256_add_epi32(b, a), 6));
}

template <int S>
inline __m128i shift_pack(const Wide& w) {
  return pack(_mm256_srai_epi32(w, S));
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

void fdct_avx2(int16_t* block) {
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
      return pack(_mm256_add_epi32(_mm256_srai_epi32(x, 14), _mm256_srai_epi32(h, 14)));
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
    const __m256i plus = _mm256_set1_epi32(0x00010001), minus = _mm256_set1_epi32(static_cast<int32_t>(0xffff0001u));
    const __m256i r15 = _mm256_set1_epi32(15);
    const Wide y0 = _mm256_add_epi32(_mm256_madd_epi16(e01.p, plus), r15);
    const Wide y4 = _mm256_add_epi32(_mm256_madd_epi16(e01.p, minus), r15);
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
