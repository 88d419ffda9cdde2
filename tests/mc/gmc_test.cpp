#include "mc/gmc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/kernel_table.h"
#include "motion/estimation_gmc.h"
#include "quor.h"
#include "records.h"
#include "utils/cpu.h"

namespace {

using quor::GmcParameters;
using quor::Vector;

// A plane of w x h samples with `margin` samples on every side, filled by f(x, y) (x, y may be
// negative or beyond the picture); tight, so sanitizer builds catch any read past the margin.
struct Plane {
  int width, height, margin, stride;
  std::vector<uint8_t> mem;
  template <class F>
  Plane(int w, int h, int m, F f) : width(w), height(h), margin(m), stride(w + 2 * m),
        mem(static_cast<size_t>(w + 2 * m) * (h + 2 * m)) {
    for (int y = -m; y < h + m; ++y)
      for (int x = -m; x < w + m; ++x) mem[static_cast<size_t>(y + m) * stride + x + m] = static_cast<uint8_t>(f(x, y));
  }
  const uint8_t* origin() const { return mem.data() + static_cast<size_t>(margin) * stride + margin; }
  int at(int x, int y) const { return origin()[static_cast<ptrdiff_t>(y) * stride + x]; }
};

GmcParameters prepare(int n, int accuracy, Vector p0, Vector p1, Vector p2, int w, int h) {
  const Vector pts[3] = {p0, p1, p2};
  GmcParameters g;
  generate_GMCparameters(n, accuracy, pts, w, h, &g);
  return g;
}

// Runs on the reference predictors and on those the processor selects.
class Gmc : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { quor::init_kernels(GetParam() ? quor::detect_cpu_flags() : QUOR_PROC_FORCE); }
  void TearDown() override { quor::init_kernels(quor::detect_cpu_flags()); }
};

TEST_P(Gmc, ZeroWarpUsesTheOnePointFormAndCopiesTheReference) {
  const Plane ref(48, 32, 32, [](int x, int y) { return (x * 7 + y * 13) & 255; });
  for (int n : {0, 1, 2, 3}) {
    const GmcParameters g = prepare(n, 3, {0, 0}, {0, 0}, {0, 0}, 48, 32);
    EXPECT_EQ(g.predict_16x16, quor::Predict_1pt_16x16_C);
    EXPECT_EQ(g.get_average_mv, quor::get_average_mv_1pt_C);
    EXPECT_EQ(g.origin_u | g.origin_v | g.chroma_origin_u | g.chroma_origin_v, 0);
    for (int r = 0; r < 2; ++r) {
      uint8_t dst[16 * 16];
      g.predict_16x16(&g, dst, ref.origin(), 16, ref.stride, 2, 1, r);
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) ASSERT_EQ(dst[i * 16 + j], ref.at(32 + j, 16 + i)) << "n " << n << " r " << r;
    }
  }
}

TEST_P(Gmc, TranslationEqualsThePlainMotionCompensatedBlock) {
  const Plane ref(96, 64, 64, [](int x, int y) { return (x * x + 3 * y * y + x * y) & 255; });
  const Plane cu(48, 32, 32, [](int x, int y) { return (x * 5 + y * y) & 255; });
  const Plane cv(48, 32, 32, [](int x, int y) { return (x * x + y * 9) & 255; });
  // Half-sample displacements: the bilinear weights reduce to the half-sample averages.
  auto half_sample = [](const Plane& p, int x2, int y2, int r) {
    const int x = x2 >> 1, y = y2 >> 1;
    const int a = p.at(x, y), b = p.at(x + 1, y), c = p.at(x, y + 1), d = p.at(x + 1, y + 1);
    if ((x2 & 1) && (y2 & 1)) return (a + b + c + d + 2 - r) >> 2;
    if (x2 & 1) return (a + b + 1 - r) >> 1;
    if (y2 & 1) return (a + c + 1 - r) >> 1;
    return a;
  };
  for (Vector d : {Vector{5, -3}, Vector{-8, 6}, Vector{1, 1}, Vector{-7, 0}, Vector{0, 11}}) {
    GmcParameters g = prepare(3, 3, d, {0, 0}, {0, 0}, 96, 64);
    ASSERT_EQ(g.origin_u, 8 * d.x);
    ASSERT_EQ(g.origin_v, 8 * d.y);
    // The same translation in the general form: unit gradients (1 << 20 at accuracy 3).
    GmcParameters general = g;
    general.du_dx = general.dv_dy = 1 << 20;
    general.du_dy = general.dv_dx = 0;
    general.origin_u = (d.x << 19) + 32768;
    general.origin_v = (d.y << 19) + 32768;
    for (int r = 0; r < 2; ++r) {
      uint8_t one[16 * 16], gen[16 * 16];
      g.predict_16x16(&g, one, ref.origin(), 16, ref.stride, 2, 1, r);
      quor::Predict_16x16_func(&general, gen, ref.origin(), 16, ref.stride, 2, 1, r);
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
          const int expected = half_sample(ref, 2 * (32 + j) + d.x, 2 * (16 + i) + d.y, r);
          ASSERT_EQ(one[i * 16 + j], expected) << d.x << "," << d.y << " r" << r;
          ASSERT_EQ(gen[i * 16 + j], expected) << "general " << d.x << "," << d.y << " r" << r;
        }
      // Chroma moves by half the luma vector, an odd luma value rounding to the half sample.
      const Vector c = {(d.x & 1) | (d.x >> 1), (d.y & 1) | (d.y >> 1)};
      uint8_t du[64], dv[64];
      g.predict_8x8(&g, du, cu.origin(), dv, cv.origin(), 8, cu.stride, 2, 1, r);
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
          ASSERT_EQ(du[i * 8 + j], half_sample(cu, 2 * (16 + j) + c.x, 2 * (8 + i) + c.y, r));
          ASSERT_EQ(dv[i * 8 + j], half_sample(cv, 2 * (16 + j) + c.x, 2 * (8 + i) + c.y, r));
        }
    }
  }
}

TEST(GmcParameters, HandComputedWarps) {
  struct Case {
    const char* what;
    int n, w, h;
    Vector p0, p1, p2;
    int du_dx, du_dy, dv_dx, dv_dy, origin_u, origin_v, chroma_u, chroma_v;
  } cases[] = {
      // Zoom by 1.5: (W, 0) moves 128 samples further than the origin.
      {"zoom", 2, 256, 256, {0, 0}, {256, 0}, {0, 0}, 1572864, 0, 0, 1572864, 32768, 32768, 163840, 163840},
      // Three points, rotation-like: du_dx and dv_dy unit, dv_dx and -du_dy 1/16.
      {"3 points", 3, 256, 256, {2, 4}, {0, 32}, {-32, 0}, 1048576, -65536, 65536, 1048576, 1081344, 2129920,
       540672, 1097728},
      // Two points on QCIF: rounding of 6144 / 176 up and of -10240 / 176 toward zero.
      {"2 points QCIF", 2, 176, 144, {0, 0}, {3, -5}, {0, 0}, 1057536, 14848, -14848, 1057536, 32768, 32768,
       (1057536 + 14848 - 1048576 + 131072) >> 2, (-14848 + 1057536 - 1048576 + 131072) >> 2},
      // Three points, picture taller than wide: the x gradients take the larger exponent.
      {"3 points tall", 3, 100, 300, {0, 0}, {10, 0}, {0, 6}, 1100800, 0, 0, 1059072, 32768, 32768,
       (1100800 - 1048576 + 131072) >> 2, (1059072 - 1048576 + 131072) >> 2},
  };
  for (const Case& c : cases) {
    const GmcParameters g = prepare(c.n, 3, c.p0, c.p1, c.p2, c.w, c.h);
    EXPECT_EQ(g.num_points, c.n) << c.what;
    EXPECT_EQ(g.limit_u, 16 * c.w) << c.what;
    EXPECT_EQ(g.limit_v, 16 * c.h) << c.what;
    EXPECT_EQ(g.du_dx, c.du_dx) << c.what;
    EXPECT_EQ(g.du_dy, c.du_dy) << c.what;
    EXPECT_EQ(g.dv_dx, c.dv_dx) << c.what;
    EXPECT_EQ(g.dv_dy, c.dv_dy) << c.what;
    EXPECT_EQ(g.origin_u, c.origin_u) << c.what;
    EXPECT_EQ(g.origin_v, c.origin_v) << c.what;
    EXPECT_EQ(g.chroma_origin_u, c.chroma_u) << c.what;
    EXPECT_EQ(g.chroma_origin_v, c.chroma_v) << c.what;
    EXPECT_EQ(g.predict_16x16, quor::Predict_16x16_func) << c.what;
    EXPECT_EQ(g.get_average_mv, quor::get_average_mv_C) << c.what;
  }
  // One point: sixteenths; chroma takes half, with the lowest bit kept.
  const GmcParameters t = prepare(1, 3, {5, -3}, {9, 9}, {9, 9}, 64, 64);
  EXPECT_EQ(t.predict_8x8, quor::Predict_1pt_8x8_C);
  EXPECT_EQ(t.origin_u, 40);
  EXPECT_EQ(t.origin_v, -24);
  EXPECT_EQ(t.chroma_origin_u, 24);
  EXPECT_EQ(t.chroma_origin_v, -8);
}

TEST_P(Gmc, ZoomSamplesTheScaledPositions) {
  const Plane ref(256, 256, 64, [](int x, int y) { return (x + 2 * y) & 255; });
  const GmcParameters g = prepare(2, 3, {0, 0}, {256, 0}, {0, 0}, 256, 256);
  for (int r = 0; r < 2; ++r) {
    uint8_t dst[256];
    g.predict_16x16(&g, dst, ref.origin(), 16, ref.stride, 1, 1, r);
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) {
        // Sample (X, Y) comes from (1.5 X, 1.5 Y) of the ramp x + 2y: 1.5 X + 3 Y, an odd X
        // giving a half that rounds up unless R = 1.
        const int X = 16 + j, Y = 16 + i;
        const int whole = (3 * X) / 2 + 3 * Y;
        ASSERT_EQ(dst[i * 16 + j], whole + ((X & 1) && r == 0 ? 1 : 0)) << X << "," << Y << " r" << r;
      }
  }
  Vector v;
  g.get_average_mv(&g, &v, 1, 1, 0);
  EXPECT_EQ(v.x, 24);  // mean displacement 11.75 samples = 23.5 half samples, rounded away from 0
  EXPECT_EQ(v.y, 24);
  g.get_average_mv(&g, &v, 1, 1, 1);
  EXPECT_EQ(v.x, 47);
  g.get_average_mv(&g, &v, 0, 0, 0);
  EXPECT_EQ(v.x, 8);  // 7.5 samples / 2 mean: (1.5 - 1) x 7.5 = 3.75 samples = 7.5 half samples -> 8
}

// Degenerate gradients put every sample at the origin, to probe the clamping of one axis.
TEST_P(Gmc, PositionsAtAndBeyondTheLimitsAreNotInterpolated) {
  const int w = 37, h = 23;  // odd picture
  const Plane ref(w, h, 16, [](int x, int y) { return (x * 11 + y * 29 + 7) & 255; });
  GmcParameters g = prepare(3, 3, {0, 0}, {1, 0}, {0, 0}, w, h);
  g.du_dx = g.du_dy = g.dv_dx = g.dv_dy = 0;
  struct Case {
    int pu, pv;    // sixteenths
    int x, y;      // sample taken
    int fx, fy;    // remaining fractions
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {-5000, -1, 0, 0, 0, 0},
      {16 * w, 16 * h, w, h, 0, 0},
      {16 * w + 1, 16 * h + 1, w, h, 0, 0},  // limit + 1 takes the limit's sample
      {30000, 5, w, 0, 0, 5},
      {1, 16 * h - 3, 0, h - 1, 1, 13},
      {37, 0, 2, 0, 5, 0},
  };
  for (const Case& c : cases) {
    g.origin_u = c.pu * 65536;
    g.origin_v = c.pv * 65536;
    for (int r = 0; r < 2; ++r) {
      uint8_t dst[256];
      quor::Predict_16x16_func(&g, dst, ref.origin(), 16, ref.stride, 0, 0, r);
      const int top = (16 - c.fx) * ref.at(c.x, c.y) + c.fx * ref.at(c.x + 1, c.y);
      const int bottom = (16 - c.fx) * ref.at(c.x, c.y + 1) + c.fx * ref.at(c.x + 1, c.y + 1);
      const int expected = ((16 - c.fy) * top + c.fy * bottom + 128 - r) >> 8;
      for (int k = 0; k < 256; ++k) ASSERT_EQ(dst[k], expected) << c.pu << "," << c.pv << " r" << r;
    }
  }
}

TEST(GmcAverage, HalvesRoundAwayFromZero) {
  GmcParameters g = prepare(3, 3, {0, 0}, {1, 0}, {0, 0}, 64, 64);
  g.du_dx = g.dv_dy = 1 << 20;
  g.du_dy = g.dv_dx = 0;
  struct Case {
    int offset;  // warp units (1/16 sample) added to every position
    int qpel, expected;
  } cases[] = {
      {4, 0, 1}, {-4, 0, -1}, {0, 0, 0}, {3, 0, 0}, {-3, 0, 0}, {12, 0, 2}, {-12, 0, -2},
      {4, 1, 1}, {2, 1, 1},   {-2, 1, -1}, {1, 1, 0}, {16, 0, 2},
  };
  for (const Case& c : cases) {
    g.origin_u = (c.offset << 16) + 32768;
    g.origin_v = (-c.offset << 16) + 32768;
    Vector v;
    quor::get_average_mv_C(&g, &v, 3, 2, c.qpel);
    EXPECT_EQ(v.x, c.expected) << c.offset << " qpel " << c.qpel;
    EXPECT_EQ(v.y, -c.expected) << c.offset << " qpel " << c.qpel;
  }
  struct OnePoint {
    int origin, qpel, expected;
  } one[] = {{40, 0, 5}, {-24, 0, -3}, {40, 1, 10}, {4, 0, 1}, {-4, 0, -1}, {3, 0, 0}, {0, 1, 0}};
  for (const OnePoint& c : one) {
    GmcParameters t = g;
    t.origin_u = c.origin;
    t.origin_v = -c.origin;
    Vector v;
    quor::get_average_mv_1pt_C(&t, &v, 7, 7, c.qpel);
    EXPECT_EQ(v.x, c.expected) << c.origin;
    EXPECT_EQ(v.y, -c.expected) << c.origin;
  }
}

TEST(GmcSanitize, LimitsToTheFcodeRange) {
  struct Case {
    int value, fcode, expected;
  } cases[] = {{-33, 1, -32}, {-32, 1, -32}, {31, 1, 31}, {32, 1, 31}, {1000, 1, 31}, {0, 1, 0},
               {-129, 3, -128}, {127, 3, 127}, {128, 3, 127}, {-5000, 7, -2048}, {2047, 7, 2047}};
  for (const Case& c : cases) EXPECT_EQ(quor::gmc_sanitize(c.value, c.fcode), c.expected) << c.value;
}

TEST_P(Gmc, GmcImageWarpsEveryMacroblockAndSetsSanitizedVectors) {
  const int mbw = 3, mbh = 2, w = 16 * mbw, h = 16 * mbh;
  const Plane y(w, h, 64, [](int x, int yy) { return (x * 3 + yy * 5) & 255; });
  const Plane u(w / 2, h / 2, 32, [](int x, int yy) { return (x * 7 + yy) & 255; });
  const Plane v(w / 2, h / 2, 32, [](int x, int yy) { return (x + yy * 9) & 255; });
  const int stride = y.stride, cstride = u.stride;
  std::vector<uint8_t> ty(static_cast<size_t>(stride) * h), tu(static_cast<size_t>(cstride) * h / 2),
      tv(static_cast<size_t>(cstride) * h / 2);
  quor::Image reference{const_cast<uint8_t*>(y.origin()), const_cast<uint8_t*>(u.origin()),
                        const_cast<uint8_t*>(v.origin())};
  quor::Image target{ty.data(), tu.data(), tv.data()};
  for (Vector p1 : {Vector{0, 0}, Vector{6, -4}}) {
    const GmcParameters g = prepare(3, 3, {90, -3}, p1, {4, 6}, w, h);
    std::vector<quor::Macroblock> mbs(mbw * mbh);
    for (auto& mb : mbs) mb.mcsel = 1;
    quor::generate_GMCimage(&g, &reference, mbw, mbh, stride, cstride, 1, 0, 1, mbs.data(), &target);
    for (int my = 0; my < mbh; ++my)
      for (int mx = 0; mx < mbw; ++mx) {
        uint8_t block[256], bu[64], bv[64];
        g.predict_16x16(&g, block, y.origin(), 16, stride, mx, my, 1);
        g.predict_8x8(&g, bu, u.origin(), bv, v.origin(), 8, cstride, mx, my, 1);
        for (int i = 0; i < 16; ++i)
          for (int j = 0; j < 16; ++j) ASSERT_EQ(ty[(16 * my + i) * stride + 16 * mx + j], block[i * 16 + j]);
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 8; ++j) {
            ASSERT_EQ(tu[(8 * my + i) * cstride + 8 * mx + j], bu[i * 8 + j]);
            ASSERT_EQ(tv[(8 * my + i) * cstride + 8 * mx + j], bv[i * 8 + j]);
          }
        Vector avg;
        g.get_average_mv(&g, &avg, mx, my, 0);
        const quor::Macroblock& mb = mbs[my * mbw + mx];
        EXPECT_EQ(mb.gmc_vector.x, quor::gmc_sanitize(avg.x, 1));
        EXPECT_EQ(mb.gmc_vector.y, quor::gmc_sanitize(avg.y, 1));
        EXPECT_EQ(mb.mcsel, 0);
      }
    EXPECT_EQ(mbs[0].gmc_vector.x, 31);  // 90 half samples, beyond fcode 1
    // Without a target only the vectors are written.
    std::vector<quor::Macroblock> again(mbw * mbh);
    quor::generate_GMCimage(&g, &reference, mbw, mbh, stride, cstride, 1, 0, 1, again.data(), nullptr);
    EXPECT_EQ(again[5].gmc_vector.x, mbs[5].gmc_vector.x);
  }
}

// Extreme warp points on odd and very large pictures: the position arithmetic must not
// overflow (the sanitizer build aborts on it) and every read must stay within the margins the
// predictors are documented to need (16 luma / 8 chroma samples around the picture, plus the
// 3 samples the SIMD forms read past a used column): the planes here have exactly 19 and 11.
TEST_P(Gmc, ExtremeWarpsStayInsideTheMarginsWithoutOverflow) {
  struct Size {
    int w, h;
  } sizes[] = {{37, 23}, {1, 1}, {17, 33}, {8191, 17}, {19, 8191}, {4096, 20}};
  const int extremes[] = {-16383, -1, 0, 1, 16383};
  for (const Size& s : sizes) {
    const Plane ref(s.w, s.h, 19, [](int x, int y) { return (x ^ y) & 255; });
    const int cw = (s.w + 1) / 2, ch = (s.h + 1) / 2;
    const Plane cu(cw, ch, 11, [](int x, int y) { return (x + y) & 255; });
    const Plane cv(cw, ch, 11, [](int x, int y) { return (x - y) & 255; });
    const int mbw = (s.w + 15) / 16, mbh = (s.h + 15) / 16;
    int iter = 0;
    for (int accuracy = 0; accuracy < 4; ++accuracy)
      for (int n = 1; n <= 3; ++n)
        for (int a : extremes)
          for (int b : extremes) {
            ++iter;
            const GmcParameters g = prepare(n, accuracy, {a, -b}, {b, a}, {-a, b}, s.w, s.h);
            // Corners, plus one macroblock inside.
            const int xs[] = {0, mbw - 1, (iter * 7) % mbw};
            const int ys[] = {0, mbh - 1, (iter * 3) % mbh};
            for (int x : xs)
              for (int y : ys) {
                uint8_t dst[256], du[64], dv[64], ref_dst[256];
                g.predict_16x16(&g, dst, ref.origin(), 16, ref.stride, x, y, iter & 1);
                g.predict_8x8(&g, du, cu.origin(), dv, cv.origin(), 8, cu.stride, x, y, iter & 1);
                if (g.predict_16x16 != quor::Predict_1pt_16x16_C) {
                  quor::Predict_16x16_C(&g, ref_dst, ref.origin(), 16, ref.stride, x, y, iter & 1);
                  ASSERT_EQ(std::memcmp(dst, ref_dst, sizeof dst), 0) << s.w << "x" << s.h;
                }
                Vector v;
                g.get_average_mv(&g, &v, x, y, iter & 1);
                EXPECT_GE(quor::gmc_sanitize(v.x, 3), -128);
              }
          }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Gmc, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Selected" : "Reference"; });

}  // namespace
