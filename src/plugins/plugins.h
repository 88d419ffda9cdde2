// The library's own plug-ins: the per-frame computations behind their entry points.
#pragma once
#include <cstdint>

#include "pixel/ssim.h"
#include "quor.h"

namespace quor {

// Per-macroblock quantizers of one I- or P-frame: writes d->quant_changes (d->quant_changes_stride
// per row) and d->quant. quants and values hold mb_width * mb_height floats of scratch.
void lumimasking_frame(int method, PluginData* d, float* quants, float* values);

struct SsimFrame {
  int32_t windows;  // 0: the picture holds no window position
  float min, max, avg;
};
// SSIM of the luma planes o and c (width x height, one stride) at the accuracy's windows.
SsimFrame ssim_frame(const uint8_t* o, const uint8_t* c, int stride, int width, int height, int accuracy,
                     const SsimKernels& k);

// Integer square root, floor.
uint32_t isqrt(uint64_t n);
// PSNR-HVS-M error of the 8x8 blocks at a (source) and b (reconstruction).
uint32_t psnrhvsm_block(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b);
struct PsnrHvsm {
  uint32_t y, u, v;  // errors normalised so that sse_to_PSNR(value, 1024) is the figure
};
PsnrHvsm psnrhvsm_frame(const picture_planes& source, const picture_planes& current, int width, int height);

}  // namespace quor
