// Inverse 8x8 integer DCT, in place on 64 row-major coefficients (-2048..2047 in).
#pragma once
#include <cstdint>

#include "kernel_module.h"

namespace quor {

using IdctFn = void(int16_t* block);
IdctFn idct_int32;
// The inverse DCT of block added to the 8x8 pixels at dst as transfer_16to8add does (16-bit
// sums, clipped to 0..255); block holds anything afterwards.
using IdctAddFn = void(int16_t* block, uint8_t* dst, int stride);
IdctAddFn idct_add_c;
#if QUOR_X86_SIMD
IdctFn idct_sse2, idct_avx2;
IdctAddFn idct_add_sse2, idct_add_avx2;
#endif
#if QUOR_ARM_SIMD
IdctFn idct_neon;
IdctAddFn idct_add_neon;
#endif

#define QUOR_IDCT_KERNELS(X)      \
  X(idct, IdctFn, idct_int32)     \
  X(idct_add, IdctAddFn, idct_add_c)
QUOR_KERNEL_MODULE(idct, QUOR_IDCT_KERNELS)

// Row weights T0..T6 and the per-row rounders of the row pass.
extern const int32_t idct_tab04[7], idct_tab17[7], idct_tab26[7], idct_tab35[7];
extern const int32_t* const idct_row_tables[8];
extern const int32_t idct_row_rounders[8];

// One row of the row pass; returns 0 when the row was left untouched because it stays
// zero for the column pass (all inputs zero, or row 0 holding only -4), else 1.
int Idct_Row(int16_t* row, const int32_t* table, int32_t rounder);

}  // namespace quor
