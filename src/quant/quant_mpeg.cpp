/*
 * Quantizes and rebuilds coefficients with a separate weight for each position. The intra
 * quantizer ignores its quantizer argument and reads reciprocals that init_intra_matrix must have
 * prepared for the same quantizer; the other three kernels work from the weights themselves. Intra
 * DC depends on the DC scaler alone, and only inter dequantization applies mismatch control.
 */
#include "quant/quant_mpeg.h"

#include "records_coding.h"

namespace quor {

namespace {

// Magnitudes above 2048 give -2048 for negative levels, above 2047 give 2047.
inline int16_t saturate_signed(int32_t level, uint32_t mag) {
  if (level < 0) return static_cast<int16_t>(mag > 2048 ? -2048 : -static_cast<int32_t>(mag));
  return static_cast<int16_t>(mag > 2047 ? 2047 : mag);
}

}  // namespace

uint32_t quant_mpeg_intra_c(int16_t* out, const int16_t* in, int32_t, int32_t dcscalar, const QuantMatrices* matrices) {
  const uint16_t* m = matrices->m;
  const int16_t dc = quant_intra_dc(in[0], dcscalar);
  for (int i = 1; i < 64; ++i) {
    // A reciprocal can reach 2^17, and its product with a 16-bit input can pass the signed 32-bit
    // range, hence 64 bits.
    const int64_t recip = m[kIntraRecip + i] | (static_cast<int64_t>(m[kIntraRecipHigh + i]) << 16);
    // Gives 8 * x / (q * W) rounded to nearest: x = 100 with q = 2 and W = 17 is (100 * 3855 +
    // 8192) >> 14 = 24.
    out[i] = static_cast<int16_t>((in[i] * recip + 8192) >> 14);
  }
  out[0] = dc;
  return 0;
}

uint32_t quant_mpeg_inter_c(int16_t* out, const int16_t* in, int32_t quant, const QuantMatrices* matrices) {
  const uint16_t* w = matrices->m + kInterMatrix;
  const uint32_t mult = mpeg::multipliers[clamp_quant(quant)];
  uint32_t sum = 0;
  for (int i = 0; i < 64; ++i) {
    const int32_t x = in[i];
    if (x == 0) {
      out[i] = 0;
      continue;
    }
    const uint32_t ax = static_cast<uint32_t>(x < 0 ? -x : x);
    // First 16 * ax / W rounded to nearest, then a truncating division by 2q: with W = 16 and q =
    // 2, an input of 7 gives t = 7 and level 1, while 3 gives level 0.
    const uint32_t t = (16 * ax + (w[i] >> 1u)) / w[i];
    const uint32_t level = (t * mult) >> 17;
    sum += level;
    out[i] = static_cast<int16_t>(x < 0 ? -static_cast<int32_t>(level) : static_cast<int32_t>(level));
  }
  return sum;
}

uint32_t dequant_mpeg_intra_c(int16_t* out, const int16_t* in, int32_t quant, int32_t dcscalar,
                              const QuantMatrices* matrices) {
  const uint16_t* w = matrices->m + kIntraMatrix;
  const uint32_t q = clamp_quant(quant);
  const int32_t dcv = in[0] * dcscalar;
  const int16_t dc = static_cast<int16_t>(dcv < -2048 ? -2048 : dcv > 2047 ? 2047 : dcv);
  for (int i = 1; i < 64; ++i) {
    const int32_t level = in[i];
    if (level == 0) {
      out[i] = 0;
      continue;
    }
    // Undoes the intra scaling: level 24 with q = 2 and W = 17 returns 816 >> 3 = 102.
    const uint32_t mag = (static_cast<uint32_t>(level < 0 ? -level : level) * w[i] * q) >> 3;
    out[i] = saturate_signed(level, mag);
  }
  out[0] = dc;
  return 0;
}

uint32_t dequant_mpeg_inter_c(int16_t* out, const int16_t* in, int32_t quant, const QuantMatrices* matrices) {
  const uint16_t* w = matrices->m + kInterMatrix;
  const uint32_t q = clamp_quant(quant);
  // Only bit 0 matters, and the zeros skipped below cannot change it. A block of zeros counts as
  // even too, so it leaves with out[63] = 1.
  uint32_t parity = 0;
  for (int i = 0; i < 64; ++i) {
    const int32_t level = in[i];
    if (level == 0) {
      out[i] = 0;
      continue;
    }
    // The added 1 places the value in the middle of its interval: level 1 with W = 16 and q = 2
    // gives 96 >> 4 = 6.
    const uint32_t mag = ((2 * static_cast<uint32_t>(level < 0 ? -level : level) + 1) * w[i] * q) >> 4;
    out[i] = saturate_signed(level, mag);
    parity ^= static_cast<uint32_t>(out[i]);
  }
  // Mismatch control: an even sum flips the lowest bit of the last coefficient.
  if (!(parity & 1)) out[63] = static_cast<int16_t>(out[63] ^ 1);
  return 0;
}

}  // namespace quor
