#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "motion/estimation_gmc.h"
#include "motion/motion_fixture.h"

namespace {

using namespace quor;
using motion_test::Pictures;
using motion_test::texture;

// Similarity motion in half samples: vx = a + b x + c y, vy = d - c x + b y.
struct Motion {
  double a, b, c, d;
};

// Current luma = the reference texture sampled where the motion model points.
void make_moving(Pictures& t, Motion m) {
  t.make_reference();
  for (int y = 0; y < t.p.height; ++y)
    for (int x = 0; x < t.p.width; ++x) {
      const double vx = m.a + m.b * x + m.c * y, vy = m.d - m.c * x + m.b * y;
      t.Y(t.cur, x, y) = texture(x + vx / 2, y + vy / 2);
    }
  t.current.image = t.cur;
}

void estimate(Pictures& t, Vector pts[3], uint32_t motion_flags = 0) {
  t.current.motion_flags = static_cast<int32_t>(motion_flags);
  t.poison();
  GlobalMotionEst(pts, &t.p, &t.current, &t.reference, &t.h, &t.v, &t.hv, 1);
  t.unpoison();
}

int marked(const Pictures& t) {
  int n = 0;
  for (const Macroblock& m : t.cur_mbs) n += m.mcsel;
  return n;
}

TEST(GlobalMotionEst, RecoversPanZoomAndRotation) {
  const Motion cases[] = {{6, 0, 0, -4}, {3, 0.012, 0, -2}, {-5, 0, 0.008, 7}, {2, -0.01, -0.006, 1}};
  for (const Motion& m : cases) {
    Pictures t(352, 288);
    make_moving(t, m);
    Vector pts[3];
    estimate(t, pts);
    SCOPED_TRACE(::testing::Message() << "motion " << m.a << " " << m.b << " " << m.c << " " << m.d);
    EXPECT_NEAR(pts[0].x, m.a, 1.0);
    EXPECT_NEAR(pts[0].y, m.d, 1.0);
    // The local vectors are whole half samples: the zoom and rotation across the width come out
    // within about one and a half.
    EXPECT_NEAR(pts[1].x, m.b * 352, 1.6);
    EXPECT_NEAR(pts[1].y, -m.c * 352, 1.6);
    EXPECT_EQ(pts[2].x, -pts[1].y);
    EXPECT_EQ(pts[2].y, pts[1].x);
    ASSERT_GT(marked(t), 8);

    // The warp beats the local analysis somewhere, and refining never makes it worse.
    std::vector<uint8_t> scratch(size_t(t.ew()) * 16);
    const int32_t sad =
        globalSAD(pts, &t.p, t.current.macroblocks, t.current.rounding_type, &t.ref, &t.cur, scratch.data());
    EXPECT_LE(sad, 0);
    const int32_t refined =
        GlobalMotionEstRefine(pts, &t.p, t.current.macroblocks, t.current.rounding_type, &t.reference, &t.cur, &t.ref,
                              scratch.data());
    EXPECT_LE(refined, sad);
    EXPECT_EQ(refined,
              globalSAD(pts, &t.p, t.current.macroblocks, t.current.rounding_type, &t.ref, &t.cur, scratch.data()));
  }
}

// A pure pan marks every inner macroblock (20 x 16 of 22 x 18, more than a quarter): thinned.
TEST(GlobalMotionEst, ManyMarksAreThinned) {
  Pictures t(352, 288);
  make_moving(t, {4, 0, 0, 2});
  Vector pts[3];
  estimate(t, pts);
  EXPECT_EQ(pts[0].x, 4);
  EXPECT_EQ(pts[0].y, 2);
  const int w = t.p.mb_width;
  EXPECT_GE(marked(t), 20 * 16 / 4);
  for (int y = 0; y < t.p.mb_height; ++y)
    for (int x = 0; x < w; ++x) {
      if (!t.cur_mbs[size_t(y * w + x)].mcsel) continue;
      if (x > 0) {
        EXPECT_FALSE(t.cur_mbs[size_t(y * w + x - 1)].mcsel) << x << "," << y;
      }
      if (y > 0) {
        EXPECT_FALSE(t.cur_mbs[size_t((y - 1) * w + x)].mcsel) << x << "," << y;
      }
    }
}

// Too small for inner macroblocks, or flat: the zero warp, with or without the fallback.
TEST(GlobalMotionEst, NothingToFitGivesZeroWarp) {
  struct Case {
    int width, height;
    bool flat;
  };
  for (const Case c : {Case{32, 288, false}, Case{352, 32, false}, Case{96, 80, true}}) {
    for (uint32_t flags : {0u, uint32_t(QUOR_ME_GME_REFINE)}) {
      Pictures t(c.width, c.height);
      if (c.flat) {
        for (int y = 0; y < c.height; ++y)
          for (int x = 0; x < c.width; ++x) t.Y(t.ref, x, y) = t.Y(t.cur, x, y) = 90;
        t.finish_reference();
      } else {
        make_moving(t, {5, 0, 0, 3});
      }
      Vector pts[3] = {{9, 9}, {9, 9}, {9, 9}};
      estimate(t, pts, flags);
      for (const Vector& v : pts) {
        EXPECT_EQ(v.x, 0) << c.width << "x" << c.height << " flags " << flags;
        EXPECT_EQ(v.y, 0);
      }
    }
  }
}

// Incoherent local motion leaves the fallback: the mean vector of the textured macroblocks.
TEST(GlobalMotionEst, FallbackAveragesTexturedVectors) {
  Pictures t(160, 128);
  t.make_reference();
  // A new texture: no vector field fits one model.
  for (int y = 0; y < t.p.height; ++y)
    for (int x = 0; x < t.p.width; ++x) t.Y(t.cur, x, y) = texture(3.7 * x + 1000, 2.9 * y + 500);
  t.current.image = t.cur;
  Vector pts[3];
  estimate(t, pts, QUOR_ME_GME_REFINE);
  int64_t sx = 0, sy = 0;
  int n = 0;
  for (int y = 1; y < t.p.mb_height - 1; ++y)
    for (int x = 1; x < t.p.mb_width - 1; ++x) {
      const Macroblock& m = t.cur_mbs[size_t(y * t.p.mb_width + x)];
      sx += m.vectors[0].x;
      sy += m.vectors[0].y;
      ++n;
    }
  EXPECT_EQ(pts[0].x, int(sx / n));
  EXPECT_EQ(pts[0].y, int(sy / n));
  EXPECT_EQ(pts[1].x, 0);
  EXPECT_EQ(pts[2].y, 0);
}

TEST(GlobalMotionEstRefine, StaysWithinTheCodableRange) {
  Pictures t(96, 80);
  make_moving(t, {2, 0, 0, 2});
  for (Macroblock& m : t.cur_mbs) {
    m.mcsel = 1;
    m.mb_cost = 65535;  // every warp beats it: the refinement keeps probing
  }
  std::vector<uint8_t> scratch(size_t(t.ew()) * 16);
  Vector pts[3] = {{kWarpLimit, -kWarpLimit}, {kWarpLimit, kWarpLimit}, {-kWarpLimit, kWarpLimit}};
  GlobalMotionEstRefine(pts, &t.p, t.current.macroblocks, t.current.rounding_type, &t.reference, &t.cur, &t.ref,
                        scratch.data());
  for (const Vector& v : pts) {
    EXPECT_LE(std::abs(v.x), kWarpLimit);
    EXPECT_LE(std::abs(v.y), kWarpLimit);
  }
}

TEST(GlobalSAD, NoMarkedMacroblockGivesZero) {
  Pictures t(64, 48);
  make_moving(t, {1, 0, 0, 1});
  for (Macroblock& m : t.cur_mbs) m.mcsel = 0;
  std::vector<uint8_t> scratch(size_t(t.ew()) * 16);
  const Vector pts[3] = {{1, 1}, {2, 0}, {0, 2}};
  EXPECT_EQ(globalSAD(pts, &t.p, t.current.macroblocks, t.current.rounding_type, &t.ref, &t.cur, scratch.data()),
            0);
}

}  // namespace
