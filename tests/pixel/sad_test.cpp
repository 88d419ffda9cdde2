/*
 * Checks the block-comparison kernels against sums worked out by hand. The suite is instantiated
 * with a flag, so each test body runs once on the reference kernels and once on those selected for
 * the processor. The fixture fills the shared kernel table before a test and puts the processor's
 * choice back afterwards. The functions ending in _c are called directly and bypass that choice,
 * so they give the same check under both flags.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/kernel_table.h"
#include "pixel/sad.h"
#include "utils/cpu.h"

namespace {

using namespace quor;

class Sad : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { init_kernels(GetParam() ? detect_cpu_flags() : QUOR_PROC_FORCE); }
  void TearDown() override { init_kernels(detect_cpu_flags()); }
  static constexpr int kStride = 40;
  // 33 rows of 40 bytes hold the largest block used here, the 32 x 32 one of sad32v_c. Both start
  // at zero, and tests rely on this for the reference they never fill.
  std::vector<uint8_t> cur = std::vector<uint8_t>(kStride * 33, 0), ref = std::vector<uint8_t>(kStride * 33, 0);
  void random_fill(std::vector<uint8_t>& v, unsigned seed) {
    for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  }
};

TEST_P(Sad, BlockAgainstItselfIsZero) {
  random_fill(cur, 7);
  const uint8_t* c = cur.data();
  EXPECT_EQ(sad16(c, c, kStride, kSadNoStop), 0u);
  EXPECT_EQ(sad8(c, c, kStride), 0u);
  EXPECT_EQ(sad16bi(c, c, c, kStride), 0u);
  EXPECT_EQ(sad8bi(c, c, c, kStride), 0u);
  EXPECT_EQ(sse8_8bit(c, c, kStride), 0u);
  int32_t q[4];
  EXPECT_EQ(sad16v(c, c, kStride, q), 0u);
  int16_t coef[64];
  for (int i = 0; i < 64; ++i) coef[i] = static_cast<int16_t>(i * 50 - 1600);
  EXPECT_EQ(sse8_16bit(coef, coef, 16), 0u);
  EXPECT_EQ(sseh8_16bit(coef, coef, 0), 0u);
}

TEST_P(Sad, HandComputedSums) {
  // Row r of the current block holds r, the reference 0: each row adds 16 r (8 r for 8x8).
  for (int r = 0; r < 32; ++r) std::memset(&cur[r * kStride], r, 32);
  EXPECT_EQ(sad16(cur.data(), ref.data(), kStride, kSadNoStop), 16u * 120);
  EXPECT_EQ(sad8(cur.data(), ref.data(), kStride), 8u * 28);
  EXPECT_EQ(sse8_8bit(cur.data(), ref.data(), kStride), 8u * 140);  // 8 * sum of r^2, r < 8
  int32_t q[4];
  EXPECT_EQ(sad16v(cur.data(), ref.data(), kStride, q), 16u * 120);
  EXPECT_EQ(q[0], 8 * 28);
  EXPECT_EQ(q[1], 8 * 28);
  EXPECT_EQ(q[2], 8 * (8 * 8 + 28));  // rows 8 ... 15
  EXPECT_EQ(q[3], q[2]);
  // The lower quadrants hold rows 16 to 31, so each of their 16 columns adds 16 * 16 + 120 = 376,
  // or 6016 per quadrant.
  EXPECT_EQ(sad32v_c(cur.data(), ref.data(), kStride, q), 32u * 496);
  EXPECT_EQ(q[0], 16 * 120);
  EXPECT_EQ(q[1], 16 * 120);
  EXPECT_EQ(q[2], 16 * (16 * 16 + 120));
}

TEST_P(Sad, EarlyStopOfTheReference) {
  for (int r = 0; r < 16; ++r) std::memset(&cur[r * kStride], 10, 16);  // 160 per row, 2560 in all
  // The reference stops after the first row that reaches the threshold.
  EXPECT_EQ(sad16_c(cur.data(), ref.data(), kStride, 0), 160u);
  // One row gives 160, still below 161, so a second is added before the stop.
  EXPECT_EQ(sad16_c(cur.data(), ref.data(), kStride, 161), 320u);
  EXPECT_EQ(sad16_c(cur.data(), ref.data(), kStride, 2560), 2560u);
  EXPECT_EQ(sad16_c(cur.data(), ref.data(), kStride, 0x10000), 2560u);
  // Whatever is selected: exact below the threshold, at least the threshold otherwise.
  EXPECT_EQ(sad16(cur.data(), ref.data(), kStride, 2561), 2560u);
  // A selected kernel may test the threshold at other rows than the reference does, so only a
  // lower bound can be asked for once the threshold is reached.
  EXPECT_GE(sad16(cur.data(), ref.data(), kStride, 0), 160u);
  EXPECT_GE(sad16(cur.data(), ref.data(), kStride, 1000), 1000u);
}

// Averaging 0 and 1 must give (0 + 1 + 1) >> 1 = 1. A current block of ones then matches exactly,
// and one of zeros is off by 1 in each of its 256 or 64 samples.
TEST_P(Sad, BidirectionalAverageRoundsUp) {
  std::vector<uint8_t> r1(kStride * 16, 0), r2(kStride * 16, 1);
  std::memset(cur.data(), 1, cur.size());
  EXPECT_EQ(sad16bi(cur.data(), r1.data(), r2.data(), kStride), 0u);
  EXPECT_EQ(sad8bi(cur.data(), r1.data(), r2.data(), kStride), 0u);
  std::memset(cur.data(), 0, cur.size());
  EXPECT_EQ(sad16bi(cur.data(), r1.data(), r2.data(), kStride), 256u);
  EXPECT_EQ(sad8bi(cur.data(), r1.data(), r2.data(), kStride), 64u);
}

TEST_P(Sad, DeviationUsesTheTruncatedMean) {
  // Samples summing to 511: mean 1, not 2.
  cur[0] = 255;
  cur[1] = 255;
  cur[kStride] = 1;
  // 511 / 256 truncates to 1. The two samples of 255 are off by 254 each, the sample of 1 by
  // nothing, and the 253 zeros by 1 each: 761 in all.
  EXPECT_EQ(dev16(cur.data(), kStride), 254u * 2 + 0 + 253u);
  std::memset(cur.data(), 200, cur.size());
  EXPECT_EQ(dev16(cur.data(), kStride), 0u);
}

TEST_P(Sad, SquaredErrorOfSixteenBitBlocksUsesAByteStride) {
  int16_t a[8 * 12] = {}, b[8 * 12] = {};
  for (int r = 0; r < 8; ++r) a[r * 12 + 7] = static_cast<int16_t>(r + 1);  // stride 24 bytes
  a[8] = 1000;  // outside the block at that stride
  EXPECT_EQ(sse8_16bit(a, b, 24), 204u);  // 1 + 4 + ... + 64
  // The full 16-bit range: 65535^2 per sample, summed modulo 2^32.
  for (int i = 0; i < 64; ++i) {
    a[i] = 32767;
    b[i] = -32768;
  }
  // The 64ull factor keeps the product in 64 bits until the cast takes it modulo 2^32, leaving
  // 4286578752.
  EXPECT_EQ(sse8_16bit(a, b, 16), static_cast<uint32_t>(64ull * 65535 * 65535));
}

TEST_P(Sad, MaskedEnergy) {
  int16_t c[64] = {};
  c[0] = 2047;  // the DC never contributes
  EXPECT_EQ(coeff8_energy(c), 0u);
  c[1] = 100;  // w = (1600 * 29788) >> 16 = 727, 727^2 >> 3
  EXPECT_EQ(coeff8_energy(c), 66066u);
  c[8] = -50;  // same 2x2 group: w = -334 (arithmetic shift), shift after the group sum
  // 727^2 + 334^2 = 640085, and shifting that right by 3 gives 80010.
  EXPECT_EQ(coeff8_energy(c), 80010u);
  c[63] = 0;
  c[62] = 1;  // (16 * 3181) >> 16 = 0
  EXPECT_EQ(coeff8_energy(c), 80010u);
}

// The expected values follow one path: the difference times 16 is d, the masking threshold t is
// taken off it to leave e, and v = ((e + 1) * weight) >> 16 is squared. Where t exceeds d the
// coefficient adds nothing.
TEST_P(Sad, PerceptualErrorAndItsMaskingThreshold) {
  int16_t a[64] = {}, b[64] = {};
  a[0] = 10;  // d = 160, t = 0 at index 0 always: v = (161 * 26353) >> 16 = 64
  EXPECT_EQ(sseh8_16bit(a, b, 0), 4096u);
  EXPECT_EQ(sseh8_16bit(a, b, 65535), 4096u);
  a[0] = 0;
  a[1] = 10;  // mask 0: v = (161 * 38331) >> 16 = 94
  EXPECT_EQ(sseh8_16bit(a, b, 0), 94u * 94);
  // Mask 1000: t = (155 * 1000 + 32) >> 7 = 1211 > 160: masked away.
  EXPECT_EQ(sseh8_16bit(a, b, 1000), 0u);
  // Mask 100: t = 121, e = 39, v = (40 * 38331) >> 16 = 23
  EXPECT_EQ(sseh8_16bit(a, b, 100), 23u * 23);
}

TEST_P(Sad, BlockSumsByQuadrant) {
  std::memset(cur.data(), 255, cur.size());
  uint16_t sums[4];
  uint32_t squares[4];
  // Each 4 x 4 quadrant adds 16 * 255 = 4080 to its sum and 16 * 65025 = 1040400 to its squares;
  // the return value is the total of the four sums.
  EXPECT_EQ(blocksum8(cur.data(), kStride, sums, squares), 16320u);
  for (int q = 0; q < 4; ++q) {
    EXPECT_EQ(sums[q], 4080);
    EXPECT_EQ(squares[q], 1040400u);
  }
  std::memset(cur.data(), 0, cur.size());
  cur[4] = 3;                // top-right
  cur[4 * kStride] = 5;      // bottom-left
  cur[7 * kStride + 7] = 2;  // bottom-right
  cur[8] = 100;              // outside
  EXPECT_EQ(blocksum8(cur.data(), kStride, sums, squares), 10u);
  EXPECT_EQ(sums[0], 0);
  EXPECT_EQ(sums[1], 3);
  EXPECT_EQ(sums[2], 5);
  EXPECT_EQ(sums[3], 2);
  EXPECT_EQ(squares[1], 9u);
  EXPECT_EQ(squares[2], 25u);
  EXPECT_EQ(squares[3], 4u);
}

INSTANTIATE_TEST_SUITE_P(ReferenceAndSelected, Sad, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "selected" : "reference"; });

}  // namespace
