// Block distortion and statistics kernels: SAD for motion search, squared and perceptual errors,
// deviation, coefficient energy and block sums for mode decisions, quantization and metrics.
#pragma once
#include <cstdint>

#include "kernel_module.h"

namespace quor {

// Exact-value thresholds for sad16: above any 16x16 SAD.
inline constexpr uint32_t kSadNoStop = 0x100000;

// The reference stops after the first row whose running sum reaches best and returns that
// sum; variants always return the full sum. Below best, every version returns the true SAD.
using Sad16Fn = uint32_t(const uint8_t* cur, const uint8_t* ref, int stride, uint32_t best);
using Sad8Fn = uint32_t(const uint8_t* cur, const uint8_t* ref, int stride);
// SAD against (ref1 + ref2 + 1) >> 1.
using SadBiFn = uint32_t(const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride);
// Sum of |sample - mean| over 16x16, mean truncated.
using Dev16Fn = uint32_t(const uint8_t* cur, int stride);
// Four quadrant SADs (top-left, top-right, bottom-left, bottom-right) into sad[], returns their sum.
using SadVFn = uint32_t(const uint8_t* cur, const uint8_t* ref, int stride, int32_t sad[4]);
// Sum of squared differences over 8x8; stride in bytes for the 16-bit form.
using Sse8_16bitFn = uint32_t(const int16_t* a, const int16_t* b, int stride);
using Sse8_8bitFn = uint32_t(const uint8_t* a, const uint8_t* b, int stride);
// Perceptually weighted squared error of two 64-coefficient blocks (-2048 ... 2047).
using Sseh8_16bitFn = uint32_t(const int16_t* a, const int16_t* b, uint16_t mask);
// Sum of the squares of 64 consecutive 16-bit values, modulo 2^32.
using SquareSum8Fn = uint32_t(const int16_t* v);
// Masked energy of 64 coefficients in -2048 ... 2048.
using Coeff8EnergyFn = uint32_t(const int16_t* dct);
// Sum of the 8x8 samples; sums[] and squares[] of the four 4x4 quadrants.
using Blocksum8Fn = uint32_t(const uint8_t* cur, int stride, uint16_t sums[4], uint32_t squares[4]);

Sad16Fn sad16_c;
Sad8Fn sad8_c;
SadBiFn sad16bi_c, sad8bi_c;
Dev16Fn dev16_c;
SadVFn sad16v_c;
SadVFn sad32v_c;  // the four 16x16 quadrants of a 32x32 block
Sse8_16bitFn sse8_16bit_c;
Sse8_8bitFn sse8_8bit_c;
Sseh8_16bitFn sseh8_16bit_c;
Coeff8EnergyFn coeff8_energy_c;
SquareSum8Fn square_sum8_c;
Blocksum8Fn blocksum8_c;

#if QUOR_X86_SIMD
Sad16Fn sad16_sse2, sad16_avx2;
Sad8Fn sad8_sse2;
SadBiFn sad16bi_sse2, sad16bi_avx2, sad8bi_sse2;
Dev16Fn dev16_sse2, dev16_avx2;
SadVFn sad16v_sse2, sad32v_sse2, sad32v_avx2;
Sse8_16bitFn sse8_16bit_sse2;
Sse8_8bitFn sse8_8bit_sse2;
Sseh8_16bitFn sseh8_16bit_sse2;
Coeff8EnergyFn coeff8_energy_sse2;
SquareSum8Fn square_sum8_avx2;
Blocksum8Fn blocksum8_sse2;
#endif
#if QUOR_ARM_SIMD
Sad16Fn sad16_neon;
Sad8Fn sad8_neon;
SadBiFn sad16bi_neon, sad8bi_neon;
Dev16Fn dev16_neon;
SadVFn sad16v_neon;
Sse8_16bitFn sse8_16bit_neon;
Sse8_8bitFn sse8_8bit_neon;
Blocksum8Fn blocksum8_neon;
#endif

// Weight tables indexed like a coefficient block (row = vertical frequency).
extern const uint16_t iMask_Coeff[64];
extern const uint16_t Inv_iMask_Coeff[64];
extern const uint16_t iCSF_Coeff[64];
extern const uint16_t iCSF_Round[64];

#define QUOR_SAD_KERNELS(X)                         \
  X(sad16, Sad16Fn, sad16_c)                        \
  X(sad8, Sad8Fn, sad8_c)                           \
  X(sad16bi, SadBiFn, sad16bi_c)                    \
  X(sad8bi, SadBiFn, sad8bi_c)                      \
  X(dev16, Dev16Fn, dev16_c)                        \
  X(sad16v, SadVFn, sad16v_c)                       \
  X(sad32v, SadVFn, sad32v_c)                       \
  X(sse8_16bit, Sse8_16bitFn, sse8_16bit_c)         \
  X(sse8_8bit, Sse8_8bitFn, sse8_8bit_c)            \
  X(sseh8_16bit, Sseh8_16bitFn, sseh8_16bit_c)      \
  X(coeff8_energy, Coeff8EnergyFn, coeff8_energy_c) \
  X(square_sum8, SquareSum8Fn, square_sum8_c)       \
  X(blocksum8, Blocksum8Fn, blocksum8_c)
QUOR_KERNEL_MODULE(sad, QUOR_SAD_KERNELS)

// Assigns the variants the flag word allows (the references are in place).
void sad_select(uint32_t flags);

}  // namespace quor
