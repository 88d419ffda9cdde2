/*
 * Fills a luma plane, margins included, with a known pattern and checks the three half-sample
 * planes image_interpolate derives from it. Bilinear mode is compared with two- and four-point
 * averages under both roundings, six-tap mode with single blocks recomputed by the reference
 * kernels.
 */
#include "mc/halfpel_planes.h"

#include <gtest/gtest.h>

#include "image/picture_fixture.h"
#include "kernels/kernel_table.h"
#include "mc/interpolate8x8.h"
#include "utils/cpu.h"

namespace {

using namespace quor;
using image_test::Picture;

TEST(HalfpelPlanes, CoverTheBand) {
  init_kernels(detect_cpu_flags());
  Picture n(16, 16), h(16, 16), v(16, 16), hv(16, 16);
  // The steps 13 and 7 are odd and wrapping at 256 keeps parity, so each horizontal or vertical
  // pair has an odd sum and the roundings differ: h at (0, 0) is (0 + 13 + 1) >> 1 = 7, or 6 with
  // rounding 1.
  for (int y = -64; y < n.eh - 64; ++y)
    for (int x = -64; x < n.ew - 64; ++x) n.Y(x, y) = static_cast<uint8_t>((x * 13 + y * 7) & 0xff);
  for (int rounding = 0; rounding < 2; ++rounding) {
    image_interpolate(n.img.y, h.img.y, v.img.y, hv.img.y, n.ew, n.eh, 0, rounding);
    for (int y : {-32, 0, 5, 47})
      for (int x : {-32, 0, 9, 47}) {
        const int a = n.Y(x, y), b = n.Y(x + 1, y), c = n.Y(x, y + 1), d = n.Y(x + 1, y + 1);
        ASSERT_EQ(h.Y(x, y), (a + b + 1 - rounding) >> 1) << x << "," << y;
        ASSERT_EQ(v.Y(x, y), (a + c + 1 - rounding) >> 1);
        ASSERT_EQ(hv.Y(x, y), (a + b + c + d + 2 - rounding) >> 2);
      }
    EXPECT_EQ(h.Y(-33, 0), 0);  // outside the band: untouched
    EXPECT_EQ(h.Y(48, 0), 0);
    EXPECT_EQ(hv.Y(0, 48), 0);
  }
  // Six-tap: the diagonal plane is the vertical filter of the finished horizontal plane.
  image_interpolate(n.img.y, h.img.y, v.img.y, hv.img.y, n.ew, n.eh, 1, 0);
  // One block of each plane recomputed by the references into a scratch plane.
  Picture scratch(16, 16);
  interpolate8x8_6tap_lowpass_v_c(scratch.img.y + 8 * n.ew + 8, h.img.y + 8 * n.ew + 8, n.ew, 0);
  for (int y = 8; y < 16; ++y)
    for (int x = 8; x < 16; ++x) ASSERT_EQ(hv.Y(x, y), scratch.Y(x, y));
  // The band's first block, compared at two opposite corners.
  interpolate8x8_6tap_lowpass_h_c(scratch.img.y - 32 * n.ew - 32, n.img.y - 32 * n.ew - 32, n.ew, 0);
  EXPECT_EQ(h.Y(-32, -32), scratch.Y(-32, -32));
  EXPECT_EQ(h.Y(-25, -25), scratch.Y(-25, -25));
}

}  // namespace
