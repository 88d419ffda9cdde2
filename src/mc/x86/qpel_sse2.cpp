// Vertical quarter-sample passes, 16 or 8 columns per step in 16-bit lanes.
#include <emmintrin.h>

#include <cstddef>

#include "mc/qpel.h"

namespace quor {
namespace {

// Selects what the filtered row i is averaged with: nothing, source row i, or source row i + 1.
enum Avg { kPlain, kAvrg, kAvrgUp };

// Row index with the mirroring at the block ends.
constexpr int mirror(int j, int n) { return j < 0 ? -1 - j : j > n ? 2 * n + 1 - j : j; }

// Row i of the output from rows already widened to 16 bits. N is the block height, so r must hold
// N + 1 rows. The taps -1, 3, -6, 20, 20, -6, 3, -1 are symmetric, which lets each multiplication
// serve two rows.
template <int N>
inline __m128i filter(const __m128i* r, int i, __m128i round) {
  const __m128i a = _mm_add_epi16(r[mirror(i, N)], r[mirror(i + 1, N)]);
  const __m128i b = _mm_add_epi16(r[mirror(i - 1, N)], r[mirror(i + 2, N)]);
  const __m128i c = _mm_add_epi16(r[mirror(i - 2, N)], r[mirror(i + 3, N)]);
  const __m128i d = _mm_add_epi16(r[mirror(i - 3, N)], r[mirror(i + 4, N)]);
  __m128i s = _mm_sub_epi16(_mm_mullo_epi16(a, _mm_set1_epi16(20)), _mm_mullo_epi16(b, _mm_set1_epi16(6)));
  s = _mm_add_epi16(s, _mm_sub_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(3)), d));
  // The taps sum to 32, so a flat area of value 100 gives 3200, plus 16, shifted by 5: 100 again.
  return _mm_srai_epi16(_mm_add_epi16(s, round), 5);
}

// (a + b + 1 - rounding) >> 1 on bytes; low_bit is 1 in each byte when rounding is set.
inline __m128i average(__m128i a, __m128i b, __m128i low_bit) {
  // With bytes 5 and 8 pavgb gives 7; the odd difference takes 1 off when rounding is set, leaving
  // 6.
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), low_bit));
}

// kWide handles 16 columns per call and otherwise 8. It is a template constant, so the choices on
// it cost nothing per row.
template <int N, Avg kAvg, bool kAdd, bool kWide>
void vpass(uint8_t* dst, const uint8_t* src, int32_t stride, int32_t rounding) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi16(static_cast<short>(16 - rounding));
  const __m128i low_bit = _mm_set1_epi8(static_cast<char>(rounding));
  // hi stays unset in the 8-column form and must not be read there.
  __m128i lo[N + 1], hi[N + 1], raw[N + 1];
  // Rows 0..N are read before any row is written, because the reflected taps of the last outputs
  // look back at rows an in-place pass would already have replaced.
  for (int j = 0; j <= N; ++j) {
    const uint8_t* p = src + static_cast<ptrdiff_t>(j) * stride;
    raw[j] = kWide ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                   : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    lo[j] = _mm_unpacklo_epi8(raw[j], zero);
    if (kWide) hi[j] = _mm_unpackhi_epi8(raw[j], zero);
  }
  for (int i = 0; i < N; ++i) {
    const __m128i l = filter<N>(lo, i, round);
    // In the 8-column form l is packed with itself and the upper eight bytes are just a copy that
    // never reaches memory.
    __m128i f = _mm_packus_epi16(l, kWide ? filter<N>(hi, i, round) : l);
    if (kAvg == kAvrg) f = average(raw[i], f, low_bit);
    // i + 1 reaches N on the last row, the extra row loaded above.
    if (kAvg == kAvrgUp) f = average(raw[i + 1], f, low_bit);
    uint8_t* d = dst + static_cast<ptrdiff_t>(i) * stride;
    if (kWide) {
      if (kAdd) f = _mm_avg_epu8(f, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), f);
    } else {
      // The 8-byte load and store keep the narrow form from touching destination bytes beyond its
      // eight columns.
      if (kAdd) f = _mm_avg_epu8(f, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), f);
    }
  }
}

// count columns: whole groups of 16 (or 8) here, the rest by the reference.
template <int N, Avg kAvg, bool kAdd>
void vpass_columns(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t rounding,
                   QpelPassFn* rest) {
  // The step follows the block height: 16 rows go with 16 columns, 8 rows with 8. With N = 8 and
  // count = 9, one step runs and a single column is left over.
  constexpr int kStep = N == 16 ? 16 : 8;
  int done = 0;
  for (; done + kStep <= count; done += kStep) vpass<N, kAvg, kAdd, N == 16>(dst + done, src + done, stride, rounding);
  if (done < count) rest(dst + done, src + done, count - done, stride, rounding);
}

}  // namespace

// Pasting name with _ref forms a macro name that is expanded on the rescan, so V_Pass_8_sse2 ends
// up passing V_Pass_8_C. A new pass needs its own _ref definition below, or the pasted name stays
// undeclared.
#define QUOR_QP_V(name, n, avg, add)                                                  \
  void name(uint8_t* d, const uint8_t* s, int32_t c, int32_t st, int32_t r) {          \
    vpass_columns<n, avg, add>(d, s, c, st, r, name##_ref);                            \
  }

// The references for the odd columns left over.
#define V_Pass_16_sse2_ref V_Pass_16_C
#define V_Pass_Avrg_16_sse2_ref V_Pass_Avrg_16_C
#define V_Pass_Avrg_Up_16_sse2_ref V_Pass_Avrg_Up_16_C
#define V_Pass_8_sse2_ref V_Pass_8_C
#define V_Pass_Avrg_8_sse2_ref V_Pass_Avrg_8_C
#define V_Pass_Avrg_Up_8_sse2_ref V_Pass_Avrg_Up_8_C
#define V_Pass_16_Add_sse2_ref V_Pass_16_Add_C
#define V_Pass_Avrg_16_Add_sse2_ref V_Pass_Avrg_16_Add_C
#define V_Pass_Avrg_Up_16_Add_sse2_ref V_Pass_Avrg_Up_16_Add_C
#define V_Pass_8_Add_sse2_ref V_Pass_8_Add_C
#define V_Pass_Avrg_8_Add_sse2_ref V_Pass_Avrg_8_Add_C
#define V_Pass_Avrg_Up_8_Add_sse2_ref V_Pass_Avrg_Up_8_Add_C

QUOR_QP_V(V_Pass_16_sse2, 16, kPlain, false)
QUOR_QP_V(V_Pass_Avrg_16_sse2, 16, kAvrg, false)
QUOR_QP_V(V_Pass_Avrg_Up_16_sse2, 16, kAvrgUp, false)
QUOR_QP_V(V_Pass_8_sse2, 8, kPlain, false)
QUOR_QP_V(V_Pass_Avrg_8_sse2, 8, kAvrg, false)
QUOR_QP_V(V_Pass_Avrg_Up_8_sse2, 8, kAvrgUp, false)
QUOR_QP_V(V_Pass_16_Add_sse2, 16, kPlain, true)
QUOR_QP_V(V_Pass_Avrg_16_Add_sse2, 16, kAvrg, true)
QUOR_QP_V(V_Pass_Avrg_Up_16_Add_sse2, 16, kAvrgUp, true)
QUOR_QP_V(V_Pass_8_Add_sse2, 8, kPlain, true)
QUOR_QP_V(V_Pass_Avrg_8_Add_sse2, 8, kAvrg, true)
QUOR_QP_V(V_Pass_Avrg_Up_8_Add_sse2, 8, kAvrgUp, true)

}  // namespace quor
