/*
 * Runs the block transfer kernels between 8-bit pixels and 16-bit coefficients, once on the C
 * references and once on the detected selection. The fixture selects the kernels before each case
 * and supplies a pixel buffer and a coefficient block. Expected values are computed in the tests
 * themselves, so both runs are held to the same arithmetic. Samples just outside the block are
 * checked as well, to catch writes that are too wide or too long.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/kernel_table.h"
#include "utils/cpu.h"
#include "utils/mem_transfer.h"

namespace {

using namespace quor;

// Every case runs on the reference and on the kernel the detected processor selects.
class Transfer : public ::testing::TestWithParam<bool> {
 protected:
  // The force flag without instruction set bits leaves the pointers on the references.
  void SetUp() override { init_kernels(GetParam() ? detect_cpu_flags() : QUOR_PROC_FORCE); }
  void TearDown() override { init_kernels(detect_cpu_flags()); }
  static constexpr int kStride = 24;
  // Ten rows of 24 leave 16 columns and two rows beyond an 8x8 block, where the 0x77 fill reveals
  // stray writes.
  std::vector<uint8_t> pix = std::vector<uint8_t>(kStride * 10, 0x77);
  int16_t coef[64] = {};
};

TEST_P(Transfer, AddClipsTheSixteenBitSum) {
  // The sum wraps to 16 bits before it is clipped: 10 + 32767 = 32777 becomes -32759 and so gives
  // 0, not 255. A kernel that saturates the sum would fail this case.
  struct Case {
    uint8_t pixel;
    int16_t residual;
    uint8_t expected;
  } cases[] = {{250, 10, 255}, {5, -10, 0}, {100, 27, 127}, {0, 255, 255}, {255, -255, 0},
               {10, 32767, 0} /* 16-bit sum wraps negative */, {200, -32768, 0}, {128, 0, 128}};
  for (const Case& c : cases) {
    for (int r = 0; r < 8; ++r) std::memset(&pix[r * kStride], c.pixel, 8);
    for (int16_t& v : coef) v = c.residual;
    transfer_16to8add(pix.data(), coef, kStride);
    for (int r = 0; r < 8; ++r)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(pix[r * kStride + x], c.expected) << int(c.pixel) << " + " << c.residual;
    EXPECT_EQ(pix[8], 0x77);  // column 8 untouched
  }
}

TEST_P(Transfer, CopyToPixelsClips) {
  const int16_t in[] = {-1, 300, 0, 255, -32768, 32767, 128, 1};
  for (int i = 0; i < 64; ++i) coef[i] = in[i % 8];
  transfer_16to8copy(pix.data(), coef, kStride);
  const uint8_t out[] = {0, 255, 0, 255, 0, 255, 128, 1};
  for (int r = 0; r < 8; ++r) EXPECT_EQ(0, std::memcmp(&pix[r * kStride], out, 8)) << r;
  EXPECT_EQ(pix[8 * kStride], 0x77);  // row 8 untouched
}

TEST_P(Transfer, SubtractionsAndThePredictionLeftInTheBlock) {
  std::vector<uint8_t> ref1(kStride * 8), ref2(kStride * 8);
  for (int i = 0; i < kStride * 8; ++i) {
    pix[i] = static_cast<uint8_t>(i * 7);
    ref1[i] = static_cast<uint8_t>(255 - i);
    ref2[i] = static_cast<uint8_t>(i * 3 + 1);
  }
  // The sub forms without ro overwrite the block with the prediction, so the differences below are
  // checked against this copy.
  const std::vector<uint8_t> cur = pix;
  auto at = [](int r, int c) { return r * kStride + c; };

  transfer_8to16subro(coef, pix.data(), ref1.data(), kStride);
  EXPECT_EQ(pix, cur);  // read-only form leaves the block
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) ASSERT_EQ(coef[8 * r + c], cur[at(r, c)] - ref1[at(r, c)]);

  transfer_8to16sub2ro(coef, pix.data(), ref1.data(), ref2.data(), kStride);
  EXPECT_EQ(pix, cur);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      ASSERT_EQ(coef[8 * r + c], cur[at(r, c)] - ((ref1[at(r, c)] + ref2[at(r, c)] + 1) >> 1));

  transfer_8to16sub(coef, pix.data(), ref1.data(), kStride);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      ASSERT_EQ(coef[8 * r + c], cur[at(r, c)] - ref1[at(r, c)]);
      ASSERT_EQ(pix[at(r, c)], ref1[at(r, c)]);  // the block now holds the prediction
    }
  EXPECT_EQ(pix[at(0, 8)], cur[at(0, 8)]);

  // The previous call left ref1 in the block, so the source pixels have to be put back first.
  pix = cur;
  transfer_8to16sub2(coef, pix.data(), ref1.data(), ref2.data(), kStride);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) ASSERT_EQ(pix[at(r, c)], (ref1[at(r, c)] + ref2[at(r, c)] + 1) >> 1);
}

TEST_P(Transfer, TwoReferenceAverageRoundsUp) {
  // 1 and 2 average to 2 whatever the frame's rounding; the residual is then cur - 2.
  std::vector<uint8_t> ref1(kStride * 8, 1), ref2(kStride * 8, 2);
  std::memset(pix.data(), 0, pix.size());
  transfer_8to16sub2(coef, pix.data(), ref1.data(), ref2.data(), kStride);
  EXPECT_EQ(coef[0], -2);
  EXPECT_EQ(coef[63], -2);
  EXPECT_EQ(pix[0], 2);
}

TEST_P(Transfer, WidenAndCopyShapes) {
  for (int i = 0; i < kStride * 8; ++i) pix[i] = static_cast<uint8_t>(i);
  transfer_8to16copy(coef, pix.data(), kStride);
  EXPECT_EQ(coef[0], 0);
  // Coefficients are packed eight to a row while pixels use the stride: index 9 is row 1, column
  // 1, which is pixel 24 + 1 = 25.
  EXPECT_EQ(coef[9], kStride + 1);
  EXPECT_EQ(coef[63], 7 * kStride + 7);

  std::vector<uint8_t> dst(kStride * 10, 0);
  transfer8x4_copy(dst.data(), pix.data(), kStride);
  EXPECT_EQ(dst[3 * kStride + 7], pix[3 * kStride + 7]);
  EXPECT_EQ(dst[4 * kStride], 0);  // four rows only
  // The source holds 8 in this column, so a row copied too wide would show up here.
  EXPECT_EQ(dst[8], 0);
  transfer8x8_copy(dst.data(), pix.data(), kStride);
  EXPECT_EQ(dst[7 * kStride + 7], pix[7 * kStride + 7]);
  // Source row 8 still has its 0x77 fill, so a ninth copied row could not pass as zero.
  EXPECT_EQ(dst[8 * kStride], 0);
  EXPECT_EQ(dst[7 * kStride + 8], 0);
}

INSTANTIATE_TEST_SUITE_P(ReferenceAndSelected, Transfer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "selected" : "reference"; });

}  // namespace
