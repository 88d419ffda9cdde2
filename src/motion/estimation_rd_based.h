// Rate-distortion mode decision of P- and S-frames: each mode and vector under consideration is
// coded trially (transform, quantization, bit count, coefficient-domain distortion) and costed
// 16 x bits + lambda x distortion / quant^2, in sixteenths of a bit.
#pragma once
#include <cstdint>

#include "motion/estimation_pvop.h"

namespace quor {

// Sets the per-macroblock fields of the record (quantizer, lambdas, variance ratios).
void rd_setup_macroblock(const Macroblock* mb, SearchState* d);

// Cost of the residual block i (0..5, 64 values, transformed in place); sets bit 5 - i of *cbp
// when the block keeps coefficients. Never above kRdCostCap.
int32_t Block_CalcBits(int16_t* residual, int i, SearchState* d, int32_t* cbp);

// Coefficient-domain distortion of block i: squared error, or the masked perceptual error.
uint32_t masked_sseh8_16bit(const int16_t* source, const int16_t* reconstructed, uint32_t rel_var);

// Check functions: the whole macroblock at one vector, and one 8x8 block (the record's cur and
// ref point at the block; lambda[0] and rel_var[0] are the block's).
CheckFunc CheckCandidateRD16, CheckCandidateRD8;

// The decisions; they write the macroblock's mode, vectors and pattern like the distortion one.
void quor_me_ModeDecision_RD(const MbContext& c, SearchState* d);
void quor_me_ModeDecision_Fast(const MbContext& c, SearchState* d);

// Upper bound of every rate-distortion cost: sums saturate here, below kNoCandidate.
inline constexpr int32_t kRdCostCap = kNoCandidate - 1;

}  // namespace quor
