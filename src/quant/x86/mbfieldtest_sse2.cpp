// Field DCT decision, SSE2.
#include <emmintrin.h>

#include "quant/mbtransquant.h"

namespace quor {
namespace {

// Line r of the luminance area: its left half (block 0 or 2) and right half (block 1 or 3).
inline void load_line(const int16_t* data, int r, __m128i* left, __m128i* right) {
  const int16_t* p = data + (r >> 3) * 128 + (r & 7) * 8;
  *left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  *right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64));
}

// |a - b| of signed 16-bit lanes is at most 65535: exact as an unsigned 16-bit value, summed
// in 32-bit lanes.
inline __m128i add_absdiff(__m128i acc, __m128i a, __m128i b) {
  const __m128i d = _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b));
  const __m128i zero = _mm_setzero_si128();
  acc = _mm_add_epi32(acc, _mm_unpacklo_epi16(d, zero));
  return _mm_add_epi32(acc, _mm_unpackhi_epi16(d, zero));
}

inline int32_t hsum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

}  // namespace

int MBFieldTest_sse2(const int16_t* data) {
  __m128i l[16], h[16];
  for (int r = 0; r < 16; ++r) load_line(data, r, &l[r], &h[r]);
  __m128i frame = _mm_setzero_si128(), field = _mm_setzero_si128();
  for (int r = 0; r < 15; ++r) {
    if (r != 7) {
      frame = add_absdiff(frame, l[r + 1], l[r]);
      frame = add_absdiff(frame, h[r + 1], h[r]);
    }
    if (r < 14) {
      field = add_absdiff(field, l[r + 2], l[r]);
      field = add_absdiff(field, h[r + 2], h[r]);
    }
  }
  return hsum(field) + 349 < hsum(frame) ? 1 : 0;
}

}  // namespace quor
