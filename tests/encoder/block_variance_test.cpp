#include "encoder/block_variance.h"

#include <gtest/gtest.h>

#include <vector>

#include "image/picture_fixture.h"
#include "kernels/kernel_table.h"
#include "utils/cpu.h"

namespace {

using namespace quor;
using image_test::Picture;

TEST(BlockVariance, FlatCheckeredAndQuarteredBlocks) {
  init_kernels(detect_cpu_flags());
  Picture p(32, 16);
  // Macroblock 0: block 0 flat, block 1 checkerboard (64), block 2 flat quadrants of
  // different values (0), block 3 one checkered quadrant (36), U checkerboard, V flat.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool odd = (x + y) & 1;
      p.Y(x, y) = 77;
      p.Y(8 + x, y) = odd ? 255 : 0;
      p.Y(x, 8 + y) = x < 4 ? 10 : 200;
      p.Y(8 + x, 8 + y) = (x < 4 && y < 4 && odd) ? 255 : 0;
      p.U(8 + x, y) = (x < 4 && y < 4 && odd) ? 255 : 0;  // macroblock 1's U block
    }
  std::vector<Macroblock> mbs(2);
  image_block_variance(&p.img, static_cast<uint16_t>(p.ew), mbs.data(), 2, 1);
  const int32_t mb0[6] = {64, 64, 0, 36, 64, 64};
  for (int b = 0; b < 6; ++b) EXPECT_EQ(mbs[0].block_variances[b], mb0[b]) << b;
  // Macroblock 1: zero luma; its U block, read at (8, 0) with half the stride, has one checkered quadrant.
  const int32_t mb1[6] = {64, 64, 64, 64, 36, 64};
  for (int b = 0; b < 6; ++b) EXPECT_EQ(mbs[1].block_variances[b], mb1[b]) << b;
}

}  // namespace
