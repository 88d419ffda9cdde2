// Forward 8x8 integer DCT, in place on 64 row-major coefficients.
#pragma once
#include <cstdint>

#include "kernel_module.h"

namespace quor {

// Input: samples 0..255 or residuals -255..255; a flat block of v gives 8*v at index 0.
using FdctFn = void(int16_t* block);
// Two blocks, each as by fdct.
using Fdct2Fn = void(int16_t* a, int16_t* b);
FdctFn fdct_int32;
Fdct2Fn fdct2_int32;
#if QUOR_X86_SIMD
FdctFn fdct_sse2, fdct_avx2;
Fdct2Fn fdct2_avx2;
#endif
#if QUOR_ARM_SIMD
FdctFn fdct_neon;
#endif

#define QUOR_FDCT_KERNELS(X) X(fdct, FdctFn, fdct_int32) X(fdct2, Fdct2Fn, fdct2_int32)
QUOR_KERNEL_MODULE(fdct, QUOR_FDCT_KERNELS)

}  // namespace quor
