/*
 * Checks the motion compensation of one macroblock against predictions worked out sample by sample
 * from the reference. Tests that compare residuals fill the pictures, save the current one, set
 * the macroblock's mode and vectors, and run the compensation, which replaces the current samples
 * by the prediction and writes the residual to the coefficients. The order matters, because after
 * the call the saved picture is the one source of the original samples. The same test bodies run
 * with two kernel selections, so both have to give bit-exact results.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kernels/kernel_table.h"
#include "motion/motion_comp.h"
#include "motion/motion_fixture.h"
#include "mc/reconstruction.h"
#include "utils/cpu.h"

namespace {

using namespace quor;
using motion_test::Pictures;

class Compensation : public ::testing::TestWithParam<bool> {
 protected:
  // True selects the kernels for the detected CPU flags, false passes QUOR_PROC_FORCE alone.
  void SetUp() override { init_kernels(GetParam() ? detect_cpu_flags() : QUOR_PROC_FORCE); }
  // Puts the detected kernels back, so that tests run later in the same process do not inherit the
  // forced selection.
  void TearDown() override { init_kernels(detect_cpu_flags()); }

  Pictures t{64, 48};
  // 0x5555 (21845) lies far outside the residual range of -255 to 255, so a coefficient left
  // unwritten cannot pass for a residual.
  std::vector<int16_t> coef = std::vector<int16_t>(6 * 64, 0x5555);
  // Has to stay below t: members are initialized in declaration order, and the size reads t.ew()
  // (192 * 17 bytes here).
  std::vector<uint8_t> scratch = std::vector<uint8_t>(size_t(t.ew()) * 17);
  Macroblock mb{};

  // The half-sample planes get their rounding here, so the half-sample test rebuilds the pictures
  // for each case. This also restores the current picture after an earlier compensation has
  // overwritten it.
  void SetUpPictures(int rounding) {
    t.make_reference(rounding);
    // The current picture: a different texture, so that residuals are not zero.
    for (int y = 0; y < t.p.height; ++y)
      for (int x = 0; x < t.p.width; ++x) t.Y(t.cur, x, y) = uint8_t((x * 7 + y * 13) & 255);
    for (int y = 0; y < t.p.height / 2; ++y)
      for (int x = 0; x < t.p.width / 2; ++x) {
        t.U(t.cur, x, y) = uint8_t(x * 3 + y);
        t.V(t.cur, x, y) = uint8_t(200 - x - y);
      }
  }
  // The caller owns the returned planes and has to release them with image_destroy and the same
  // edged width.
  Image original() {
    Image o;
    image_create(&o, t.ew(), t.p.edged_height);
    image_copy(&o, &t.cur, t.ew(), t.p.height);
    return o;
  }
  // x and y count macroblocks. The poison covers just this call: the test code before and after it
  // may touch the planes freely.
  void compensate(int x, int y, int qpel, int rounding) {
    t.poison();
    MBMotionCompensation(&mb, x, y, &t.ref, &t.h, &t.v, &t.hv, &t.gmc, &t.cur, coef.data(), t.p.width, t.p.height,
                         t.ew(), qpel, rounding, scratch.data());
    t.unpoison();
  }
  // cur now holds the prediction and coef the residual against the original: check both
  // against an expected prediction at macroblock (x, y).
  template <class LumaF, class ChromaF>
  void expect(const Image& o, int mx, int my, LumaF luma, ChromaF chroma) {
    // Blocks 0 to 3 are the luma quarters in raster order, 4 is U and 5 is V; block 3 of
    // macroblock (1, 1) starts at (24, 24). A failed ASSERT leaves only this helper, so the
    // calling test still frees its copy.
    for (int b = 0; b < 6; ++b)
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
          int want, orig, got;
          if (b < 4) {
            const int x = 16 * mx + 8 * (b & 1) + c, y = 16 * my + 8 * (b >> 1) + r;
            want = luma(x, y);
            orig = o.y[ptrdiff_t(y) * t.ew() + x];
            got = t.Y(t.cur, x, y);
          } else {
            const int x = 8 * mx + c, y = 8 * my + r;
            want = chroma(b - 4, x, y);
            orig = (b == 4 ? o.u : o.v)[ptrdiff_t(y) * t.cs() + x];
            got = b == 4 ? t.U(t.cur, x, y) : t.V(t.cur, x, y);
          }
          ASSERT_EQ(got, want) << "block " << b << " at " << r << "," << c;
          ASSERT_EQ(coef[size_t(64 * b + 8 * r + c)], orig - want) << "block " << b << " at " << r << "," << c;
        }
  }
  int R(int x, int y) { return t.Y(t.ref, x, y); }
  int C(int plane, int x, int y) { return plane ? t.V(t.ref, x, y) : t.U(t.ref, x, y); }
};

TEST_P(Compensation, ZeroVectorPredictsTheColocatedBlock) {
  SetUpPictures(0);
  Image o = original();
  mb.mode = QUOR_MODE_INTER;
  compensate(1, 1, 0, 0);
  expect(o, 1, 1, [&](int x, int y) { return R(x, y); }, [&](int p, int x, int y) { return C(p, x, y); });
  image_destroy(&o, t.ew());
}

TEST_P(Compensation, HalfSampleVectorsAndChromaRounding) {
  struct Case {
    Vector v;
    int rounding;
  };
  for (const Case& k : {Case{{-1, 0}, 0}, Case{{-1, 0}, 1}, Case{{3, -2}, 1}, Case{{-3, 5}, 0}, Case{{6, -4}, 0}}) {
    SetUpPictures(k.rounding);
    Image o = original();
    mb = Macroblock{};
    mb.mode = QUOR_MODE_INTER_Q;
    for (Vector& v : mb.vectors) v = k.v;
    compensate(2, 1, 0, k.rounding);
    const int r = k.rounding;
    // The shift floors negative values too, so the half bit points right or down: -1 splits into
    // -1 and 1, the mean of x - 1 and x, and -3 into -2 and 1.
    const int fx = k.v.x >> 1, fy = k.v.y >> 1, hx = k.v.x & 1, hy = k.v.y & 1;  // floor and half
    auto luma = [&](int x, int y) {
      const int a = R(x + fx, y + fy), b = R(x + fx + hx, y + fy), c = R(x + fx, y + fy + hy),
                d = R(x + fx + hx, y + fy + hy);
      // Rounding 1 lowers the bias: samples 10 and 11 average to 11 with r = 0 and to 10 with r =
      // 1.
      if (hx && hy) return (a + b + c + d + 2 - r) >> 2;
      if (hx) return (a + b + 1 - r) >> 1;
      if (hy) return (a + c + 1 - r) >> 1;
      return a;
    };
    // Chroma vector by the one-vector rule, in half chroma samples.
    const int cvx = (k.v.x >> 1) + (k.v.x & 3 ? ((k.v.x & 3) == 1 ? 1 : 0) : 0);
    // Quarter positions move to the half between them: 5 (remainder 1) gives 2 + 1 = 3, 3 gives 1,
    // and -3 (remainder 1) gives -2 + 1 = -1.
    const int cvy = (k.v.y >> 1) + (k.v.y & 3 ? ((k.v.y & 3) == 1 ? 1 : 0) : 0);
    auto chroma = [&](int p, int x, int y) {
      const int gx = cvx >> 1, gy = cvy >> 1, ix = cvx & 1, iy = cvy & 1;
      const int a = C(p, x + gx, y + gy), b = C(p, x + gx + ix, y + gy), c = C(p, x + gx, y + gy + iy),
                d = C(p, x + gx + ix, y + gy + iy);
      if (ix && iy) return (a + b + c + d + 2 - r) >> 2;
      if (ix) return (a + b + 1 - r) >> 1;
      if (iy) return (a + c + 1 - r) >> 1;
      return a;
    };
    expect(o, 2, 1, luma, chroma);
    image_destroy(&o, t.ew());
  }
}

TEST_P(Compensation, WholeSampleQuarterVectorsAndFourVectors) {
  SetUpPictures(0);
  Image o = original();
  // Quarter-sample vector (8, -4) is the whole-sample move (2, -1): read in place.
  mb.mode = QUOR_MODE_INTER;
  // The plain vectors stay zero, so the expected move can come only from qvectors.
  for (Vector& v : mb.qvectors) v = Vector{8, -4};
  compensate(1, 1, 1, 0);
  // Chroma: 8 / 2 = 4 half samples -> chroma 2 (one sample), -4 / 2 = -2 -> -1 (half).
  expect(o, 1, 1, [&](int x, int y) { return R(x + 2, y - 1); },
         [&](int p, int x, int y) { return (C(p, x + 1, y - 1) + C(p, x + 1, y) + 1) >> 1; });
  image_destroy(&o, t.ew());

  // Four whole-sample vectors; the chroma vector comes from their sum.
  SetUpPictures(0);
  o = original();
  mb = Macroblock{};
  mb.mode = QUOR_MODE_INTER4V;
  const Vector v[4] = {{2, 0}, {-4, 2}, {0, -2}, {6, 4}};  // sum (4, 4) -> chroma (1, 1)
  for (int i = 0; i < 4; ++i) mb.vectors[i] = v[i];
  compensate(1, 1, 0, 0);
  EXPECT_EQ(chroma_vector_four(v, false).x, 1);
  expect(o, 1, 1,
         [&](int x, int y) {
           // Picks the vector of the 8x8 quarter: sample (25, 17) gives 1 + 2 * 0 = 1, hence the
           // move (-2, 1). The vectors are all even, so halving them loses nothing.
           const int b = ((x - 16) >> 3) + 2 * ((y - 16) >> 3);
           return R(x + v[b].x / 2, y + v[b].y / 2);
         },
         [&](int p, int x, int y) {
           // One vector serves the whole chroma block, half a sample right and down, so four
           // neighbours are averaged.
           return (C(p, x, y) + C(p, x + 1, y) + C(p, x, y + 1) + C(p, x + 1, y + 1) + 2) >> 2;
         });
  image_destroy(&o, t.ew());
}

TEST_P(Compensation, QuarterSampleFractionsOfAFlatPictureStayFlat) {
  SetUpPictures(0);
  // Fills the border as well, for filters that reach past the picture. The half-sample planes
  // still hold the texture, so a prediction drawn from them would show.
  for (int y = -64; y < t.p.height + 64; ++y)
    for (int x = -64; x < t.ew() - 64; ++x) t.Y(t.ref, x, y) = 77;
  for (Vector q : {Vector{-1, -1}, Vector{1, 2}, Vector{3, -3}, Vector{-2, 1}}) {
    for (int four = 0; four < 2; ++four) {
      Image o = original();
      mb = Macroblock{};
      mb.mode = four ? QUOR_MODE_INTER4V : QUOR_MODE_INTER;
      for (Vector& v : mb.qvectors) v = q;
      compensate(1, 1, 1, 1);
      for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x) ASSERT_EQ(t.Y(t.cur, x, y), 77) << q.x << "," << q.y;
      image_destroy(&o, t.ew());
    }
  }
}

TEST_P(Compensation, NotCodedCopiesAndLeavesTheCoefficients) {
  SetUpPictures(0);
  mb.mode = QUOR_MODE_NOT_CODED;
  for (Vector& v : mb.vectors) v = Vector{5, 5};  // ignored
  // Macroblock (0, 2) covers luma rows 32 to 47 and chroma rows 16 to 23.
  compensate(0, 2, 0, 0);
  for (int16_t c : coef) ASSERT_EQ(c, 0x5555);
  for (int y = 32; y < 48; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(t.Y(t.cur, x, y), R(x, y));
  for (int y = 16; y < 24; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(t.U(t.cur, x, y), C(0, x, y));
}

TEST_P(Compensation, GlobalMotionUsesTheWarpedReference) {
  SetUpPictures(0);
  // Luma reaches 63 + 47 = 110 and chroma 3 * 31 = 93, so the stored bytes equal the unwrapped
  // values that the lambdas below return.
  for (int y = 0; y < t.p.height; ++y)
    for (int x = 0; x < t.p.width; ++x) t.Y(t.gmc, x, y) = uint8_t(x + y);
  for (int y = 0; y < t.p.height / 2; ++y)
    for (int x = 0; x < t.p.width / 2; ++x) t.U(t.gmc, x, y) = t.V(t.gmc, x, y) = uint8_t(3 * x);
  Image o = original();
  mb.mode = QUOR_MODE_INTER;
  mb.mcsel = 1;
  for (Vector& v : mb.vectors) v = Vector{7, 7};  // not read
  compensate(3, 2, 0, 0);
  expect(o, 3, 2, [](int x, int y) { return x + y; }, [](int, int x, int) { return 3 * x; });
  image_destroy(&o, t.ew());
}

TEST_P(Compensation, BidirectionalAverageOfTwoReferences) {
  SetUpPictures(0);
  Image o = original();
  // Same size as t, so the strides agree; the shifted texture makes a mix-up of the two references
  // visible.
  Pictures b(64, 48);
  b.make_reference(0, false, 31, 17);
  mb.mode = QUOR_MODE_INTERPOLATE;
  for (Vector& v : mb.vectors) v = Vector{2, 0};
  for (Vector& v : mb.b_vectors) v = Vector{0, -4};
  MBMotionCompensationBVOP(&t.p, 0, &mb, 1, 1, &t.cur, &t.ref, &t.h, &t.v, &t.hv, &b.ref, &b.h, &b.v, &b.hv,
                           coef.data(), scratch.data());
  auto B = [&](int x, int y) { return int(b.Y(b.ref, x, y)); };
  auto BC = [&](int p, int x, int y) { return int(p ? b.V(b.ref, x, y) : b.U(b.ref, x, y)); };
  // Chroma: forward (1, 0) half samples -> half right; backward (0, -2) -> one up.
  expect(o, 1, 1, [&](int x, int y) { return (R(x + 1, y) + B(x, y - 2) + 1) >> 1; },
         [&](int p, int x, int y) {
           // Two roundings follow each other: 10 and 11 give 11, and 11 with a backward 10 gives
           // 11, where rounding the exact mean of 10.25 once would give 10.
           const int f = (C(p, x, y) + C(p, x + 1, y) + 1) >> 1;
           return (f + BC(p, x, y - 1) + 1) >> 1;
         });
  image_destroy(&o, t.ew());
}

INSTANTIATE_TEST_SUITE_P(Kernels, Compensation, ::testing::Bool());

}  // namespace
