// MPEG quantization: the step size weighted per coefficient by the intra or inter matrix.
#pragma once
#include "quant/quant.h"

namespace quor {

extern QuantIntraFn* quant_mpeg_intra;
extern QuantInterFn* quant_mpeg_inter;
extern QuantIntraFn* dequant_mpeg_intra;
extern QuantInterFn* dequant_mpeg_inter;

// quant_mpeg_intra reads the intra reciprocals of init_intra_matrix, not its quantizer.
QuantIntraFn quant_mpeg_intra_c, dequant_mpeg_intra_c;
QuantInterFn quant_mpeg_inter_c, dequant_mpeg_inter_c;
#if QUOR_X86_SIMD
QuantIntraFn quant_mpeg_intra_sse2, dequant_mpeg_intra_sse2;
QuantInterFn quant_mpeg_inter_sse2, dequant_mpeg_inter_sse2;
#endif

}  // namespace quor
