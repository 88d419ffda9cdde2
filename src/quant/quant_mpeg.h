// MPEG quantization: the step size weighted per coefficient by the intra or inter matrix.
#pragma once
#include "kernel_module.h"
#include "quant/quant.h"

namespace quor {

// quant_mpeg_intra reads the intra reciprocals of init_intra_matrix, not its quantizer.
QuantIntraFn quant_mpeg_intra_c, dequant_mpeg_intra_c;
QuantInterFn quant_mpeg_inter_c, dequant_mpeg_inter_c;
#if QUOR_X86_SIMD
QuantIntraFn quant_mpeg_intra_sse2, dequant_mpeg_intra_sse2;
QuantInterFn quant_mpeg_inter_sse2, dequant_mpeg_inter_sse2;
#endif

#define QUOR_QUANT_MPEG_KERNELS(X)                          \
  X(quant_mpeg_intra, QuantIntraFn, quant_mpeg_intra_c)     \
  X(quant_mpeg_inter, QuantInterFn, quant_mpeg_inter_c)     \
  X(dequant_mpeg_intra, QuantIntraFn, dequant_mpeg_intra_c) \
  X(dequant_mpeg_inter, QuantInterFn, dequant_mpeg_inter_c)
QUOR_KERNEL_MODULE(quant_mpeg, QUOR_QUANT_MPEG_KERNELS)

}  // namespace quor
