// 8x8 transpose of 16-bit lanes, shared by the NEON transforms.
#pragma once

#include <arm_neon.h>

namespace quor {

// Swaps rows and columns in place by three rounds of pairwise exchange: 16-bit lanes between
// adjacent rows, 32-bit pairs between rows two apart, then 64-bit halves between rows four apart.
// Afterwards lane c of m[r] holds what lane r of m[c] held, so calling it twice restores the
// input. Every element of m is read before the first is written.
inline void transpose8(int16x8_t m[8]) {
  const int16x8x2_t t01 = vtrnq_s16(m[0], m[1]), t23 = vtrnq_s16(m[2], m[3]);
  const int16x8x2_t t45 = vtrnq_s16(m[4], m[5]), t67 = vtrnq_s16(m[6], m[7]);
  const int32x4x2_t u0 = vtrnq_s32(vreinterpretq_s32_s16(t01.val[0]), vreinterpretq_s32_s16(t23.val[0]));
  const int32x4x2_t u1 = vtrnq_s32(vreinterpretq_s32_s16(t01.val[1]), vreinterpretq_s32_s16(t23.val[1]));
  const int32x4x2_t v0 = vtrnq_s32(vreinterpretq_s32_s16(t45.val[0]), vreinterpretq_s32_s16(t67.val[0]));
  const int32x4x2_t v1 = vtrnq_s32(vreinterpretq_s32_s16(t45.val[1]), vreinterpretq_s32_s16(t67.val[1]));
  auto lo = [](int32x4_t a, int32x4_t b) {
    return vreinterpretq_s16_s64(vtrn1q_s64(vreinterpretq_s64_s32(a), vreinterpretq_s64_s32(b)));
  };
  auto hi = [](int32x4_t a, int32x4_t b) {
    return vreinterpretq_s16_s64(vtrn2q_s64(vreinterpretq_s64_s32(a), vreinterpretq_s64_s32(b)));
  };
  // Each u or v register carries two columns four apart: val[0] of u0 holds columns 0 and 4 of
  // rows 0-3, and v0 the same for rows 4-7. Hence the output order 0, 4, 2, 6, 1, 5, 3, 7.
  m[0] = lo(u0.val[0], v0.val[0]);
  m[4] = hi(u0.val[0], v0.val[0]);
  m[2] = lo(u0.val[1], v0.val[1]);
  m[6] = hi(u0.val[1], v0.val[1]);
  m[1] = lo(u1.val[0], v1.val[0]);
  m[5] = hi(u1.val[0], v1.val[0]);
  m[3] = lo(u1.val[1], v1.val[1]);
  m[7] = hi(u1.val[1], v1.val[1]);
}

}  // namespace quor
