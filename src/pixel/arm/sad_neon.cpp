// NEON distortion kernels. Byte differences accumulate in 16-bit lanes (at most 16 rows of two
// 255s per lane before a widening add), squared errors in 32-bit lanes that wrap like the
// references' 32-bit sums.
#include <arm_neon.h>

#include "pixel/sad.h"

namespace quor {

// The best-so-far argument is ignored: all 16 rows are summed, so the result is exact even when it
// exceeds that bound.
uint32_t sad16_neon(const uint8_t* cur, const uint8_t* ref, int stride, uint32_t /*best*/) {
  uint16x8_t acc0 = vdupq_n_u16(0), acc1 = vdupq_n_u16(0);
  for (int r = 0; r < 16; ++r) {
    const uint8x16_t a = vld1q_u8(cur), b = vld1q_u8(ref);
    acc0 = vabal_u8(acc0, vget_low_u8(a), vget_low_u8(b));
    acc1 = vabal_high_u8(acc1, a, b);
    cur += stride;
    ref += stride;
  }
  // Each accumulator lane holds at most 16 * 255 = 4080, so adding the two vectors gives at most
  // 8160 and cannot wrap in 16 bits.
  return vaddlvq_u16(vaddq_u16(acc0, acc1));
}

uint32_t sad8_neon(const uint8_t* cur, const uint8_t* ref, int stride) {
  uint16x8_t acc = vdupq_n_u16(0);
  for (int r = 0; r < 8; ++r) {
    acc = vabal_u8(acc, vld1_u8(cur), vld1_u8(ref));
    cur += stride;
    ref += stride;
  }
  return vaddlvq_u16(acc);
}

// vrhadd is the rounded mean (a + b + 1) >> 1 of the references.
uint32_t sad16bi_neon(const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  uint16x8_t acc0 = vdupq_n_u16(0), acc1 = vdupq_n_u16(0);
  for (int r = 0; r < 16; ++r) {
    // The mean is formed without losing the carry of the 8-bit sum. With references 3 and 4 it is
    // 4, so a current sample of 10 adds 6.
    const uint8x16_t a = vld1q_u8(cur), b = vrhaddq_u8(vld1q_u8(ref1), vld1q_u8(ref2));
    acc0 = vabal_u8(acc0, vget_low_u8(a), vget_low_u8(b));
    acc1 = vabal_high_u8(acc1, a, b);
    cur += stride;
    ref1 += stride;
    ref2 += stride;
  }
  return vaddlvq_u16(vaddq_u16(acc0, acc1));
}

uint32_t sad8bi_neon(const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  uint16x8_t acc = vdupq_n_u16(0);
  for (int r = 0; r < 8; ++r) {
    acc = vabal_u8(acc, vld1_u8(cur), vrhadd_u8(vld1_u8(ref1), vld1_u8(ref2)));
    cur += stride;
    ref1 += stride;
    ref2 += stride;
  }
  return vaddlvq_u16(acc);
}

// Sum of absolute deviations from the block's own mean, in two passes: p walks the rows for the
// mean while cur stays at the top for the second pass.
uint32_t dev16_neon(const uint8_t* cur, int stride) {
  uint16x8_t sum = vdupq_n_u16(0);
  const uint8_t* p = cur;
  for (int r = 0; r < 16; ++r, p += stride) sum = vpadalq_u8(sum, vld1q_u8(p));
  // The shift divides by the 256 samples and truncates: a sum of 1000 gives a mean of 3. The
  // largest sum, 65280, gives 255, so the cast to a byte loses nothing.
  const uint8x16_t mean = vdupq_n_u8(static_cast<uint8_t>(vaddlvq_u16(sum) >> 8));
  uint16x8_t dev0 = vdupq_n_u16(0), dev1 = vdupq_n_u16(0);
  for (int r = 0; r < 16; ++r, cur += stride) {
    const uint8x16_t a = vld1q_u8(cur);
    dev0 = vabal_u8(dev0, vget_low_u8(a), vget_low_u8(mean));
    dev1 = vabal_high_u8(dev1, a, mean);
  }
  return vaddlvq_u16(vaddq_u16(dev0, dev1));
}

// Left quadrants in the low halves of the rows, right quadrants in the high halves.
uint32_t sad16v_neon(const uint8_t* cur, const uint8_t* ref, int stride, int32_t sad[4]) {
  // The pointers run on from one half to the next, so the second pass starts at row 8 and fills
  // sad[2] and sad[3], the bottom quadrants.
  for (int half = 0; half < 2; ++half) {
    uint16x8_t left = vdupq_n_u16(0), right = vdupq_n_u16(0);
    for (int r = 0; r < 8; ++r) {
      const uint8x16_t a = vld1q_u8(cur), b = vld1q_u8(ref);
      left = vabal_u8(left, vget_low_u8(a), vget_low_u8(b));
      right = vabal_high_u8(right, a, b);
      cur += stride;
      ref += stride;
    }
    sad[2 * half] = static_cast<int32_t>(vaddlvq_u16(left));
    sad[2 * half + 1] = static_cast<int32_t>(vaddlvq_u16(right));
  }
  return static_cast<uint32_t>(sad[0] + sad[1] + sad[2] + sad[3]);
}

uint32_t sse8_16bit_neon(const int16_t* a, const int16_t* b, int stride) {
  uint32x4_t acc = vdupq_n_u32(0);
  for (int r = 0; r < 8; ++r) {
    const int16x8_t x = vld1q_s16(a), y = vld1q_s16(b);
    // Widening comes before squaring because the difference of two 16-bit values can need 17 bits.
    // Treating it as unsigned keeps the square right modulo 2^32: -3 becomes 2^32 - 3, whose
    // square wraps to 9.
    const uint32x4_t d0 = vreinterpretq_u32_s32(vsubl_s16(vget_low_s16(x), vget_low_s16(y)));
    const uint32x4_t d1 = vreinterpretq_u32_s32(vsubl_high_s16(x, y));
    acc = vmlaq_u32(acc, d0, d0);
    acc = vmlaq_u32(acc, d1, d1);
    // The stride counts bytes, not elements, hence the byte pointers: 16 steps over one row of
    // eight packed coefficients.
    a = reinterpret_cast<const int16_t*>(reinterpret_cast<const uint8_t*>(a) + stride);
    b = reinterpret_cast<const int16_t*>(reinterpret_cast<const uint8_t*>(b) + stride);
  }
  return vaddvq_u32(acc);
}

uint32_t sse8_8bit_neon(const uint8_t* a, const uint8_t* b, int stride) {
  uint32x4_t acc = vdupq_n_u32(0);
  for (int r = 0; r < 8; ++r) {
    const uint8x8_t d = vabd_u8(vld1_u8(a), vld1_u8(b));
    // A squared byte difference is at most 65025, which fits the 16-bit product; pairs are widened
    // to 32 bits as they are accumulated.
    acc = vpadalq_u16(acc, vmull_u8(d, d));
    a += stride;
    b += stride;
  }
  return vaddvq_u32(acc);
}

// Quadrant sums: lanes 0-3 of each row belong to the left quadrant, 4-7 to the right one.
uint32_t blocksum8_neon(const uint8_t* cur, int stride, uint16_t sums[4], uint32_t squares[4]) {
  uint32_t total = 0;
  for (int half = 0; half < 2; ++half) {
    uint16x8_t s = vdupq_n_u16(0);
    uint32x4_t q = vdupq_n_u32(0);
    for (int r = 0; r < 4; ++r, cur += stride) {
      const uint8x8_t x = vld1_u8(cur);
      s = vaddw_u8(s, x);
      q = vpadalq_u16(q, vmull_u8(x, x));  // lanes 0, 1: left; 2, 3: right
    }
    // This sum across lanes stays in 16 bits, which is enough: a 4x4 quadrant totals at most 16 *
    // 255 = 4080.
    const uint16_t left = vaddv_u16(vget_low_u16(s)), right = vaddv_u16(vget_high_u16(s));
    sums[2 * half] = left;
    sums[2 * half + 1] = right;
    // The pairwise add folded each row's eight squares into four lanes, so each quadrant's sum of
    // squares is spread over two of them.
    squares[2 * half] = vgetq_lane_u32(q, 0) + vgetq_lane_u32(q, 1);
    squares[2 * half + 1] = vgetq_lane_u32(q, 2) + vgetq_lane_u32(q, 3);
    total += uint32_t{left} + right;
  }
  return total;
}

}  // namespace quor
