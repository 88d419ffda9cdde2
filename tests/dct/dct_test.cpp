#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "dct/fdct.h"
#include "dct/idct.h"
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

// A single cosine pattern comes back as one coefficient (and tiny leakage only).
TEST_F(Dct, HorizontalAlternationLandsInTheLastColumn) {
  int16_t b[64];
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
