// Rate-distortion cost of one 8x8 residual block, the bottom of the P- and B-frame decisions:
// trial transform, quantization and bit count, and the coefficient-domain distortion, costed
// 16 x bits + lambda x distortion / quant^2 in sixteenths of a bit.
#pragma once
#include <cstdint>

#include "motion/estimation_common.h"
#include "pixel/sad.h"
#include "records.h"

namespace quor {

// Upper bound of every rate-distortion cost: sums saturate here, below kNoCandidate.
inline constexpr int32_t kRdCostCap = kNoCandidate - 1;
inline int32_t rd_saturated(int64_t v) { return v > kRdCostCap ? kRdCostCap : static_cast<int32_t>(v); }

alignas(64) inline constexpr int16_t kRdZeroBlock[64] = {};

// Sets the per-macroblock fields of the record (quantizer, lambdas, variance ratios).
void rd_setup_macroblock(const Macroblock* mb, SearchState* d);

// Coefficient-domain distortion of block i: squared error, or the masked perceptual error.
uint32_t masked_sseh8_16bit(const int16_t* source, const int16_t* reconstructed, uint32_t rel_var);
// The one the record asks for (d->hvs) between a source block i and its reconstruction.
inline uint32_t rd_distortion(const int16_t* source, const int16_t* reconstructed, int i, const SearchState* d) {
  return d->hvs ? masked_sseh8_16bit(source, reconstructed, static_cast<uint32_t>(d->rel_var[i]))
                : sse8_16bit(source, reconstructed, 16);
}
// lambda x distortion / quant^2 in 64 bits: the product exceeds 32 bits at low quantizers.
inline int64_t rd_weighted(uint32_t dist, int i, const SearchState* d) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(d->lambda[i])) * dist /
                              static_cast<uint32_t>(d->quant_sq));
}

// Cost of the residual block i (0..5, 64 values, transformed in place); sets bit 5 - i of *cbp
// when the block keeps coefficients. Never above kRdCostCap.
int32_t Block_CalcBits(int16_t* residual, int i, SearchState* d, int32_t* cbp);
// The same for a B-frame residual: a block whose levels sum to at most 2 with coefficients 0, 1
// and 8 zero is empty, and so, in direct mode, is a lone DC of -1.
int32_t Block_CalcBits_BVOP(int16_t* residual, int i, SearchState* d, int32_t* cbp, bool direct);

}  // namespace quor
