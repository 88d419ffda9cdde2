// Half-sample interpolation of 8-pixel-wide blocks, block averages and the six-tap low-pass
// filters. Every kernel takes the frame's rounding type (0 or 1); 1 rounds halves down.
#pragma once
#include <cstdint>

#include "kernel_module.h"

namespace quor {

// dst, src, stride, rounding
using InterpolateFn = void(uint8_t* dst, const uint8_t* src, int stride, int rounding);
using InterpolateAvg2Fn = void(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, int stride, int rounding,
                               int height);
// Bidirectional prediction in one pass: dst = (P(fwd) + P(bwd) + 1) >> 1, each P the half-sample
// prediction with rounding type 0 at its phase ((dx & 1) << 1 | (dy & 1): 0 full, 1 vertical,
// 2 horizontal, 3 both); the forward phase in bits 0-1 of phases, the backward one in bits 2-3.
// fwd and bwd point at the full-sample origin of their prediction.
using InterpolateBidirFn = void(uint8_t* dst, const uint8_t* fwd, const uint8_t* bwd, int stride, int phases);
using InterpolateAvg4Fn = void(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                               const uint8_t* src4, int stride, int rounding);
// The three half-sample planes (h, v, hv at the same offset as src) of an area of width
// (a multiple of 16) by rows; reads one column and one row past it.
using HalfpelPlanesFn = void(uint8_t* h, uint8_t* v, uint8_t* hv, const uint8_t* src, int stride, int width, int rows,
                             int rounding);

InterpolateFn interpolate8x8_halfpel_h_c, interpolate8x8_halfpel_v_c, interpolate8x8_halfpel_hv_c;
InterpolateFn interpolate8x4_halfpel_h_c, interpolate8x4_halfpel_v_c, interpolate8x4_halfpel_hv_c;
InterpolateFn interpolate16x16_halfpel_h_c, interpolate16x16_halfpel_v_c, interpolate16x16_halfpel_hv_c;
InterpolateFn interpolate8x8_halfpel_add_c, interpolate8x8_halfpel_h_add_c, interpolate8x8_halfpel_v_add_c,
    interpolate8x8_halfpel_hv_add_c;
InterpolateFn interpolate8x8_6tap_lowpass_h_c, interpolate8x8_6tap_lowpass_v_c;
InterpolateAvg2Fn interpolate8x8_avg2_c;
InterpolateAvg4Fn interpolate8x8_avg4_c;
InterpolateBidirFn interpolate8x8_bidir_c, interpolate16x16_bidir_c;
HalfpelPlanesFn halfpel_planes_c;

#if QUOR_X86_SIMD
InterpolateFn interpolate8x8_halfpel_h_sse2, interpolate8x8_halfpel_v_sse2, interpolate8x8_halfpel_hv_sse2;
InterpolateFn interpolate8x4_halfpel_h_sse2, interpolate8x4_halfpel_v_sse2, interpolate8x4_halfpel_hv_sse2;
InterpolateFn interpolate16x16_halfpel_h_sse2, interpolate16x16_halfpel_v_sse2, interpolate16x16_halfpel_hv_sse2;
InterpolateFn interpolate8x8_halfpel_add_sse2, interpolate8x8_halfpel_h_add_sse2,
    interpolate8x8_halfpel_v_add_sse2, interpolate8x8_halfpel_hv_add_sse2;
InterpolateFn interpolate8x8_6tap_lowpass_h_sse2, interpolate8x8_6tap_lowpass_v_sse2;
InterpolateAvg2Fn interpolate8x8_avg2_sse2;
InterpolateAvg4Fn interpolate8x8_avg4_sse2;
InterpolateBidirFn interpolate8x8_bidir_sse2, interpolate16x16_bidir_sse2;
InterpolateBidirFn interpolate16x16_bidir_avx2;
HalfpelPlanesFn halfpel_planes_sse2, halfpel_planes_avx2;
#endif
#if QUOR_ARM_SIMD
InterpolateFn interpolate8x8_halfpel_h_neon, interpolate8x8_halfpel_v_neon, interpolate8x8_halfpel_hv_neon;
InterpolateFn interpolate8x4_halfpel_h_neon, interpolate8x4_halfpel_v_neon, interpolate8x4_halfpel_hv_neon;
InterpolateFn interpolate16x16_halfpel_h_neon, interpolate16x16_halfpel_v_neon, interpolate16x16_halfpel_hv_neon;
InterpolateFn interpolate8x8_halfpel_add_neon, interpolate8x8_halfpel_h_add_neon,
    interpolate8x8_halfpel_v_add_neon, interpolate8x8_halfpel_hv_add_neon;
InterpolateFn interpolate8x8_6tap_lowpass_h_neon, interpolate8x8_6tap_lowpass_v_neon;
InterpolateAvg2Fn interpolate8x8_avg2_neon;
InterpolateAvg4Fn interpolate8x8_avg4_neon;
#endif

// The _add forms average a second prediction into dst, which holds the first one. The six-tap
// filters have taps (1, -5, 20, 20, -5, 1) and read source columns (rows) -2 ... 10.
#define QUOR_INTERPOLATE8X8_KERNELS(X)                                             \
  X(interpolate8x8_halfpel_h, InterpolateFn, interpolate8x8_halfpel_h_c)           \
  X(interpolate8x8_halfpel_v, InterpolateFn, interpolate8x8_halfpel_v_c)           \
  X(interpolate8x8_halfpel_hv, InterpolateFn, interpolate8x8_halfpel_hv_c)         \
  X(interpolate8x4_halfpel_h, InterpolateFn, interpolate8x4_halfpel_h_c)           \
  X(interpolate8x4_halfpel_v, InterpolateFn, interpolate8x4_halfpel_v_c)           \
  X(interpolate8x4_halfpel_hv, InterpolateFn, interpolate8x4_halfpel_hv_c)         \
  X(interpolate16x16_halfpel_h, InterpolateFn, interpolate16x16_halfpel_h_c)       \
  X(interpolate16x16_halfpel_v, InterpolateFn, interpolate16x16_halfpel_v_c)       \
  X(interpolate16x16_halfpel_hv, InterpolateFn, interpolate16x16_halfpel_hv_c)     \
  X(interpolate8x8_halfpel_add, InterpolateFn, interpolate8x8_halfpel_add_c)       \
  X(interpolate8x8_halfpel_h_add, InterpolateFn, interpolate8x8_halfpel_h_add_c)   \
  X(interpolate8x8_halfpel_v_add, InterpolateFn, interpolate8x8_halfpel_v_add_c)   \
  X(interpolate8x8_halfpel_hv_add, InterpolateFn, interpolate8x8_halfpel_hv_add_c) \
  X(interpolate8x8_6tap_lowpass_h, InterpolateFn, interpolate8x8_6tap_lowpass_h_c) \
  X(interpolate8x8_6tap_lowpass_v, InterpolateFn, interpolate8x8_6tap_lowpass_v_c) \
  X(interpolate8x8_avg2, InterpolateAvg2Fn, interpolate8x8_avg2_c)                 \
  X(interpolate8x8_avg4, InterpolateAvg4Fn, interpolate8x8_avg4_c)                 \
  X(interpolate8x8_bidir, InterpolateBidirFn, interpolate8x8_bidir_c)              \
  X(interpolate16x16_bidir, InterpolateBidirFn, interpolate16x16_bidir_c)          \
  X(halfpel_planes, HalfpelPlanesFn, halfpel_planes_c)
QUOR_KERNEL_MODULE(interpolate8x8, QUOR_INTERPOLATE8X8_KERNELS)

// Assigns the variants the flag word allows (the references are in place).
void interpolate8x8_select(uint32_t flags);

}  // namespace quor
