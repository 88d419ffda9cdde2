// Window kernels of the structural-similarity metric on 8x8 luma windows.
#pragma once
#include <cstdint>

#include "kernel_module.h"

namespace quor {

// Sum of the 64 samples of the window at p.
using Lum8x8Fn = int(const uint8_t* p, int stride);
// Change of the window sum when the window moves one sample right; p is the new top-left.
using Lum2x8Fn = int(const uint8_t* p, int stride);
// 64 times the variances of o and c and their covariance, from their window sums lo and lc.
using ConsimFn = void(const uint8_t* o, const uint8_t* c, int stride, int lo, int lc, int* vo, int* vc, int* cov);

Lum8x8Fn lum_8x8_c;
Lum2x8Fn lum_2x8_c;
ConsimFn consim_c;

// The Gaussian window (accuracy 0), kept in floating point: rounded to integers, its sums would
// shift the variances by up to two squared levels, a large error on calm windows.
float lum_8x8_gaussian(const uint8_t* p, int stride);
void consim_gaussian(const uint8_t* o, const uint8_t* c, int stride, float lo, float lc, float* vo, float* vc,
                     float* cov);
#if QUOR_X86_SIMD
Lum8x8Fn lum_8x8_sse2;
ConsimFn consim_sse2, consim_avx2;
#endif

// Gaussian weights of one window axis; the 64 products add up to 64.
extern const float mask8[8];

#define QUOR_SSIM_KERNELS(X)      \
  X(lum_8x8, Lum8x8Fn, lum_8x8_c) \
  X(lum_2x8, Lum2x8Fn, lum_2x8_c) \
  X(consim, ConsimFn, consim_c)
QUOR_KERNEL_MODULE(ssim, QUOR_SSIM_KERNELS)

using SsimKernels = ssim_kernel_record;
// The kernels the flag word allows, apart from the table (a plug-in may force its own flags).
SsimKernels ssim_kernels_for(uint32_t flags);
// Assigns the variants the flag word allows (the references are in place).
void ssim_select(uint32_t flags);

// SSIM of one window from its sums and moments (64 times the variances), single precision.
float calc_ssim(float lo, float lc, float vo, float vc, float cov);

}  // namespace quor
