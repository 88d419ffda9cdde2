/*
 * Builds a six-bit mask from six consecutive 64-coefficient blocks, block 0 in bit 5 down to block
 * 5 in bit 0; a bit is set when a coefficient other than the block's first is non-zero.
 */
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

}  // namespace quor
