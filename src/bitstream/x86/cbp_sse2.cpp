#include <emmintrin.h>

#include "bitstream/cbp.h"

namespace quor {

uint32_t calc_cbp_sse2(const int16_t* codes) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i no_dc = _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0);
  uint32_t cbp = 0;
  for (int i = 0; i < 6; ++i) {
    const __m128i* p = reinterpret_cast<const __m128i*>(codes + 64 * i);
    __m128i acc = _mm_and_si128(_mm_loadu_si128(p), no_dc);
    for (int k = 1; k < 8; ++k) acc = _mm_or_si128(acc, _mm_loadu_si128(p + k));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(acc, zero)) != 0xffff) cbp |= 32u >> i;
  }
  return cbp;
}

uint64_t nonzero_mask_sse2(const int16_t* levels) {
  // Eight levels per register, two registers packed to sixteen bytes whose sign bits movemask
  // collects: 0xff for a zero level, so the mask is inverted.
  const __m128i zero = _mm_setzero_si128();
  const __m128i* p = reinterpret_cast<const __m128i*>(levels);
  uint64_t zeros = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(p + 2 * k), zero);
    const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(p + 2 * k + 1), zero);
    zeros |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << (16 * k);
  }
  return ~zeros;
}

}  // namespace quor
