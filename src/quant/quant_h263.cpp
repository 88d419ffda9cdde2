/*
 * Converts coefficients to H.263 levels with a reciprocal of 2q and rebuilds them from the levels.
 * The intra pair handles position 0 apart, with the DC scaler, while the inter pair treats it like
 * the rest. The inter quantizer also sums the absolute levels, which the macroblock code uses to
 * decide whether a block is coded.
 */
#include "quant/quant_h263.h"

#include "records_coding.h"

namespace quor {

namespace {

inline int16_t saturate(int32_t v) { return static_cast<int16_t>(v < -2048 ? -2048 : v > 2047 ? 2047 : v); }

inline int16_t dequant_level(int32_t level, uint32_t q, int32_t r) {
  // Zero must bypass the formula, or it would come back as r. As r is odd, the magnitude is odd
  // before saturation: level 2 at q = 4 gives 2 * 8 + 3 = 19.
  if (level == 0) return 0;
  const int32_t mag = (level < 0 ? -level : level) * static_cast<int32_t>(2 * q) + r;
  return saturate(level < 0 ? -mag : mag);
}

}  // namespace

int16_t quant_intra_dc(int32_t x, int32_t dcscalar) {
  // The half is applied with the sign of x, so ties round away from zero: with dcscalar 8, 12
  // gives 2 and -12 gives -2.
  const int32_t half = dcscalar >> 1;
  return static_cast<int16_t>(x > 0 ? (x + half) / dcscalar : (x - half) / dcscalar);
}

uint32_t quant_h263_intra_c(int16_t* out, const int16_t* in, int32_t quant, int32_t dcscalar, const QuantMatrices*) {
  const uint32_t q = clamp_quant(quant), mult = h263::multipliers[q];
  const int16_t dc = quant_intra_dc(in[0], dcscalar);
  for (int i = 1; i < 64; ++i) {
    const int32_t x = in[i];
    const uint32_t ax = static_cast<uint32_t>(x < 0 ? -x : x);
    const int32_t level = ax < 2 * q ? 0 : static_cast<int32_t>((ax * mult) >> 16);
    out[i] = static_cast<int16_t>(x < 0 ? -level : level);
  }
  out[0] = dc;
  return 0;
}

uint32_t quant_h263_inter_c(int16_t* out, const int16_t* in, int32_t quant, const QuantMatrices*) {
  const uint32_t q = clamp_quant(quant), mult = h263::multipliers[q];
  const int32_t dead = static_cast<int32_t>(q >> 1);
  uint32_t sum = 0;
  for (int i = 0; i < 64; ++i) {
    const int32_t x = in[i];
    const int32_t a = (x < 0 ? -x : x) - dead;
    // Also catches a negative a, which the unsigned cast below would turn into a huge value. At q
    // = 5 an input of 11 becomes 11 - 2 = 9 and yields 0, while the intra quantizer gives 1.
    if (a < static_cast<int32_t>(2 * q)) {
      out[i] = 0;
      continue;
    }
    const uint32_t level = (static_cast<uint32_t>(a) * mult) >> 16;
    sum += level;
    out[i] = static_cast<int16_t>(x < 0 ? -static_cast<int32_t>(level) : static_cast<int32_t>(level));
  }
  return sum;
}

uint32_t dequant_h263_intra_c(int16_t* out, const int16_t* in, int32_t quant, int32_t dcscalar, const QuantMatrices*) {
  const uint32_t q = clamp_quant(quant);
  const int32_t r = static_cast<int32_t>(q & 1 ? q : q - 1);
  const int16_t dc = saturate(in[0] * dcscalar);
  for (int i = 1; i < 64; ++i) out[i] = dequant_level(in[i], q, r);
  out[0] = dc;
  return 0;
}

uint32_t dequant_h263_inter_c(int16_t* out, const int16_t* in, int32_t quant, const QuantMatrices*) {
  const uint32_t q = clamp_quant(quant);
  const int32_t r = static_cast<int32_t>(q & 1 ? q : q - 1);
  for (int i = 0; i < 64; ++i) out[i] = dequant_level(in[i], q, r);
  return 0;
}

}  // namespace quor
