// H.263 quantization: one step size 2q for the whole block.
#pragma once
#include "kernel_module.h"
#include "quant/quant.h"

namespace quor {

QuantIntraFn quant_h263_intra_c, dequant_h263_intra_c;
QuantInterFn quant_h263_inter_c, dequant_h263_inter_c;
#if QUOR_X86_SIMD
QuantIntraFn quant_h263_intra_sse2, dequant_h263_intra_sse2;
QuantInterFn quant_h263_inter_sse2, dequant_h263_inter_sse2;
// AVX2 has no intra quantizer, so quant_select leaves quant_h263_intra on the SSE2 variant when
// both flags are set.
QuantIntraFn dequant_h263_intra_avx2;
QuantInterFn quant_h263_inter_avx2, dequant_h263_inter_avx2;
#endif

// One row per kernel: the pointer quant_select assigns, its function type and its portable
// reference. A new kernel needs a row here as well as its declarations above.
#define QUOR_QUANT_H263_KERNELS(X)                          \
  X(quant_h263_intra, QuantIntraFn, quant_h263_intra_c)     \
  X(quant_h263_inter, QuantInterFn, quant_h263_inter_c)     \
  X(dequant_h263_intra, QuantIntraFn, dequant_h263_intra_c) \
  X(dequant_h263_inter, QuantInterFn, dequant_h263_inter_c)
QUOR_KERNEL_MODULE(quant_h263, QUOR_QUANT_H263_KERNELS)

}  // namespace quor
