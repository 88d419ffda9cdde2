// 16-wide quarter-sample passes: horizontal two rows per step (one per 128-bit lane),
// vertical all 16 columns of a row in one register of 16-bit lanes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "mc/qpel.h"

namespace quor {
namespace {

// kPlain keeps the filtered value, kAvrg averages it with the source sample at output position i,
// and kAvrgUp with the sample at i + 1.
enum Avg { kPlain, kAvrg, kAvrgUp };

// Reflects a tap index into samples 0..n with the end sample repeated: for n = 16, -1 gives 0, -3
// gives 2, 17 gives 16 and 19 gives 14. One reflection is enough because the taps reach at most
// three samples past either end.
constexpr int mirror(int j, int n) { return j < 0 ? -1 - j : j > n ? 2 * n + 1 - j : j; }

// The aligned load in sums depends on this 32-byte alignment.
struct alignas(32) Mask {
  int8_t b[32];
};
struct Masks {
  Mask m[2][4];  // [0] outputs 0..7 from s(0..15), [1] outputs 8..15 from s(1..16); both lanes alike
};
constexpr Masks make_masks() {
  Masks r{};
  for (int p = 0; p < 4; ++p)
    for (int lane = 0; lane < 2; ++lane)
      for (int i = 0; i < 8; ++i)
        for (int t = 0; t < 2; ++t) {
          // k is the tap's offset from output i, so p = 0..3 covers (-3, -2), (-1, 0), (1, 2) and
          // (3, 4). Output 0 with p = 0 therefore selects bytes 2 and 1.
          const int k = -3 + 2 * p + t;
          r.m[0][p].b[16 * lane + 2 * i + t] = static_cast<int8_t>(mirror(i + k, 16));
          // Byte b of this register holds s(b + 1), hence the - 1. Output 15 with p = 3 wants
          // s(18) and s(19), which reflect to s(15) and s(14), bytes 14 and 13.
          r.m[1][p].b[16 * lane + 2 * i + t] = static_cast<int8_t>(mirror(8 + i + k, 16) - 1);
        }
  return r;
}
constexpr Masks kMasks = make_masks();

// Each constant packs two signed taps, low byte first: (-1, 3), (-6, 20), (20, -6), (3, -1). They
// add up to 32, which the callers' shift by 5 divides out. For 8-bit samples a sum stays within
// -3570..11730, so the 16-bit lanes do not overflow.
inline __m256i sums(__m256i v, int set) {
  const __m256i c0 = _mm256_set1_epi16(static_cast<short>((3 << 8) | 0xff));
  const __m256i c1 = _mm256_set1_epi16(static_cast<short>((20 << 8) | 0xfa));
  const __m256i c2 = _mm256_set1_epi16(static_cast<short>((0xfa << 8) | 20));
  const __m256i c3 = _mm256_set1_epi16(static_cast<short>((0xff << 8) | 3));
  auto m = [&](int p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(kMasks.m[set][p].b)); };
  // maddubs takes its first operand as unsigned and its second as signed, so samples and taps
  // cannot change places.
  __m256i s = _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, m(0)), c0);
  s = _mm256_add_epi16(s, _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, m(1)), c1));
  s = _mm256_add_epi16(s, _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, m(2)), c2));
  return _mm256_add_epi16(s, _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, m(3)), c3));
}

// pavgb rounds halves up; subtracting the low bit of a ^ b turns that into rounding down where
// low_bit is 1. The bytes 3 and 4 give 4 with rounding 0 and 3 with rounding 1.
inline __m256i average(__m256i a, __m256i b, __m256i low_bit) {
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), low_bit));
}
inline __m128i average(__m128i a, __m128i b, __m128i low_bit) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), low_bit));
}

// The byte shuffle and the pack work inside 128-bit lanes, so with one row per lane neither row
// mixes with the other.
inline __m256i load2(const uint8_t* p0, const uint8_t* p1) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1)), 1);
}

// count is a number of rows, and each row reads 17 source samples. rounding has to be 0 or 1,
// since it is both subtracted from 16 and used as the low-bit mask.
template <Avg kAvg, bool kAdd>
void hpass16(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t rounding) {
  const __m256i round = _mm256_set1_epi16(static_cast<short>(16 - rounding));
  const __m256i low_bit = _mm256_set1_epi8(static_cast<char>(rounding));
  int32_t row = 0;
  for (; row + 2 <= count; row += 2) {
    const uint8_t* s = src + static_cast<ptrdiff_t>(row) * stride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(row) * stride;
    const __m256i a = load2(s, s + stride);
    const __m256i b = load2(s + 1, s + stride + 1);
    // The shift is arithmetic, so a negative sum stays negative and the unsigned pack below clamps
    // it to 0.
    const __m256i lo = _mm256_srai_epi16(_mm256_add_epi16(sums(a, 0), round), 5);
    const __m256i hi = _mm256_srai_epi16(_mm256_add_epi16(sums(b, 1), round), 5);
    __m256i f = _mm256_packus_epi16(lo, hi);  // per lane: outputs 0..7, 8..15 of its row
    if (kAvg == kAvrg) f = average(a, f, low_bit);
    if (kAvg == kAvrgUp) f = average(b, f, low_bit);
    // Averaging with the destination rounds up whatever rounding says.
    if (kAdd) f = _mm256_avg_epu8(f, load2(d, d + stride));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(f));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + stride), _mm256_extracti128_si256(f, 1));
  }
  if (row < count) {  // odd count (17 rows before a vertical pass): the last row alone
    const uint8_t* s = src + static_cast<ptrdiff_t>(row) * stride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(row) * stride;
    // The cast leaves the upper lane undefined; that does no harm because just the low lane is
    // taken from the packed result.
    const __m256i a = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    const __m256i b = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1)));
    const __m256i lo = _mm256_srai_epi16(_mm256_add_epi16(sums(a, 0), round), 5);
    const __m256i hi = _mm256_srai_epi16(_mm256_add_epi16(sums(b, 1), round), 5);
    __m128i f = _mm256_castsi256_si128(_mm256_packus_epi16(lo, hi));
    const __m128i lb = _mm256_castsi256_si128(low_bit);
    if (kAvg == kAvrg) f = average(_mm256_castsi256_si128(a), f, lb);
    if (kAvg == kAvrgUp) f = average(_mm256_castsi256_si128(b), f, lb);
    if (kAdd) f = _mm_avg_epu8(f, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), f);
  }
}

template <Avg kAvg, bool kAdd>
void vpass16(uint8_t* dst, const uint8_t* src, int32_t stride, int32_t rounding) {
  const __m256i round = _mm256_set1_epi16(static_cast<short>(16 - rounding));
  const __m128i low_bit = _mm_set1_epi8(static_cast<char>(rounding));
  __m256i w[17];
  __m128i raw[17];
  // The 17 rows are loaded before the first store, so output rows cannot disturb source rows that
  // later outputs still need, even when dst equals src.
  for (int j = 0; j <= 16; ++j) {
    raw[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<ptrdiff_t>(j) * stride));
    w[j] = _mm256_cvtepu8_epi16(raw[j]);
  }
  for (int i = 0; i < 16; ++i) {
    const __m256i a = _mm256_add_epi16(w[mirror(i, 16)], w[mirror(i + 1, 16)]);
    const __m256i b = _mm256_add_epi16(w[mirror(i - 1, 16)], w[mirror(i + 2, 16)]);
    const __m256i c = _mm256_add_epi16(w[mirror(i - 2, 16)], w[mirror(i + 3, 16)]);
    const __m256i e = _mm256_add_epi16(w[mirror(i - 3, 16)], w[mirror(i + 4, 16)]);
    // Computes 20a - 6b + 3c - e, using the symmetry of the taps to multiply sums of two rows.
    __m256i s = _mm256_sub_epi16(_mm256_mullo_epi16(a, _mm256_set1_epi16(20)),
                                 _mm256_mullo_epi16(b, _mm256_set1_epi16(6)));
    s = _mm256_add_epi16(s, _mm256_sub_epi16(_mm256_mullo_epi16(c, _mm256_set1_epi16(3)), e));
    s = _mm256_srai_epi16(_mm256_add_epi16(s, round), 5);
    // The pack leaves columns 0..7 in quadwords 0 and 1 and columns 8..15 in 2 and 3; selector
    // 0x08 brings quadwords 0 and 2 together in the low half.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(s, s), 0x08);
    __m128i f = _mm256_castsi256_si128(packed);
    if (kAvg == kAvrg) f = average(raw[i], f, low_bit);
    if (kAvg == kAvrgUp) f = average(raw[i + 1], f, low_bit);
    uint8_t* d = dst + static_cast<ptrdiff_t>(i) * stride;
    if (kAdd) f = _mm_avg_epu8(f, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), f);
  }
}

template <Avg kAvg, bool kAdd>
void vpass16_columns(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t rounding,
                     QpelPassFn* rest) {
  int done = 0;
  for (; done + 16 <= count; done += 16) vpass16<kAvg, kAdd>(dst + done, src + done, stride, rounding);
  // For count = 17 one block of 16 runs above and the last column comes here; a count below 16
  // goes to rest entirely.
  if (done < count) rest(dst + done, src + done, count - done, stride, rounding);
}

}  // namespace

#define QUOR_QP_H(name, avg, add) \
  void name(uint8_t* d, const uint8_t* s, int32_t c, int32_t st, int32_t r) { hpass16<avg, add>(d, s, c, st, r); }
// ref has to be the reference of the same averaging and add variant, or the leftover columns would
// be filtered differently from the others.
#define QUOR_QP_V(name, avg, add, ref)                                        \
  void name(uint8_t* d, const uint8_t* s, int32_t c, int32_t st, int32_t r) { \
    vpass16_columns<avg, add>(d, s, c, st, r, ref);                           \
  }

QUOR_QP_H(H_Pass_16_avx2, kPlain, false)
QUOR_QP_H(H_Pass_Avrg_16_avx2, kAvrg, false)
QUOR_QP_H(H_Pass_Avrg_Up_16_avx2, kAvrgUp, false)
QUOR_QP_H(H_Pass_16_Add_avx2, kPlain, true)
QUOR_QP_H(H_Pass_Avrg_16_Add_avx2, kAvrg, true)
QUOR_QP_H(H_Pass_Avrg_Up_16_Add_avx2, kAvrgUp, true)
QUOR_QP_V(V_Pass_16_avx2, kPlain, false, V_Pass_16_C)
QUOR_QP_V(V_Pass_Avrg_16_avx2, kAvrg, false, V_Pass_Avrg_16_C)
QUOR_QP_V(V_Pass_Avrg_Up_16_avx2, kAvrgUp, false, V_Pass_Avrg_Up_16_C)
QUOR_QP_V(V_Pass_16_Add_avx2, kPlain, true, V_Pass_16_Add_C)
QUOR_QP_V(V_Pass_Avrg_16_Add_avx2, kAvrg, true, V_Pass_Avrg_16_Add_C)
QUOR_QP_V(V_Pass_Avrg_Up_16_Add_avx2, kAvrgUp, true, V_Pass_Avrg_Up_16_Add_C)

}  // namespace quor
