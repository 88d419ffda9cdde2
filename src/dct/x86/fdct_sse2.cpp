// Forward DCT, SSE2. Each output is the reference's sum of products written out per input.
#include <emmintrin.h>

#include "dct/fdct.h"

namespace quor {
namespace {

#include "dct/x86/fdct_simd.inc"

// Supplies the SSE2 arithmetic that fdct_passes is instantiated with. make_pair interleaves two
// rows of 16-bit values so that one pmaddwd yields v0*c0 + v1*c1 per column in 32 bits; lin,
// col_out and dc build their weighted sums on such pairs, and shift_pack and odd narrow Wide
// values to eight 16-bit lanes in column order.
struct Sse2 : Rows128 {
  struct Pair {
    __m128i lo, hi;  // v0,v1 interleaved: lanes 0..3 and 4..7
    // Kept beside the interleaved form because lin hands the plain lanes to high_parts.
    __m128i v0, v1;
  };
  struct Wide {
    __m128i lo, hi;  // 32-bit results for lanes 0..3 and 4..7
  };
  static Pair make_pair(__m128i v0, __m128i v1) {
    return {_mm_unpacklo_epi16(v0, v1), _mm_unpackhi_epi16(v0, v1), v0, v1};
  }
  static Wide lin(const Pair& p, int32_t c0, int32_t c1, const Pair* q, int32_t c2, int32_t c3, int32_t round) {
    const __m128i k = _mm_set1_epi32(b_pair(c0, c1));
    __m128i lo = _mm_madd_epi16(p.lo, k), hi = _mm_madd_epi16(p.hi, k);
    __m128i qv[2];
    if (q) {
      const __m128i k2 = _mm_set1_epi32(b_pair(c2, c3));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(q->lo, k2));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(q->hi, k2));
      qv[0] = q->v0, qv[1] = q->v1;
    }
    const __m128i s = high_parts(p.v0, p.v1, c0, c1, q ? qv : nullptr, c2, c3);
    const __m128i zero = _mm_setzero_si128(), r = _mm_set1_epi32(round);
    // Zero goes in the low word, so each lane of s counts 65536 times; the 32-bit sum wraps.
    lo = _mm_add_epi32(_mm_add_epi32(lo, r), _mm_unpacklo_epi16(zero, s));
    hi = _mm_add_epi32(_mm_add_epi32(hi, r), _mm_unpackhi_epi16(zero, s));
    return {lo, hi};
  }
  static __m128i col_out(const Pair& p, int32_t c0, int32_t c1, const Pair* q, int32_t c2, int32_t c3) {
    const __m128i kb = _mm_set1_epi32(word_pair(split15(c0).b, split15(c1).b));
    const __m128i ka = _mm_set1_epi32(word_pair(split15(c0).a, split15(c1).a));
    __m128i blo = _mm_madd_epi16(p.lo, kb), bhi = _mm_madd_epi16(p.hi, kb);
    __m128i alo = _mm_madd_epi16(p.lo, ka), ahi = _mm_madd_epi16(p.hi, ka);
    if (q) {
      const __m128i kb2 = _mm_set1_epi32(word_pair(split15(c2).b, split15(c3).b));
      const __m128i ka2 = _mm_set1_epi32(word_pair(split15(c2).a, split15(c3).a));
      blo = _mm_add_epi32(blo, _mm_madd_epi16(q->lo, kb2));
      bhi = _mm_add_epi32(bhi, _mm_madd_epi16(q->hi, kb2));
      alo = _mm_add_epi32(alo, _mm_madd_epi16(q->lo, ka2));
      ahi = _mm_add_epi32(ahi, _mm_madd_epi16(q->hi, ka2));
    }
    const __m128i r = _mm_set1_epi32(1 << 20);
    // The a sums weigh 1 << 15, so adding them after the first shift gives (a * 32768 + b + (1 <<
    // 20)) >> 21 without forming the wide product; 1 << 20 is half of the divisor.
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(blo, r), 15), alo), 6);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(bhi, r), 15), ahi), 6);
    return _mm_packs_epi32(lo, hi);
  }
  static __m128i shift_pack(const Wide& w, int s) {
    return _mm_packs_epi32(_mm_srai_epi32(w.lo, s), _mm_srai_epi32(w.hi, s));
  }
  // Shifts each term before adding, which differs from shifting the sum: 8192 and 8192 give 0 + 0
  // = 0, not 1.
  static __m128i odd(const Wide& x, const Wide& h) {
    return _mm_packs_epi32(_mm_add_epi32(_mm_srai_epi32(x.lo, 14), _mm_srai_epi32(h.lo, 14)),
                           _mm_add_epi32(_mm_srai_epi32(x.hi, 14), _mm_srai_epi32(h.hi, 14)));
  }
  // Gives (v0 + sign * v1 + 15) >> 5. With 15 instead of 16 an exact half rounds down: a sum of 16
  // gives 0, 17 gives 1.
  static __m128i dc(const Pair& e01, int sign) {
    const __m128i k = _mm_set1_epi32(word_pair(1, static_cast<int16_t>(sign))), r15 = _mm_set1_epi32(15);
    return shift_pack({_mm_add_epi32(_mm_madd_epi16(e01.lo, k), r15), _mm_add_epi32(_mm_madd_epi16(e01.hi, k), r15)},
                      5);
  }
};

}  // namespace

void fdct_sse2(int16_t* block) { fdct_passes<Sse2>(block); }

}  // namespace quor
