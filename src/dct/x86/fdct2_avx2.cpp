// Forward DCT of two blocks at once, AVX2: the SSE2 scheme with one block in each 128-bit
// lane (every unpack, pack and pmaddwd works within its lane, so the lanes never mix).
#include <immintrin.h>

#include "dct/fdct.h"

namespace quor {
namespace {

#include "dct/x86/fdct_simd.inc"

// Two blocks, one in each 128-bit lane.
struct TwoBlocks {
  using V = __m256i;

  struct Pair {
    V lo, hi;  // v0,v1 interleaved: columns 0..3 and 4..7 of each block
    // Kept beside the interleaved form because high_part works on plain 16-bit lanes.
    V v0, v1;
  };
  // 32-bit results, split by columns in the same way as Pair, so that a pack puts them back in
  // order.
  struct Wide {
    V lo, hi;
  };

  static Pair make_pair(V v0, V v1) { return {_mm256_unpacklo_epi16(v0, v1), _mm256_unpackhi_epi16(v0, v1), v0, v1}; }

  // Adds a * v modulo 2^16. Wrapping is harmless to the 32-bit sum: lin moves this value up by 16
  // bits, so whatever is lost lies above bit 31. Multipliers 0, 1 and -1 need no multiply.
  static V high_part(V acc, V v, int32_t c) {
    const int a = split(c).a;
    if (a == 0) return acc;
    if (a == 1) return _mm256_add_epi16(acc, v);
    if (a == -1) return _mm256_sub_epi16(acc, v);
    return _mm256_add_epi16(acc, _mm256_mullo_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(a))));
  }

  // Weighted sum of two inputs, or of four when q is given; with a null q, c2 and c3 are ignored.
  // The pmaddwd sums give the low part, and the 16-bit sum s adds its multiple of 65536.
  static Wide lin(const Pair& p, int32_t c0, int32_t c1, const Pair* q, int32_t c2, int32_t c3, int32_t round) {
    const V k = _mm256_set1_epi32(b_pair(c0, c1));
    V lo = _mm256_madd_epi16(p.lo, k), hi = _mm256_madd_epi16(p.hi, k);
    V s = high_part(high_part(_mm256_setzero_si256(), p.v0, c0), p.v1, c1);
    if (q) {
      const V k2 = _mm256_set1_epi32(b_pair(c2, c3));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(q->lo, k2));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(q->hi, k2));
      s = high_part(high_part(s, q->v0, c2), q->v1, c3);
    }
    const V zero = _mm256_setzero_si256(), r = _mm256_set1_epi32(round);
    // Interleaving with zero in the lower position puts s in the upper half of each 32-bit lane,
    // that is s << 16.
    lo = _mm256_add_epi32(_mm256_add_epi32(lo, r), _mm256_unpacklo_epi16(zero, s));
    hi = _mm256_add_epi32(_mm256_add_epi32(hi, r), _mm256_unpackhi_epi16(zero, s));
    return {lo, hi};
  }

  // Here the two partial sums stay apart until b has been shifted by 15, since a full column sum
  // may need more than 32 bits.
  static V col_out(const Pair& p, int32_t c0, int32_t c1, const Pair* q, int32_t c2, int32_t c3) {
    const V kb = _mm256_set1_epi32(word_pair(split15(c0).b, split15(c1).b));
    const V ka = _mm256_set1_epi32(word_pair(split15(c0).a, split15(c1).a));
    V blo = _mm256_madd_epi16(p.lo, kb), bhi = _mm256_madd_epi16(p.hi, kb);
    V alo = _mm256_madd_epi16(p.lo, ka), ahi = _mm256_madd_epi16(p.hi, ka);
    if (q) {
      const V kb2 = _mm256_set1_epi32(word_pair(split15(c2).b, split15(c3).b));
      const V ka2 = _mm256_set1_epi32(word_pair(split15(c2).a, split15(c3).a));
      blo = _mm256_add_epi32(blo, _mm256_madd_epi16(q->lo, kb2));
      bhi = _mm256_add_epi32(bhi, _mm256_madd_epi16(q->hi, kb2));
      alo = _mm256_add_epi32(alo, _mm256_madd_epi16(q->lo, ka2));
      ahi = _mm256_add_epi32(ahi, _mm256_madd_epi16(q->hi, ka2));
    }
    const V r = _mm256_set1_epi32(1 << 20);
    const V lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(blo, r), 15), alo), 6);
    const V hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(bhi, r), 15), ahi), 6);
    // The pack joins lo and hi within each lane, undoing the split made by the unpacks, so every
    // block gets its columns in order 0..7.
    return _mm256_packs_epi32(lo, hi);
  }

  static V shift_pack(const Wide& w, int s) {
    return _mm256_packs_epi32(_mm256_srai_epi32(w.lo, s), _mm256_srai_epi32(w.hi, s));
  }
  // Both halves are shifted by 14 before the addition; adding first could change the result by
  // one.
  static V odd(const Wide& x, const Wide& h) {
    return _mm256_packs_epi32(_mm256_add_epi32(_mm256_srai_epi32(x.lo, 14), _mm256_srai_epi32(h.lo, 14)),
                              _mm256_add_epi32(_mm256_srai_epi32(x.hi, 14), _mm256_srai_epi32(h.hi, 14)));
  }
  // The sum or difference, by sign, is formed in 32 bits because it can pass 16: 32640 + 32640 =
  // 65280, and (65280 + 15) >> 5 = 2040.
  static V dc(const Pair& e01, int sign) {
    const V k = _mm256_set1_epi32(word_pair(1, static_cast<int16_t>(sign))), r15 = _mm256_set1_epi32(15);
    return shift_pack({_mm256_add_epi32(_mm256_madd_epi16(e01.lo, k), r15),
                       _mm256_add_epi32(_mm256_madd_epi16(e01.hi, k), r15)},
                      5);
  }

  static void transpose8(V m[8]) { transpose8x8(m, m); }

  // These three work in 16-bit lanes and wrap, so their inputs must leave enough headroom.
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V times4(V a) { return _mm256_slli_epi16(a, 2); }
};

}  // namespace

void fdct2_avx2(int16_t* a, int16_t* b) {
  // Row i of a goes into the low lane of m[i] and row i of b into the high lane; the stores below
  // use the same order.
  __m256i m[8];
  for (int i = 0; i < 8; ++i)
    m[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 8 * i), reinterpret_cast<const __m128i*>(a + 8 * i));
  // Nothing runs between this call and the stores, so m must come back as finished output in row
  // order.
  fdct_rows<TwoBlocks>(m);
  for (int i = 0; i < 8; ++i)
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(b + 8 * i), reinterpret_cast<__m128i*>(a + 8 * i), m[i]);
}

}  // namespace quor
