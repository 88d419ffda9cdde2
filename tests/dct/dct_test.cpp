/*
 * Checks the forward and inverse DCT, which work in place on 8x8 blocks of int16_t, and the
 * inverse's row pass on its own. Flat and alternating blocks pin down which coefficients may be
 * nonzero, random blocks bound the round-trip error, and a double-precision transform is the
 * reference for extreme inputs. The Dct fixture selects the kernels for the detected processor
 * before each of its tests; the plain IdctRow tests have no such setup, so the one that calls idct
 * selects them itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "dct/fdct.h"
#include "dct/idct.h"
#include "kernels/kernel_table.h"
#include "utils/cpu.h"

namespace {

using namespace quor;

class Dct : public ::testing::Test {
 protected:
  void SetUp() override { init_kernels(detect_cpu_flags()); }
};

TEST_F(Dct, FlatBlockGivesOnlyTheFirstCoefficientAndBack) {
  for (int v : {0, 1, 17, 128, 254, 255}) {
    int16_t b[64];
    for (auto& x : b) x = static_cast<int16_t>(v);
    fdct(b);
    // The sum 64 * v is scaled by 1/8, so 255 gives 2040.
    EXPECT_EQ(b[0], 8 * v);
    for (int i = 1; i < 64; ++i) ASSERT_EQ(b[i], 0) << "v=" << v << " i=" << i;
    idct(b);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(b[i], v) << "v=" << v << " i=" << i;
  }
}

TEST_F(Dct, AllZeroBlockStaysZero) {
  int16_t b[64] = {};
  idct(b);
  for (int v : b) EXPECT_EQ(v, 0);
  // The row pass alone turns rows 1 and 2 into ones; the column pass removes them.
  int16_t row[8] = {};
  // With an all-zero row only the rounder 3597 is left, and it still yields 1 in each output, so
  // the row must be reported as nonzero.
  EXPECT_EQ(Idct_Row(row, idct_tab17, 3597), 1);
  for (int v : row) EXPECT_EQ(v, 1);
}

TEST(IdctRow, ZeroShortcutKeepsRowZeroHoldingMinusFour) {
  int16_t row[8] = {-4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Idct_Row(row, idct_tab04, 65536), 0);
  EXPECT_EQ(row[0], -4);
  int16_t b[64] = {-4};
  int16_t r[64] = {-4};
  idct_int32(r);
  init_kernels(detect_cpu_flags());
  idct(b);
  // Row 0 keeps its -4 when the shortcut returns 0, so the selected kernel has to end up with the
  // same bits as idct_int32.
  EXPECT_EQ(std::memcmp(b, r, sizeof b), 0);
}

TEST(IdctRow, RowsThreeToSevenWithAFirstValueAlwaysReportWork) {
  for (int r = 3; r < 8; ++r)
    for (int x0 = -2048; x0 <= 2047; ++x0) {
      if (!x0) continue;
      int16_t row[8] = {static_cast<int16_t>(x0)};
      ASSERT_EQ(Idct_Row(row, idct_row_tables[r], idct_row_rounders[r]), 1) << "row " << r << " x0 " << x0;
    }
}

TEST_F(Dct, RoundTripOfSamplesAndResidualsStaysWithinOne) {
  std::mt19937 rng(7);
  // A lower bound of 0 gives picture samples, -255 gives prediction residuals.
  for (int lo : {0, -255}) {
    std::uniform_int_distribution<int> d(lo, 255);
    int worst = 0;
    for (int n = 0; n < 2000; ++n) {
      int16_t src[64], b[64];
      for (auto& x : src) x = static_cast<int16_t>(d(rng));
      std::memcpy(b, src, sizeof b);
      fdct(b);
      idct(b);
      for (int i = 0; i < 64; ++i) worst = std::max(worst, std::abs(b[i] - src[i]));
    }
    EXPECT_LE(worst, 1) << "inputs from " << lo;
  }
}

// Full-swing residual patterns give AC coefficients above 1024, whose column sums need more
// than 32 bits; they must still match the exact transform.
TEST_F(Dct, FullSwingResidualsMatchTheExactTransform) {
  int worst = 0;
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      int16_t b[64];
      double in[64];
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          const double c = std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
          // Takes the sign of the basis function (u across, v down) at full amplitude, which
          // drives that coefficient to its largest size.
          in[8 * y + x] = c >= 0 ? 255 : -255;
          b[8 * y + x] = static_cast<int16_t>(in[8 * y + x]);
        }
      fdct(b);
      for (int k = 0; k < 8; ++k)
        for (int l = 0; l < 8; ++l) {
          double s = 0;
          for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
              s += in[8 * y + x] * std::cos((2 * x + 1) * l * M_PI / 16) * std::cos((2 * y + 1) * k * M_PI / 16);
          s *= (k ? 0.5 : 0.5 / std::sqrt(2.0)) * (l ? 0.5 : 0.5 / std::sqrt(2.0));
          // Adding 0.999 before the cast rounds the error up: 0.3 counts as 1 and 1.2 as 2, so the
          // limit of 1 is not met by mere truncation.
          worst = std::max(worst, static_cast<int>(std::fabs(b[8 * k + l] - s) + 0.999));
        }
    }
  EXPECT_LE(worst, 1);
  int16_t b[64];
  for (int i = 0; i < 64; ++i) b[i] = i < 32 ? 255 : -255;  // (v = 1, u = 0): 1848.5
  fdct(b);
  EXPECT_NEAR(b[8], 1848, 1);
}

// A single cosine pattern comes back as one coefficient (and tiny leakage only).
TEST_F(Dct, HorizontalAlternationLandsInTheLastColumn) {
  int16_t b[64];
  // All rows are equal, so nothing varies vertically. Samples x and 7 - x have opposite signs,
  // which cancels the even horizontal frequencies.
  for (int i = 0; i < 64; ++i) b[i] = static_cast<int16_t>(i & 1 ? -100 : 100);
  fdct(b);
  // Row transform of (+a,-a,...) carries all energy in frequencies 1, 3, 5, 7 of row 0.
  for (int r = 1; r < 8; ++r)
    for (int c = 0; c < 8; ++c) EXPECT_EQ(b[8 * r + c], 0) << r << "," << c;
  for (int c = 0; c < 8; c += 2) EXPECT_EQ(b[c], 0) << c;
  EXPECT_GT(b[7], b[5]);
  EXPECT_GT(b[5], b[3]);
}

}  // namespace
