/*
 * Checks the squared error of a plane and its conversion to decibels against values worked out by
 * hand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pixel/psnr.h"
#include "utils/cpu.h"

namespace {

using namespace quor;

TEST(Psnr, PlaneSseCountsRemaindersAndDoesNotOverflow) {
  struct Case {
    int width, height;
  } cases[] = {{8, 8}, {13, 11}, {5, 3}, {64, 17}};
  for (const Case& c : cases) {
    // Every sample differs by 3, so each adds 9 wherever the rows start. The 800 spare bytes cover
    // the stride of 40: the 8 x 8 case reads up to byte 7 * 40 + 8 = 288.
    std::vector<uint8_t> a(c.width * c.height + 40 * 20, 10), b(a.size(), 13);
    EXPECT_EQ(plane_sse(a.data(), b.data(), 40, c.width, c.height), 9 * c.width * c.height) << c.width;
  }
  // 2048 x 1152 of error 255: 1.5e11, far beyond 32 bits.
  const int w = 2048, h = 1152;
  std::vector<uint8_t> black(size_t{w} * h, 0), white(size_t{w} * h, 255);
  EXPECT_EQ(plane_sse(black.data(), white.data(), w, w, h), int64_t{w} * h * 65025);
}

TEST(Psnr, PsnrFromSquaredErrors) {
  EXPECT_FLOAT_EQ(sse_to_PSNR(0, 1), 99.99f);
  EXPECT_FLOAT_EQ(sse_to_PSNR(0, 12345), 99.99f);
  EXPECT_FLOAT_EQ(sse_to_PSNR(100, 100), 48.131f);
  EXPECT_NEAR(sse_to_PSNR(6502500, 100), 0.0002f, 1e-4);
  EXPECT_NEAR(sse_to_PSNR(int64_t{2048} * 1152 * 65025, 2048 * 1152), 0.0f, 1e-3);
  // A mean error of 10 costs 10 dB against the 48.131 of mean 1.
  EXPECT_NEAR(sse_to_PSNR(1000, 100), 38.131f, 1e-4);
}

}  // namespace
