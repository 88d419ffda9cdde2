/*
 * Checks the quarter-sample filter passes one line at a time, then the block interpolators built
 * from them. The fixture first selects the reference or the detected kernels; run() then feeds n +
 * 1 samples through one table slot, horizontally or vertically, and returns n outputs. Flat lines,
 * single spikes and chosen sums pin down gain, taps, clipping and rounding. The block tests use a
 * ramp, a comparison of add and plain forms, and a minimum-size source. A separate test reads the
 * coefficient product tables.
 */
#include "mc/qpel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/kernel_table.h"
#include "quor.h"
#include "utils/cpu.h"

namespace {

using quor::QpelFuncs;
using quor::QpelPassFn;

// The member pointer names a slot, not a function, so one entry finds the matching pass in both
// quor_QP_Funcs and quor_QP_Add_Funcs, looked up after SetUp has chosen the kernels.
struct SlotInfo {
  const char* name;
  QpelPassFn* QpelFuncs::*member;
  int n;
  bool vertical;
  int avg;  // 0 plain, 1 Avrg, 2 Avrg_Up
};
const SlotInfo kSlots[] = {
    {"H_Pass_16", &QpelFuncs::H_Pass_16, 16, false, 0},
    {"H_Pass_Avrg_16", &QpelFuncs::H_Pass_Avrg_16, 16, false, 1},
    {"H_Pass_Avrg_Up_16", &QpelFuncs::H_Pass_Avrg_Up_16, 16, false, 2},
    {"V_Pass_16", &QpelFuncs::V_Pass_16, 16, true, 0},
    {"V_Pass_Avrg_16", &QpelFuncs::V_Pass_Avrg_16, 16, true, 1},
    {"V_Pass_Avrg_Up_16", &QpelFuncs::V_Pass_Avrg_Up_16, 16, true, 2},
    {"H_Pass_8", &QpelFuncs::H_Pass_8, 8, false, 0},
    {"H_Pass_Avrg_8", &QpelFuncs::H_Pass_Avrg_8, 8, false, 1},
    {"H_Pass_Avrg_Up_8", &QpelFuncs::H_Pass_Avrg_Up_8, 8, false, 2},
    {"V_Pass_8", &QpelFuncs::V_Pass_8, 8, true, 0},
    {"V_Pass_Avrg_8", &QpelFuncs::V_Pass_Avrg_8, 8, true, 1},
    {"V_Pass_Avrg_Up_8", &QpelFuncs::V_Pass_Avrg_Up_8, 8, true, 2},
};

constexpr int kStride = 40;

// Every test runs on the reference sets and on the variants this processor selects.
class Qpel : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { quor::init_kernels(GetParam() ? quor::detect_cpu_flags() : QUOR_PROC_FORCE); }
  // The kernel choice outlives the fixture, so the detected set is put back for whatever test runs
  // next in this process.
  void TearDown() override { quor::init_kernels(quor::detect_cpu_flags()); }

  // One line of n + 1 source samples along the pass direction; returns the n outputs.
  static std::vector<int> run(QpelPassFn* fn, const SlotInfo& s, const std::vector<int>& line, int rounding,
                              int dst_init = 0) {
    std::vector<uint8_t> src(kStride * kStride, 0), dst(kStride * kStride, static_cast<uint8_t>(dst_init));
    // The loop includes index n, so line must hold n + 1 values. A vertical pass gets them down
    // column 0, kStride bytes apart.
    for (int j = 0; j <= s.n; ++j) src[s.vertical ? j * kStride : j] = static_cast<uint8_t>(line[j]);
    fn(dst.data(), src.data(), 1, kStride, rounding);
    std::vector<int> out(s.n);
    for (int i = 0; i < s.n; ++i) out[i] = dst[s.vertical ? i * kStride : i];
    return out;
  }
};

TEST_P(Qpel, FlatLineGivesItsValueInEveryPassAndRounding) {
  for (const SlotInfo& s : kSlots) {
    for (int v : {0, 1, 77, 254, 255}) {
      for (int r = 0; r < 2; ++r) {
        const std::vector<int> line(s.n + 1, v);
        for (int out : run(quor::quor_QP_Funcs->*s.member, s, line, r)) ASSERT_EQ(out, v) << s.name << " r" << r;
        // The destination average rounds up under both roundings. An odd sum shows it: v = 77
        // gives (100 + 77 + 1) >> 1 = 89, where dropping the 1 would give 88.
        for (int out : run(quor::quor_QP_Add_Funcs->*s.member, s, line, r, 100))
          ASSERT_EQ(out, (100 + v + 1) >> 1) << s.name << " add r" << r;
      }
    }
  }
}

// A +32 spike on a background of 100 at sample j gives 100 + M[j][i]: the rows of the filter
// with the block-end mirroring folded in.
TEST_P(Qpel, SpikeShowsTheMirroredFilterRows) {
  struct Row {
    int n, j;
    std::vector<int> taps;  // M[j][0..]; the rest are 0
  };
  // Mirroring repeats the end sample: for output 0, samples -1, -2 and -3 become 0, 1 and 2. The
  // interior taps then fold to 20 - 6 = 14 on sample 0, 20 + 3 = 23 on sample 1 and -6 - 1 = -7 on
  // sample 2, the first entries of rows 0, 1 and 2. Row n - j is row j reversed.
  const Row rows[] = {
      {8, 0, {14, -3, 2, -1, 0, 0, 0, 0}},   {8, 1, {23, 19, -6, 3, -1, 0, 0, 0}},
      {8, 2, {-7, 20, 20, -6, 3, -1, 0, 0}}, {8, 4, {-1, 3, -6, 20, 20, -6, 3, -1}},
      {8, 6, {0, 0, -1, 3, -6, 20, 20, -7}}, {8, 7, {0, 0, 0, -1, 3, -6, 19, 23}},
      {8, 8, {0, 0, 0, 0, -1, 2, -3, 14}},   {16, 0, {14, -3, 2, -1}},
      {16, 1, {23, 19, -6, 3, -1}},          {16, 8, {0, 0, 0, 0, -1, 3, -6, 20, 20, -6, 3, -1}},
      {16, 15, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 3, -6, 19, 23}},
      {16, 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 2, -3, 14}},
  };
  for (const SlotInfo& s : kSlots) {
    // The averaging slots mix a source sample into the result, which would hide the bare taps.
    if (s.avg != 0) continue;
    for (const Row& row : rows) {
      if (row.n != s.n) continue;
      std::vector<int> line(s.n + 1, 100);
      // The filter divides by 32, so a spike of 32 shows each tap whole and neither rounding can
      // shift it: for j = 1, output 0 is (3200 + 32 * 23 + 16 - R) >> 5 = 123.
      line[row.j] += 32;
      for (int r = 0; r < 2; ++r) {
        const std::vector<int> out = run(quor::quor_QP_Funcs->*s.member, s, line, r);
        for (int i = 0; i < s.n; ++i) {
          const int m = i < static_cast<int>(row.taps.size()) ? row.taps[i] : 0;
          ASSERT_EQ(out[i], 100 + m) << s.name << " row " << row.j << " output " << i;
        }
      }
    }
  }
}

// Output 3 of an 8-wide pass has the interior taps (-1, 3, -6, 20, 20, -6, 3, -1) on s(0..7).
TEST_P(Qpel, FilteredValueClipsAtBothEnds) {
  // The first three cases straddle the step from 254 to 255: 8143 + 16 = 8159 still shifts down to
  // 254, 8144 + 16 = 8160 reaches 255, and R = 1 takes it back to 8159. The last case raises s(8),
  // one past the reach of output 3.
  struct Case {
    std::vector<int> line;
    int rounding, expected;
  } cases[] = {
      {{0, 1, 0, 204, 203, 0, 0, 0, 0}, 0, 254},  // sum 8143
      {{2, 1, 0, 204, 203, 0, 1, 0, 0}, 0, 255},  // sum 8144
      {{2, 1, 0, 204, 203, 0, 1, 0, 0}, 1, 254},  // (8144 + 15) >> 5
      {{255, 255, 255, 255, 255, 255, 255, 255, 255}, 1, 255},
      {{0, 0, 255, 0, 0, 255, 0, 0, 0}, 0, 0},  // sum -3060
      {{0, 0, 0, 1, 0, 0, 0, 0, 0}, 0, 1},      // (20 + 16) >> 5
      {{0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 0},
  };
  for (const SlotInfo& s : kSlots) {
    // The lines hold nine samples; run() would index past their end for a 16-wide slot.
    if (s.avg != 0 || s.n != 8) continue;
    for (const Case& c : cases) EXPECT_EQ(run(quor::quor_QP_Funcs->*s.member, s, c.line, c.rounding)[3], c.expected) << s.name;
  }
}

// s(3) = 10 with F = 11 at output 3: the averaging forms store 11 (R = 0) or 10 (R = 1).
TEST_P(Qpel, AveragingFormsTakeTheRoundingAndTheAddFormDoesNot) {
  for (const SlotInfo& s : kSlots) {
    if (s.avg == 0) continue;
    std::vector<int> line(s.n + 1, 10);
    // One neighbour of the averaged sample raised to 11: F(3) = (340 + 16 - R) >> 5 = 11.
    line[s.avg == 1 ? 4 : 3] = 11;
    for (int r = 0; r < 2; ++r) {
      // Avrg averages F(3) with s(3) and Avrg_Up with s(4), so the raised sample is the other one
      // and the partner stays 10: (10 + 11 + 1 - R) >> 1 is 11 or 10.
      EXPECT_EQ(run(quor::quor_QP_Funcs->*s.member, s, line, r)[3], 11 - r) << s.name;
      EXPECT_EQ(run(quor::quor_QP_Add_Funcs->*s.member, s, line, r, 100)[3], (100 + 11 - r + 1) >> 1) << s.name;
    }
  }
}

TEST_P(Qpel, EndOutputsSeeOnlyTheirFiveSamples) {
  for (const SlotInfo& s : kSlots) {
    std::vector<int> line(s.n + 1, 90);
    const std::vector<int> base = run(quor::quor_QP_Funcs->*s.member, s, line, 0);
    std::vector<int> far = line;
    for (int j = 5; j <= s.n; ++j) far[j] = 200;  // beyond the first output's reach
    EXPECT_EQ(run(quor::quor_QP_Funcs->*s.member, s, far, 0)[0], base[0]) << s.name;
    far = line;
    for (int j = 0; j < s.n - 4; ++j) far[j] = 200;  // before the last output's reach
    EXPECT_EQ(run(quor::quor_QP_Funcs->*s.member, s, far, 0)[s.n - 1], base[s.n - 1]) << s.name;
    far = line;
    // Sample 4 is the last one output 0 reads, with tap -1: (32 * 90 - 110 + 16) >> 5 = 87 instead
    // of 90. Averaged with an untouched 90 it still gives 89, so the averaging slots change too.
    far[4] = 200;
    EXPECT_NE(run(quor::quor_QP_Funcs->*s.member, s, far, 0)[0], base[0]) << s.name;
  }
}

// On the ramp 2x + 2y + 10 every interior output is exact: a quarter position adds 1/2 per
// quarter, and the averaging steps drop the half when R = 1. Fraction f adds {0, 1 - R, 1, 2 - R}.
TEST_P(Qpel, SixteenPositionsOnARamp) {
  constexpr int kPlane = 64, kOrigin = 8 * kPlane + 8;
  std::vector<uint8_t> ref(kPlane * kPlane), dst(kPlane * kPlane), tmp(kPlane * 20);
  for (int y = 0; y < kPlane; ++y)
    for (int x = 0; x < kPlane; ++x) ref[y * kPlane + x] = static_cast<uint8_t>(2 * x + 2 * y + 10);
  auto at = [&](int x, int y) { return ref[kOrigin + y * kPlane + x]; };
  for (int n : {16, 8}) {
    for (int r = 0; r < 2; ++r) {
      for (int dy = -6; dy <= 9; ++dy) {
        // Sixteen successive values meet each fraction four times, with negative, zero and
        // positive whole parts. The split rounds down: -5 is -2 whole samples (-5 >> 2) plus
        // fraction 3 (-5 & 3).
        for (int dx = -5; dx <= 10; ++dx) {
          std::fill(dst.begin(), dst.end(), 0);
          if (n == 16)
            quor::interpolate16x16_quarterpel(dst.data(), ref.data() + kOrigin, tmp.data(), 4, 4, dx, dy, kPlane, r);
          else
            quor::interpolate8x8_quarterpel(dst.data(), ref.data() + kOrigin, tmp.data(), 4, 4, dx, dy, kPlane, r);
          // Between ramp values 10 and 12 the half sample is 11. Fraction 1 averages 10 and 11,
          // (22 - R) >> 1 = 11 or 10; fraction 3 averages 11 and 12, (24 - R) >> 1 = 12 or 11.
          const int add[4] = {0, 1 - r, 1, 2 - r};
          // These outputs use samples i - 3 to i + 4, all within 0 to n, so no mirroring at the
          // block ends bends the ramp.
          for (int i = 3; i < n - 4; ++i) {
            for (int j = 3; j < n - 4; ++j) {
              const int expected = at(4 + j + (dx >> 2), 4 + i + (dy >> 2)) + add[dx & 3] + add[dy & 3];
              ASSERT_EQ(dst[i * kPlane + j], expected) << n << " vector (" << dx << "," << dy << ") r" << r;
            }
          }
          // Exactly the block is written.
          for (int i = 0; i < kPlane; ++i)
            for (int j = 0; j < kPlane; ++j)
              if (i >= n || j >= n) {
                ASSERT_EQ(dst[i * kPlane + j], 0) << "outside at " << j << "," << i;
              }
        }
      }
    }
  }
}

TEST_P(Qpel, AddFormsAverageIntoTheDestination) {
  constexpr int kPlane = 48, kOrigin = 8 * kPlane + 8;
  std::vector<uint8_t> ref(kPlane * kPlane), pred(kPlane * kPlane), dst(kPlane * kPlane), tmp(kPlane * 20);
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<uint8_t>((i * 37) ^ (i >> 3));
  for (int n : {16, 8}) {
    for (int v : {0, 1, 2, 3, 5, 6, 10, 15, -1, -6}) {
      // % keeps the sign, so v = -6 gives dy = -18 % 7 = -4 and negative vectors occur on both
      // axes.
      const int dx = v, dy = (v * 3) % 7;
      if (n == 16) {
        quor::interpolate16x16_quarterpel(pred.data(), ref.data() + kOrigin, tmp.data(), 3, 5, dx, dy, kPlane, 1);
      } else {
        quor::interpolate8x8_quarterpel(pred.data(), ref.data() + kOrigin, tmp.data(), 3, 5, dx, dy, kPlane, 1);
      }
      for (size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<uint8_t>(i * 11);
      const std::vector<uint8_t> before = dst;
      if (n == 16)
        quor::interpolate16x16_add_quarterpel(dst.data(), ref.data() + kOrigin, tmp.data(), 3, 5, dx, dy, kPlane, 1);
      else
        quor::interpolate8x8_add_quarterpel(dst.data(), ref.data() + kOrigin, tmp.data(), 3, 5, dx, dy, kPlane, 1);
      for (int i = 0; i < kPlane; ++i)
        for (int j = 0; j < kPlane; ++j) {
          const size_t k = static_cast<size_t>(i) * kPlane + j;
          // The plain form's output is the model: the add form must average it into the old
          // contents, rounding up although the call passes rounding 1, and leave the rest of the
          // plane alone.
          const int expected = (i < n && j < n) ? (before[k] + pred[k] + 1) >> 1 : before[k];
          ASSERT_EQ(dst[k], expected) << n << " vector " << dx << "," << dy;
        }
    }
  }
}

// The two-pass positions read one column and one row beyond the block and nothing else: a
// source of exactly that size (sanitizer builds catch any read outside it).
TEST_P(Qpel, ReadsStayInsideTheBlockAndItsFilterSupport) {
  for (int n : {16, 8}) {
    const int stride = n + 1;
    for (int dy = 0; dy < 4; ++dy) {
      for (int dx = 0; dx < 4; ++dx) {
        // For n = 16 the source is 17 * 17 = 289 bytes with the block at its very start, and tmp
        // has just n + 1 rows.
        std::vector<uint8_t> src(static_cast<size_t>(stride) * (n + 1), 50), dst(stride * n), tmp(stride * (n + 1));
        if (n == 16)
          quor::interpolate16x16_quarterpel(dst.data(), src.data(), tmp.data(), 0, 0, dx, dy, stride, 0);
        else
          quor::interpolate8x8_quarterpel(dst.data(), src.data(), tmp.data(), 0, 0, dx, dy, stride, 0);
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) ASSERT_EQ(dst[i * stride + j], 50);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Qpel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Selected" : "Reference"; });

TEST(QpelTables, ProductTablesHoldCoefficientTimesIndex) {
  // No fixture runs for this test, so it fills the tables itself. Entries are signed and exceed a
  // byte, such as 14 * 255 = 3570 and -3 * 255 = -765.
  quor::quor_Init_QP();
  EXPECT_EQ(quor::quor_Expand_mmx[200][3], 200);
  EXPECT_EQ(quor::quor_FIR_14_3_2_1[255][0], 14 * 255);
  EXPECT_EQ(quor::quor_FIR_14_3_2_1[255][1], -3 * 255);
  EXPECT_EQ(quor::quor_FIR_23_19_6_3[10][2], -60);
  EXPECT_EQ(quor::quor_FIR_0_0_0_1[7][3], -7);
  EXPECT_EQ(quor::quor_FIR_7_20_20_6[1][0], -7);
}

}  // namespace
