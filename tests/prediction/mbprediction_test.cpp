#include "prediction/mbprediction.h"

#include <gtest/gtest.h>

#include <vector>

#include "bitstream/mbcoding.h"
#include "kernels/kernel_table.h"
#include "utils/cpu.h"

namespace quor {
namespace {

// A small picture of macroblocks, all intra with quantizer 8 unless a test changes them.
class Grid : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_kernels(detect_cpu_flags()); }
  void make(int w, int h) {
    width_ = w;
    mbs_.assign(size_t(w * h), Macroblock{});
    for (auto& m : mbs_) {
      m.mode = QUOR_MODE_INTRA;
      m.quant = 8;
      for (auto& b : m.dc_ac_values) b[0] = 1024;
    }
  }
  Macroblock& at(int x, int y) { return mbs_[size_t(y * width_ + x)]; }
  std::vector<Macroblock> mbs_;
  int width_ = 0;
};

TEST(Rescale, RoundsAwayFromZero) {
  EXPECT_EQ(rescale(4, 8, 3), 2);
  EXPECT_EQ(rescale(4, 8, -3), -2);
  EXPECT_EQ(rescale(8, 8, 5), 5);
  EXPECT_EQ(rescale(3, 5, 0), 0);
  EXPECT_EQ(rescale(10, 4, 1), 3);   // (10 + 2) / 4
  EXPECT_EQ(rescale(10, 4, -1), -3);
  EXPECT_EQ(rescale(2, 31, 7), 0);   // (14 + 15) / 31
}

// With equal quantizers rescale takes a shortcut: it must give what the rounded division gives.
TEST(Rescale, EqualQuantizersKeepEveryLevel) {
  for (int q = 1; q <= 31; ++q)
    for (int level = -2048; level <= 2047; ++level) {
      const int t = level * q;
      const int divided = t > 0 ? (t + q / 2) / q : (t - q / 2) / q;
      ASSERT_EQ(rescale(q, q, level), divided) << "q " << q << " level " << level;
    }
}

TEST_F(Grid, FirstMacroblockOfAPacketPredictsFromDefaults) {
  make(3, 3);
  at(1, 1).dc_ac_values[0][8] = 9;  // the macroblocks before the bound must not be read
  at(0, 1).dc_ac_values[1][8] = 9;
  const int bound = 4;  // (1, 1) starts the packet
  int16_t pred[8];
  int16_t levels[64] = {};
  for (int block : {0, 4, 5}) {
    predict_acdc(mbs_.data(), 1, 1, 3, block, levels, 8, 8, pred, bound);
    EXPECT_EQ(pred[0], 128) << block;
    for (int i = 1; i < 8; ++i) EXPECT_EQ(pred[i], 0) << block;
    EXPECT_EQ(at(1, 1).ac_direction[block], 2) << "equal differences choose the left candidate";
  }
}

TEST_F(Grid, DirectionFollowsTheSmallerGradientAndRescales) {
  make(3, 3);
  Macroblock& left = at(0, 1);
  Macroblock& diag = at(0, 0);
  Macroblock& up = at(1, 0);
  int16_t pred[8];
  int16_t levels[64] = {};
  // Horizontal DC gradient small: predict from above, AC from its first row, rescaled 4 -> 8.
  left.dc_ac_values[1][0] = 800;
  diag.dc_ac_values[3][0] = 800;
  up.dc_ac_values[2][0] = 1200;
  up.quant = 4;
  for (int i = 1; i < 8; ++i) up.dc_ac_values[2][i] = static_cast<int16_t>(i % 2 ? 3 : -3);
  predict_acdc(mbs_.data(), 1, 1, 3, 0, levels, 8, 16, pred, 0);
  EXPECT_EQ(at(1, 1).ac_direction[0], 1);
  EXPECT_EQ(pred[0], 75);  // (1200 + 8) / 16
  EXPECT_EQ(pred[1], 2);
  EXPECT_EQ(pred[2], -2);
  // The other way round: predict from the left, AC from its first column.
  diag.dc_ac_values[3][0] = 1200;
  left.quant = 8;
  left.dc_ac_values[1][8] = 5;
  left.dc_ac_values[1][14] = -6;
  predict_acdc(mbs_.data(), 1, 1, 3, 0, levels, 8, 16, pred, 0);
  EXPECT_EQ(at(1, 1).ac_direction[0], 2);
  EXPECT_EQ(pred[0], 50);
  EXPECT_EQ(pred[1], 5);
  EXPECT_EQ(pred[7], -6);
  // A negative DC memory rounds away from zero; a non-intra neighbour counts as the default.
  left.dc_ac_values[1][0] = -100;
  up.mode = QUOR_MODE_INTER;
  predict_acdc(mbs_.data(), 1, 1, 3, 0, levels, 8, 8, pred, 0);
  EXPECT_EQ(at(1, 1).ac_direction[0], 2);  // |-100 - 1200| >= |1200 - 1024|
  EXPECT_EQ(pred[0], -13);                 // (-100 - 4) / 8
}

// Without AC prediction only the direction and the DC predictor are asked for.
TEST_F(Grid, WithoutAcPredictionTheAcPredictorsAreZero) {
  make(3, 3);
  at(1, 0).dc_ac_values[2][0] = 1200;
  at(1, 0).quant = 4;
  for (int i = 1; i < 8; ++i) at(1, 0).dc_ac_values[2][i] = 5;
  at(0, 1).dc_ac_values[1][0] = 800;
  at(0, 0).dc_ac_values[3][0] = 800;
  int16_t levels[64] = {};
  int16_t with[8], without[8];
  predict_acdc(mbs_.data(), 1, 1, 3, 0, levels, 8, 16, with, 0, true);
  predict_acdc(mbs_.data(), 1, 1, 3, 0, levels, 8, 16, without, 0, false);
  EXPECT_EQ(at(1, 1).ac_direction[0], 1);
  EXPECT_EQ(without[0], with[0]);
  EXPECT_EQ(with[1], 3);  // 5 * 4 / 8 rounded away from zero
  for (int i = 1; i < 8; ++i) EXPECT_EQ(without[i], 0) << i;
}

TEST_F(Grid, EachBlockUsesItsOwnCandidates) {
  make(3, 3);
  Macroblock& cur = at(1, 1);
  int16_t pred[8];
  int16_t levels[64] = {};
  // Block 3: left = own block 2, above-left = own block 0, above = own block 1 (current quantizer).
  cur.dc_ac_values[0][0] = 1000;
  cur.dc_ac_values[1][0] = 1000;
  cur.dc_ac_values[2][0] = 500;
  cur.dc_ac_values[2][8] = 7;
  cur.quant = 2;
  predict_acdc(mbs_.data(), 1, 1, 3, 3, levels, 4, 8, pred, 0);
  EXPECT_EQ(cur.ac_direction[3], 2);
  EXPECT_EQ(pred[0], 63);  // (500 + 4) / 8
  EXPECT_EQ(pred[1], 7);   // own blocks are not rescaled
  // Block 2: left = block 3 of the left macroblock, above-left = its block 1, above = own block 0.
  Macroblock& left = at(0, 1);
  left.dc_ac_values[3][0] = 1000;
  left.dc_ac_values[1][0] = 1000;
  cur.dc_ac_values[0][0] = 300;
  cur.dc_ac_values[0][3] = 4;
  predict_acdc(mbs_.data(), 1, 1, 3, 2, levels, 8, 10, pred, 0);
  EXPECT_EQ(cur.ac_direction[2], 1);
  EXPECT_EQ(pred[0], 30);
  EXPECT_EQ(pred[3], 4);
  // Chroma: the same block of the neighbours; a bound between left and above hides the row above.
  left.dc_ac_values[4][0] = 640;
  at(1, 0).dc_ac_values[4][0] = 1600;
  at(0, 0).dc_ac_values[4][0] = 640;
  predict_acdc(mbs_.data(), 1, 1, 3, 4, levels, 8, 8, pred, 0);
  EXPECT_EQ(cur.ac_direction[4], 1);
  EXPECT_EQ(pred[0], 200);
  predict_acdc(mbs_.data(), 1, 1, 3, 4, levels, 8, 8, pred, 3);  // packet starts at (0, 1)
  EXPECT_EQ(cur.ac_direction[4], 2);  // |640 - 1024| >= |1024 - 1024|
  EXPECT_EQ(pred[0], 80);
}

TEST_F(Grid, AddAcdcAddsAndKeepsTheMemory) {
  make(1, 1);
  Macroblock& mb = at(0, 0);
  const int16_t pred[8] = {60, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    int direction, build, dc_memory;
  } cases[] = {{1, 64, 2047}, {2, 35, 2047}, {0, 34, 2100}, {1, 30, 2100}};
  for (const Case& c : cases) {
    int16_t levels[64] = {};
    levels[0] = 10;
    levels[1] = 1;
    levels[8] = -1;
    mb.ac_direction[2] = c.direction;
    add_acdc(&mb, 2, levels, 30, pred, c.build);
    EXPECT_EQ(levels[0], 70);
    EXPECT_EQ(mb.dc_ac_values[2][0], c.dc_memory) << c.build;
    EXPECT_EQ(levels[1], c.direction == 1 ? 2 : 1);
    EXPECT_EQ(levels[7], c.direction == 1 ? 7 : 0);
    EXPECT_EQ(levels[8], c.direction == 2 ? 0 : -1);
    EXPECT_EQ(levels[56], c.direction == 2 ? 7 : 0);
    EXPECT_EQ(mb.dc_ac_values[2][1], levels[1]);
    EXPECT_EQ(mb.dc_ac_values[2][7], levels[7]);
    EXPECT_EQ(mb.dc_ac_values[2][8], levels[8]);
    EXPECT_EQ(mb.dc_ac_values[2][14], levels[56]);
  }
}

// Two macroblocks in a row: the right one predicts its blocks 0, 4, 5 from the left one.
class AcDecision : public Grid, public ::testing::WithParamInterface<int> {};

TEST_P(AcDecision, PredictionIsUsedOnlyWhenItPays) {
  for (int second : {0, 5}) {
    make(2, 1);
    Macroblock& left = at(0, 0);
    for (auto& b : left.dc_ac_values) b[0] = 800;
    left.dc_ac_values[1][8] = 5;  // first column of block 1
    FrameState frame{};
    frame.macroblocks = mbs_.data();
    frame.vop_flags = GetParam();
    Macroblock& cur = at(1, 0);
    cur.quant = 8;
    int16_t q[6 * 64] = {};
    for (int b = 0; b < 6; ++b) q[b * 64] = 100;
    q[0 * 64 + 8] = 5;       // block 0 matches its predictor: a gain
    q[1 * 64 + 8] = int16_t(second);  // block 1 is predicted from block 0's 5
    q[1 * 64 + 1] = 3;
    MBPrediction(&frame, 1, 0, 2, q, 0, 8, 8);
    for (int b = 0; b < 6; ++b) EXPECT_EQ(q[b * 64], 0) << "DC is always predicted";
    EXPECT_EQ(cur.dc_ac_values[0][0], 800);
    EXPECT_EQ(cur.dc_ac_values[0][8], 5);
    // second 0, by magnitudes: block 0 gains 5, block 1 loses 5, a score of exactly 0: off.
    // By bits: block 0 gains 18 (escaped level 5), block 1 loses 12 (9 bits become 21): on.
    if (second == 0 && !GetParam()) {
      for (int b = 0; b < 6; ++b) EXPECT_EQ(cur.ac_direction[b], 0);
      EXPECT_EQ(q[8], 5);
      EXPECT_EQ(cur.cbp, 0b110000);
    } else {
      for (int b = 0; b < 6; ++b) EXPECT_EQ(cur.ac_direction[b], 2);
      EXPECT_EQ(q[8], 0);
      EXPECT_EQ(q[64 + 8], second - 5);
      EXPECT_EQ(q[64 + 1], 3);  // not a predicted position for direction 2
      EXPECT_EQ(cur.cbp, 0b010000);
    }
  }
}

// Prediction that pays but would leave one level beyond what a block can carry (the predicted
// difference of -2100) is not used: the decoder would not get the encoder's levels.
TEST_P(AcDecision, PredictionOnlyWhenEveryDifferenceIsCodable) {
  for (const int cur_level : {-100, 100}) {
    make(2, 1);
    Macroblock& left = at(0, 0);
    for (auto& b : left.dc_ac_values) b[0] = 800;
    left.dc_ac_values[1][8] = 2000;  // first column of block 1, block 0's predictor
    for (int k = 8; k < 15; ++k) left.dc_ac_values[4][k] = left.dc_ac_values[5][k] = 1000;
    FrameState frame{};
    frame.macroblocks = mbs_.data();
    frame.vop_flags = GetParam();
    Macroblock& cur = at(1, 0);
    int16_t q[6 * 64] = {};
    for (int b = 0; b < 6; ++b) q[b * 64] = 100;
    q[8] = int16_t(cur_level);
    for (int k = 1; k < 8; ++k) q[4 * 64 + 8 * k] = q[5 * 64 + 8 * k] = 1000;  // predicted exactly: a large gain
    MBPrediction(&frame, 1, 0, 2, q, 0, 8, 8);
    const bool codable = cur_level - 2000 >= -2047;
    for (int b = 0; b < 6; ++b) EXPECT_EQ(cur.ac_direction[b], codable ? 2 : 0) << cur_level;
    EXPECT_EQ(q[8], codable ? cur_level - 2000 : cur_level);
  }
}

INSTANTIATE_TEST_SUITE_P(Score, AcDecision, ::testing::Values(0, QUOR_VOP_ACPRED_BITS),
                         [](const auto& info) { return std::string(info.param ? "Bits" : "Magnitudes"); });

TEST_F(Grid, VectorPredictorMedianBordersAndBound) {
  make(3, 3);
  auto setv = [&](int x, int y, Vector v) {
    for (auto& b : at(x, y).vectors) b = v;
    for (auto& b : at(x, y).qvectors) b = {v.x * 2, v.y * 2};
  };
  setv(0, 1, {4, -2});
  setv(1, 0, {8, 6});
  setv(2, 0, {-6, 10});
  setv(0, 0, {100, 100});  // above-left is never a vector candidate
  Vector p = get_pmv2(mbs_.data(), 3, 0, 1, 1, 0);
  EXPECT_EQ(p.x, 4);
  EXPECT_EQ(p.y, 6);
  p = get_qpmv2(mbs_.data(), 3, 0, 1, 1, 0);
  EXPECT_EQ(p.x, 8);
  EXPECT_EQ(p.y, 12);
  // Top row: only the left candidate.
  setv(0, 0, {3, 5});
  p = get_pmv2(mbs_.data(), 3, 0, 1, 0, 0);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 5);
  // First macroblock of a packet: zero.
  p = get_pmv2(mbs_.data(), 3, 4, 1, 1, 0);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  // Right border: the missing above-right counts as zero in the median.
  setv(1, 1, {-4, 4});
  setv(2, 0, {8, 8});
  p = get_pmv2(mbs_.data(), 3, 0, 2, 1, 0);
  EXPECT_EQ(p.x, 0);  // median(-4, 8, 0)
  EXPECT_EQ(p.y, 4);  // median(4, 8, 0)
  // Packet starting at (2, 0): above (1, 0) is outside it, above-right (2, 0) and left count.
  setv(1, 0, {50, 50});
  setv(0, 1, {2, 2});
  setv(2, 0, {6, -6});
  p = get_pmv2(mbs_.data(), 3, 2, 1, 1, 0);
  EXPECT_EQ(p.x, 2);  // median(2, 0, 6)
  EXPECT_EQ(p.y, 0);  // median(2, 0, -6)
  // A single available candidate is the predictor even with the zero of the others.
  p = get_pmv2(mbs_.data(), 3, 3, 0, 1, 0);  // packet starts at (0, 1): nothing around
  EXPECT_EQ(p.x, 0);
  p = get_pmv2(mbs_.data(), 3, 3, 1, 1, 0);  // only the left one
  EXPECT_EQ(p.x, 2);
  EXPECT_EQ(p.y, 2);
}

// Away from the borders every candidate is a particular block of its neighbour: block 1 of the
// left one, block 2 of the ones above and above-right. Each block of each neighbour holds its
// own vector, so a wrong block or neighbour changes the median.
TEST_F(Grid, VectorPredictorTakesTheNeighboursNearestBlocks) {
  make(3, 3);
  for (int i = 0; i < 9; ++i)
    for (int k = 0; k < 4; ++k) {
      mbs_[i].vectors[k] = {100 * i + 10 * k, -(100 * i + 10 * k)};
      mbs_[i].qvectors[k] = {100 * i + 10 * k + 1, 100 * i + 10 * k + 2};
    }
  // Left (0, 1) block 1: 310; above (1, 0) block 2: 120; above-right (2, 0) block 2: 220.
  Vector p = get_pmv2(mbs_.data(), 3, 0, 1, 1, 0);
  EXPECT_EQ(p.x, 220);
  EXPECT_EQ(p.y, -220);
  mbs_[2].vectors[2] = {500, 0};  // the median moves to the left one
  p = get_pmv2(mbs_.data(), 3, 0, 1, 1, 0);
  EXPECT_EQ(p.x, 310);
  EXPECT_EQ(p.y, -120);
  mbs_[3].vectors[1] = {0, -600};  // and then to the one above
  p = get_pmv2(mbs_.data(), 3, 0, 1, 1, 0);
  EXPECT_EQ(p.x, 120);
  EXPECT_EQ(p.y, -120);
  p = get_qpmv2(mbs_.data(), 3, 0, 1, 1, 0);
  EXPECT_EQ(p.x, 221);  // median(311, 121, 221)
  EXPECT_EQ(p.y, 222);
  mbs_[3].qvectors[1] = {0, 0};
  mbs_[2].qvectors[2] = {500, 500};
  p = get_qpmv2(mbs_.data(), 3, 0, 1, 1, 0);
  EXPECT_EQ(p.x, 121);  // median(0, 121, 500)
  EXPECT_EQ(p.y, 122);
}

// One macroblock wide: left and above-right are outside the picture, so the one above is the
// predictor (two candidates not valid: the third is used), not the median with two zeros.
TEST_F(Grid, OneMacroblockWideColumnPredictsFromAbove) {
  make(1, 3);
  for (auto& b : at(0, 0).vectors) b = {6, -4};
  for (auto& b : at(0, 0).qvectors) b = {12, -8};
  at(0, 1).vectors[0] = {2, 2};
  Vector p = get_pmv2(mbs_.data(), 1, 0, 0, 1, 0);
  EXPECT_EQ(p.x, 6);
  EXPECT_EQ(p.y, -4);
  p = get_qpmv2(mbs_.data(), 1, 0, 0, 1, 0);
  EXPECT_EQ(p.x, 12);
  EXPECT_EQ(p.y, -8);
  at(0, 0).field_prediction = 1;
  at(0, 0).field_avg_vector = {-2, 8};
  p = get_pmv2_interlaced(mbs_.data(), 1, 0, 0, 1);
  EXPECT_EQ(p.x, -2);
  EXPECT_EQ(p.y, 8);
  // Block 1 of a four-vector macroblock keeps two candidates (its block 0, block 3 above):
  // the missing above-right counts as zero in the median.
  p = get_pmv2(mbs_.data(), 1, 0, 0, 1, 1);
  EXPECT_EQ(p.x, 2);   // median(2, 6, 0)
  EXPECT_EQ(p.y, 0);   // median(2, -4, 0)
  // Below a packet start the column has no candidate at all.
  p = get_pmv2(mbs_.data(), 1, 1, 0, 1, 0);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
}

TEST_F(Grid, FourVectorBlocksUseTheirNeighbours) {
  make(3, 3);
  Macroblock& cur = at(1, 1);
  cur.vectors[0] = {1, 10};
  cur.vectors[1] = {2, 20};
  cur.vectors[2] = {3, 30};
  at(0, 1).vectors[1] = {-9, -9};
  at(0, 1).vectors[3] = {7, 7};
  at(1, 0).vectors[2] = {5, 5};
  at(1, 0).vectors[3] = {6, 60};
  at(2, 0).vectors[2] = {-1, 40};
  // Block 1: own block 0, block 3 above, block 2 above-right.
  Vector p = get_pmv2(mbs_.data(), 3, 0, 1, 1, 1);
  EXPECT_EQ(p.x, 1);   // median(1, 6, -1)
  EXPECT_EQ(p.y, 40);  // median(10, 60, 40)
  // Block 2: block 3 of the left macroblock, own blocks 0 and 1.
  p = get_pmv2(mbs_.data(), 3, 0, 1, 1, 2);
  EXPECT_EQ(p.x, 2);   // median(7, 1, 2)
  EXPECT_EQ(p.y, 10);  // median(7, 10, 20)
  // Block 3: own blocks 2, 0, 1, whatever the bound.
  p = get_pmv2(mbs_.data(), 3, 4, 1, 1, 3);
  EXPECT_EQ(p.x, 2);
  EXPECT_EQ(p.y, 20);
}

TEST_F(Grid, InterlacedPredictorTakesFieldAverages) {
  make(3, 3);
  at(0, 1).vectors[1] = {4, 4};
  at(1, 0).vectors[2] = {8, 8};
  at(1, 0).field_prediction = 1;
  at(1, 0).field_avg_vector = {-2, -2};
  at(2, 0).vectors[2] = {6, 6};
  Vector p = get_pmv2_interlaced(mbs_.data(), 3, 0, 1, 1);
  EXPECT_EQ(p.x, 4);  // median(4, -2, 6)
  EXPECT_EQ(p.y, 4);
  p = get_pmv2(mbs_.data(), 3, 0, 1, 1, 0);
  EXPECT_EQ(p.x, 6);  // median(4, 8, 6)
}

}  // namespace
}  // namespace quor
