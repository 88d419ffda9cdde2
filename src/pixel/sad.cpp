/*
 * Plain integer loops compute absolute and squared differences, deviation, weighted coefficient
 * energy and block sums, and set the results that the SIMD variants reproduce, apart from the
 * early stop of the 16x16 SAD. The four weight tables are also read by the SSE2 kernels, so a
 * changed entry alters both. Kernels are reached through assignable names, which sad_select points
 * at the variants the flag word allows. A name it does not assign keeps its earlier value.
 */
#include "pixel/sad.h"

#include <initializer_list>

#include "quor.h"

namespace quor {

// Entry 0 is 0, so the DC coefficient adds nothing to coeff8_energy. The entries stay within 32767
// because the SSE2 version multiplies them as signed 16-bit values.
const uint16_t iMask_Coeff[64] = {
    0,     29788, 32767, 20479, 13653, 8192, 6425, 5372,  //
    27306, 27306, 23405, 17246, 12603, 5650, 5461, 5958,  //
    23405, 25205, 20479, 13653, 8192,  5749, 4749, 5851,  //
    23405, 19275, 14894, 11299, 6425,  3766, 4096, 5285,  //
    18204, 14894, 8856,  5851,  4819,  3006, 3181, 4255,  //
    13653, 9362,  5958,  5120,  4045,  3151, 2900, 3562,  //
    6687,  5120,  4201,  3766,  3181,  2708, 2730, 3244,  //
    4551,  3562,  3449,  3344,  2926,  3277, 3181, 3310};

const uint16_t Inv_iMask_Coeff[64] = {
    0,    155,   128,   328,   737,   2048,  3329,  4763,   //
    184,  184,   251,   462,   865,   4306,  4608,  3872,   //
    251,  216,   328,   737,   2048,  4159,  6094,  4014,   //
    251,  370,   620,   1076,  3329,  9688,  8192,  4920,   //
    415,  620,   1752,  4014,  5919,  15207, 13579, 7589,   //
    737,  1568,  3872,  5243,  8398,  13844, 16345, 10834,  //
    3073, 5243,  7787,  9688,  13579, 18741, 18433, 13057,  //
    6636, 10834, 11552, 12294, 16056, 12800, 13579, 12545};

const uint16_t iCSF_Coeff[64] = {
    26353, 38331, 42164, 26353, 17568, 10541, 8268, 6912,  //
    35137, 35137, 30117, 22192, 16217, 7270,  7027, 7666,  //
    30117, 32434, 26353, 17568, 10541, 7397,  6111, 7529,  //
    30117, 24803, 19166, 14539, 8268,  4846,  5271, 6801,  //
    23425, 19166, 11396, 7529,  6201,  3868,  4094, 5476,  //
    17568, 12047, 7666,  6588,  5205,  4054,  3731, 4583,  //
    8605,  6588,  5406,  4846,  4094,  3485,  3514, 4175,  //
    5856,  4583,  4438,  4302,  3765,  4216,  4094, 4259};

// Added before the multiplication by iCSF_Coeff. The product of the two entries stays below 65536
// at all positions, so a difference wholly under the threshold still gives 0 after the shift.
const uint16_t iCSF_Round[64] = {
    1, 1, 1, 1, 2, 3, 4, 5,  //
    1, 1, 1, 1, 2, 5, 5, 4,  //
    1, 1, 1, 2, 3, 4, 5, 4,  //
    1, 1, 2, 2, 4, 7, 6, 5,  //
    1, 2, 3, 4, 5, 8, 8, 6,  //
    2, 3, 4, 5, 6, 8, 9, 7,  //
    4, 5, 6, 7, 8, 9, 9, 8,  //
    6, 7, 7, 8, 9, 8, 8, 8};

namespace {
inline uint32_t absdiff(int a, int b) { return static_cast<uint32_t>(a > b ? a - b : b - a); }
}  // namespace

uint32_t sad16_c(const uint8_t* cur, const uint8_t* ref, int stride, uint32_t best) {
  uint32_t sad = 0;
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) sad += absdiff(cur[c], ref[c]);
    // Tested once per row, and equality stops too: with best 100 and rows of 60, the loop ends
    // after the second row and returns 120.
    if (sad >= best) return sad;  // speed only: callers never rely on the value above best
    cur += stride;
    ref += stride;
  }
  return sad;
}

uint32_t sad8_c(const uint8_t* cur, const uint8_t* ref, int stride) {
  uint32_t sad = 0;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) sad += absdiff(cur[c], ref[c]);
    cur += stride;
    ref += stride;
  }
  return sad;
}

namespace {
inline uint32_t sadbi(const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride, int n) {
  uint32_t sad = 0;
  for (int r = 0; r < n; ++r) {
    // The samples are promoted to int, so the sum cannot wrap: 10 and 13 give 24 >> 1 = 12.
    for (int c = 0; c < n; ++c) sad += absdiff(cur[c], (ref1[c] + ref2[c] + 1) >> 1);
    cur += stride;
    ref1 += stride;
    ref2 += stride;
  }
  return sad;
}
}  // namespace

uint32_t sad16bi_c(const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  return sadbi(cur, ref1, ref2, stride, 16);
}

uint32_t sad8bi_c(const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  return sadbi(cur, ref1, ref2, stride, 8);
}

uint32_t dev16_c(const uint8_t* cur, int stride) {
  uint32_t sum = 0;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) sum += cur[r * stride + c];
  // Division by the 256 samples, truncated: a sum of 1000 gives 3. The SIMD versions must truncate
  // the same way or their deviations differ.
  const int mean = static_cast<int>(sum >> 8);
  uint32_t dev = 0;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) dev += absdiff(cur[r * stride + c], mean);
  return dev;
}

uint32_t sad16v_c(const uint8_t* cur, const uint8_t* ref, int stride, int32_t sad[4]) {
  const int off[4] = {0, 8, 8 * stride, 8 * stride + 8};
  uint32_t total = 0;
  for (int i = 0; i < 4; ++i) {
    // Goes through the selectable sad8, so a SIMD choice made in sad_select also speeds up this
    // reference.
    sad[i] = static_cast<int32_t>(sad8(cur + off[i], ref + off[i], stride));
    total += static_cast<uint32_t>(sad[i]);
  }
  return total;
}

uint32_t sad32v_c(const uint8_t* cur, const uint8_t* ref, int stride, int32_t sad[4]) {
  const int off[4] = {0, 16, 16 * stride, 16 * stride + 16};
  uint32_t total = 0;
  for (int i = 0; i < 4; ++i) {
    // A 16x16 SAD is at most 256 * 255 = 65280, below kSadNoStop, so the early stop cannot cut a
    // quadrant short.
    sad[i] = static_cast<int32_t>(sad16_c(cur + off[i], ref + off[i], stride, kSadNoStop));
    total += static_cast<uint32_t>(sad[i]);
  }
  return total;
}

uint32_t sse8_16bit_c(const int16_t* a, const int16_t* b, int stride) {
  uint32_t sse = 0;
  for (int r = 0; r < 8; ++r) {
    // The stride counts bytes, so the row offset is added to a byte pointer; a packed 8x8 block of
    // 16-bit values has stride 16.
    const int16_t* pa = reinterpret_cast<const int16_t*>(reinterpret_cast<const uint8_t*>(a) + r * stride);
    const int16_t* pb = reinterpret_cast<const int16_t*>(reinterpret_cast<const uint8_t*>(b) + r * stride);
    for (int c = 0; c < 8; ++c) {
      const uint32_t d = static_cast<uint32_t>(pa[c] - pb[c]);
      sse += d * d;  // wraps like 32-bit hardware arithmetic for extreme inputs
    }
  }
  return sse;
}

uint32_t sse8_8bit_c(const uint8_t* a, const uint8_t* b, int stride) {
  uint32_t sse = 0;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const int d = a[r * stride + c] - b[r * stride + c];
      sse += static_cast<uint32_t>(d * d);
    }
  return sse;
}

uint32_t sseh8_16bit_c(const int16_t* a, const int16_t* b, uint16_t mask) {
  uint32_t sum = 0;
  for (int i = 0; i < 64; ++i) {
    // A difference of up to 4095 gives at most 65520 and fits 16 bits; larger ones wrap, as they
    // do in the SSE2 version.
    const uint16_t d = static_cast<uint16_t>(absdiff(a[i], b[i]) * 16);
    // The threshold grows with mask. For i = 1, mask 100 and a difference of 20: d = 320, t =
    // 15532 >> 7 = 121, e = 199, v = (200 * 38331) >> 16 = 116, which adds 13456.
    uint32_t t = (static_cast<uint32_t>(Inv_iMask_Coeff[i]) * mask + 32) >> 7;
    if (t > 65535) t = 65535;
    const uint32_t e = d >= t ? d - t : 0;
    const uint32_t v = ((e + iCSF_Round[i]) * iCSF_Coeff[i]) >> 16;
    sum += v * v;
  }
  return sum;
}

uint32_t square_sum8_c(const int16_t* v) {
  uint32_t sum = 0;
  for (int i = 0; i < 64; ++i) sum += static_cast<uint32_t>(v[i] * v[i]);
  return sum;
}

uint32_t coeff8_energy_c(const int16_t* dct) {
  uint32_t energy = 0;
  for (int k = 0; k < 8; k += 2)
    for (int j = 0; j < 8; j += 2) {
      uint32_t group = 0;
      for (int i : {8 * k + j, 8 * k + j + 1, 8 * k + 8 + j, 8 * k + 8 + j + 1}) {
        // The shift rounds towards minus infinity, so signs are not symmetric: at i = 1, a
        // coefficient of 1 gives 8 - 1 rather than a rounded 8, that is 8 after flooring 8.0 down
        // from 7.99 to 7, while -1 gives -8.
        const int32_t w = static_cast<int32_t>((int64_t{dct[i]} * 16 * iMask_Coeff[i]) >> 16);
        group += static_cast<uint32_t>(w) * static_cast<uint32_t>(w);
      }
      // Truncated per 2x2 group, not on the total: two groups of 7 add 0, whereas their joint sum
      // would add 1.
      energy += group >> 3;
    }
  return energy;
}

uint32_t blocksum8_c(const uint8_t* cur, int stride, uint16_t sums[4], uint32_t squares[4]) {
  uint32_t total = 0;
  for (int q = 0; q < 4; ++q) {
    sums[q] = 0;
    squares[q] = 0;
  }
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const uint32_t s = cur[r * stride + c];
      // Quadrant index from the halves of column and row: row 5, column 2 gives 0 + 2 * 1 = 2,
      // bottom-left. A quadrant sum is at most 16 * 255 = 4080 and fits its 16 bits.
      const int q = (c >> 2) + 2 * (r >> 2);
      total += s;
      sums[q] = static_cast<uint16_t>(sums[q] + s);
      squares[q] += s * s;
    }
  return total;
}

void sad_select(uint32_t flags) {
#if QUOR_X86_SIMD
  if (flags & QUOR_PROC_SSE2) {
    sad16 = sad16_sse2;
    sad8 = sad8_sse2;
    sad16bi = sad16bi_sse2;
    sad8bi = sad8bi_sse2;
    dev16 = dev16_sse2;
    sad16v = sad16v_sse2;
    sad32v = sad32v_sse2;
    sse8_16bit = sse8_16bit_sse2;
    sse8_8bit = sse8_8bit_sse2;
    sseh8_16bit = sseh8_16bit_sse2;
    coeff8_energy = coeff8_energy_sse2;
    blocksum8 = blocksum8_sse2;
  }
  // Must follow the SSE2 block, so that the wider variants win when both flags are set.
  // square_sum8 has no SSE2 variant and stays on the reference without AVX2.
  if (flags & QUOR_PROC_AVX2) {
    sad16 = sad16_avx2;
    sad16bi = sad16bi_avx2;
    dev16 = dev16_avx2;
    sad32v = sad32v_avx2;
    square_sum8 = square_sum8_avx2;
  }
#elif QUOR_ARM_SIMD
  // sad32v, sseh8_16bit, coeff8_energy and square_sum8 have no NEON variant and keep their
  // references.
  if (flags & QUOR_PROC_NEON) {
    sad16 = sad16_neon;
    sad8 = sad8_neon;
    sad16bi = sad16bi_neon;
    sad8bi = sad8bi_neon;
    dev16 = dev16_neon;
    sad16v = sad16v_neon;
    sse8_16bit = sse8_16bit_neon;
    sse8_8bit = sse8_8bit_neon;
    blocksum8 = blocksum8_neon;
  }
#else
  (void)flags;
#endif
}

}  // namespace quor
