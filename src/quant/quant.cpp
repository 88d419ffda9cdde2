/*
 * Supplies reciprocal tables for dividing by a quantizer with a multiplication, and points the
 * quantizer kernel pointers at the vector variants a flag word allows.
 */
#include "quant/quant.h"

#include "quant/quant_h263.h"
#include "quant/quant_mpeg.h"
#include "quor.h"

namespace quor {

namespace h263 {
// The + 1 keeps exact multiples from landing one low: for q = 3, 18 * 10923 >> 16 is 3, but 18 *
// 10922 >> 16 is 2.
const uint32_t multipliers[32] = {
    0, 32769, 16385, 10923, 8193, 6554, 5462, 4682,
    4097, 3641, 3277, 2979, 2731, 2521, 2341, 2185,
    2049, 1928, 1821, 1725, 1639, 1561, 1490, 1425,
    1366, 1311, 1261, 1214, 1171, 1130, 1093, 1058,
};
}  // namespace h263
namespace mpeg {
// Entry 1, 65537, needs 17 bits; cut to a 16-bit lane it would become 1.
const uint32_t multipliers[32] = {
    0, 65537, 32769, 21846, 16385, 13108, 10923, 9363,
    8193, 7282, 6554, 5958, 5462, 5042, 4682, 4370,
    4097, 3856, 3641, 3450, 3277, 3121, 2979, 2850,
    2731, 2622, 2521, 2428, 2341, 2260, 2185, 2115,
};
}  // namespace mpeg

void quant_select(uint32_t flags) {
#if QUOR_X86_SIMD
  if (flags & QUOR_PROC_SSE2) {
    quant_h263_intra = quant_h263_intra_sse2;
    quant_h263_inter = quant_h263_inter_sse2;
    dequant_h263_intra = dequant_h263_intra_sse2;
    dequant_h263_inter = dequant_h263_inter_sse2;
    quant_mpeg_intra = quant_mpeg_intra_sse2;
    quant_mpeg_inter = quant_mpeg_inter_sse2;
    dequant_mpeg_intra = dequant_mpeg_intra_sse2;
    dequant_mpeg_inter = dequant_mpeg_inter_sse2;
  }
  // Must follow the SSE2 block, whose choice it overrides for three kernels; the others keep what
  // they had.
  if (flags & QUOR_PROC_AVX2) {
    quant_h263_inter = quant_h263_inter_avx2;
    dequant_h263_intra = dequant_h263_intra_avx2;
    dequant_h263_inter = dequant_h263_inter_avx2;
  }
#else
  (void)flags;
#endif
}

}  // namespace quor
