/*
 * Rates each 8x8 block of every macroblock, four luma and two chroma, by how much of its variance
 * remains inside its 4x4 quarters, in scaled integers with a single division at the end.
 */
#include "encoder/block_variance.h"

#include "pixel/sad.h"

namespace quor {

void image_block_variance(const Image* image, uint16_t stride, Macroblock* mbs, uint16_t mb_width,
                          uint16_t mb_height) {
  const int cs = stride / 2;
  for (int r = 0; r < mb_height; ++r)
    for (int c = 0; c < mb_width; ++c) {
      Macroblock& mb = mbs[r * mb_width + c];
      const uint8_t* luma = image->y + 16 * r * stride + 16 * c;
      const uint8_t* blocks[6] = {luma, luma + 8, luma + 8 * stride, luma + 8 * stride + 8,
                                  image->u + 8 * r * cs + 8 * c, image->v + 8 * r * cs + 8 * c};
      for (int b = 0; b < 6; ++b) {
        uint16_t sums[4];
        uint32_t squares[4];
        const uint32_t s = blocksum8(blocks[b], b < 4 ? stride : cs, sums, squares);
        const uint32_t q = squares[0] + squares[1] + squares[2] + squares[3];
        const uint32_t d = 64 * q - s * s;  // 4096 x block variance
        if (d == 0) {
          mb.block_variances[b] = 64;
          continue;
        }
        uint32_t quarters = 16 * q;  // 256 x the sum of the quarter variances
        for (uint16_t qs : sums) quarters -= uint32_t{qs} * qs;
        // Equal quarter means give 64, four quarters that are flat in themselves 0. quarters is at
        // most 16646400, so the shift by 8 still fits 32 bits.
        mb.block_variances[b] = static_cast<int32_t>((quarters << 8) / d);
      }
    }
}

}  // namespace quor
