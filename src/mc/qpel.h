// Quarter-sample interpolation: the one-dimensional eight-tap passes, the filter sets that
// callers reach through quor_QP_Funcs / quor_QP_Add_Funcs, and the block predictions built on them.
#pragma once
#include <cstdint>

#include "kernel_module.h"

namespace quor {

// One pass over `count` rows (horizontal) or columns (vertical) of N = 16 or 8 outputs, each
// reading N + 1 source samples; source and destination share the stride. count = N + 1 when
// the result feeds a pass in the other direction.
using QpelPassFn = void(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t rounding);

// A filter set: twelve passes in this order. The "Avrg" forms average the filtered value with
// the sample at the output's own position, the "Avrg_Up" forms with the next one.
struct QpelFuncs {
  QpelPassFn* H_Pass_16;
  QpelPassFn* H_Pass_Avrg_16;
  QpelPassFn* H_Pass_Avrg_Up_16;
  QpelPassFn* V_Pass_16;
  QpelPassFn* V_Pass_Avrg_16;
  QpelPassFn* V_Pass_Avrg_Up_16;
  QpelPassFn* H_Pass_8;
  QpelPassFn* H_Pass_Avrg_8;
  QpelPassFn* H_Pass_Avrg_Up_8;
  QpelPassFn* V_Pass_8;
  QpelPassFn* V_Pass_Avrg_8;
  QpelPassFn* V_Pass_Avrg_Up_8;
};

// The portable reference sets; they define the results.
extern const QpelFuncs quor_QP_Funcs_C;
extern const QpelFuncs quor_QP_Add_Funcs_C;
// The selected sets (plain: store; add: (d + v + 1) >> 1 into the destination): slots that hold
// the address of a set, the reference set or one assembled from the variants.
#define QUOR_QPEL_KERNELS(X)                          \
  X(quor_QP_Funcs, const QpelFuncs, &quor_QP_Funcs_C) \
  X(quor_QP_Add_Funcs, const QpelFuncs, &quor_QP_Add_Funcs_C)
QUOR_KERNEL_MODULE(qpel, QUOR_QPEL_KERNELS)

QpelPassFn H_Pass_16_C, H_Pass_Avrg_16_C, H_Pass_Avrg_Up_16_C, V_Pass_16_C, V_Pass_Avrg_16_C, V_Pass_Avrg_Up_16_C;
QpelPassFn H_Pass_8_C, H_Pass_Avrg_8_C, H_Pass_Avrg_Up_8_C, V_Pass_8_C, V_Pass_Avrg_8_C, V_Pass_Avrg_Up_8_C;
QpelPassFn H_Pass_16_Add_C, H_Pass_Avrg_16_Add_C, H_Pass_Avrg_Up_16_Add_C, V_Pass_16_Add_C, V_Pass_Avrg_16_Add_C,
    V_Pass_Avrg_Up_16_Add_C;
QpelPassFn H_Pass_8_Add_C, H_Pass_Avrg_8_Add_C, H_Pass_Avrg_Up_8_Add_C, V_Pass_8_Add_C, V_Pass_Avrg_8_Add_C,
    V_Pass_Avrg_Up_8_Add_C;

#if QUOR_X86_SIMD
// Vertical passes: 16 (or 8) columns at a time, any count.
QpelPassFn V_Pass_16_sse2, V_Pass_Avrg_16_sse2, V_Pass_Avrg_Up_16_sse2, V_Pass_8_sse2, V_Pass_Avrg_8_sse2,
    V_Pass_Avrg_Up_8_sse2;
QpelPassFn V_Pass_16_Add_sse2, V_Pass_Avrg_16_Add_sse2, V_Pass_Avrg_Up_16_Add_sse2, V_Pass_8_Add_sse2,
    V_Pass_Avrg_8_Add_sse2, V_Pass_Avrg_Up_8_Add_sse2;
// Horizontal passes: one row at a time with byte shuffles.
QpelPassFn H_Pass_16_ssse3, H_Pass_Avrg_16_ssse3, H_Pass_Avrg_Up_16_ssse3, H_Pass_8_ssse3, H_Pass_Avrg_8_ssse3,
    H_Pass_Avrg_Up_8_ssse3;
QpelPassFn H_Pass_16_Add_ssse3, H_Pass_Avrg_16_Add_ssse3, H_Pass_Avrg_Up_16_Add_ssse3, H_Pass_8_Add_ssse3,
    H_Pass_Avrg_8_Add_ssse3, H_Pass_Avrg_Up_8_Add_ssse3;
// 16-wide passes: two rows per step (horizontal), 16 columns in one register (vertical).
QpelPassFn H_Pass_16_avx2, H_Pass_Avrg_16_avx2, H_Pass_Avrg_Up_16_avx2, V_Pass_16_avx2, V_Pass_Avrg_16_avx2,
    V_Pass_Avrg_Up_16_avx2;
QpelPassFn H_Pass_16_Add_avx2, H_Pass_Avrg_16_Add_avx2, H_Pass_Avrg_Up_16_Add_avx2, V_Pass_16_Add_avx2,
    V_Pass_Avrg_16_Add_avx2, V_Pass_Avrg_Up_16_Add_avx2;
#endif
#if QUOR_ARM_SIMD
QpelPassFn H_Pass_16_neon, H_Pass_Avrg_16_neon, H_Pass_Avrg_Up_16_neon, V_Pass_16_neon, V_Pass_Avrg_16_neon,
    V_Pass_Avrg_Up_16_neon;
QpelPassFn H_Pass_8_neon, H_Pass_Avrg_8_neon, H_Pass_Avrg_Up_8_neon, V_Pass_8_neon, V_Pass_Avrg_8_neon,
    V_Pass_Avrg_Up_8_neon;
QpelPassFn H_Pass_16_Add_neon, H_Pass_Avrg_16_Add_neon, H_Pass_Avrg_Up_16_Add_neon, V_Pass_16_Add_neon,
    V_Pass_Avrg_16_Add_neon, V_Pass_Avrg_Up_16_Add_neon;
QpelPassFn H_Pass_8_Add_neon, H_Pass_Avrg_8_Add_neon, H_Pass_Avrg_Up_8_Add_neon, V_Pass_8_Add_neon,
    V_Pass_Avrg_8_Add_neon, V_Pass_Avrg_Up_8_Add_neon;
#endif

// Product tables (entry i = coefficients x i, four int16 each) kept for table-driven passes.
extern int16_t quor_Expand_mmx[256][4];
extern int16_t quor_FIR_1_0_0_0[256][4], quor_FIR_3_1_0_0[256][4], quor_FIR_6_3_1_0[256][4],
    quor_FIR_14_3_2_1[256][4], quor_FIR_20_6_3_1[256][4], quor_FIR_20_20_6_3[256][4], quor_FIR_23_19_6_3[256][4],
    quor_FIR_7_20_20_6[256][4], quor_FIR_6_20_20_6[256][4], quor_FIR_6_20_20_7[256][4], quor_FIR_3_6_20_20[256][4],
    quor_FIR_3_6_19_23[256][4], quor_FIR_1_3_6_20[256][4], quor_FIR_1_2_3_14[256][4], quor_FIR_0_1_3_6[256][4],
    quor_FIR_0_0_1_3[256][4], quor_FIR_0_0_0_1[256][4];

// Fills the product tables.
void quor_Init_QP();
// Assembles the filter sets from the variants the flag word allows; the slots keep the
// reference sets when there is none.
void qpel_select(uint32_t flags);

// Quarter-sample predictions of a block at sample (px, py) of the plane whose sample (0, 0) is
// `ref`, displaced by the quarter-sample vector (dx, dy), written to `dst` (the block itself,
// same stride). `tmp` holds the intermediate of the two-pass positions: 17 rows at `stride`,
// 16 samples wide (9 rows of 8 for the 8x8 forms). The source read spans the block plus one
// column and row (two-pass positions) right of and below it, from (px + (dx >> 2), py + (dy >> 2)).
void interpolate16x16_quarterpel(uint8_t* dst, const uint8_t* ref, uint8_t* tmp, int px, int py, int dx, int dy,
                                 int stride, int rounding);
void interpolate8x8_quarterpel(uint8_t* dst, const uint8_t* ref, uint8_t* tmp, int px, int py, int dx, int dy,
                               int stride, int rounding);
// The same, averaged into what `dst` holds: (d + p + 1) >> 1 (bidirectional prediction).
void interpolate16x16_add_quarterpel(uint8_t* dst, const uint8_t* ref, uint8_t* tmp, int px, int py, int dx,
                                     int dy, int stride, int rounding);
void interpolate8x8_add_quarterpel(uint8_t* dst, const uint8_t* ref, uint8_t* tmp, int px, int py, int dx, int dy,
                                   int stride, int rounding);

}  // namespace quor
