#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "mc/qpel.h"
#include "kernels/kernel_table.h"
#include "motion/estimation_pvop.h"
#include "motion/motion_fixture.h"
#include "pixel/sad.h"
#include "prediction/mbprediction.h"
#include "utils/cpu.h"

namespace {

using namespace quor;
using motion_test::Pictures;

constexpr uint32_t kHalfFlags = QUOR_ME_ADVDIAMOND16 | QUOR_ME_HALFREFINE16 | QUOR_ME_EXTRASTARTS16;

void search(Pictures& t, int slices = 1) {
  t.poison();
  MotionEstimation(&t.p, &t.current, &t.reference, &t.h, &t.v, &t.hv, &t.gmc, slices);
  t.unpoison();
}

// The reference at luma (x, y) displaced by the half-sample vector v.
uint8_t half_sample(Pictures& t, int x, int y, Vector v) {
  const Image* planes[4] = {&t.ref, &t.v, &t.h, &t.hv};
  const Image* src = planes[((v.x & 1) << 1) | (v.y & 1)];
  return src->y[ptrdiff_t(y + ((v.y - (v.y & 1)) / 2)) * t.ew() + x + (v.x - (v.x & 1)) / 2];
}

// Current luma = the reference displaced by a half-sample vector (dx, dy): exactly what the
// half-sample planes hold at that vector. Chroma follows at whole chroma samples.
void displace_half(Pictures& t, int dx, int dy) {
  const int ox = (dx - (dx & 1)) / 2, oy = (dy - (dy & 1)) / 2;
  for (int y = 0; y < t.p.height; ++y)
    for (int x = 0; x < t.p.width; ++x) t.Y(t.cur, x, y) = half_sample(t, x, y, Vector{dx, dy});
  for (int y = 0; y < t.p.height / 2; ++y)
    for (int x = 0; x < t.p.width / 2; ++x) {
      t.U(t.cur, x, y) = t.U(t.ref, x + ox / 2, y + oy / 2);
      t.V(t.cur, x, y) = t.V(t.ref, x + ox / 2, y + oy / 2);
    }
}

// Current luma = the quarter-sample prediction of the reference at (dx, dy), macroblock by
// macroblock. Chroma is left as it is.
void displace_quarter(Pictures& t, int dx, int dy) {
  std::vector<uint8_t> tmp(size_t(t.ew()) * 17);
  for (int y = 0; y < t.p.mb_height; ++y)
    for (int x = 0; x < t.p.mb_width; ++x)
      interpolate16x16_quarterpel(t.cur.y + ptrdiff_t(16 * y) * t.ew() + 16 * x, t.ref.y, tmp.data(), 16 * x,
                                  16 * y, dx, dy, t.ew(), 0);
}

int interior_count(const Pictures& t, int pad, auto&& pred) {
  int n = 0;
  for (int y = pad; y < t.p.mb_height - pad; ++y)
    for (int x = pad; x < t.p.mb_width - pad; ++x) n += pred(t.cur_mbs[size_t(y) * t.p.mb_width + x]) ? 1 : 0;
  return n;
}

class PSearch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { init_kernels(GetParam() ? detect_cpu_flags() : QUOR_PROC_FORCE); }
  void TearDown() override { init_kernels(detect_cpu_flags()); }
};

TEST_P(PSearch, StaticPictureIsSkippedEverywhere) {
  Pictures t(96, 64);
  t.make_reference();
  t.copy_reference_to_current();
  t.current.fcode = 3;
  search(t);
  for (const Macroblock& m : t.cur_mbs) {
    EXPECT_EQ(m.mode, QUOR_MODE_NOT_CODED);
    EXPECT_EQ(m.cbp, 0);
  }
  EXPECT_EQ(t.current.mv_count, 0);
  EXPECT_EQ(t.current.fcode, 1);
}

TEST_P(PSearch, QuantizerChangeForbidsSkipAndFourVectors) {
  Pictures t(96, 64);
  t.make_reference();
  t.copy_reference_to_current();
  t.current.vop_flags |= QUOR_VOP_FOUR_VECTORS;
  for (Macroblock& m : t.cur_mbs) m.quant_change = 1;
  search(t);
  for (const Macroblock& m : t.cur_mbs) {
    EXPECT_NE(m.mode, QUOR_MODE_NOT_CODED);
    EXPECT_NE(m.mode, QUOR_MODE_INTER4V);
  }
}

struct Shift {
  int dx, dy;      // half samples
  int fcode_in;    // search range
  int fcode_out;   // smallest code of the vectors found
};

class PShift : public ::testing::TestWithParam<std::tuple<bool, Shift>> {
 protected:
  void SetUp() override { init_kernels(std::get<0>(GetParam()) ? detect_cpu_flags() : QUOR_PROC_FORCE); }
  void TearDown() override { init_kernels(detect_cpu_flags()); }
};

TEST_P(PShift, FindsTheHalfSampleTranslationAndTheSmallestFcode) {
  const Shift s = std::get<1>(GetParam());
  Pictures t(176, 144);
  t.make_reference(1);
  displace_half(t, s.dx, s.dy);
  t.current.fcode = s.fcode_in;
  t.current.motion_flags = kHalfFlags;
  search(t);
  // Every macroblock whose range holds the vector has its exact match there (the margins
  // replicate the edges the way the displacement clamps them) and finds it.
  int reachable = 0;
  for (int y = 0; y < t.p.mb_height; ++y)
    for (int x = 0; x < t.p.mb_width; ++x) {
      // The first macroblock has no candidate but zero: a long move is beyond its reach.
      if (x == 0 && y == 0) continue;
      int32_t lo_x, hi_x, lo_y, hi_y;
      get_range(&lo_x, &hi_x, &lo_y, &hi_y, x, y, 4, t.p.width, t.p.height, s.fcode_in, 1);
      if (s.dx < lo_x || s.dx > hi_x || s.dy < lo_y || s.dy > hi_y) continue;
      // Blocks whose match lies wholly in the margins tie with their neighbours.
      const int sx = 16 * x + (s.dx >> 1), sy = 16 * y + (s.dy >> 1);
      if (sx < 0 || sy < 0 || sx + 17 > t.p.width || sy + 17 > t.p.height) continue;
      ++reachable;
      const Macroblock& m = t.cur_mbs[size_t(y * t.p.mb_width + x)];
      ASSERT_EQ(m.mode, QUOR_MODE_INTER) << x << "," << y;
      EXPECT_EQ(m.vectors[0].x, s.dx) << x << "," << y;
      EXPECT_EQ(m.vectors[0].y, s.dy) << x << "," << y;
      EXPECT_EQ(m.cbp, 63);
    }
  EXPECT_GE(reachable, int(t.cur_mbs.size()) / 2);
  EXPECT_EQ(t.current.fcode, s.fcode_out);
}

INSTANTIATE_TEST_SUITE_P(Table, PShift,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Shift{-7, 4, 1, 1}, Shift{7, -4, 1, 1},
                                                              Shift{31, 0, 2, 1}, Shift{-32, 0, 2, 1},
                                                              Shift{-33, 1, 2, 2}, Shift{0, 40, 3, 2}, Shift{-65, -3, 3, 3})));

TEST_P(PSearch, VectorDiffsUseThePredictorOfTheSlice) {
  Pictures t(160, 128);
  t.make_reference();
  displace_half(t, -5, 3);
  // Make the lower half move differently so predictors matter at the slice border.
  for (int y = 64; y < 128; ++y)
    for (int x = 0; x < 160; ++x) t.Y(t.cur, x, y) = t.h.y[ptrdiff_t(y - 1) * t.ew() + x + 1];
  t.current.motion_flags = kHalfFlags;
  const int slices = 2;
  search(t, slices);
  const int w = t.p.mb_width, h = t.p.mb_height;
  for (int y = 0; y < h; ++y) {
    const int bound = w * (((y * slices / h) * h + slices - 1) / slices);
    for (int x = 0; x < w; ++x) {
      const Macroblock& m = t.cur_mbs[size_t(y * w + x)];
      if (m.mode != QUOR_MODE_INTER) continue;
      const Vector p = get_pmv2(t.cur_mbs.data(), w, bound, x, y, 0);
      EXPECT_EQ(m.vector_diffs[0].x, m.vectors[0].x - p.x) << x << "," << y;
      EXPECT_EQ(m.vector_diffs[0].y, m.vectors[0].y - p.y) << x << "," << y;
    }
  }
  // Row 4 starts the second slice: its predictor ignores row 3.
  EXPECT_EQ(t.cur_mbs[size_t(4 * w)].vector_diffs[0].x, t.cur_mbs[size_t(4 * w)].vectors[0].x);
}

TEST_P(PSearch, FindsTheQuarterSampleTranslation) {
  const int dx = -13, dy = 7;
  Pictures t(176, 144);
  t.make_reference(0, true);
  displace_quarter(t, dx, dy);
  image_copy(&t.gmc, &t.ref, t.ew(), t.p.height);  // keep chroma comparable
  for (int y = 0; y < t.p.height / 2; ++y)
    for (int x = 0; x < t.p.width / 2; ++x) {
      t.U(t.cur, x, y) = t.U(t.ref, x - 2, y + 1);
      t.V(t.cur, x, y) = t.V(t.ref, x - 2, y + 1);
    }
  t.current.vol_flags = QUOR_VOL_QUARTER_SAMPLE;
  t.current.fcode = 2;
  t.current.motion_flags = kHalfFlags | QUOR_ME_QUARTERREFINE16;
  search(t);
  const int found = interior_count(t, 1, [&](const Macroblock& m) {
    return m.mode == QUOR_MODE_INTER && m.qvectors[0].x == dx && m.qvectors[0].y == dy;
  });
  EXPECT_EQ(found, (t.p.mb_width - 2) * (t.p.mb_height - 2));
  for (const Macroblock& m : t.cur_mbs) {
    // vectors keep the halved quarter vectors.
    EXPECT_EQ(m.vectors[0].x, m.qvectors[0].x / 2);
    EXPECT_EQ(m.vectors[0].y, m.qvectors[0].y / 2);
  }
  EXPECT_EQ(t.current.fcode, 1);  // |-13| and 7 fit in -32 ... 31
}

TEST_P(PSearch, FastRefineFindsTheQuarterSampleTranslationToo) {
  const int dx = 5, dy = -3;
  Pictures t(176, 144);
  t.make_reference(0, true);
  displace_quarter(t, dx, dy);
  t.current.vol_flags = QUOR_VOL_QUARTER_SAMPLE;
  t.current.motion_flags = kHalfFlags | QUOR_ME_QUARTERREFINE16 | QUOR_ME_FASTREFINE16;
  search(t);
  // The fast refinement probes fewer quarter positions: within one quarter sample.
  const int near = interior_count(t, 1, [&](const Macroblock& m) {
    return m.mode == QUOR_MODE_INTER && std::abs(m.qvectors[0].x - dx) <= 1 && std::abs(m.qvectors[0].y - dy) <= 1;
  });
  EXPECT_EQ(near, (t.p.mb_width - 2) * (t.p.mb_height - 2));

}

TEST_P(PSearch, FourVectorsWhereFourQuadrantsMeet) {
  // The picture's quadrants move apart; their borders cut macroblock column 4 and row 3 in
  // half, so those macroblocks need one vector per 8x8 block.
  // Whole-sample vectors (in half samples) and a whole-sample 16x16 stage: every 8x8 search
  // then starts on the grid its pattern walks.
  const Vector kQuadrant[4] = {{-4, 2}, {6, 2}, {0, -6}, {4, -4}};
  const int kSplitX = 72, kSplitY = 56;
  Pictures t(160, 128);
  t.make_reference();
  for (int y = 0; y < t.p.height; ++y)
    for (int x = 0; x < t.p.width; ++x) {
      const Vector v = kQuadrant[(x >= kSplitX ? 1 : 0) + (y >= kSplitY ? 2 : 0)];
      t.Y(t.cur, x, y) = half_sample(t, x, y, v);
    }
  // The previous frame moved the same way: its vectors (those of each macroblock's lower
  // left block) are the temporal candidates that bring the lower quadrants' vectors to
  // row 3 before any neighbour has them.
  const int w = t.p.mb_width;
  for (int y = 0; y < t.p.mb_height; ++y)
    for (int x = 0; x < w; ++x)
      t.ref_mbs[size_t(y * w + x)].vectors[0] = kQuadrant[(16 * x >= kSplitX ? 1 : 0) + (16 * y + 8 >= kSplitY ? 2 : 0)];
  t.current.vop_flags |= QUOR_VOP_FOUR_VECTORS;
  t.current.motion_flags = QUOR_ME_ADVDIAMOND16 | QUOR_ME_SEARCH8 | QUOR_ME_HALFREFINE8;
  search(t);
  int four = 0;
  for (int y = 0; y < t.p.mb_height; ++y)
    for (int x = 0; x < w; ++x) {
      const Macroblock& m = t.cur_mbs[size_t(y * w + x)];
      const bool split = x == kSplitX / 16 || y == kSplitY / 16;
      if (m.mode == QUOR_MODE_INTER4V) {
        ++four;
        for (int b = 0; b < 4; ++b) {
          const Vector p = get_pmv2(t.cur_mbs.data(), w, 0, x, y, b);
          EXPECT_EQ(m.vector_diffs[b].x, m.vectors[b].x - p.x);
          EXPECT_EQ(m.vector_diffs[b].y, m.vectors[b].y - p.y);
        }
      }
      if (x == 0 || y == 0) continue;  // fewer candidates at the first row and column
      if (!split) {
        const Vector v = kQuadrant[(16 * x >= kSplitX ? 1 : 0) + (16 * y >= kSplitY ? 2 : 0)];
        EXPECT_EQ(m.mode, QUOR_MODE_INTER) << x << "," << y;
        EXPECT_EQ(m.vectors[0].x, v.x) << x << "," << y;
        EXPECT_EQ(m.vectors[0].y, v.y) << x << "," << y;
        continue;
      }
      ASSERT_EQ(m.mode, QUOR_MODE_INTER4V) << x << "," << y;
      for (int b = 0; b < 4; ++b) {
        const int bx = 16 * x + 8 * (b & 1), by = 16 * y + 8 * (b >> 1);
        const Vector v = kQuadrant[(bx >= kSplitX ? 1 : 0) + (by >= kSplitY ? 2 : 0)];
        EXPECT_EQ(m.vectors[b].x, v.x) << x << "," << y << " block " << b;
        EXPECT_EQ(m.vectors[b].y, v.y) << x << "," << y << " block " << b;
      }
    }
  EXPECT_GE(four, t.p.mb_width + t.p.mb_height - 3);
  EXPECT_EQ(t.current.mv_count, 4 * four + (int(t.cur_mbs.size()) - four));
}

TEST_P(PSearch, VectorsStayInsideTheRangeOnNoise) {
  // Unrelated noise drives the search everywhere; no vector may leave the fcode range or
  // the area get_range allows (reads beyond it fail under the sanitizer build).
  for (int qpel = 0; qpel < 2; ++qpel) {
    Pictures t(80, 48);
    unsigned seed = 1 + qpel;
    auto rnd = [&seed] { return uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
    for (int y = 0; y < t.p.height; ++y)
      for (int x = 0; x < t.p.width; ++x) t.Y(t.ref, x, y) = rnd();
    t.finish_reference(0, qpel != 0);
    for (int y = 0; y < t.p.height; ++y)
      for (int x = 0; x < t.p.width; ++x) t.Y(t.cur, x, y) = rnd();
    t.current.vop_flags |= QUOR_VOP_FOUR_VECTORS;
    t.current.vol_flags = qpel ? QUOR_VOL_QUARTER_SAMPLE : 0;
    t.current.motion_flags = kHalfFlags | QUOR_ME_SEARCH8 | QUOR_ME_HALFREFINE8 | QUOR_ME_CHROMA_P |
                             QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8 | QUOR_ME_SQUARE8;
    for (Macroblock& m : t.cur_mbs) m.quant = 31;  // high lambda: long searches, intra avoided
    search(t);
    const int range = 16 << 1;  // fcode 1, in the stored units
    for (int y = 0; y < t.p.mb_height; ++y)
      for (int x = 0; x < t.p.mb_width; ++x) {
        const Macroblock& m = t.cur_mbs[size_t(y * t.p.mb_width + x)];
        for (int b = 0; b < 4; ++b) {
          const Vector v = qpel ? m.qvectors[b] : m.vectors[b];
          EXPECT_GE(v.x, -range);
          EXPECT_LT(v.x, range);
          EXPECT_GE(v.y, -range);
          EXPECT_LT(v.y, range);
          // At most one block beyond the picture (whole samples, rounded outward).
          const int unit = qpel ? 4 : 2;
          const int px = 16 * x + 8 * (b & 1), py = 16 * y + 8 * (b >> 1);
          EXPECT_GE(px * unit + v.x, -16 * unit);
          EXPECT_LE(px * unit + v.x, (t.p.width + 16) * unit);
          EXPECT_GE(py * unit + v.y, -16 * unit);
          EXPECT_LE(py * unit + v.y, (t.p.height + 16) * unit);
        }
      }
    EXPECT_EQ(t.current.fcode, 1);
  }
}

TEST_P(PSearch, RateDistortionModesDoubleTheEarlySkipFactor) {
  // Each 8x8 block differs by 8 in all: sad00 = 32 at quantizer 4, between 6 q and 12 q.
  for (bool rd : {false, true}) {
    Pictures t(64, 48);
    t.make_reference();
    t.copy_reference_to_current();
    for (int y = 0; y < t.p.height; y += 8)
      for (int x = 0; x < t.p.width; x += 8) t.Y(t.cur, x + 3, y + 4) = uint8_t(t.Y(t.cur, x + 3, y + 4) ^ 8) ;
    for (int y = 0; y < t.p.height; y += 8)
      for (int x = 0; x < t.p.width; x += 8) {
        const int d = std::abs(int(t.Y(t.cur, x + 3, y + 4)) - int(t.Y(t.ref, x + 3, y + 4)));
        ASSERT_EQ(d, 8);
      }
    if (rd) t.current.vop_flags |= QUOR_VOP_RD_MODES;
    search(t);
    for (const Macroblock& m : t.cur_mbs) {
      if (rd) EXPECT_EQ(m.mode, QUOR_MODE_NOT_CODED);
      else EXPECT_NE(m.mode, QUOR_MODE_NOT_CODED);
    }
  }
}

TEST_P(PSearch, ChromaSkipDecision) {
  Pictures t(32, 32);
  t.make_reference();
  t.copy_reference_to_current();
  const int q = 2;  // limit 44
  EXPECT_EQ(quor_me_SkipDecisionP(&t.cur, &t.ref, 1, 1, t.cs(), q), 1);
  t.U(t.cur, 8, 8) = uint8_t(t.U(t.ref, 8, 8) + 45);  // Cb alone above the limit
  EXPECT_EQ(quor_me_SkipDecisionP(&t.cur, &t.ref, 1, 1, t.cs(), q), 0);
  EXPECT_EQ(quor_me_SkipDecisionP(&t.cur, &t.ref, 0, 1, t.cs(), q), 1);  // another block
  t.U(t.cur, 8, 8) = uint8_t(t.U(t.ref, 8, 8) + 20);
  t.V(t.cur, 9, 9) = uint8_t(t.V(t.ref, 9, 9) + 24);  // 44: still passes
  EXPECT_EQ(quor_me_SkipDecisionP(&t.cur, &t.ref, 1, 1, t.cs(), q), 1);
  t.V(t.cur, 9, 9) = uint8_t(t.V(t.ref, 9, 9) + 25);
  EXPECT_EQ(quor_me_SkipDecisionP(&t.cur, &t.ref, 1, 1, t.cs(), q), 0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, PSearch, ::testing::Bool());

TEST(MotionFlags, Normalisation) {
  struct Case {
    uint32_t m, vop, vol, want;
  };
  const uint32_t all_rd = QUOR_ME_HALFREFINE16_RD | QUOR_ME_HALFREFINE8_RD | QUOR_ME_QUARTERREFINE16_RD |
                          QUOR_ME_QUARTERREFINE8_RD | QUOR_ME_SEARCH_RD;
  const Case cases[] = {
      // Rate-distortion bits need the rate-distortion mode decision.
      {all_rd | QUOR_ME_HALFREFINE16, QUOR_VOP_HALF_SAMPLE, QUOR_VOL_QUARTER_SAMPLE, QUOR_ME_HALFREFINE16},
      // SEARCH_RD implies the half and quarter RD refinements; with SEARCH8 the 8x8 ones too,
      // which replace the plain 8x8 refinements.
      {QUOR_ME_SEARCH_RD | QUOR_ME_SEARCH8 | QUOR_ME_HALFREFINE8 | QUOR_ME_QUARTERREFINE8 |
           QUOR_ME_QUARTERREFINE16,
       QUOR_VOP_RD_MODES | QUOR_VOP_HALF_SAMPLE, QUOR_VOL_QUARTER_SAMPLE,
       QUOR_ME_SEARCH_RD | QUOR_ME_SEARCH8 | all_rd},
      // Without quarter-sample motion the quarter bits go.
      {QUOR_ME_SEARCH_RD, QUOR_VOP_RD_MODES | QUOR_VOP_HALF_SAMPLE, 0,
       QUOR_ME_SEARCH_RD | QUOR_ME_HALFREFINE16_RD},
      // Without half samples: no half refinement, no extra starts.
      {QUOR_ME_HALFREFINE16 | QUOR_ME_HALFREFINE8 | QUOR_ME_EXTRASTARTS16 | QUOR_ME_ADVDIAMOND16, 0, 0,
       QUOR_ME_ADVDIAMOND16},
      // Luma only drops both chroma bits.
      {QUOR_ME_CHROMA_P | QUOR_ME_CHROMA_B | QUOR_ME_HALFREFINE16, QUOR_VOP_LUMA_ONLY | QUOR_VOP_HALF_SAMPLE, 0,
       QUOR_ME_HALFREFINE16},
      // Fast refinement replaces the rate-distortion half refinements.
      {QUOR_ME_SEARCH_RD | QUOR_ME_SEARCH8 | QUOR_ME_FASTREFINE16 | QUOR_ME_FASTREFINE8,
       QUOR_VOP_RD_MODES | QUOR_VOP_HALF_SAMPLE, QUOR_VOL_QUARTER_SAMPLE,
       QUOR_ME_SEARCH_RD | QUOR_ME_SEARCH8 | QUOR_ME_FASTREFINE16 | QUOR_ME_FASTREFINE8 |
           QUOR_ME_QUARTERREFINE16_RD | QUOR_ME_QUARTERREFINE8_RD},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeGoodMotionFlags(c.m, c.vop, c.vol), c.want) << std::hex << c.m;
}

}  // namespace
