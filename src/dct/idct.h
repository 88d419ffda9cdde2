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
// The accurate inverse DCT (idct_accurate.cpp): within rounding of the exact transform, as other
// decoders' transforms are; the choice between the two is per stream (IdctKind).
IdctFn idct_accurate_c;
IdctAddFn idct_accurate_add_c;
#if QUOR_X86_SIMD
IdctFn idct_sse2, idct_avx2, idct_accurate_sse2, idct_accurate_avx2;
IdctAddFn idct_add_sse2, idct_add_avx2, idct_accurate_add_sse2, idct_accurate_add_avx2;
#endif
#if QUOR_ARM_SIMD
IdctFn idct_neon;
IdctAddFn idct_add_neon;
#endif

#define QUOR_IDCT_KERNELS(X)                           \
  X(idct, IdctFn, idct_int32)                          \
  X(idct_add, IdctAddFn, idct_add_c)                   \
  X(idct_accurate, IdctFn, idct_accurate_c)            \
  X(idct_accurate_add, IdctAddFn, idct_accurate_add_c)
QUOR_KERNEL_MODULE(idct, QUOR_IDCT_KERNELS)

// Which inverse transform a coder reconstructs with.
enum class IdctKind : int32_t { spec = 0, accurate = 1 };

inline void idct_of(IdctKind kind, int16_t* block) { (kind == IdctKind::accurate ? idct_accurate : idct)(block); }
inline void idct_add_of(IdctKind kind, int16_t* block, uint8_t* dst, int stride) {
  (kind == IdctKind::accurate ? idct_accurate_add : idct_add)(block, dst, stride);
}

// Weights of the accurate transform, round(32768 * a(k) * cos((2n + 1) k pi / 16)) with
// a(0) = 1 / sqrt(8), a(k) = 1 / 2: [n][j] multiplies input 2j (even) or 2j + 1 (odd) for
// output n; output 7 - n takes the even sum minus the odd one.
inline constexpr int32_t idct_accurate_even[4][4] = {
    {11585, 15137, 11585, 6270}, {11585, 6270, -11585, -15137}, {11585, -6270, -11585, 15137}, {11585, -15137, 11585, -6270}};
inline constexpr int32_t idct_accurate_odd[4][4] = {
    {16069, 13623, 9102, 3196}, {13623, -3196, -16069, -9102}, {9102, -16069, 3196, 13623}, {3196, -9102, 13623, -16069}};

// The accurate transform of a block whose only nonzero coefficient is dc: every output is this
// value (the row pass gives w = 11585 dc in all eight places; the column pass takes its high and
// low parts as idct_accurate does).
constexpr int16_t idct_accurate_dc(int16_t dc) {
  const int32_t w = int32_t(dc) * idct_accurate_even[0][0];
  const int32_t a = (w >> 14) * idct_accurate_even[0][0], b = (w & 0x3fff) * idct_accurate_even[0][0];
  return static_cast<int16_t>((a + (b >> 14) + 32768) >> 16);
}

// Row weights T0..T6 and the per-row rounders of the row pass.
extern const int32_t idct_tab04[7], idct_tab17[7], idct_tab26[7], idct_tab35[7];
extern const int32_t* const idct_row_tables[8];
extern const int32_t idct_row_rounders[8];

// One row of the row pass; returns 0 when the row was left untouched because it stays
// zero for the column pass (all inputs zero, or row 0 holding only -4), else 1.
int Idct_Row(int16_t* row, const int32_t* table, int32_t rounder);

}  // namespace quor
