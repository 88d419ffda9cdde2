/*
 * Turns one 8x8 residual into a cost: transform, quantize, count bits, dequantize, then weigh the
 * coefficient error. rd_setup_macroblock has to run first for each macroblock, because block_cost
 * reads the quantizer and weights from the SearchState. Callers place the residual at the start of
 * coeff_scratch, and the next two blocks of that buffer are overwritten.
 */
#include "motion/estimation_rd_costs.h"

#include <algorithm>

#include "bitstream/mbcoding.h"
#include "dct/fdct.h"
#include "pixel/sad.h"
#include "quant/mbtransquant.h"
#include "quant/quant_h263.h"
#include "quant/quant_mpeg.h"

namespace quor {

void rd_setup_macroblock(const Macroblock* mb, SearchState* d) {
  d->quant = mb->quant;
  d->quant_sq = mb->quant * mb->quant;
  // A stored weight of 64 becomes 16, the cost of one bit.
  for (int i = 0; i < 6; ++i) {
    // Plug-in weights reach 10^9 (1/64 units): scaled in 64 bits; a negative weight is none.
    d->lambda[i] = static_cast<int32_t>((std::max<int64_t>(mb->lambda[i], 0) * 16) >> 6);
    d->rel_var[i] = mb->block_variances[i];
  }
}

// With rel_var 8 and energy 10000, v is 160000, the root 400 and the mask (400 + 48) >> 6 = 7; a
// masked sum of 1280 is then returned as 5 * 1280 >> 7 = 50.
uint32_t masked_sseh8_16bit(const int16_t* source, const int16_t* reconstructed, uint32_t rel_var) {
  const uint64_t v = 2ull * rel_var * coeff8_energy(source);
  // Integer square root, 16-bit result found bit by bit.
  uint32_t m = 0;
  for (uint32_t bit = 0x8000; bit; bit >>= 1)
    if (static_cast<uint64_t>(m | bit) * (m | bit) <= v) m |= bit;
  const uint16_t mask = static_cast<uint16_t>((m + 48) >> 6);
  return static_cast<uint32_t>((5ull * sseh8_16bit(source, reconstructed, mask)) >> 7);
}

namespace {

enum class EmptyRule { kNoLevel, kBvop, kBvopDirect };

int32_t block_cost(int16_t* residual, int i, SearchState* d, int32_t* cbp, EmptyRule rule) {
  int16_t* levels = d->coeff_scratch + 64;
  int16_t* dequantized = d->coeff_scratch + 128;
  fdct(residual);
  const uint32_t sum = d->quant_h263 ? quant_h263_inter(levels, residual, d->quant, d->matrices)
                                     : quant_mpeg_inter(levels, residual, d->quant, d->matrices);
  bool empty = sum == 0;
  // The B-frame coding loop drops blocks this small (and a lone DC of -1 in direct mode).
  if (!empty && rule != EmptyRule::kNoLevel && sum <= 2 && !levels[1] && !levels[8])
    empty = !levels[0] || (rule == EmptyRule::kBvopDirect && levels[0] == -1);
  // A dropped block costs its whole residual as distortion and no bits, and its pattern bit isn't
  // set.
  if (empty) return rd_saturated(rd_weighted(rd_distortion(residual, kRdZeroBlock, i, d), i, d));
  // Levels are clipped before the bits are counted and before dequantizing, so both see the same
  // values.
  limit_levels(levels, 0);
  *cbp |= 32 >> i;
  const int bits = CodeCoeffInter_CalcBits(levels, d->scan);
  if (d->quant_h263)
    dequant_h263_inter(dequantized, levels, d->quant, d->matrices);
  else
    dequant_mpeg_inter(dequantized, levels, d->quant, d->matrices);
  return rd_saturated(16 * int64_t(bits) + rd_weighted(rd_distortion(residual, dequantized, i, d), i, d));
}

}  // namespace

int32_t Block_CalcBits(int16_t* residual, int i, SearchState* d, int32_t* cbp) {
  return block_cost(residual, i, d, cbp, EmptyRule::kNoLevel);
}

int32_t Block_CalcBits_BVOP(int16_t* residual, int i, SearchState* d, int32_t* cbp, bool direct) {
  return block_cost(residual, i, d, cbp, direct ? EmptyRule::kBvopDirect : EmptyRule::kBvop);
}

}  // namespace quor
