#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "bitstream/mbcoding.h"
#include "motion/bvop_fixture.h"
#include "motion/estimation_bvop.h"
#include "motion/motion_comp.h"
#include "pixel/sad.h"

namespace {

using namespace quor;
using motion_test::Pictures;
using motion_test::texture;

using motion_test::BFrames;
constexpr uint32_t kFlags = motion_test::kBFlags;

bool is_direct(const Macroblock& m) {
  return m.mode == QUOR_MODE_DIRECT || m.mode == QUOR_MODE_DIRECT_16 || m.mode == QUOR_MODE_DIRECT_SKIPPED;
}

TEST(DirectScaling, TruncatesTowardZeroLikeTheDecoder) {
  struct Case {
    Vector col;
    int32_t trb, trd;
    Vector f, b;
  };
  const Case cases[] = {
      {{4, -4}, 1, 2, {2, -2}, {-2, 2}},
      {{-3, 3}, 1, 2, {-1, 1}, {1, -1}},
      {{7, -7}, 2, 3, {4, -4}, {-2, 2}},
      {{0, 0}, 5, 7, {0, 0}, {0, 0}},
      // Large distances: no overflow of the product.
      {{2000, -2000}, 3599 * 60000, 3600 * 60000, {1999, -1999}, {0, 0}},
  };
  for (const Case& c : cases) {
    const DirectVectors v = direct_mode_vectors(c.col, Vector{0, 0}, c.trb, c.trd);
    const Vector f = v.forward, b = v.backward;
    EXPECT_EQ(f.x, c.f.x);
    EXPECT_EQ(f.y, c.f.y);
    EXPECT_EQ(b.x, c.b.x);
    EXPECT_EQ(b.y, c.b.y);
  }
}

TEST(DirectClamp, MatchesTheDecoderRange) {
  // Macroblock (0, 0) of a 3x2 picture: one macroblock beyond every edge.
  EXPECT_EQ(clamp_to_decoder_range(Vector{-100, 200}, 0, 0, 3, 2, 0).x, -32);
  EXPECT_EQ(clamp_to_decoder_range(Vector{-100, 200}, 0, 0, 3, 2, 0).y, 64);
  EXPECT_EQ(clamp_to_decoder_range(Vector{300, -300}, 1, 1, 3, 2, 1).x, 128);
  EXPECT_EQ(clamp_to_decoder_range(Vector{300, -300}, 1, 1, 3, 2, 1).y, -128);
  EXPECT_EQ(clamp_to_decoder_range(Vector{5, -7}, 1, 1, 3, 2, 0).x, 5);
}

TEST(DirectCheck, DeltaOutsideTheCodeRangeIsNeverEvaluated) {
  BFrames t(64, 48);
  t.make(0, 0);
  SearchState d{};
  d.edged_width = t.past.ew();
  d.cur = t.past.cur.y;
  for (int i = 0; i < 4; ++i) {
    d.ref[i] = (i == 0 ? t.past.ref.y : i == 1 ? t.past.v.y : i == 2 ? t.past.h.y : t.past.hv.y);
    d.bref[i] = (i == 0 ? t.future.ref.y : i == 1 ? t.future.v.y : i == 2 ? t.future.h.y : t.future.hv.y);
  }
  const Vector zero[4] = {};
  d.colocated = zero;
  d.min_dx = d.min_dy = -1000;
  d.max_dx = d.max_dy = 1000;
  d.scratch = t.past.v.u;
  for (Vector delta : {Vector{32, 0}, Vector{0, 32}, Vector{-33, 0}, Vector{0, -33}}) {
    d.min_cost[0] = kMvMaxCost;
    CheckCandidateDirect(delta.x, delta.y, &d, 1);
    CheckCandidateDirectno4v(delta.x, delta.y, &d, 1);
    EXPECT_EQ(d.min_cost[0], kMvMaxCost) << delta.x << "," << delta.y;
  }
  for (Vector delta : {Vector{31, 0}, Vector{-32, -32}}) {
    d.min_cost[0] = kMvMaxCost;
    CheckCandidateDirect(delta.x, delta.y, &d, 1);
    EXPECT_LT(d.min_cost[0], kMvMaxCost);
  }
}

TEST(MotionEstimationBVOP, StaticSceneIsNotTransmittedOrSkipped) {
  BFrames t(96, 64);
  t.make(0, 0);
  t.colocated(Vector{0, 0});
  // Half the co-located macroblocks were not coded.
  for (size_t i = 0; i < t.future.ref_mbs.size(); i += 2) t.future.ref_mbs[i].mode = QUOR_MODE_NOT_CODED;
  t.search(1, 2);
  for (size_t i = 0; i < t.past.cur_mbs.size(); ++i) {
    const Macroblock& m = t.past.cur_mbs[i];
    if (i % 2 == 0) {
      EXPECT_EQ(m.mode, QUOR_MODE_NOT_CODED) << i;
    } else {
      EXPECT_EQ(m.mode, QUOR_MODE_DIRECT_SKIPPED) << i;
      EXPECT_EQ(m.cbp, 0);
    }
  }
  // Only direct and skipped macroblocks: the smallest codes.
  EXPECT_EQ(t.past.current.fcode, 1);
  EXPECT_EQ(t.past.current.bcode, 1);
}

TEST(MotionEstimationBVOP, LinearMotionIsPredictedByDirectVectors) {
  // Past at 0, B-frame 3 samples on, future 6 on: the co-located P vector of 12 half samples
  // scales to 6 forward and -6 backward.
  BFrames t(160, 96);
  t.make(3, 6);
  t.colocated(Vector{12, 0});
  t.search(1, 2);
  const int w = t.past.p.mb_width;
  int direct = 0, interior = 0;
  for (int y = 1; y < t.past.p.mb_height - 1; ++y)
    for (int x = 1; x < w - 2; ++x) {
      const Macroblock& m = t.mb(x, y);
      ++interior;
      if (is_direct(m)) {
        ++direct;
        EXPECT_EQ(m.vectors[0].x, 6);
        EXPECT_EQ(m.b_vectors[0].x, -6);
      }
    }
  EXPECT_GE(direct, interior * 3 / 4);
}

TEST(MotionEstimationBVOP, FindsForwardAndBackwardMotionWithoutUsefulDirectVectors) {
  // Co-located vectors point the wrong way: direct is poor and a searched mode wins.
  BFrames t(160, 96);
  t.make(2, 4);
  t.colocated(Vector{-20, 6});
  t.search(1, 2);
  int searched = 0, right = 0;
  for (int y = 1; y < t.past.p.mb_height - 1; ++y)
    for (int x = 1; x < t.past.p.mb_width - 2; ++x) {
      const Macroblock& m = t.mb(x, y);
      if (m.mode == QUOR_MODE_FORWARD || m.mode == QUOR_MODE_INTERPOLATE) {
        ++searched;
        right += m.vectors[0].x == 4 && m.vectors[0].y == 0;
      } else if (m.mode == QUOR_MODE_BACKWARD) {
        ++searched;
        right += m.b_vectors[0].x == -4 && m.b_vectors[0].y == 0;
      }
    }
  EXPECT_GT(searched, 0);
  EXPECT_GE(right, searched * 3 / 4);
  EXPECT_EQ(t.past.current.fcode, 1);
}

TEST(MotionEstimationBVOP, QuarterSampleVectorsAndCodesFollowTheMotion) {
  BFrames t(160, 96);
  t.make(3, 6, true);
  t.past.current.motion_flags = kFlags | QUOR_ME_QUARTERREFINE16 | QUOR_ME_CHROMA_B;
  t.colocated(Vector{-40, 8});  // quarter samples, unrelated to the motion
  t.search(2, 4);
  int checked = 0;
  for (int y = 1; y < t.past.p.mb_height - 1; ++y)
    for (int x = 1; x < t.past.p.mb_width - 2; ++x) {
      const Macroblock& m = t.mb(x, y);
      if (m.mode == QUOR_MODE_FORWARD || m.mode == QUOR_MODE_INTERPOLATE) {
        ++checked;
        EXPECT_NEAR(m.qvectors[0].x, 12, 1);
      }
    }
  EXPECT_GT(checked, 0);
  // The quarter-sample filter of a 16x16 block differs from four 8x8 ones: no one-vector
  // direct mode here.
  EXPECT_EQ(t.count([](const Macroblock& m) { return m.mode == QUOR_MODE_DIRECT_16; }), 0);
  EXPECT_LE(t.past.current.fcode, 2);
}

TEST(MotionEstimationBVOP, FirstMacroblockOfLaterSlicesIsDirect) {
  BFrames t(160, 96);
  t.make(2, 4);
  t.colocated(Vector{-20, 6});
  t.search(1, 2, 3);  // slices start at rows 0, 2 and 4
  for (int row : {2, 4}) EXPECT_TRUE(is_direct(t.mb(0, row))) << row;
}

TEST(MotionEstimationBVOP, ForcedDirectWithImpossibleVectorsUsesTheDecoderClamp) {
  // A co-located vector of 100 samples at the first column: the backward direct vector leaves
  // the picture, yet the first macroblock of the second slice must be direct.
  BFrames t(160, 96);
  t.make(2, 4);
  t.colocated(Vector{-20, 6});
  Macroblock& col = t.future.ref_mbs[size_t(3) * t.past.p.mb_width];
  for (int i = 0; i < 4; ++i) col.vectors[i] = Vector{200, 0};
  t.search(1, 2, 2);  // the second slice starts at row 3
  const Macroblock& m = t.mb(0, 3);
  ASSERT_TRUE(is_direct(m));
  for (int i = 0; i < 4; ++i) {
    const Vector f = clamp_to_decoder_range(Vector{100, 0}, 0, 3, t.past.p.mb_width, t.past.p.mb_height, 0);
    EXPECT_EQ(m.vectors[i].x, f.x);
    EXPECT_EQ(m.b_vectors[i].x, -32);  // one macroblock left of the picture, no further
  }
}

// Prediction from the decided vectors stays close to the B-frame wherever it was searched, and
// every read stays inside the computed planes (sanitizer builds poison the rest).
TEST(MotionEstimationBVOP, DecidedModesPredictWellAtTheEdges) {
  for (bool qpel : {false, true}) {
    BFrames t(176, 144);
    t.make(-5, -10, qpel);
    t.past.current.motion_flags =
        kFlags | QUOR_ME_CHROMA_B | (qpel ? QUOR_ME_QUARTERREFINE16 : 0) | QUOR_ME_EXTRASTARTS16;
    t.colocated(Vector{qpel ? -40 : -20, 0});
    t.search(1, 2);
    std::vector<uint8_t> scratch(size_t(t.past.ew()) * 17);
    alignas(64) int16_t coefficients[6 * 64];
    Image pred;
    image_create(&pred, t.past.ew(), t.past.p.edged_height);
    image_copy(&pred, &t.past.cur, t.past.ew(), t.past.p.height);
    const int w = t.past.p.mb_width;
    long total = 0;
    for (int y = 0; y < t.past.p.mb_height; ++y)
      for (int x = 0; x < w - 1; ++x) {
        Macroblock& m = t.mb(x, y);
        if (m.mode == QUOR_MODE_NOT_CODED) continue;
        MBMotionCompensationBVOP(&t.past.p, (t.vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0, &m, x, y, &pred,
                                 &t.past.ref, &t.past.h, &t.past.v, &t.past.hv, &t.future.ref, &t.future.h,
                                 &t.future.v, &t.future.hv, coefficients, scratch.data());
        long sad = 0;
        for (int i = 0; i < 256; ++i) sad += std::abs(coefficients[i]);
        total += sad;
      }
    image_destroy(&pred, t.past.ew());
    // The texture moves by whole samples: almost everything is predicted exactly.
    EXPECT_LT(total, 12L * 256 * w * t.past.p.mb_height) << qpel;
  }
}

}  // namespace
