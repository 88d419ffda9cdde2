// Coded block pattern of a quantized macroblock.
#pragma once
#include <cstdint>

#include "kernel_module.h"

namespace quor {

// Bit 5 - i is set when block i (of six, 64 levels each) has a non-zero level at positions
// 1..63; position 0 is not looked at (the intra DC is coded apart).
using CalcCbpFn = uint32_t(const int16_t* codes);
// Bit i is set when level i (of 64, in storage order) is not 0.
using NonzeroMaskFn = uint64_t(const int16_t* levels);
CalcCbpFn calc_cbp_c;
NonzeroMaskFn nonzero_mask_c;
#if QUOR_X86_SIMD
CalcCbpFn calc_cbp_sse2;
NonzeroMaskFn nonzero_mask_sse2;
#endif

#define QUOR_CBP_KERNELS(X) X(calc_cbp, CalcCbpFn, calc_cbp_c) X(nonzero_mask, NonzeroMaskFn, nonzero_mask_c)
QUOR_KERNEL_MODULE(cbp, QUOR_CBP_KERNELS)

// Assigns the variants the flag word allows (the reference is in place).
void cbp_select(uint32_t flags);

}  // namespace quor
