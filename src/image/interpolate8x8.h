// Half-sample interpolation of 8-pixel-wide blocks, block averages and the six-tap low-pass
// filters. Every kernel takes the frame's rounding type (0 or 1); 1 rounds halves down.
#pragma once
#include <cstdint>

namespace quor {

// dst, src, stride, rounding
using InterpolateFn = void(uint8_t* dst, const uint8_t* src, int stride, int rounding);
using InterpolateAvg2Fn = void(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, int stride, int rounding,
                               int height);
using InterpolateAvg4Fn = void(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                               const uint8_t* src4, int stride, int rounding);

// These are pointers to functions, so a call through one runs whichever kernel it holds at that
// moment. The h kernels average each sample with its right neighbour, which means a ninth source
// column is read.
extern InterpolateFn* interpolate8x8_halfpel_h;
// Averages each row with the one below it, so source row 8 is read as well.
extern InterpolateFn* interpolate8x8_halfpel_v;
// Averages a 2x2 group for each output sample and so reads both the ninth column and the ninth
// row.
extern InterpolateFn* interpolate8x8_halfpel_hv;
// The 8x4 kernels still write eight columns but only four rows.
extern InterpolateFn* interpolate8x4_halfpel_h;
extern InterpolateFn* interpolate8x4_halfpel_v;
extern InterpolateFn* interpolate8x4_halfpel_hv;
// Average a second prediction into dst, which holds the first one.
extern InterpolateFn* interpolate8x8_halfpel_add;
// Interpolates src first and then averages the result into dst, so dst must already hold a
// prediction.
extern InterpolateFn* interpolate8x8_halfpel_h_add;
extern InterpolateFn* interpolate8x8_halfpel_v_add;
extern InterpolateFn* interpolate8x8_halfpel_hv_add;
// Taps (1, -5, 20, 20, -5, 1); read source columns (rows) -2 ... 10.
extern InterpolateFn* interpolate8x8_6tap_lowpass_h;
extern InterpolateFn* interpolate8x8_6tap_lowpass_v;
// The three blocks share one stride, and height gives the number of rows.
extern InterpolateAvg2Fn* interpolate8x8_avg2;
// Each output is (a + b + c + d + 2 - rounding) >> 2, formed in one step: averaging in pairs would
// round twice.
extern InterpolateAvg4Fn* interpolate8x8_avg4;

// InterpolateFn is a function type, not a pointer type, so these lines declare functions whose
// signatures have to match the pointers above.
InterpolateFn interpolate8x8_halfpel_h_c, interpolate8x8_halfpel_v_c, interpolate8x8_halfpel_hv_c;
InterpolateFn interpolate8x4_halfpel_h_c, interpolate8x4_halfpel_v_c, interpolate8x4_halfpel_hv_c;
InterpolateFn interpolate8x8_halfpel_add_c, interpolate8x8_halfpel_h_add_c, interpolate8x8_halfpel_v_add_c,
    interpolate8x8_halfpel_hv_add_c;
InterpolateFn interpolate8x8_6tap_lowpass_h_c, interpolate8x8_6tap_lowpass_v_c;
InterpolateAvg2Fn interpolate8x8_avg2_c;
InterpolateAvg4Fn interpolate8x8_avg4_c;

#if QUOR_X86_SIMD
// Declared only when QUOR_X86_SIMD is nonzero, so code that names these kernels needs the same
// guard.
InterpolateFn interpolate8x8_halfpel_h_sse2, interpolate8x8_halfpel_v_sse2, interpolate8x8_halfpel_hv_sse2;
InterpolateFn interpolate8x4_halfpel_h_sse2, interpolate8x4_halfpel_v_sse2, interpolate8x4_halfpel_hv_sse2;
InterpolateFn interpolate8x8_halfpel_add_sse2, interpolate8x8_halfpel_h_add_sse2,
    interpolate8x8_halfpel_v_add_sse2, interpolate8x8_halfpel_hv_add_sse2;
InterpolateFn interpolate8x8_6tap_lowpass_h_sse2, interpolate8x8_6tap_lowpass_v_sse2;
InterpolateAvg2Fn interpolate8x8_avg2_sse2;
InterpolateAvg4Fn interpolate8x8_avg4_sse2;
#endif

void interpolate8x8_init(uint32_t flags);

}  // namespace quor
