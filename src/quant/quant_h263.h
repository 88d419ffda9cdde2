// H.263 quantization: one step size 2q for the whole block.
#pragma once
#include "quant/quant.h"

namespace quor {

extern QuantIntraFn* quant_h263_intra;
extern QuantInterFn* quant_h263_inter;
extern QuantIntraFn* dequant_h263_intra;
extern QuantInterFn* dequant_h263_inter;

QuantIntraFn quant_h263_intra_c, dequant_h263_intra_c;
QuantInterFn quant_h263_inter_c, dequant_h263_inter_c;
#if QUOR_X86_SIMD
QuantIntraFn quant_h263_intra_sse2, dequant_h263_intra_sse2;
QuantInterFn quant_h263_inter_sse2, dequant_h263_inter_sse2;
#endif

}  // namespace quor
