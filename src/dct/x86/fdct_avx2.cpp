// Forward DCT, AVX2: the SSE2 scheme with the 32-bit sums of all eight lanes in one register.
#include <immintrin.h>

#include "dct/fdct.h"

namespace quor {
namespace {

#include "dct/x86/fdct_simd.inc"

// Supplies the vector arithmetic with which fdct_passes transforms one block in place. Inputs are
// interleaved in pairs so that pmaddwd can form eight 32-bit weighted sums at once, which are then
// shifted and packed back to eight 16-bit lanes. The low 128 bits hold lanes 0..3 and the high
// bits 4..7 throughout; make_pair sets up that order and pack depends on it.
struct Avx2 : Rows128 {
  struct Pair {
    __m256i p;  // v0,v1 interleaved, lanes 0..7
    __m128i v0, v1;
  };
  using Wide = __m256i;  // 32-bit results for lanes 0..7
  static Pair make_pair(__m128i v0, __m128i v1) {
    return {_mm256_set_m128i(_mm_unpackhi_epi16(v0, v1), _mm_unpacklo_epi16(v0, v1)), v0, v1};
  }
  // Packing the two 128-bit halves against each other keeps lanes in order 0..7; a 256-bit pack of
  // v with itself would not. Values beyond 16 bits saturate.
  static __m128i pack(__m256i v) { return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }
  static Wide lin(const Pair& p, int32_t c0, int32_t c1, const Pair* q, int32_t c2, int32_t c3, int32_t round) {
    __m256i acc = _mm256_madd_epi16(p.p, _mm256_set1_epi32(b_pair(c0, c1)));
    // Filled only when q is given; otherwise a null pointer is passed on and the array is not
    // read.
    __m128i qv[2];
    if (q) {
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(q->p, _mm256_set1_epi32(b_pair(c2, c3))));
      qv[0] = q->v0, qv[1] = q->v1;
    }
    const __m128i s = high_parts(p.v0, p.v1, c0, c1, q ? qv : nullptr, c2, c3);
    acc = _mm256_add_epi32(acc, _mm256_set1_epi32(round));
    // Zero extension is enough, as the shift by 16 pushes the upper half out and leaves s * 65536
    // modulo 2^32.
    return _mm256_add_epi32(acc, _mm256_slli_epi32(_mm256_cvtepu16_epi32(s), 16));
  }
  static __m128i col_out(const Pair& p, int32_t c0, int32_t c1, const Pair* q, int32_t c2, int32_t c3) {
    __m256i b = _mm256_madd_epi16(p.p, _mm256_set1_epi32(word_pair(split15(c0).b, split15(c1).b)));
    __m256i a = _mm256_madd_epi16(p.p, _mm256_set1_epi32(word_pair(split15(c0).a, split15(c1).a)));
    if (q) {
      b = _mm256_add_epi32(b, _mm256_madd_epi16(q->p, _mm256_set1_epi32(word_pair(split15(c2).b, split15(c3).b))));
      a = _mm256_add_epi32(a, _mm256_madd_epi16(q->p, _mm256_set1_epi32(word_pair(split15(c2).a, split15(c3).a))));
    }
    // The rounding term joins b before its shift, and a is added afterwards, keeping each partial
    // sum in 32 bits.
    b = _mm256_srai_epi32(_mm256_add_epi32(b, _mm256_set1_epi32(1 << 20)), 15);
    return pack(_mm256_srai_epi32(_mm256_add_epi32(b, a), 6));
  }
  static __m128i shift_pack(Wide w, int s) { return pack(_mm256_srai_epi32(w, s)); }
  static __m128i odd(Wide x, Wide h) {
    return pack(_mm256_add_epi32(_mm256_srai_epi32(x, 14), _mm256_srai_epi32(h, 14)));
  }
  static __m128i dc(const Pair& e01, int sign) {
    // One input is multiplied by 1 and the other by sign, so a single pmaddwd gives their 32-bit
    // sum or difference.
    const __m256i k = _mm256_set1_epi32(word_pair(1, static_cast<int16_t>(sign)));
    return shift_pack(_mm256_add_epi32(_mm256_madd_epi16(e01.p, k), _mm256_set1_epi32(15)), 5);
  }
};

}  // namespace

void fdct_avx2(int16_t* block) { fdct_passes<Avx2>(block); }

}  // namespace quor
