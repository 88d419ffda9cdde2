// Block variances of the current picture, for the perceptual (HVS) distortion of the
// rate-distortion search and the trellis quantizer.
#pragma once
#include <cstdint>

#include "image/image.h"
#include "records.h"

namespace quor {

// Fills the six block variances of every macroblock (64 for a flat block).
void image_block_variance(const Image* image, uint16_t stride, Macroblock* mbs, uint16_t mb_width,
                          uint16_t mb_height);

}  // namespace quor
