// Rate-distortion mode decision of P- and S-frames: each mode and vector under consideration is
// coded trially (transform, quantization, bit count, coefficient-domain distortion) and costed
// 16 x bits + lambda x distortion / quant^2, in sixteenths of a bit.
#pragma once
#include <cstdint>

#include "motion/estimation_decision.h"
#include "motion/estimation_rd_costs.h"

namespace quor {

// Check functions: the whole macroblock at one vector, and one 8x8 block (the record's cur and
// ref point at the block; lambda[0] and rel_var[0] are the block's).
CheckFunc CheckCandidateRD16, CheckCandidateRD8;

// The decisions; they write the macroblock's mode, vectors and pattern like the distortion one.
void quor_me_ModeDecision_RD(const MbContext& c, SearchState* d);
void quor_me_ModeDecision_Fast(const MbContext& c, SearchState* d);

}  // namespace quor
