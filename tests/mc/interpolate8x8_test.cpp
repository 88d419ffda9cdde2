#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mc/interpolate8x8.h"
#include "kernels/kernel_table.h"
#include "utils/cpu.h"

namespace {

using namespace quor;

class Interpolate : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { init_kernels(GetParam() ? detect_cpu_flags() : QUOR_PROC_FORCE); }
  void TearDown() override { init_kernels(detect_cpu_flags()); }
  static constexpr int kStride = 32, kOrigin = 3 * kStride + 3;
  // Source with 3 rows / columns of margin around the 8x8 block, destination alike.
  std::vector<uint8_t> src = std::vector<uint8_t>(kStride * 16, 0), dst = std::vector<uint8_t>(kStride * 16, 0x55);
  uint8_t* s() { return src.data() + kOrigin; }
  uint8_t* d() { return dst.data() + kOrigin; }
  uint8_t out(int x, int y) const { return dst[kOrigin + y * kStride + x]; }
  void fill_src(uint8_t v) { std::memset(src.data(), v, src.size()); }
  void fill_dst(uint8_t v) { std::memset(dst.data(), v, dst.size()); }
};

TEST_P(Interpolate, HalfSampleRounding) {
  struct Case {
    InterpolateFn** fn;
    uint8_t a, b;  // a at even positions, b at the neighbour the kernel averages with
    bool vertical;
    int r0, r1;  // results with rounding 0 and 1
  } cases[] = {
      {&interpolate8x8_halfpel_h, 1, 2, false, 2, 1},   {&interpolate8x4_halfpel_h, 1, 2, false, 2, 1},
      {&interpolate8x8_halfpel_v, 1, 2, true, 2, 1},    {&interpolate8x4_halfpel_v, 1, 2, true, 2, 1},
      {&interpolate8x8_halfpel_h, 254, 255, false, 255, 254},
  };
  for (const Case& c : cases)
    for (int r = 0; r < 2; ++r) {
      for (int y = -3; y < 13; ++y)
        for (int x = -3; x < 29; ++x)
          s()[y * kStride + x] = ((c.vertical ? y : x) & 1) ? c.b : c.a;
      (*c.fn)(d(), s(), kStride, r);
      EXPECT_EQ(out(0, 0), r ? c.r1 : c.r0) << "rounding " << r;
      EXPECT_EQ(out(7, 3), r ? c.r1 : c.r0);
    }
}

TEST_P(Interpolate, DiagonalAndItsRoundingOnFourSamples) {
  fill_src(1);
  for (int y = 0; y < 10; y += 2)
    for (int x = 0; x < 10; x += 2) s()[y * kStride + x] = 3;  // every 2x2 window holds one 3: sum 6
  interpolate8x8_halfpel_hv(d(), s(), kStride, 0);
  EXPECT_EQ(out(0, 0), 2);  // (6 + 2) >> 2
  EXPECT_EQ(out(5, 7), 2);
  interpolate8x8_halfpel_hv(d(), s(), kStride, 1);
  EXPECT_EQ(out(0, 0), 1);  // (6 + 1) >> 2
  interpolate8x4_halfpel_hv(d(), s(), kStride, 1);
  EXPECT_EQ(out(3, 3), 1);
}

TEST_P(Interpolate, AddFormsAverageIntoTheDestination) {
  // hv_add with rounding 1 has no +1 in its outer average: destination 11, sources 10, 10, 10, 11.
  fill_src(10);
  for (int y = 1; y < 10; y += 2)
    for (int x = 1; x < 10; x += 2) s()[y * kStride + x] = 11;
  struct Case {
    uint8_t dst;
    int rounding;
    int expected;
  } cases[] = {{10, 1, 10}, {11, 1, 10}, {11, 0, 11}, {12, 0, 11}};
  for (const Case& c : cases) {
    fill_dst(c.dst);
    interpolate8x8_halfpel_hv_add(d(), s(), kStride, c.rounding);
    EXPECT_EQ(out(0, 0), c.expected) << int(c.dst) << " rounding " << c.rounding;
    EXPECT_EQ(out(7, 7), c.expected);
    EXPECT_EQ(out(8, 0), c.dst);  // column 8 untouched
  }
  // h_add: inner (10 + 11 + 1 - R) >> 1, outer always adds 1: (11 + 10 + 1) >> 1 = 11 with R = 1.
  fill_dst(11);
  interpolate8x8_halfpel_h_add(d(), s(), kStride, 1);
  EXPECT_EQ(out(0, 1), 11);
  fill_dst(11);
  interpolate8x8_halfpel_v_add(d(), s(), kStride, 1);
  EXPECT_EQ(out(1, 0), 11);
  // The plain add ignores the rounding type.
  for (int r = 0; r < 2; ++r) {
    fill_dst(10);
    interpolate8x8_halfpel_add(d(), s(), kStride, r);
    EXPECT_EQ(out(0, 0), 10) << r;
    EXPECT_EQ(out(1, 1), 11) << r;  // (10 + 11 + 1) >> 1
  }
}

TEST_P(Interpolate, SixTapFilters) {
  fill_src(255);
  interpolate8x8_6tap_lowpass_h(d(), s(), kStride, 1);
  EXPECT_EQ(out(0, 0), 255);  // (8160 + 15) >> 5
  interpolate8x8_6tap_lowpass_v(d(), s(), kStride, 0);
  EXPECT_EQ(out(7, 7), 255);

  // One 255 in a row of zeros: at x + 2 the tap is -5 (clipped to 0), at x it is 20, at x - 2 it is 1.
  fill_src(0);
  s()[2 * kStride + 4] = 255;
  interpolate8x8_6tap_lowpass_h(d(), s(), kStride, 0);
  EXPECT_EQ(out(2, 2), 0);                 // 255 at x + 2
  EXPECT_EQ(out(4, 2), (20 * 255 + 16) >> 5);  // at x: 159
  EXPECT_EQ(out(6, 2), (255 + 16) >> 5);   // at x - 2: 8
  EXPECT_EQ(out(1, 2), (255 + 16) >> 5);   // at x + 3
  EXPECT_EQ(out(4, 1), 0);                 // other rows
  interpolate8x8_6tap_lowpass_v(d(), s(), kStride, 1);
  EXPECT_EQ(out(4, 0), 0);
  EXPECT_EQ(out(4, 2), (20 * 255 + 15) >> 5);
  EXPECT_EQ(out(4, 1), (20 * 255 + 15) >> 5);  // taps 20 at y and y + 1

  // Reads columns -2 ... 10: a value at column 10 reaches output column 7, column 11 none.
  fill_src(0);
  for (int y = 0; y < 8; ++y) s()[y * kStride + 11] = 255;
  interpolate8x8_6tap_lowpass_h(d(), s(), kStride, 0);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(out(x, 0), 0) << x;
}

TEST_P(Interpolate, BlockAverages) {
  std::vector<uint8_t> s2(src.size(), 2), s3(src.size(), 2), s4(src.size(), 2);
  fill_src(1);
  for (int r = 0; r < 2; ++r) {
    fill_dst(0x55);
    interpolate8x8_avg2(d(), s(), s2.data() + kOrigin, kStride, r, 4);
    EXPECT_EQ(out(7, 3), 2 - r);
    EXPECT_EQ(out(0, 4), 0x55);  // height 4 writes 4 rows
    // 1, 1, 2, 2: (6 + 2 - R) >> 2
    std::memset(s2.data(), 1, s2.size());
    interpolate8x8_avg4(d(), s(), s2.data() + kOrigin, s3.data() + kOrigin, s4.data() + kOrigin, kStride, r);
    EXPECT_EQ(out(0, 0), 2 - r);
    EXPECT_EQ(out(7, 7), 2 - r);
    EXPECT_EQ(out(0, 8), 0x55);
    std::memset(s2.data(), 2, s2.size());
  }
}

TEST_P(Interpolate, FourRowFormsReadFiveRowsAndWriteFour) {
  fill_src(0);
  for (int x = -3; x < 29; ++x) s()[4 * kStride + x] = 200;  // row 4 is read by output row 3 only
  interpolate8x4_halfpel_v(d(), s(), kStride, 0);
  EXPECT_EQ(out(0, 2), 0);
  EXPECT_EQ(out(0, 3), 100);
  EXPECT_EQ(out(0, 4), 0x55);
  interpolate8x4_halfpel_hv(d(), s(), kStride, 0);
  EXPECT_EQ(out(5, 3), 100);  // (400 + 2) >> 2
  EXPECT_EQ(out(5, 4), 0x55);
}

INSTANTIATE_TEST_SUITE_P(ReferenceAndSelected, Interpolate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "selected" : "reference"; });

}  // namespace
