/*
 * Measures how far a reconstructed plane is from its original: plane_sse totals the squared sample
 * differences, and sse_to_PSNR turns such a total and its sample count into decibels.
 */
#include "pixel/psnr.h"

#include <cmath>

#include "pixel/sad.h"

namespace quor {

int64_t plane_sse(const uint8_t* orig, const uint8_t* recon, uint16_t stride, uint16_t width, uint16_t height) {
  const int w8 = width & ~7, h8 = height & ~7;
  int64_t sse = 0;
  auto sample = [&](int x, int y) {
    const int d = orig[y * stride + x] - recon[y * stride + x];
    return int64_t{d * d};
  };
  for (int y = 0; y < h8; y += 8) {
    for (int x = 0; x < w8; x += 8) sse += sse8_8bit(orig + y * stride + x, recon + y * stride + x, stride);
    // Columns right of the last full 8 are added one sample at a time: width 21 gives w8 16,
    // leaving columns 16 to 20.
    for (int r = y; r < y + 8; ++r)
      for (int x = w8; x < width; ++x) sse += sample(x, r);
  }
  for (int y = h8; y < height; ++y)
    for (int x = 0; x < width; ++x) sse += sample(x, y);
  return sse;
}

float sse_to_PSNR(int64_t sse, int pixels) {
  if (sse == 0) return 99.99f;
  const float mse = static_cast<float>(sse) / static_cast<float>(pixels);
  return 48.131f - 10.0f * static_cast<float>(std::log10(static_cast<double>(mse)));
}

}  // namespace quor
