// Quantizer kernel shapes. Output block first, input second; quantizers outside 1..31 are
// clamped to 1..31. Dequantized values are saturated to -2048..2047.
#pragma once
#include <cstdint>

#include "quant/quant_matrix.h"

namespace quor {

// Intra: levels/coefficients out, in, quantizer, DC scaler, matrices. Returns 0.
using QuantIntraFn = uint32_t(int16_t* out, const int16_t* in, int32_t quant, int32_t dcscalar,
                              const QuantMatrices* matrices);
// Inter: quantizers return the sum of the absolute levels, dequantizers 0.
using QuantInterFn = uint32_t(int16_t* out, const int16_t* in, int32_t quant, const QuantMatrices* matrices);

// DC of the intra quantizers: (x +- d/2) / d, truncating toward zero.
int16_t quant_intra_dc(int32_t x, int32_t dcscalar);

// Assigns the quantizer variants the flag word allows (the references are in place).
void quant_select(uint32_t flags);

namespace h263 {
// floor(65536 / (2q)) + 1, entry 0 unused.
extern const uint32_t multipliers[32];
}  // namespace h263
namespace mpeg {
// floor(65536 / q) + 1, entry 0 unused.
extern const uint32_t multipliers[32];
}  // namespace mpeg

}  // namespace quor
