// Plane-level quality measures.
#pragma once
#include <cstdint>

namespace quor {

// Sum of squared differences of two planes. 64-bit: a large picture with large errors
// exceeds 32 bits.
int64_t plane_sse(const uint8_t* orig, const uint8_t* recon, uint16_t stride, uint16_t width, uint16_t height);
// 48.131 - 10 log10(sse / pixels); 99.99 for sse 0.
float sse_to_PSNR(int64_t sse, int pixels);

}  // namespace quor
