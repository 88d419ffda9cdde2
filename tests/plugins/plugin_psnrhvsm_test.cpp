#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "image/image.h"
#include "pixel/psnr.h"
#include "plugins/plugin_test_util.h"
#include "plugins/plugins.h"

using namespace quor;

namespace {

// The JPEG luminance quantization table: the published metric's contrast sensitivity is
// 25.73509 / q and its masking weight (10 / q)^2.
constexpr int kJpegLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// Orthonormal 8x8 DCT-II.
void dct8x8(const double in[64], double out[64]) {
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      double s = 0;
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
          s += in[i * 8 + j] * std::cos((2 * i + 1) * u * M_PI / 16) * std::cos((2 * j + 1) * v * M_PI / 16);
      out[u * 8 + v] = s * (u ? 0.5 : std::sqrt(0.125)) * (v ? 0.5 : std::sqrt(0.125));
    }
}

// Sum of squared deviations from the mean times n / (n - 1) when sample is set (a sample
// variance times the count, as published), else plain.
double spread(const double* b, int x0, int y0, int n, bool sample) {
  double m = 0, s = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m += b[(y0 + i) * 8 + x0 + j];
  m /= n * n;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) s += (b[(y0 + i) * 8 + x0 + j] - m) * (b[(y0 + i) * 8 + x0 + j] - m);
  return sample ? s * n * n / (n * n - 1) : s;
}

double mask_of(const double* pix, const double* dct, bool sample) {
  double m = 0;
  for (int i = 1; i < 64; ++i) m += dct[i] * dct[i] * (10.0 / kJpegLuma[i]) * (10.0 / kJpegLuma[i]);
  double pop = spread(pix, 0, 0, 8, sample);
  if (pop != 0)
    pop = (spread(pix, 0, 0, 4, sample) + spread(pix, 4, 0, 4, sample) + spread(pix, 0, 4, 4, sample) +
           spread(pix, 4, 4, 4, sample)) / pop;
  return std::sqrt(m * pop) / 32;
}

// PSNR-HVS-M of one plane (w x h, full 8x8 blocks), written out from its published definition.
double published(const uint8_t* a, const uint8_t* b, int stride, int w, int h, bool sample = true,
                 bool integer_dct = false) {
  double sum = 0;
  int coefficients = 0;
  for (int by = 0; by + 8 <= h; by += 8)
    for (int bx = 0; bx + 8 <= w; bx += 8) {
      double pa[64], pb[64], da[64], db[64];
      for (int i = 0; i < 64; ++i) {
        pa[i] = a[(by + i / 8) * stride + bx + i % 8];
        pb[i] = b[(by + i / 8) * stride + bx + i % 8];
      }
      dct8x8(pa, da);
      dct8x8(pb, db);
      if (integer_dct)
        for (int i = 0; i < 64; ++i) {
          da[i] = std::round(da[i]);
          db[i] = std::round(db[i]);
        }
      const double mask = std::max(mask_of(pa, da, sample), mask_of(pb, db, sample));
      for (int i = 0; i < 64; ++i) {
        double u = std::fabs(da[i] - db[i]);
        if (i) {
          const double t = mask / ((10.0 / kJpegLuma[i]) * (10.0 / kJpegLuma[i]));
          u = u < t ? 0 : u - t;
        }
        const double csf = 25.73509 / kJpegLuma[i];
        sum += (u * csf) * (u * csf);
        ++coefficients;
      }
    }
  const double mse = sum / coefficients;
  return mse == 0 ? 99.99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Pictures {
  int w, h;
  std::vector<uint8_t> a[3], b[3];
  int stride[3];
  // Texture, flat areas and edges; the reconstruction with noise of the given strength and a
  // blurred band, like coding errors.
  Pictures(int width, int height, int noise, unsigned seed) : w(width), h(height) {
    std::mt19937 rng(seed);
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      stride[p] = pw + 24;
      a[p].assign(size_t(stride[p]) * ph, 0);
      b[p] = a[p];
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          int v = x < pw / 4 ? 90 : 128 + int(80 * std::sin(x * 0.37 + p) * std::cos(y * 0.23)) + int(rng() % 9);
          if (y > ph / 2 && x > pw / 2) v = (x / 5 + y / 3) % 2 ? 230 : 20;
          a[p][size_t(y) * stride[p] + x] = uint8_t(std::clamp(v, 0, 255));
        }
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          const size_t i = size_t(y) * stride[p] + x;
          int v = a[p][i] + int(rng() % (2 * noise + 1)) - noise;
          if (y > ph / 3 && y < ph / 2 && x > 0 && x + 1 < pw) v = (a[p][i - 1] + 2 * a[p][i] + a[p][i + 1] + 2) / 4;
          b[p][i] = uint8_t(std::clamp(v, 0, 255));
        }
    }
  }
  picture_planes planes(std::vector<uint8_t>* v) {
    picture_planes pp{};
    pp.csp = QUOR_CSP_PLANAR;
    for (int p = 0; p < 3; ++p) {
      pp.plane[p] = v[p].data();
      pp.stride[p] = stride[p];
    }
    return pp;
  }
};

}  // namespace

// Our integer figures against the double-precision published metric. Ours differ in two ways:
// the masking takes plain variances where the published one takes sample variances (n - 1),
// and the transform delivers integers. With those two in the double version the figures agree
// within 0.25 dB (the rest is the integer transform's own rounding and the fixed-point
// weights); against the published metric itself within 0.6 dB, ours lower on average.
TEST(PsnrHvsm, MatchesThePublishedDefinition) {
  for (const auto& [w, h] : {std::pair{176, 144}, std::pair{96, 48}})
    for (int noise : {1, 4, 12, 40}) {
      Pictures p(w, h, noise, unsigned(noise * 7 + w));
      const PsnrHvsm ours = psnrhvsm_frame(p.planes(p.a), p.planes(p.b), w, h);
      const double figures[3] = {sse_to_PSNR(ours.y, 1024), sse_to_PSNR(ours.u, 1024), sse_to_PSNR(ours.v, 1024)};
      for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane ? w / 2 : w, ph = plane ? h / 2 : h;
        const auto* a = p.a[plane].data();
        const auto* b = p.b[plane].data();
        const double pub = published(a, b, p.stride[plane], pw, ph);
        const double plain = published(a, b, p.stride[plane], pw, ph, false, true);
        EXPECT_NEAR(figures[plane], plain, 0.25) << w << "x" << h << " noise " << noise << " plane " << plane;
        EXPECT_NEAR(figures[plane], pub, 0.6) << w << "x" << h << " noise " << noise << " plane " << plane;
      }
    }
}

TEST(PsnrHvsm, IntegerSquareRootIsExactOverSixtyFourBits) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t n = i < 1000 ? uint64_t(i) : rng() >> (rng() % 64);
    const uint64_t r = isqrt(n);
    EXPECT_LE(r * r, n) << n;
    EXPECT_GT((r + 1) * (r + 1), n) << n;  // r < 2^32, so (r + 1)^2 fits
  }
  EXPECT_EQ(isqrt(~uint64_t{0}), 0xffffffffu);
  EXPECT_EQ(isqrt(uint64_t{1} << 32), 65536u);  // beyond 32 bits: no wrap to a small root
}

// Identical pictures give the zero-error figure; per-frame lines and averages; unknown
// operations fail.
TEST(PsnrHvsm, PluginLinesAndAverages) {
  Pictures p(64, 32, 6, 1);
  plugin_create_params cp = plugin_test::create_record(64, 32, nullptr);
  void* handle = nullptr;
  ASSERT_EQ(quor_plugin_psnrhvsm(nullptr, QUOR_PLUGIN_CREATE, &cp, &handle), 0);
  uint8_t* src[3] = {p.a[0].data(), p.a[1].data(), p.a[2].data()};
  uint8_t* rec[3] = {p.b[0].data(), p.b[1].data(), p.b[2].data()};
  testing::internal::CaptureStdout();
  PluginData same = plugin_test::after_record(64, 32, src, src, p.stride, p.stride);
  quor_plugin_psnrhvsm(handle, QUOR_PLUGIN_AFTER, &same, nullptr);
  PluginData other = plugin_test::after_record(64, 32, src, rec, p.stride, p.stride);
  quor_plugin_psnrhvsm(handle, QUOR_PLUGIN_AFTER, &other, nullptr);
  EXPECT_EQ(quor_plugin_psnrhvsm(handle, QUOR_PLUGIN_DESTROY, nullptr, nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const PsnrHvsm f = psnrhvsm_frame(other.source, other.current, 64, 32);
  char want[512];
  std::snprintf(want, sizeof want,
                "       psnrhvsm y: 99.99, psnrhvsm u: 99.99, psnrhvsm v: 99.99\n"
                "       psnrhvsm y: %2.2f, psnrhvsm u: %2.2f, psnrhvsm v: %2.2f\n"
                "Average psnrhvsm y: %2.2f, psnrhvsm u: %2.2f, psnrhvsm v: %2.2f\n",
                sse_to_PSNR(f.y, 1024), sse_to_PSNR(f.u, 1024), sse_to_PSNR(f.v, 1024), sse_to_PSNR(f.y / 2, 1024),
                sse_to_PSNR(f.u / 2, 1024), sse_to_PSNR(f.v / 2, 1024));
  EXPECT_EQ(out, want);

  // No frame, no average line.
  handle = nullptr;
  ASSERT_EQ(quor_plugin_psnrhvsm(nullptr, QUOR_PLUGIN_CREATE, &cp, &handle), 0);
  testing::internal::CaptureStdout();
  quor_plugin_psnrhvsm(handle, QUOR_PLUGIN_DESTROY, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  plugin_info info{QUOR_VERSION, 0};
  EXPECT_EQ(quor_plugin_psnrhvsm(nullptr, QUOR_PLUGIN_INFO, &info, nullptr), 0);
  EXPECT_EQ(info.flags, QUOR_PLUGIN_WANTS_SOURCE);
  EXPECT_EQ(quor_plugin_psnrhvsm(nullptr, 64, nullptr, nullptr), QUOR_E_FAILED);
}
