// NEON half-sample interpolation and block averages. Two-sample means are the halving adds
// (vrhadd: + 1, vhadd: without, which is rounding type 1); four-sample means and the six-tap
// filters are formed in 16-bit lanes, where their sums fit.
#include <arm_neon.h>

#include "mc/interpolate8x8.h"

namespace quor {

namespace {

// Both halving adds keep the ninth bit of the sum internally, so 255 and 255 give 255. For 3 and 4
// the result is 4 with rounding 0 and 3 with rounding 1.
inline uint8x8_t mean2(uint8x8_t a, uint8x8_t b, int rounding) {
  return rounding ? vhadd_u8(a, b) : vrhadd_u8(a, b);
}
// The same rule for sixteen samples, used by the 16x16 kernels.
inline uint8x16_t mean2(uint8x16_t a, uint8x16_t b, int rounding) {
  return rounding ? vhaddq_u8(a, b) : vrhaddq_u8(a, b);
}

// The row count is a template argument, so the 8x8 and 8x4 kernels share one body with a fixed
// loop length.
template <int rows>
void halfpel_h8(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  for (int y = 0; y < rows; ++y, dst += stride, src += stride)
    vst1_u8(dst, mean2(vld1_u8(src), vld1_u8(src + 1), rounding));
}
template <int rows>
void halfpel_v8(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  // The row above is kept from the previous pass, so each of the rows + 1 source rows is loaded
  // once.
  uint8x8_t above = vld1_u8(src);
  for (int y = 0; y < rows; ++y, dst += stride) {
    src += stride;
    const uint8x8_t below = vld1_u8(src);
    vst1_u8(dst, mean2(above, below, rounding));
    above = below;
  }
}
// (a + b + c + d + 2 - rounding) >> 2 from the rows' pair sums.
template <int rows>
void halfpel_hv8(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const uint16x8_t bias = vdupq_n_u16(static_cast<uint16_t>(2 - rounding));
  // The widening add gives 16-bit pair sums of at most 510. Each row's sums serve twice, as the
  // lower row of one output and the upper row of the next.
  uint16x8_t above = vaddl_u8(vld1_u8(src), vld1_u8(src + 1));
  for (int y = 0; y < rows; ++y, dst += stride) {
    src += stride;
    const uint16x8_t below = vaddl_u8(vld1_u8(src), vld1_u8(src + 1));
    // The narrowing shift keeps only the low eight bits, which loses nothing: the largest value is
    // (1020 + 2) >> 2 = 255.
    vst1_u8(dst, vshrn_n_u16(vaddq_u16(vaddq_u16(above, below), bias), 2));
    above = below;
  }
}

}  // namespace

void interpolate8x8_halfpel_h_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_h8<8>(dst, src, stride, rounding);
}
void interpolate8x8_halfpel_v_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_v8<8>(dst, src, stride, rounding);
}
void interpolate8x8_halfpel_hv_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_hv8<8>(dst, src, stride, rounding);
}
void interpolate8x4_halfpel_h_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_h8<4>(dst, src, stride, rounding);
}
void interpolate8x4_halfpel_v_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_v8<4>(dst, src, stride, rounding);
}
void interpolate8x4_halfpel_hv_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_hv8<4>(dst, src, stride, rounding);
}

// Handles a full row of sixteen at once. The second load starts one sample to the right and so
// reads column 16.
void interpolate16x16_halfpel_h_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  for (int y = 0; y < 16; ++y, dst += stride, src += stride)
    vst1q_u8(dst, mean2(vld1q_u8(src), vld1q_u8(src + 1), rounding));
}
// Works like halfpel_v8 at twice the width and reads seventeen source rows.
void interpolate16x16_halfpel_v_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  uint8x16_t above = vld1q_u8(src);
  for (int y = 0; y < 16; ++y, dst += stride) {
    src += stride;
    const uint8x16_t below = vld1q_u8(src);
    vst1q_u8(dst, mean2(above, below, rounding));
    above = below;
  }
}
void interpolate16x16_halfpel_hv_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const uint16x8_t bias = vdupq_n_u16(static_cast<uint16_t>(2 - rounding));
  uint8x16_t a = vld1q_u8(src), b = vld1q_u8(src + 1);
  // Sixteen 16-bit sums need two registers, so the left and right halves are carried separately.
  uint16x8_t lo = vaddl_u8(vget_low_u8(a), vget_low_u8(b)), hi = vaddl_high_u8(a, b);
  for (int y = 0; y < 16; ++y, dst += stride) {
    src += stride;
    a = vld1q_u8(src);
    b = vld1q_u8(src + 1);
    const uint16x8_t lo2 = vaddl_u8(vget_low_u8(a), vget_low_u8(b)), hi2 = vaddl_high_u8(a, b);
    // Narrows each half to eight bytes and joins them in the original column order.
    vst1q_u8(dst, vcombine_u8(vshrn_n_u16(vaddq_u16(vaddq_u16(lo, lo2), bias), 2),
                              vshrn_n_u16(vaddq_u16(vaddq_u16(hi, hi2), bias), 2)));
    lo = lo2;
    hi = hi2;
  }
}

// The rounding type has no effect here: the average with dst always rounds up.
void interpolate8x8_halfpel_add_neon(uint8_t* dst, const uint8_t* src, int stride, int /*rounding*/) {
  for (int y = 0; y < 8; ++y, dst += stride, src += stride) vst1_u8(dst, vrhadd_u8(vld1_u8(dst), vld1_u8(src)));
}
// Only the inner mean follows the rounding type; the average with dst rounds up. With dst 10 and
// samples 20 and 21, rounding 1 gives 20 and then 15.
void interpolate8x8_halfpel_h_add_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  for (int y = 0; y < 8; ++y, dst += stride, src += stride)
    vst1_u8(dst, vrhadd_u8(vld1_u8(dst), mean2(vld1_u8(src), vld1_u8(src + 1), rounding)));
}
// Loads both source rows in every pass instead of carrying one over, and still reads nine rows in
// total.
void interpolate8x8_halfpel_v_add_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  for (int y = 0; y < 8; ++y, dst += stride, src += stride)
    vst1_u8(dst, vrhadd_u8(vld1_u8(dst), mean2(vld1_u8(src), vld1_u8(src + stride), rounding)));
}
// With rounding 1 the outer average has no + 1, unlike the h and v forms.
void interpolate8x8_halfpel_hv_add_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const uint16x8_t bias = vdupq_n_u16(static_cast<uint16_t>(2 - rounding));
  uint16x8_t above = vaddl_u8(vld1_u8(src), vld1_u8(src + 1));
  for (int y = 0; y < 8; ++y, dst += stride) {
    src += stride;
    const uint16x8_t below = vaddl_u8(vld1_u8(src), vld1_u8(src + 1));
    const uint8x8_t p = vshrn_n_u16(vaddq_u16(vaddq_u16(above, below), bias), 2);
    // The rounding type is applied a second time here: dst 10 and p 11 give 11 with rounding 0 and
    // 10 with rounding 1.
    vst1_u8(dst, mean2(vld1_u8(dst), p, rounding));
    above = below;
  }
}

namespace {
// clip255((20 (b + c) - 5 (a + d) + e + f + 16 - rounding) >> 5) for taps e a b c d f.
inline uint8x8_t six_tap(uint8x8_t e, uint8x8_t a, uint8x8_t b, uint8x8_t c, uint8x8_t d, uint8x8_t f,
                         int16x8_t bias) {
  // The parameters are not in spatial order by letter: e and f are the outermost taps, a and d the
  // next, b and c the centre pair. Pair sums are at most 510, so viewing them as signed changes no
  // value.
  int16x8_t s = vaddq_s16(vreinterpretq_s16_u16(vaddl_u8(e, f)), bias);
  s = vmlaq_n_s16(s, vreinterpretq_s16_u16(vaddl_u8(b, c)), 20);
  // From here the sum can be negative, down to about -2550, which is why the lanes are signed.
  s = vmlsq_n_s16(s, vreinterpretq_s16_u16(vaddl_u8(a, d)), 5);
  // Shifts arithmetically and saturates to 0 ... 255 in one step. It adds no rounding of its own;
  // that comes entirely from bias.
  return vqshrun_n_s16(s, 5);
}
}  // namespace

void interpolate8x8_6tap_lowpass_h_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  // A weighted sum of 16 is an exact half: bias 16 turns it into 1, bias 15 into 0.
  const int16x8_t bias = vdupq_n_s16(static_cast<int16_t>(16 - rounding));
  for (int y = 0; y < 8; ++y, dst += stride, src += stride)
    vst1_u8(dst, six_tap(vld1_u8(src - 2), vld1_u8(src - 1), vld1_u8(src), vld1_u8(src + 1), vld1_u8(src + 2),
                         vld1_u8(src + 3), bias));
}
void interpolate8x8_6tap_lowpass_v_neon(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  const int16x8_t bias = vdupq_n_s16(static_cast<int16_t>(16 - rounding));
  // A sliding window of six source rows, from y - 2 in r[0] to y + 3 in r[5].
  uint8x8_t r[6];
  // Loads rows -2 ... 2; the loop adds the sixth row before each filter call.
  for (int k = 0; k < 5; ++k) r[k] = vld1_u8(src + (k - 2) * stride);
  for (int y = 0; y < 8; ++y, dst += stride) {
    // The only load per output row; at y = 7 it reads row 10, the last one needed.
    r[5] = vld1_u8(src + (y + 3) * stride);
    vst1_u8(dst, six_tap(r[0], r[1], r[2], r[3], r[4], r[5], bias));
    // Moves the window down one row. r[5] keeps its old value until the next pass overwrites it.
    for (int k = 0; k < 5; ++k) r[k] = r[k + 1];
  }
}

// All three pointers advance by the same stride, so the blocks must share it. A height of 0 writes
// nothing.
void interpolate8x8_avg2_neon(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, int stride, int rounding,
                              int height) {
  for (int y = 0; y < height; ++y, dst += stride, src1 += stride, src2 += stride)
    vst1_u8(dst, mean2(vld1_u8(src1), vld1_u8(src2), rounding));
}

void interpolate8x8_avg4_neon(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                              const uint8_t* src4, int stride, int rounding) {
  // All four samples are summed before the single shift, so the rounding type is applied once.
  const uint16x8_t bias = vdupq_n_u16(static_cast<uint16_t>(2 - rounding));
  for (int y = 0; y < 8; ++y) {
    const int i = y * stride;
    const uint16x8_t s12 = vaddl_u8(vld1_u8(src1 + i), vld1_u8(src2 + i));
    // Four samples add up to at most 1020, well within 16 bits, and the narrowed result cannot
    // exceed 255.
    const uint16x8_t s = vaddq_u16(s12, vaddl_u8(vld1_u8(src3 + i), vld1_u8(src4 + i)));
    vst1_u8(dst + i, vshrn_n_u16(vaddq_u16(s, bias), 2));
  }
}

}  // namespace quor
