/*
 * Predicts 16x16 and 8x8 blocks at quarter-sample positions with one-dimensional eight-tap passes.
 * One template generates the portable passes, which fill two constant tables of function pointers,
 * one storing its result and one averaging it into the destination. qpel_select copies those
 * tables, overwrites entries with the SIMD variants the flags allow and points quor_QP_Funcs and
 * quor_QP_Add_Funcs at the copies. The block predictions at the end read those pointers on each
 * call, split the vector into whole and fractional parts, and run no pass, one pass, or a
 * horizontal then a vertical pass.
 */
#include "mc/qpel.h"

#include <cstddef>
#include <cstring>

#include "mc/interpolate8x8.h"
#include "quor.h"
#include "utils/mem_transfer.h"

namespace quor {

namespace {

// With neighbouring samples 10 and 20, a filtered value of 15 and rounding type 0, kPlain yields
// 15, kAvrg 13 and kAvrgUp 18; rounding type 1 turns the last two into 12 and 17.
enum Avg { kPlain, kAvrg, kAvrgUp };

// The negative taps overshoot at sharp edges: 8-bit input can give anything from -112 to 367 after
// the shift, so the value must be clamped before it is narrowed.
inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One pass; the samples mirrored at both block ends are placed around the line first. N and
// the direction are compile-time so each output unrolls into its eight products.
template <int N, bool kVertical, Avg kAvg, bool kAdd>
void qpel_pass(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t rounding) {
  // A pass filters along one axis and repeats across the other, so swapping these two steps is all
  // that separates vertical from horizontal.
  const ptrdiff_t along = kVertical ? stride : 1;
  const ptrdiff_t across = kVertical ? 1 : stride;
  for (int32_t line = 0; line < count; ++line) {
    const uint8_t* s = src + line * across;
    uint8_t* d = dst + line * across;
    // e[3 + j] = s(j), with s(-1..-3) = s(0..2) and s(N+1..N+3) = s(N..N-2) around it.
    int e[N + 7];
    for (int j = 0; j <= N; ++j) e[3 + j] = s[j * along];
    // Mirroring repeats the edge sample itself, and it keeps the filter inside the N + 1 samples
    // of the line. For N = 8, e[12], e[13] and e[14] become s(8), s(7) and s(6).
    e[2] = e[3], e[1] = e[4], e[0] = e[5];
    e[N + 4] = e[N + 3], e[N + 5] = e[N + 2], e[N + 6] = e[N + 1];
    const int* v = e + 3;
    for (int i = 0; i < N; ++i) {
      // The taps (-1, 3, -6, 20, 20, -6, 3, -1) sum to 32, hence the shift by 5: a flat area of
      // 100 gives 3200 and comes out as 100 again. The output lies midway between v[i] and v[i +
      // 1].
      const int sum = 20 * (e[i + 3] + e[i + 4]) - 6 * (e[i + 2] + e[i + 5]) + 3 * (e[i + 1] + e[i + 6]) -
                      (e[i] + e[i + 7]);
      int r = clip255((sum + 16 - rounding) >> 5);
      // v holds the unfiltered input of this pass, so in the second pass of a two-pass position it
      // is the horizontally filtered sample, not the reference one.
      if (kAvg == kAvrg) r = (v[i] + r + 1 - rounding) >> 1;
      if (kAvg == kAvrgUp) r = (v[i + 1] + r + 1 - rounding) >> 1;
      // This average rounds up whatever the rounding type, unlike the two above. It comes last
      // because it combines two finished predictions.
      if (kAdd) r = (d[i * along] + r + 1) >> 1;
      d[i * along] = static_cast<uint8_t>(r);
    }
  }
}

}  // namespace

#define QUOR_QP_PASS(name, n, vert, avg)                                                   \
  void name##_C(uint8_t* d, const uint8_t* s, int32_t c, int32_t st, int32_t r) {         \
    qpel_pass<n, vert, avg, false>(d, s, c, st, r);                                        \
  }
#define QUOR_QP_PASS_ADD(name, n, vert, avg)                                               \
  void name##_Add_C(uint8_t* d, const uint8_t* s, int32_t c, int32_t st, int32_t r) {     \
    qpel_pass<n, vert, avg, true>(d, s, c, st, r);                                         \
  }
// Pastes the size after the base name, so (H_Pass, 8, false) defines H_Pass_8_C, H_Pass_Avrg_8_C,
// H_Pass_Avrg_Up_8_C and their _Add_C counterparts. The results must match the names declared in
// qpel.h.
#define QUOR_QP_BOTH(base, n, vert)                   \
  QUOR_QP_PASS(base##_##n, n, vert, kPlain)           \
  QUOR_QP_PASS(base##_Avrg_##n, n, vert, kAvrg)       \
  QUOR_QP_PASS(base##_Avrg_Up_##n, n, vert, kAvrgUp)  \
  QUOR_QP_PASS_ADD(base##_##n, n, vert, kPlain)       \
  QUOR_QP_PASS_ADD(base##_Avrg_##n, n, vert, kAvrg)   \
  QUOR_QP_PASS_ADD(base##_Avrg_Up_##n, n, vert, kAvrgUp)

QUOR_QP_BOTH(H_Pass, 16, false)
QUOR_QP_BOTH(V_Pass, 16, true)
QUOR_QP_BOTH(H_Pass, 8, false)
QUOR_QP_BOTH(V_Pass, 8, true)

#undef QUOR_QP_BOTH
#undef QUOR_QP_PASS_ADD
#undef QUOR_QP_PASS

const QpelFuncs quor_QP_Funcs_C = {
    H_Pass_16_C, H_Pass_Avrg_16_C, H_Pass_Avrg_Up_16_C, V_Pass_16_C, V_Pass_Avrg_16_C, V_Pass_Avrg_Up_16_C,
    H_Pass_8_C,  H_Pass_Avrg_8_C,  H_Pass_Avrg_Up_8_C,  V_Pass_8_C,  V_Pass_Avrg_8_C,  V_Pass_Avrg_Up_8_C,
};
// Initialised by position, so the order must follow the members of QpelFuncs. All members have the
// same type, and the compiler would accept two swapped entries.
const QpelFuncs quor_QP_Add_Funcs_C = {
    H_Pass_16_Add_C, H_Pass_Avrg_16_Add_C, H_Pass_Avrg_Up_16_Add_C,
    V_Pass_16_Add_C, V_Pass_Avrg_16_Add_C, V_Pass_Avrg_Up_16_Add_C,
    H_Pass_8_Add_C,  H_Pass_Avrg_8_Add_C,  H_Pass_Avrg_Up_8_Add_C,
    V_Pass_8_Add_C,  V_Pass_Avrg_8_Add_C,  V_Pass_Avrg_Up_8_Add_C,
};

namespace {
// The sets init assembles from the variants the flag word allows.
QpelFuncs selected_funcs;
QpelFuncs selected_add_funcs;
}  // namespace

// Row i holds the value i four times, one for each 16-bit lane. The tables are zero until
// quor_Init_QP has run.
int16_t quor_Expand_mmx[256][4];
int16_t quor_FIR_1_0_0_0[256][4], quor_FIR_3_1_0_0[256][4], quor_FIR_6_3_1_0[256][4], quor_FIR_14_3_2_1[256][4],
    quor_FIR_20_6_3_1[256][4], quor_FIR_20_20_6_3[256][4], quor_FIR_23_19_6_3[256][4], quor_FIR_7_20_20_6[256][4],
    quor_FIR_6_20_20_6[256][4], quor_FIR_6_20_20_7[256][4], quor_FIR_3_6_20_20[256][4], quor_FIR_3_6_19_23[256][4],
    quor_FIR_1_3_6_20[256][4], quor_FIR_1_2_3_14[256][4], quor_FIR_0_1_3_6[256][4], quor_FIR_0_0_1_3[256][4],
    quor_FIR_0_0_0_1[256][4];

void quor_Init_QP() {
  struct Table {
    int16_t (*t)[4];
    int c[4];
  };
  // Each row gives what one source sample adds to four consecutive outputs, with the mirrored taps
  // folded in. The first sample of a line meets tap 20 and, through its mirror image, tap -6 at
  // output 0, which makes 14; outputs 1 to 3 get -3, 2 and -1 in the same way. The table names
  // leave out the signs.
  const Table tables[] = {
      {quor_FIR_1_0_0_0, {-1, 0, 0, 0}},     {quor_FIR_3_1_0_0, {3, -1, 0, 0}},
      {quor_FIR_6_3_1_0, {-6, 3, -1, 0}},    {quor_FIR_14_3_2_1, {14, -3, 2, -1}},
      {quor_FIR_20_6_3_1, {20, -6, 3, -1}},  {quor_FIR_20_20_6_3, {20, 20, -6, 3}},
      {quor_FIR_23_19_6_3, {23, 19, -6, 3}}, {quor_FIR_7_20_20_6, {-7, 20, 20, -6}},
      {quor_FIR_6_20_20_6, {-6, 20, 20, -6}}, {quor_FIR_6_20_20_7, {-6, 20, 20, -7}},
      {quor_FIR_3_6_20_20, {3, -6, 20, 20}}, {quor_FIR_3_6_19_23, {3, -6, 19, 23}},
      {quor_FIR_1_3_6_20, {-1, 3, -6, 20}},  {quor_FIR_1_2_3_14, {-1, 2, -3, 14}},
      {quor_FIR_0_1_3_6, {0, -1, 3, -6}},    {quor_FIR_0_0_1_3, {0, 0, -1, 3}},
      {quor_FIR_0_0_0_1, {0, 0, 0, -1}},
  };
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < 4; ++k) quor_Expand_mmx[i][k] = static_cast<int16_t>(i);
    // The largest product is 23 * 255 = 5865, well within int16_t.
    for (const auto& t : tables)
      for (int k = 0; k < 4; ++k) t.t[i][k] = static_cast<int16_t>(t.c[k] * i);
  }
}

// Rewrites the selected sets in place, so no prediction may run through them during the call.
void qpel_select(uint32_t flags) {
  // Starting from full copies of the reference sets keeps every slot callable when a flag covers
  // only some passes. It also restores the reference functions if a later call passes no flags.
  selected_funcs = quor_QP_Funcs_C;
  selected_add_funcs = quor_QP_Add_Funcs_C;
#if QUOR_X86_SIMD
  QpelFuncs& f = selected_funcs;
  QpelFuncs& a = selected_add_funcs;
  if (flags & QUOR_PROC_SSE2) {
    f.V_Pass_16 = V_Pass_16_sse2, f.V_Pass_Avrg_16 = V_Pass_Avrg_16_sse2, f.V_Pass_Avrg_Up_16 = V_Pass_Avrg_Up_16_sse2;
    f.V_Pass_8 = V_Pass_8_sse2, f.V_Pass_Avrg_8 = V_Pass_Avrg_8_sse2, f.V_Pass_Avrg_Up_8 = V_Pass_Avrg_Up_8_sse2;
    a.V_Pass_16 = V_Pass_16_Add_sse2, a.V_Pass_Avrg_16 = V_Pass_Avrg_16_Add_sse2;
    a.V_Pass_Avrg_Up_16 = V_Pass_Avrg_Up_16_Add_sse2;
    a.V_Pass_8 = V_Pass_8_Add_sse2, a.V_Pass_Avrg_8 = V_Pass_Avrg_8_Add_sse2;
    a.V_Pass_Avrg_Up_8 = V_Pass_Avrg_Up_8_Add_sse2;
  }
  // The SSE2 block fills only vertical slots and this one only horizontal slots, so the two do not
  // compete.
  if (flags & QUOR_PROC_SSSE3) {
    f.H_Pass_16 = H_Pass_16_ssse3, f.H_Pass_Avrg_16 = H_Pass_Avrg_16_ssse3;
    f.H_Pass_Avrg_Up_16 = H_Pass_Avrg_Up_16_ssse3;
    f.H_Pass_8 = H_Pass_8_ssse3, f.H_Pass_Avrg_8 = H_Pass_Avrg_8_ssse3, f.H_Pass_Avrg_Up_8 = H_Pass_Avrg_Up_8_ssse3;
    a.H_Pass_16 = H_Pass_16_Add_ssse3, a.H_Pass_Avrg_16 = H_Pass_Avrg_16_Add_ssse3;
    a.H_Pass_Avrg_Up_16 = H_Pass_Avrg_Up_16_Add_ssse3;
    a.H_Pass_8 = H_Pass_8_Add_ssse3, a.H_Pass_Avrg_8 = H_Pass_Avrg_8_Add_ssse3;
    a.H_Pass_Avrg_Up_8 = H_Pass_Avrg_Up_8_Add_ssse3;
  }
  // Must come after the blocks above, since it replaces their 16-wide entries. The 8-wide slots
  // keep what was chosen before.
  if (flags & QUOR_PROC_AVX2) {
    f.H_Pass_16 = H_Pass_16_avx2, f.H_Pass_Avrg_16 = H_Pass_Avrg_16_avx2, f.H_Pass_Avrg_Up_16 = H_Pass_Avrg_Up_16_avx2;
    f.V_Pass_16 = V_Pass_16_avx2, f.V_Pass_Avrg_16 = V_Pass_Avrg_16_avx2, f.V_Pass_Avrg_Up_16 = V_Pass_Avrg_Up_16_avx2;
    a.H_Pass_16 = H_Pass_16_Add_avx2, a.H_Pass_Avrg_16 = H_Pass_Avrg_16_Add_avx2;
    a.H_Pass_Avrg_Up_16 = H_Pass_Avrg_Up_16_Add_avx2;
    a.V_Pass_16 = V_Pass_16_Add_avx2, a.V_Pass_Avrg_16 = V_Pass_Avrg_16_Add_avx2;
    a.V_Pass_Avrg_Up_16 = V_Pass_Avrg_Up_16_Add_avx2;
  }
  if (flags & (QUOR_PROC_SSE2 | QUOR_PROC_SSSE3 | QUOR_PROC_AVX2)) {
    quor_QP_Funcs = &selected_funcs;
    quor_QP_Add_Funcs = &selected_add_funcs;
  }
#elif QUOR_ARM_SIMD
  if (flags & QUOR_PROC_NEON) {
    selected_funcs = {H_Pass_16_neon, H_Pass_Avrg_16_neon, H_Pass_Avrg_Up_16_neon,
                      V_Pass_16_neon, V_Pass_Avrg_16_neon, V_Pass_Avrg_Up_16_neon,
                      H_Pass_8_neon,  H_Pass_Avrg_8_neon,  H_Pass_Avrg_Up_8_neon,
                      V_Pass_8_neon,  V_Pass_Avrg_8_neon,  V_Pass_Avrg_Up_8_neon};
    selected_add_funcs = {H_Pass_16_Add_neon, H_Pass_Avrg_16_Add_neon, H_Pass_Avrg_Up_16_Add_neon,
                          V_Pass_16_Add_neon, V_Pass_Avrg_16_Add_neon, V_Pass_Avrg_Up_16_Add_neon,
                          H_Pass_8_Add_neon,  H_Pass_Avrg_8_Add_neon,  H_Pass_Avrg_Up_8_Add_neon,
                          V_Pass_8_Add_neon,  V_Pass_Avrg_8_Add_neon,  V_Pass_Avrg_Up_8_Add_neon};
    quor_QP_Funcs = &selected_funcs;
    quor_QP_Add_Funcs = &selected_add_funcs;
  }
#else
  (void)flags;
#endif
}

namespace {

// Which passes a position needs: fraction 1 averages with the own sample, 2 is the plain
// half-sample filter, 3 averages with the next sample.
template <int N>
void quarterpel(uint8_t* dst, const uint8_t* ref, uint8_t* tmp, int px, int py, int dx, int dy, int stride,
                int rounding, bool add) {
  // The shift rounds down and the mask is never negative, so the two parts always add up to the
  // vector: dx = -5 gives -2 whole samples and fraction 3, that is -1.25.
  const uint8_t* src = ref + static_cast<ptrdiff_t>(py + (dy >> 2)) * stride + (px + (dx >> 2));
  const int fx = dx & 3, fy = dy & 3;
  const QpelFuncs& plain = *quor_QP_Funcs;
  // Only the pass that writes dst may use the averaging set. In the first of two passes it would
  // blend with whatever tmp held before.
  const QpelFuncs& last = add ? *quor_QP_Add_Funcs : *quor_QP_Funcs;
  // Slots 0..2 horizontal, 3..5 vertical, +6 for the 8-wide passes.
  static constexpr QpelPassFn* QpelFuncs::*kSlots[12] = {
      &QpelFuncs::H_Pass_16, &QpelFuncs::H_Pass_Avrg_16, &QpelFuncs::H_Pass_Avrg_Up_16,
      &QpelFuncs::V_Pass_16, &QpelFuncs::V_Pass_Avrg_16, &QpelFuncs::V_Pass_Avrg_Up_16,
      &QpelFuncs::H_Pass_8,  &QpelFuncs::H_Pass_Avrg_8,  &QpelFuncs::H_Pass_Avrg_Up_8,
      &QpelFuncs::V_Pass_8,  &QpelFuncs::V_Pass_Avrg_8,  &QpelFuncs::V_Pass_Avrg_Up_8,
  };
  auto slot = [](const QpelFuncs& s, int index) { return s.*kSlots[index + (N == 8 ? 6 : 0)]; };
  static constexpr int kOrder[4] = {0, 1, 0, 2};  // fraction -> plain / Avrg / Avrg_Up
  if (fx == 0 && fy == 0) {  // a full-sample position: the block kernels copy or average it
    if (!add) {
      (N == 16 ? transfer16x16_copy : transfer8x8_copy)(dst, src, stride);
      return;
    }
    // Covers the block in 8x8 pieces, four for N = 16 and one for N = 8; k = 3 lands at 8 rows
    // down and 8 columns right. The rounding argument is 0 to match the fixed round-up of the
    // averaging passes.
    for (int k = 0; k < N * N / 64; ++k) {
      const ptrdiff_t o = static_cast<ptrdiff_t>(8 * (k >> 1)) * stride + 8 * (k & 1);
      interpolate8x8_halfpel_add(dst + o, src + o, stride, 0);
    }
    return;
  }
  // With a fraction on one axis only, a single pass over N lines goes straight to dst and tmp
  // stays untouched.
  if (fy == 0) {
    slot(last, kOrder[fx])(dst, src, N, stride, rounding);
  } else if (fx == 0) {
    slot(last, 3 + kOrder[fy])(dst, src, N, stride, rounding);
  } else {
    // The vertical pass reads N + 1 samples per column, so the horizontal one must produce an
    // extra row. The order matters to the bit because the intermediate is rounded and clamped to 8
    // bits. For fractions (1, 3) this runs H_Pass_Avrg into tmp, then V_Pass_Avrg_Up into dst.
    slot(plain, kOrder[fx])(tmp, src, N + 1, stride, rounding);
    slot(last, 3 + kOrder[fy])(dst, tmp, N, stride, rounding);
  }
}

}  // namespace

void interpolate16x16_quarterpel(uint8_t* dst, const uint8_t* ref, uint8_t* tmp, int px, int py, int dx, int dy,
                                 int stride, int rounding) {
  quarterpel<16>(dst, ref, tmp, px, py, dx, dy, stride, rounding, false);
}
void interpolate8x8_quarterpel(uint8_t* dst, const uint8_t* ref, uint8_t* tmp, int px, int py, int dx, int dy,
                               int stride, int rounding) {
  quarterpel<8>(dst, ref, tmp, px, py, dx, dy, stride, rounding, false);
}
// dst must already hold the first prediction: a stored 10 and a new 13 become 12.
void interpolate16x16_add_quarterpel(uint8_t* dst, const uint8_t* ref, uint8_t* tmp, int px, int py, int dx,
                                     int dy, int stride, int rounding) {
  quarterpel<16>(dst, ref, tmp, px, py, dx, dy, stride, rounding, true);
}
void interpolate8x8_add_quarterpel(uint8_t* dst, const uint8_t* ref, uint8_t* tmp, int px, int py, int dx, int dy,
                                   int stride, int rounding) {
  quarterpel<8>(dst, ref, tmp, px, py, dx, dy, stride, rounding, true);
}

}  // namespace quor
