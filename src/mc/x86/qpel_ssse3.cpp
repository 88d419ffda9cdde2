// Horizontal quarter-sample passes: byte shuffles build the mirrored sample pairs of each tap
// pair, pmaddubsw multiplies and adds them, one row per step.
#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "mc/qpel.h"

namespace quor {
namespace {

// Tells whether the filtered sample is averaged with the source sample at its own position, with
// its right neighbour, or not at all.
enum Avg { kPlain, kAvrg, kAvrgUp };

// For n = 8, index -2 becomes 1, 9 becomes 8 and 11 becomes 6, so the end samples are repeated.
constexpr int mirror(int j, int n) { return j < 0 ? -1 - j : j > n ? 2 * n + 1 - j : j; }

// mask() loads these with an aligned load, which would fault on a 16-byte array without this
// alignment.
struct alignas(16) Mask {
  int8_t b[16];
};
// Shuffle for tap pair p (first tap at i - 3 + 2p), outputs first..first+7, selecting from a
// register whose byte k holds s(k + offset); sample s(n) of the 8-wide form sits at byte 15.
struct Masks {
  Mask m[3][4];  // [0] 16-wide outputs 0..7, [1] 16-wide outputs 8..15, [2] 8-wide
};
constexpr Masks make_masks() {
  Masks r{};
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < 8; ++i)
      for (int t = 0; t < 2; ++t) {
        // Taps t = 0 and 1 land in neighbouring bytes because pmaddubsw adds neighbouring
        // products.
        const int k = -3 + 2 * p + t;
        r.m[0][p].b[2 * i + t] = static_cast<int8_t>(mirror(i + k, 16));
        // The second register starts at s(1), so sample n sits at byte n - 1. The lowest index
        // reached is s(5) and the highest s(16), bytes 4 and 15.
        r.m[1][p].b[2 * i + t] = static_cast<int8_t>(mirror(8 + i + k, 16) - 1);
        const int j = mirror(i + k, 8);
        // hpass8 puts s(0..7) in bytes 0..7 and s(1..8) in bytes 8..15, so s(8) can be found in
        // byte 15 alone. Output 6 with tap offset 2 needs it.
        r.m[2][p].b[2 * i + t] = static_cast<int8_t>(j == 8 ? 15 : j);
      }
  return r;
}
constexpr Masks kMasks = make_masks();

inline __m128i mask(int set, int p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.m[set][p].b)); }

// Eight 16-bit filter sums of the outputs that `set` selects from v.
inline __m128i sums(__m128i v, int set) {
  const __m128i c0 = _mm_set1_epi16(static_cast<short>((3 << 8) | 0xff));  // (-1, 3)
  const __m128i c1 = _mm_set1_epi16(static_cast<short>((20 << 8) | 0xfa)); // (-6, 20)
  const __m128i c2 = _mm_set1_epi16(static_cast<short>((0xfa << 8) | 20)); // (20, -6)
  const __m128i c3 = _mm_set1_epi16(static_cast<short>((0xff << 8) | 3));  // (3, -1)
  // The samples go first because pmaddubsw treats that operand as unsigned; the taps are signed.
  // The largest possible sum is 46 * 255 = 11730, well inside 16 bits.
  __m128i s = _mm_maddubs_epi16(_mm_shuffle_epi8(v, mask(set, 0)), c0);
  s = _mm_add_epi16(s, _mm_maddubs_epi16(_mm_shuffle_epi8(v, mask(set, 1)), c1));
  s = _mm_add_epi16(s, _mm_maddubs_epi16(_mm_shuffle_epi8(v, mask(set, 2)), c2));
  return _mm_add_epi16(s, _mm_maddubs_epi16(_mm_shuffle_epi8(v, mask(set, 3)), c3));
}

// Gives (a + b + 1 - rounding) >> 1 per byte: 10 and 13 yield 12 with rounding 0 and 11 with
// rounding 1.
inline __m128i average(__m128i a, __m128i b, __m128i low_bit) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), low_bit));
}

// count is the number of rows. A row is loaded in full before it is stored, and the two loads
// together cover exactly its 17 samples.
template <Avg kAvg, bool kAdd>
void hpass16(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t rounding) {
  const __m128i round = _mm_set1_epi16(static_cast<short>(16 - rounding));
  const __m128i low_bit = _mm_set1_epi8(static_cast<char>(rounding));
  for (int32_t row = 0; row < count; ++row) {
    const uint8_t* s = src + static_cast<ptrdiff_t>(row) * stride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(row) * stride;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));      // s(0..15)
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1));  // s(1..16)
    const __m128i lo = _mm_srai_epi16(_mm_add_epi16(sums(a, 0), round), 5);
    const __m128i hi = _mm_srai_epi16(_mm_add_epi16(sums(b, 1), round), 5);
    // The pack clamps to 0..255 and joins outputs 0..7 and 8..15 in order.
    __m128i f = _mm_packus_epi16(lo, hi);
    if (kAvg == kAvrg) f = average(a, f, low_bit);
    if (kAvg == kAvrgUp) f = average(b, f, low_bit);
    if (kAdd) f = _mm_avg_epu8(f, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), f);
  }
}

// Eight outputs per row from one register and one mask set, where hpass16 needs two of each.
template <Avg kAvg, bool kAdd>
void hpass8(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t rounding) {
  const __m128i round = _mm_set1_epi16(static_cast<short>(16 - rounding));
  const __m128i low_bit = _mm_set1_epi8(static_cast<char>(rounding));
  for (int32_t row = 0; row < count; ++row) {
    const uint8_t* s = src + static_cast<ptrdiff_t>(row) * stride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(row) * stride;
    // s(0..7) and s(1..8): exactly the nine samples of the row.
    const __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 1)));
    const __m128i t = _mm_srai_epi16(_mm_add_epi16(sums(v, 2), round), 5);
    __m128i f = _mm_packus_epi16(t, t);
    if (kAvg == kAvrg) f = average(v, f, low_bit);
    // Moving the upper half down puts s(1..8) under outputs 0..7.
    if (kAvg == kAvrgUp) f = average(_mm_srli_si128(v, 8), f, low_bit);
    // The load of eight destination bytes matches the eight-byte store; this average rounds halves
    // up regardless of rounding.
    if (kAdd) f = _mm_avg_epu8(f, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), f);
  }
}

}  // namespace

// fn picks the row width, so it has to agree with the 16 or 8 in the exported name.
#define QUOR_QP_H(name, fn, avg, add) \
  void name(uint8_t* d, const uint8_t* s, int32_t c, int32_t st, int32_t r) { fn<avg, add>(d, s, c, st, r); }

QUOR_QP_H(H_Pass_16_ssse3, hpass16, kPlain, false)
QUOR_QP_H(H_Pass_Avrg_16_ssse3, hpass16, kAvrg, false)
QUOR_QP_H(H_Pass_Avrg_Up_16_ssse3, hpass16, kAvrgUp, false)
QUOR_QP_H(H_Pass_8_ssse3, hpass8, kPlain, false)
QUOR_QP_H(H_Pass_Avrg_8_ssse3, hpass8, kAvrg, false)
QUOR_QP_H(H_Pass_Avrg_Up_8_ssse3, hpass8, kAvrgUp, false)
QUOR_QP_H(H_Pass_16_Add_ssse3, hpass16, kPlain, true)
QUOR_QP_H(H_Pass_Avrg_16_Add_ssse3, hpass16, kAvrg, true)
QUOR_QP_H(H_Pass_Avrg_Up_16_Add_ssse3, hpass16, kAvrgUp, true)
QUOR_QP_H(H_Pass_8_Add_ssse3, hpass8, kPlain, true)
QUOR_QP_H(H_Pass_Avrg_8_Add_ssse3, hpass8, kAvrg, true)
QUOR_QP_H(H_Pass_Avrg_Up_8_Add_ssse3, hpass8, kAvrgUp, true)

}  // namespace quor
