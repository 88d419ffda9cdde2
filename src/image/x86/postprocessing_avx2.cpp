// AVX2 brightness: 32 samples per step with saturating byte arithmetic.
#include <immintrin.h>

#include <cstddef>

#include "image/postprocessing.h"

namespace quor {

void image_brightness_avx2(uint8_t* plane, int stride, int width, int height, int offset) {
  // Limits offset to what a byte can hold; 300 would otherwise wrap to 44. Results are unaffected,
  // since 255 already saturates any sample.
  offset = offset < -255 ? -255 : offset > 255 ? 255 : offset;
  // At most one of up and down is nonzero, so applying both handles either sign without a branch.
  const __m256i up = _mm256_set1_epi8(int8_t(offset > 0 ? offset : 0));
  const __m256i down = _mm256_set1_epi8(int8_t(offset < 0 ? -offset : 0));
  for (int y = 0; y < height; y++) {
    uint8_t* p = plane + y * ptrdiff_t(stride);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x));
      v = _mm256_subs_epu8(_mm256_adds_epu8(v, up), down);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + x), v);
    }
    // Finishes the last width % 32 samples with the same clipping.
    for (; x < width; x++) {
      const int v = p[x] + offset;
      p[x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

}  // namespace quor
