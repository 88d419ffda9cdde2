// Accurate inverse DCT, NEON: both passes on transposed data, so that every sum runs across
// registers with the weights as scalars (lane r is row r in the row pass, column c in the column
// pass); sums wrap in 32-bit lanes as the reference's do.
#include <arm_neon.h>

#include "dct/idct.h"
#include "dct/arm/transpose_neon.h"

namespace quor {

namespace {

// Weight of input k for output n.
constexpr int16_t weight(int n, int k) {
  const int m = n < 4 ? n : 7 - n;
  const int32_t w = (k & 1) ? idct_accurate_odd[m][k / 2] : idct_accurate_even[m][k / 2];
  return static_cast<int16_t>(n < 4 || !(k & 1) ? w : -w);
}

struct Sum {
  int32x4_t lo, hi;  // lanes 0..3 and 4..7
};

// Output n of the 8-point transform, the inputs x[k] across registers.
inline Sum transform_one(const int16x8_t x[8], int n) {
  int32x4_t lo = vmull_n_s16(vget_low_s16(x[0]), weight(n, 0));
  int32x4_t hi = vmull_n_s16(vget_high_s16(x[0]), weight(n, 0));
  for (int k = 1; k < 8; ++k) {
    lo = vmlal_n_s16(lo, vget_low_s16(x[k]), weight(n, k));
    hi = vmlal_n_s16(hi, vget_high_s16(x[k]), weight(n, k));
  }
  return {lo, hi};
}

// The output rows (lanes = columns).
inline void transform(const int16_t* block, int16x8_t y[8]) {
  int16x8_t x[8], h[8], l[8];
  for (int r = 0; r < 8; ++r) x[r] = vld1q_s16(block + 8 * r);
  transpose8(x);  // x[k]: input k of every row
  const int32x4_t mask = vdupq_n_s32(0x3fff);
  for (int n = 0; n < 8; ++n) {
    const Sum w = transform_one(x, n);  // row results of column n, lane = row
    h[n] = vcombine_s16(vqmovn_s32(vshrq_n_s32(w.lo, 14)), vqmovn_s32(vshrq_n_s32(w.hi, 14)));
    l[n] = vcombine_s16(vmovn_s32(vandq_s32(w.lo, mask)), vmovn_s32(vandq_s32(w.hi, mask)));
  }
  transpose8(h);  // h[r]: row r's high parts, lane = column
  transpose8(l);
  const int32x4_t round = vdupq_n_s32(32768);
  for (int p = 0; p < 8; ++p) {
    const Sum a = transform_one(h, p), b = transform_one(l, p);
    const int32x4_t lo = vshrq_n_s32(vaddq_s32(vaddq_s32(a.lo, vshrq_n_s32(b.lo, 14)), round), 16);
    const int32x4_t hi = vshrq_n_s32(vaddq_s32(vaddq_s32(a.hi, vshrq_n_s32(b.hi, 14)), round), 16);
    y[p] = vcombine_s16(vmovn_s32(lo), vmovn_s32(hi));  // within 16 bits after the shift
  }
}

}  // namespace

void idct_accurate_neon(int16_t* block) {
  int16x8_t y[8];
  transform(block, y);
  for (int r = 0; r < 8; ++r) vst1q_s16(block + 8 * r, y[r]);
}

void idct_accurate_add_neon(int16_t* block, uint8_t* dst, int stride) {
  int16x8_t y[8];
  transform(block, y);
  for (int r = 0; r < 8; ++r) {
    uint8_t* d = dst + r * stride;
    const int16x8_t sum = vaddq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(d))), y[r]);
    vst1_u8(d, vqmovun_s16(sum));
  }
}

}  // namespace quor
