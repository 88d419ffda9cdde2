#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/kernel_table.h"
#include "motion/estimation_common.h"
#include "utils/cpu.h"

namespace {

using namespace quor;

TEST(SearchCost, VectorBits) {
  struct Case {
    int x, y;
    Vector pred;
    int fcode, shift, bits;
  };
  const Case cases[] = {
      {0, 0, {0, 0}, 1, 0, 2},          // both zero: one bit each
      {1, 0, {0, 0}, 1, 0, 2 + 1 + 1},  // magnitude 1: two bits, sign; and 1 for y
      {1, 0, {0, 0}, 2, 0, 2 + 2 + 1},  // fcode 2: 1 and 2 both have magnitude 1
      {2, 0, {0, 0}, 2, 0, 2 + 2 + 1},
      {3, 0, {0, 0}, 2, 0, 3 + 2 + 1},  // magnitude 2
      {-5, 7, {-5, 0}, 1, 0, 1 + (7 + 1)},  // magnitude 7: code of 7 bits
      {1, 1, {2, 2}, 1, 1, 2},              // half-sample candidate against a quarter predictor
      {32, 0, {0, 0}, 1, 0, 12 + 1 + 1},    // magnitude 32
      {40, 0, {0, 0}, 1, 0, 12 + 1 + 1},    // beyond the legal range
      {500, 0, {-500, 0}, 1, 0, 11 + 1 + 1},  // far beyond: the longest entry, no overrun
  };
  for (const Case& c : cases)
    EXPECT_EQ(d_mv_bits(c.x, c.y, c.pred, c.fcode, c.shift), c.bits) << c.x << "," << c.y << " f" << c.fcode;
}

TEST(SearchCost, LambdaTables) {
  EXPECT_EQ(quor_me_lambda_vec16[1], 1);
  EXPECT_EQ(quor_me_lambda_vec16[10], 6);
  EXPECT_EQ(quor_me_lambda_vec16[31], 19);
  EXPECT_EQ(quor_me_lambda_vec8[1], 2);
  EXPECT_EQ(quor_me_lambda_vec8[16], 24);
  EXPECT_EQ(quor_me_lambda_vec8[31], 47);
  EXPECT_EQ(r_mvtab[0], 11);
  EXPECT_EQ(r_mvtab[64], 1);
}

TEST(SearchRange, BlocksMayReachOneBlockBeyondTheEdges) {
  int32_t min_x, max_x, min_y, max_y;
  get_range(&min_x, &max_x, &min_y, &max_y, 0, 0, 4, 176, 144, 1, 1);
  EXPECT_EQ(min_x, -32);
  EXPECT_EQ(min_y, -32);
  EXPECT_EQ(max_x, 31);
  EXPECT_EQ(max_y, 31);
  // Last macroblock of 176x144 with a wide fcode: up to one block past the edge.
  get_range(&min_x, &max_x, &min_y, &max_y, 10, 8, 4, 176, 144, 5, 1);
  EXPECT_EQ(max_x, 32);
  EXPECT_EQ(max_y, 32);
  EXPECT_EQ(min_x, -352);
  EXPECT_EQ(min_y, -288);
  // 8x8 block 1 of the last macroblock column of a 40-wide picture: it must move left.
  get_range(&min_x, &max_x, &min_y, &max_y, 5, 0, 3, 36, 16, 3, 1);
  EXPECT_EQ(max_x, -8);
  // Quarter samples.
  get_range(&min_x, &max_x, &min_y, &max_y, 0, 0, 4, 176, 144, 1, 2);
  EXPECT_EQ(min_x, -32);
  EXPECT_EQ(max_x, 31);
  get_range(&min_x, &max_x, &min_y, &max_y, 2, 2, 4, 176, 144, 3, 2);
  EXPECT_EQ(min_x, -128);
  EXPECT_EQ(max_x, 127);
}

TEST(SearchRange, SmallestFcode) {
  EXPECT_EQ(getMinFcode(0), 1);
  EXPECT_EQ(getMinFcode(31), 1);
  EXPECT_EQ(getMinFcode(32), 2);
  EXPECT_EQ(getMinFcode(63), 2);
  EXPECT_EQ(getMinFcode(64), 3);
  EXPECT_EQ(getMinFcode(1023), 6);
  EXPECT_EQ(getMinFcode(1024), 7);
  EXPECT_EQ(getMinFcode(1 << 20), 7);  // the field holds no more
}

TEST(ChromaRounding, OneAndFourVectors) {
  // One vector: quarter and three-quarter chroma positions go to the half position.
  const int one[][2] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 3}, {6, 3}, {7, 3}, {8, 4}};
  for (const auto& c : one) {
    EXPECT_EQ(chroma_from_one(c[0]), c[1]) << c[0];
    EXPECT_EQ(chroma_from_one(-c[0]), -c[1]) << -c[0];
  }
  // Four vectors: the sum over 8, sixteenths rounded to the nearest half.
  const int four[][2] = {{0, 0}, {2, 0}, {3, 1}, {4, 1}, {7, 1}, {8, 1}, {13, 1}, {14, 2}, {16, 2}, {19, 3}};
  for (const auto& c : four) {
    EXPECT_EQ(chroma_from_sum4(c[0]), c[1]) << c[0];
    EXPECT_EQ(chroma_from_sum4(-c[0]), -c[1]) << -c[0];
  }
}

// A cost bowl around a minimum; records the candidates a pattern asks for.
struct Bowl {
  static inline int cx, cy;
  static inline std::vector<Vector> calls;
  static void check(int x, int y, SearchState* d, uint32_t dir) {
    calls.push_back(Vector{x, y});
    if (x > d->max_dx || x < d->min_dx || y > d->max_dy || y < d->min_dy) return;
    const int32_t cost = 10 * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) + 7;
    if (cost < d->min_cost[0]) {
      d->min_cost[0] = cost;
      (d->qpel_precision ? d->best_qmv[0] : d->best_mv[0]) = Vector{x, y};
      d->dir = dir;
    }
  }
  static SearchState start(int x, int y) {
    SearchState d{};
    d.max_dx = d.max_dy = 63;
    d.min_dx = d.min_dy = -64;
    d.best_mv[0] = Vector{x, y};
    calls.clear();
    d.min_cost[0] = 10 * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) + 7;
    return d;
  }
};

using Pattern = void (*)(int, int, SearchState*, uint32_t, CheckFunc*);

TEST(SearchPatterns, ReachTheBottomOfABowl) {
  const Pattern patterns[] = {quor_me_DiamondSearch, quor_me_AdvDiamondSearch, quor_me_SquareSearch};
  for (Pattern p : patterns) {
    Bowl::cx = 12;
    Bowl::cy = -8;
    SearchState d = Bowl::start(0, 0);
    p(0, 0, &d, 255, Bowl::check);
    EXPECT_EQ(d.best_mv[0].x, 12);
    EXPECT_EQ(d.best_mv[0].y, -8);
    EXPECT_EQ(d.min_cost[0], 7);
  }
}

TEST(SearchPatterns, DiamondWithoutImprovementChecksOnlyTheGivenDirections) {
  Bowl::cx = 0;
  Bowl::cy = 0;
  SearchState d = Bowl::start(0, 0);
  quor_me_DiamondSearch(0, 0, &d, 1 | 8, Bowl::check);
  ASSERT_EQ(Bowl::calls.size(), 2u);
  EXPECT_EQ(Bowl::calls[0].x, -2);
  EXPECT_EQ(Bowl::calls[1].y, 2);
  // The square search tries its diagonals too, the refinement its eight neighbours in order.
  d = Bowl::start(0, 0);
  quor_me_SquareSearch(0, 0, &d, 255, Bowl::check);
  EXPECT_EQ(Bowl::calls.size(), 8u);
  d = Bowl::start(0, 0);
  quor_me_SubpelRefine(0, 0, &d, Bowl::check, 0);
  const Vector order[8] = {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};
  ASSERT_EQ(Bowl::calls.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Bowl::calls[size_t(i)].x, order[i].x);
    EXPECT_EQ(Bowl::calls[size_t(i)].y, order[i].y);
  }
}

TEST(SearchPatterns, CandidatesOutsideTheRangeAreIgnored) {
  Bowl::cx = 40;
  Bowl::cy = 0;
  SearchState d = Bowl::start(0, 0);
  d.max_dx = 9;
  quor_me_DiamondSearch(0, 0, &d, 255, Bowl::check);
  EXPECT_LE(d.best_mv[0].x, 9);
  EXPECT_EQ(d.best_mv[0].x, 8);
}

TEST(SearchPatterns, FastRefineMovesToTheQuarterSampleMinimum) {
  // The minimum half a sample and a quarter away: the ring moves there, the quarter stage
  // takes the last step. Ends at quarter precision with best_mv = best_qmv halved.
  Bowl::cx = 3;
  Bowl::cy = 2;
  SearchState d = Bowl::start(0, 0);
  d.qpel = 1;
  FullRefine_Fast(&d, Bowl::check, 0);
  EXPECT_EQ(d.qpel_precision, 1);
  EXPECT_EQ(d.best_qmv[0].x, 3);
  EXPECT_EQ(d.best_qmv[0].y, 2);
  EXPECT_EQ(d.min_cost[0], 7);
  EXPECT_EQ(d.best_mv[0].x, 1);  // (2, 2) / 2 after the half-sample ring
}

class SearchChroma : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { init_kernels(GetParam() ? detect_cpu_flags() : QUOR_PROC_FORCE); }
  void TearDown() override { init_kernels(detect_cpu_flags()); }
  static constexpr int kStride = 64;  // chroma stride; edged_width is twice it
  std::vector<uint8_t> cu = std::vector<uint8_t>(kStride * 16, 11), cv = std::vector<uint8_t>(kStride * 16, 11);
  std::vector<uint8_t> ru = std::vector<uint8_t>(kStride * 16), rv = std::vector<uint8_t>(kStride * 16);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(kStride * 16);
  SearchState state() {
    SearchState d{};
    d.edged_width = 2 * kStride;
    d.cur_u = cu.data();
    d.cur_v = cv.data();
    d.ref[4] = ru.data();
    d.ref[5] = rv.data();
    d.scratch = scratch.data();
    d.chroma_x = d.chroma_y = 1000;  // nothing cached
    return d;
  }
};

TEST_P(SearchChroma, HalfSampleCasesAndCache) {
  // Reference rows alternate 10 / 11 and columns are equal: vertical halves average to
  // 10.5, rounded up to 11 whatever the rounding type; the diagonal case follows it.
  for (int r = 0; r < 16; ++r) {
    std::memset(&ru[size_t(r) * kStride], 10 + (r & 1), kStride);
    std::memset(&rv[size_t(r) * kStride], 10 + (r & 1), kStride);
  }
  SearchState d = state();
  d.rounding = 1;
  // Whole samples at even rows: rows 10, 11, ...: 4 rows differ by 1 per plane.
  EXPECT_EQ(quor_me_ChromaSAD(0, 0, &d), 2 * 32);
  EXPECT_EQ(quor_me_ChromaSAD(0, 1, &d), 0);   // vertical half: 11
  EXPECT_EQ(quor_me_ChromaSAD(1, 0, &d), 2 * 32);  // horizontal half of equal columns
  EXPECT_EQ(quor_me_ChromaSAD(1, 1, &d), 2 * 64);  // (10+10+11+11+2-1)>>2 = 10
  d.rounding = 0;
  d.chroma_x = 1000;
  EXPECT_EQ(quor_me_ChromaSAD(1, 1, &d), 0);  // (44 + 2) >> 2 = 11
  // The same vector again comes from the cache, even after the picture changed.
  std::memset(ru.data(), 200, ru.size());
  EXPECT_EQ(quor_me_ChromaSAD(1, 1, &d), 0);
  EXPECT_NE(quor_me_ChromaSAD(0, 0, &d), 0);
}

TEST_P(SearchChroma, QuarterSamplePredictionForTheSearch) {
  // Four half-sample planes holding constants 0, 40, 80, 120: even vectors read a plane in
  // place, odd ones average two or four planes.
  std::vector<uint8_t> planes[4];
  SearchState d{};
  d.edged_width = 64;
  for (int i = 0; i < 4; ++i) {
    planes[i].assign(64 * 40, uint8_t(40 * i));
    d.ref[i] = d.bref[i] = planes[i].data() + 64 * 8 + 8;
  }
  std::vector<uint8_t> scratch(64 * 16);
  d.scratch = scratch.data();
  d.rounding = 0;
  EXPECT_EQ(quor_me_interpolate16x16qpel(4, 4, 0, &d), d.ref[0] + 64 + 1);   // half (2, 2)
  EXPECT_EQ(quor_me_interpolate16x16qpel(4, 2, 0, &d), d.ref[1] + 1);        // half (2, 1)
  EXPECT_EQ(quor_me_interpolate8x8qpel(2, 2, 3, 0, &d), d.ref[3] + 8 * 64 + 8);
  // (1, 0): half positions 0 (plane 0) and 1 (plane 2) -> (0 + 80 + 1) >> 1.
  const uint8_t* p = quor_me_interpolate16x16qpel(1, 0, 0, &d);
  EXPECT_EQ(p, scratch.data());
  EXPECT_EQ(p[0], 40);
  EXPECT_EQ(p[15 * 64 + 15], 40);
  // (1, 1): planes 0, 1, 2, 3 -> (0 + 40 + 80 + 120 + 2) >> 2 = 60; with rounding 1: 60.
  p = quor_me_interpolate8x8qpel(1, 1, 0, 0, &d);
  EXPECT_EQ(p[7 * 64 + 7], 60);
  // (0, -1): planes 0 (half 0) and 1 (half -1, one row up) -> 20, rounding 1 -> 20 (exact).
  d.rounding = 1;
  p = quor_me_interpolate8x8qpel(0, -1, 0, 0, &d);
  EXPECT_EQ(p[0], 20);
  // (3, 0): half 1 (plane 2) and half 2 (plane 0, one right): (80 + 0 + 1 - 1) >> 1 = 40.
  p = quor_me_interpolate8x8qpel(3, 0, 0, 1, &d);
  EXPECT_EQ(p, scratch.data() + 16);
  EXPECT_EQ(p[0], 40);
}

INSTANTIATE_TEST_SUITE_P(Kernels, SearchChroma, ::testing::Bool());

}  // namespace
