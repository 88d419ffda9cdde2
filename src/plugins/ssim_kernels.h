// Window kernels of the structural-similarity metric on 8x8 luma windows.
#pragma once
#include <cstdint>

namespace quor {

// Sum of the 64 samples of the window at p (or its Gaussian-weighted sum, same scale).
using Lum8x8Fn = int(const uint8_t* p, int stride);
// Change of the window sum when the window moves one sample right; p is the new top-left.
using Lum2x8Fn = int(const uint8_t* p, int stride);
// 64 times the variances of o and c and their covariance, from their window sums lo and lc.
using ConsimFn = void(const uint8_t* o, const uint8_t* c, int stride, int lo, int lc, int* vo, int* vc, int* cov);

Lum8x8Fn lum_8x8_c, lum_8x8_gaussian;
Lum2x8Fn lum_2x8_c;
ConsimFn consim_c, consim_gaussian;
#if QUOR_X86_SIMD
Lum8x8Fn lum_8x8_sse2;
ConsimFn consim_sse2, consim_avx2;
#endif

// Gaussian weights of one window axis; the 64 products add up to 64.
extern const float mask8[8];

struct SsimKernels {
  Lum8x8Fn* lum_8x8;
  Lum2x8Fn* lum_2x8;  // null with the Gaussian window
  ConsimFn* consim;
};

// The plain-window kernels the flag word allows.
SsimKernels ssim_select(uint32_t flags);

// SSIM of one window from its sums and moments, single precision.
float calc_ssim(int lo, int lc, int vo, int vc, int cov);

}  // namespace quor
