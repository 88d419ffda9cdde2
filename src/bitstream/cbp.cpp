/*
 * Finds non-zero quantized levels in plain C, and lets cbp_select replace both routines with their
 * SSE2 variants when the build and the flags allow it.
 */
#include "bitstream/cbp.h"

#include "quor.h"

namespace quor {

uint64_t nonzero_mask_c(const int16_t* levels) {
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i)
    if (levels[i]) mask |= uint64_t{1} << i;
  return mask;
}

uint32_t calc_cbp_c(const int16_t* codes) {
  uint32_t cbp = 0;
  for (int i = 0; i < 6; ++i) {
    const int16_t* block = codes + 64 * i;
    for (int k = 1; k < 64; ++k)
      if (block[k]) {
        // Block 0 gives 32 and block 5 gives 1; one hit settles the block.
        cbp |= 32u >> i;
        break;
      }
  }
  return cbp;
}

void cbp_select(uint32_t flags) {
  (void)flags;
#if QUOR_X86_SIMD
  if (flags & QUOR_PROC_SSE2) {
    calc_cbp = calc_cbp_sse2;
    nonzero_mask = nonzero_mask_sse2;
  }
#endif
}

}  // namespace quor
