// IEEE 1180-1990 accuracy of the inverse DCT against a double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dct/idct.h"
#include "kernels/kernel_table.h"
#include "quor.h"
#include "utils/cpu.h"

namespace {

// The standard's generator (32-bit linear congruential, seed 1 for every run).
class IeeeRand {
 public:
  explicit IeeeRand(uint32_t seed) : x_(seed) {}
  // Returns an integer in -L ... H. The masked state divided by 2^31 - 1 stays below 1, so the
  // scaled value stays below L + H + 1 before truncation. With seed 1, L = 256 and H = 255 the
  // first state is 1103527590, which scales to about 263.1 and gives 263 - 256 = 7.
  int next(int L, int H) {
    x_ = x_ * 1103515245u + 12345u;
    const double v = static_cast<double>(x_ & 0x7ffffffeu) / static_cast<double>(0x7fffffff) * (L + H + 1);
    return static_cast<int>(v) - L;
  }

 private:
  // Unsigned, so the multiplication wraps modulo 2^32 as the generator needs; signed overflow
  // would be undefined.
  uint32_t x_;
};

// Row u is one frequency sampled at the eight positions x. The rows are orthonormal, so the same
// table serves the forward and the inverse transform.
struct Cosines {
  double c[8][8];  // c[u][x] = C(u)/2 cos((2x+1) u pi / 16)
  Cosines() {
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x)
        c[u][x] = (u ? 0.5 : 0.5 / std::sqrt(2.0)) * std::cos((2 * x + 1) * u * M_PI / 16.0);
  }
};
const Cosines kCos;

// Direct four-fold sum, slow but without the shortcuts of a fast algorithm. A flat block of 255
// gives a DC of 8 * 255 = 2040 and zeros elsewhere, up to double rounding.
void fdct_double(const double in[64], double out[64]) {
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      double s = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) s += in[8 * y + x] * kCos.c[u][x] * kCos.c[v][y];
      out[8 * v + u] = s;
    }
}

// Sums over the frequencies instead of the positions, which undoes fdct_double up to double
// rounding.
void idct_double(const double in[64], double out[64]) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double s = 0;
      for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) s += in[8 * v + u] * kCos.c[u][x] * kCos.c[v][y];
      out[8 * y + x] = s;
    }
}

// Rounds halves upwards (2.5 to 3, -2.5 to -2), then limits. The comparison is made in double, so
// only a value inside the range is converted to int.
int clip(double v, int lo, int hi) {
  const double r = std::floor(v + 0.5);
  return r < lo ? lo : r > hi ? hi : static_cast<int>(r);
}

// The pmse and pme figures are the worst of the 64 positions, each averaged over the blocks; omse
// and ome average over all positions together. The mean errors are kept as magnitudes.
struct Figures {
  int peak = 0;
  double worst_pmse = 0, omse = 0, worst_pme = 0, ome = 0;
};

// The transform works in place on 64 coefficients in row order. The generator restarts from the
// same seed on each call, so different transforms are measured on identical blocks.
Figures run(int L, int H, int sign, void (*transform)(int16_t*)) {
  IeeeRand rnd(1);
  constexpr int kBlocks = 10000;
  long long err_sum[64] = {}, err_sq[64] = {};
  Figures f;
  for (int n = 0; n < kBlocks; ++n) {
    double pix[64], coef[64], ref[64];
    // The sign is applied after drawing, so L = 256, H = 255 with sign -1 covers -255 ... 256.
    for (auto& p : pix) p = sign * rnd.next(L, H);
    fdct_double(pix, coef);
    int16_t block[64];
    for (int i = 0; i < 64; ++i) {
      block[i] = static_cast<int16_t>(clip(coef[i], -2048, 2047));
      // The reference must start from the same rounded and limited integers as the transform under
      // test, or the rounding of the coefficients would count as its error.
      coef[i] = block[i];
    }
    idct_double(coef, ref);
    transform(block);
    for (int i = 0; i < 64; ++i) {
      const int r = clip(ref[i], -256, 255);
      // Limits the tested output to the reference's range, so overshoot beyond -256 ... 255 is not
      // counted as error.
      const int t = block[i] < -256 ? -256 : block[i] > 255 ? 255 : block[i];
      const int e = t - r;
      if (std::abs(e) > f.peak) f.peak = std::abs(e);
      // Signed errors cancel and so reveal bias, while squares add up: +1 and -1 at one position
      // leave a sum of 0 but a squared sum of 2.
      err_sum[i] += e;
      err_sq[i] += e * e;
    }
  }
  long long total = 0, total_sq = 0;
  for (int i = 0; i < 64; ++i) {
    f.worst_pmse = std::fmax(f.worst_pmse, static_cast<double>(err_sq[i]) / kBlocks);
    f.worst_pme = std::fmax(f.worst_pme, std::fabs(static_cast<double>(err_sum[i]) / kBlocks));
    total += err_sum[i];
    total_sq += err_sq[i];
  }
  f.omse = static_cast<double>(total_sq) / (64.0 * kBlocks);
  f.ome = std::fabs(static_cast<double>(total) / (64.0 * kBlocks));
  return f;
}

// L is the magnitude of the lower limit, not the limit itself: {5, 5, 1} draws from -5 ... 5.
struct Range {
  int L, H, sign;
};

class IdctIeee1180 : public ::testing::TestWithParam<Range> {};

// The reference and the kernel the detected processor selects (bit-exact, so the same figures).
TEST_P(IdctIeee1180, MeetsTheAccuracyLimits) {
  const Range r = GetParam();
  // Must come before quor::idct is used below, since the detected flags decide which kernel it
  // stands for.
  quor::init_kernels(quor::detect_cpu_flags());
  for (auto fn : {quor::idct_int32, quor::idct}) {
    const Figures f = run(r.L, r.H, r.sign, fn);
    std::printf("%s L=%d H=%d sign=%+d: peak %d, worst pmse %.4f, omse %.4f, worst pme %.4f, ome %.5f\n",
                fn == quor::idct_int32 ? "idct_int32" : "idct", r.L, r.H, r.sign, f.peak, f.worst_pmse, f.omse,
                f.worst_pme, f.ome);
    EXPECT_LE(f.peak, 1);
    // With a peak of 1 this allows 600 wrong results in 10000 blocks at any one position; the omse
    // limit allows 12800 among all 640000 samples.
    EXPECT_LE(f.worst_pmse, 0.06);
    EXPECT_LE(f.omse, 0.02);
    EXPECT_LE(f.worst_pme, 0.015);
    EXPECT_LE(f.ome, 0.0015);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, IdctIeee1180,
                         ::testing::Values(Range{256, 255, 1}, Range{256, 255, -1}, Range{5, 5, 1}, Range{5, 5, -1},
                                           Range{384, 383, 1}, Range{384, 383, -1}),
                         [](const auto& info) {
                           // Test names may not contain a minus sign, so the sign becomes a
                           // suffix. L and the sign alone keep the names distinct in this list.
                           char name[32];
                           std::snprintf(name, sizeof name, "L%d%s", info.param.L, info.param.sign > 0 ? "" : "_negated");
                           return std::string(name);
                         });

// The accurate transform holds limits of a fifth of the standard's (its mean errors a tenth), with
// a third of the reference transform's squared error; a single-precision float transform rounded at
// the end is printed beside it for comparison.
void idct_float(int16_t* block) {
  // Holds the row pass unrounded, so rounding happens once, after the columns. The column pass
  // reads only t, which lets it overwrite block.
  float t[64];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      float s = 0;
      for (int u = 0; u < 8; ++u) s += static_cast<float>(kCos.c[u][x]) * block[8 * y + u];
      t[8 * y + x] = s;
    }
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 8; ++y) {
      float s = 0;
      for (int v = 0; v < 8; ++v) s += static_cast<float>(kCos.c[v][y]) * t[8 * v + x];
      block[8 * y + x] = static_cast<int16_t>(std::floor(s + 0.5f));
    }
}

class IdctAccurateIeee1180 : public ::testing::TestWithParam<Range> {};

TEST_P(IdctAccurateIeee1180, MeetsTightLimits) {
  const Range r = GetParam();
  quor::init_kernels(quor::detect_cpu_flags());
  struct Named {
    const char* name;
    void (*fn)(int16_t*);
  };
  for (const Named& t : {Named{"float", idct_float}, Named{"idct_accurate_c", quor::idct_accurate_c},
                         Named{"idct_accurate", quor::idct_accurate}}) {
    const Figures f = run(r.L, r.H, r.sign, t.fn);
    std::printf("%s L=%d H=%d sign=%+d: peak %d, worst pmse %.5f, omse %.6f, worst pme %.5f, ome %.6f\n", t.name,
                r.L, r.H, r.sign, f.peak, f.worst_pmse, f.omse, f.worst_pme, f.ome);
    // The float transform is only printed; the limits below do not apply to it.
    if (t.fn == idct_float) continue;
    EXPECT_LE(f.peak, 1);
    EXPECT_LE(f.worst_pmse, 0.006);
    EXPECT_LE(f.omse, 0.004);
    EXPECT_LE(f.worst_pme, 0.003);
    EXPECT_LE(f.ome, 0.00015);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, IdctAccurateIeee1180,
                         ::testing::Values(Range{256, 255, 1}, Range{256, 255, -1}, Range{5, 5, 1}, Range{5, 5, -1},
                                           Range{384, 383, 1}, Range{384, 383, -1}),
                         [](const auto& info) {
                           char name[32];
                           std::snprintf(name, sizeof name, "L%d%s", info.param.L, info.param.sign > 0 ? "" : "_negated");
                           return std::string(name);
                         });

// A block with its DC coefficient alone transforms to one value, for every 16-bit DC.
TEST(IdctAccurateDc, DcAloneGivesTheSameValueEverywhere) {
  // The counter is an int because an int16_t could never exceed 32767 and the loop would not end.
  for (int dc = -32768; dc <= 32767; ++dc) {
    int16_t b[64] = {};
    b[0] = static_cast<int16_t>(dc);
    quor::idct_accurate_c(b);
    const int16_t want = quor::idct_accurate_dc(static_cast<int16_t>(dc));
    for (int k = 0; k < 64; ++k) ASSERT_EQ(b[k], want) << "dc " << dc << ", position " << k;
  }
}

TEST(IdctIeee1180Zero, AllZeroInputGivesAllZeroOutput) {
  int16_t b[64] = {};
  quor::idct_int32(b);
  for (int v : b) EXPECT_EQ(v, 0);
  // The zero output of the first transform serves as the zero input of the second.
  quor::idct_accurate_c(b);
  for (int v : b) EXPECT_EQ(v, 0);
}

}  // namespace
