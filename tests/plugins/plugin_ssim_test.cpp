#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "plugins/plugin_test_util.h"
#include "plugins/plugins.h"
#include "utils/cpu.h"
#include "utils/mem_align.h"

namespace fs = std::filesystem;
using namespace quor;

namespace {

// A textured picture and a damaged copy of it (noise, a shifted band, a flat patch).
struct Pair {
  int w, h, stride;
  std::vector<uint8_t> o, c;
  // The stride is 13 more than the width and the padding stays 0, so code that takes the width for
  // the stride reads wrong samples. The initialisers of o and c use stride and o.size(), which
  // works because the members are declared in that order.
  Pair(int width, int height, unsigned seed) : w(width), h(height), stride(width + 13), o(size_t(stride) * height), c(o.size()) {
    // One generator serves both loops, first the original and then the copy, so a seed fixes all
    // the noise; an extra draw anywhere would change each later sample.
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The texture reaches 90 either way and the noise 10, so t stays within 28 ... 228 and
        // keeps its full contrast; the clamp only guards changes to these numbers.
        const int t = 128 + int(90 * std::sin(x * 0.21 + y * 0.07) * std::cos(y * 0.13)) + int(rng() % 21) - 10;
        o[size_t(y) * stride + x] = uint8_t(std::clamp(t, 0, 255));
      }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The noise of -6 ... 6 is drawn for every sample, even where the band or the patch then
        // replaces it, which keeps the random sequence independent of their shape.
        int v = o[size_t(y) * stride + x] + int(rng() % 13) - 6;
        // The band takes the right-hand neighbour from the original, without noise. The last
        // column has no neighbour inside the picture and keeps its noisy value.
        if (y > h / 3 && y < h / 2 && x + 1 < w) v = o[size_t(y) * stride + x + 1];
        if (x < w / 5 && y > 2 * h / 3) v = 60;
        c[size_t(y) * stride + x] = uint8_t(std::clamp(v, 0, 255));
      }
  }
};

struct Figures {
  int windows = 0;
  // The starting values are the opposite ends of the usual range, so the first window normally
  // replaces both. With no window they stay 1 and 0.
  double min = 1.0, max = 0.0, avg = 0.0;
};

// The metric written out directly in double precision: 8x8 windows at every step-th position
// with x < width - 8 and y < height - 8, plain or Gaussian-weighted (weights adding up to 64),
// moments scaled like window sums, constants (0.01 x 255)^2 and (0.03 x 255)^2.
Figures direct_ssim(const Pair& p, int step, bool gaussian) {
  // One row of weights adds up to about 8, so the products g[i] * g[j] add up to about 64, the
  // sample count of a plain window. That lets both kinds of window share the divisions by 64
  // below.
  static const double g[8] = {0.0069815, 0.14022639, 1.0361408, 2.8165226, 2.8165226, 1.0361408, 0.14022639, 0.0069815};
  const double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
  Figures f;
  double sum = 0;
  // The bound is strict: a side of 9 gives position 0 only, and a side of 8 gives no window at
  // all.
  for (int y = 0; y < p.h - 8; y += step)
    for (int x = 0; x < p.w - 8; x += step) {
      double so = 0, sc = 0, soo = 0, scc = 0, soc = 0;
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
          const double wgt = gaussian ? g[i] * g[j] : 1.0;
          const double a = p.o[size_t(y + i) * p.stride + x + j], b = p.c[size_t(y + i) * p.stride + x + j];
          so += wgt * a;
          sc += wgt * b;
          soo += wgt * a * a;
          scc += wgt * b * b;
          soc += wgt * a * b;
        }
      // so and sc are sums, not means, so so * so / 64 is 64 times the squared mean, and vo, vc
      // and cov are 64 times the variances and the covariance.
      const double vo = soo - so * so / 64, vc = scc - sc * sc / 64, cov = soc - so * sc / 64;
      // For identical windows cov equals vo and vc, and so equals sc, so numerator and denominator
      // agree and s is 1. The constants keep the quotient defined for black or flat windows.
      const double s = (2 * cov / 64 + c2) * (2 * so * sc + c1) / (((vo + vc) / 64 + c2) * (so * so + sc * sc + c1));
      sum += s;
      f.min = std::min(f.min, s);
      f.max = std::max(f.max, s);
      ++f.windows;
    }
  f.avg = f.windows ? sum / f.windows : 0;
  return f;
}


// Makes a plug-in instance for a w x h picture. A failure is recorded but does not stop the test,
// and the caller has to end the handle with a destroy call.
void* create(ssim_params* params, int w = 64, int h = 64) {
  plugin_create_params cp = plugin_test::create_record(w, h, params);
  void* handle = nullptr;
  EXPECT_EQ(quor_plugin_ssim(nullptr, QUOR_PLUGIN_CREATE, &cp, &handle), 0);
  return handle;
}

}  // namespace

// Accuracy 0 evaluates the Gaussian window everywhere; 1 ... 4 plain windows every 1 ... 4
// samples (7 acting as 4). The single-precision figures match the double-precision definition
// far below the three decimals printed.
TEST(Ssim, MatchesTheDirectDoublePrecisionDefinition) {
  // 41 x 29 is a multiple of neither 8 nor the larger steps, so the last window positions differ
  // per step; 9 x 9 has exactly one window at every accuracy.
  for (const auto& [w, h] : {std::pair{176, 144}, std::pair{41, 29}, std::pair{9, 9}}) {
    const Pair p(w, h, unsigned(w * h));
    for (int accuracy : {0, 1, 2, 3, 4, 7}) {
      const int step = accuracy == 0 ? 1 : std::min(accuracy, 4);
      const Figures want = direct_ssim(p, step, accuracy == 0);
      // Flags of 0 and the flags detected on this machine each select a kernel set, and both have
      // to meet the same tolerance.
      for (uint32_t flags : {0u, detect_cpu_flags()}) {
        const SsimFrame got = ssim_frame(p.o.data(), p.c.data(), p.stride, w, h, accuracy, ssim_kernels_for(flags));
        // A differing window count ends the test here, since averages over different sets of
        // windows cannot be compared.
        ASSERT_EQ(got.windows, want.windows) << w << "x" << h << " accuracy " << accuracy;
        const double tol = 2e-5;  // single-precision rounding; the figures print 3 decimals
        EXPECT_NEAR(got.avg, want.avg, tol) << w << "x" << h << " accuracy " << accuracy;
        EXPECT_NEAR(got.min, want.min, tol) << w << "x" << h << " accuracy " << accuracy;
        EXPECT_NEAR(got.max, want.max, tol) << w << "x" << h << " accuracy " << accuracy;
      }
    }
  }
}

// Worked by hand for one 8x8 window (a 9x9 picture) of distorted content, with C1 = (0.01 x 255)^2
// and C2 = (0.03 x 255)^2 and the moments of window sums (means 64 times the sample means):
// - flat 2 against flat 0: both variances 0, SSIM = C1 / (128^2 + C1) = 0.000396724;
// - a 0/2 checkerboard against flat 0: variance 1 against 0, no covariance,
//   SSIM = C1 C2 / ((64^2 + C1) (1 + C2)) = 0.00155838;
// - a 0/2 checkerboard against its inverse: equal means, variances 1, covariance -1,
//   SSIM = (C2 - 2) / (C2 + 2) = 0.933909.
// Dark windows are where C1 counts: swapping or scaling a constant moves these figures. The
// Gaussian window of the first case sums its weights in single precision (0.01 % off).
TEST(Ssim, DistortedWindowsMatchHandWorkedValues) {
  struct Case {
    int o_even, o_odd, c_even, c_odd;  // samples where x + y is even / odd
    double want;
    bool plain_only;  // the Gaussian weights change the checkerboards' moments
  } cases[] = {
      {2, 2, 0, 0, 0.000396724, false},
      {0, 2, 0, 0, 0.00155838, true},
      {0, 2, 2, 0, 0.933909, true},
  };
  for (const Case& c : cases) {
    Pair p(9, 9, 1);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 9; ++x) {
        const bool even = (x + y) % 2 == 0;
        p.o[size_t(y) * p.stride + x] = uint8_t(even ? c.o_even : c.o_odd);
        p.c[size_t(y) * p.stride + x] = uint8_t(even ? c.c_even : c.c_odd);
      }
    for (int accuracy : {0, 1, 2, 4}) {
      if (c.plain_only && accuracy == 0) continue;
      for (uint32_t flags : {0u, detect_cpu_flags()}) {
        const SsimFrame f = ssim_frame(p.o.data(), p.c.data(), p.stride, 9, 9, accuracy, ssim_kernels_for(flags));
        ASSERT_EQ(f.windows, 1);
        EXPECT_NEAR(f.avg, c.want, c.want * 1e-3) << c.o_even << c.o_odd << "/" << c.c_even << c.c_odd
                                                   << " accuracy " << accuracy;
      }
    }
  }
}

// At accuracy 2 on 176 x 144 the windows lie at x = 0, 2, ..., 166 and y = 0, 2, ..., 134.
TEST(Ssim, WindowPositionsOfAccuracyTwo) {
  const Pair p(176, 144, 5);
  const SsimFrame f = ssim_frame(p.o.data(), p.c.data(), p.stride, 176, 144, 2, ssim_kernels_for(0));
  // The strict bounds are x < 168 and y < 136, so the last positions are 166 and 134: 166 / 2 + 1
  // = 84 columns and 134 / 2 + 1 = 68 rows.
  EXPECT_EQ(f.windows, 84 * 68);
}

// Identical pictures give 1 everywhere; pictures too small for a window give no division by 0:
// 1.0 when identical, no figure otherwise; no frame at all prints no average.
TEST(Ssim, IdenticalTinyAndEmptyRuns) {
  const Pair p(64, 40, 9);
  for (int accuracy : {0, 1, 4}) {
    const SsimFrame f = ssim_frame(p.o.data(), p.o.data(), p.stride, 64, 40, accuracy, ssim_kernels_for(0));
    EXPECT_FLOAT_EQ(f.avg, 1.0f);
    EXPECT_FLOAT_EQ(f.min, 1.0f);
  }
  ssim_params params{1, nullptr, 0, 2, 0};
  // A side of 8 or less leaves no window position, whatever the other side is.
  for (const auto& [w, h] : {std::pair{8, 40}, std::pair{40, 8}, std::pair{2, 2}}) {
    const Pair t(w, h, 3);
    void* handle = create(&params, w, h);
    uint8_t* src[3] = {const_cast<uint8_t*>(t.o.data()), nullptr, nullptr};
    uint8_t* same[3] = {const_cast<uint8_t*>(t.o.data()), nullptr, nullptr};
    uint8_t* other[3] = {const_cast<uint8_t*>(t.c.data()), nullptr, nullptr};
    const int strides[3] = {t.stride, 0, 0};
    testing::internal::CaptureStdout();
    // The damaged copy goes first and must leave no trace: the expected text holds a single frame
    // line, and the average of 1 comes from the identical frame alone.
    PluginData d = plugin_test::after_record(w, h, src, other, strides, strides);
    quor_plugin_ssim(handle, QUOR_PLUGIN_AFTER, &d, nullptr);
    d = plugin_test::after_record(w, h, src, same, strides, strides);
    quor_plugin_ssim(handle, QUOR_PLUGIN_AFTER, &d, nullptr);
    quor_plugin_ssim(handle, QUOR_PLUGIN_DESTROY, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "       SSIM: avg: 1.000 min: 1.000 max: 1.000\nAverage SSIM: 1.000000\n")
        << w << "x" << h;
  }
  void* handle = create(&params);
  testing::internal::CaptureStdout();
  EXPECT_EQ(quor_plugin_ssim(handle, QUOR_PLUGIN_DESTROY, nullptr, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Per-frame lines, the average and the table file of an encoded run; one frame, one table line.
TEST(Ssim, LinesAverageAndTableOfAnEncodedRun) {
  // The process id in the name keeps test runs at the same time from sharing a table.
  const fs::path table = fs::temp_directory_path() / ("quor_ssim_" + std::to_string(::getpid()) + ".txt");
  const std::string path = table.string();
  for (int frames : {1, 4}) {
    // The record holds a pointer into path, so path has to outlive the encoder run.
    ssim_params params{1, path.c_str(), 0, 1, 0};
    testing::internal::CaptureStdout();
    const plugin_test::Encoded e = plugin_test::encode(64, 48, frames, 6, {{quor_plugin_ssim, &params}});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(e.stats.size(), size_t(frames));
    std::ifstream t(table);
    std::string text((std::istreambuf_iterator<char>(t)), {});
    // The second run writes to the same file, so the header at the very start and the line count
    // below also show that the old table was replaced, not added to.
    EXPECT_EQ(text.rfind("SSIM Error Metric\nquant   avg     min     max\n", 0), 0u) << text;
    int lines = 0, quant;
    float avg, min, max;
    // Starts at the second header line; each search then finds the newline that ends the current
    // line, and p + 1 is the next line to parse. The loop ends when nothing follows the newline,
    // and ++p steps past it so that it is not found again.
    for (const char* p = std::strchr(text.c_str(), '\n') + 1; (p = std::strchr(p, '\n')) && p[1]; ++p) {
      ASSERT_EQ(std::sscanf(p + 1, "%3d     %f   %f   %f", &quant, &avg, &min, &max), 4) << text;
      EXPECT_EQ(quant, 6);
      EXPECT_LE(min, avg);
      EXPECT_LE(avg, max);
      EXPECT_GT(avg, 0.8f);
      ++lines;
    }
    EXPECT_EQ(lines, frames) << text;
    size_t per_frame = 0;
    for (size_t at = 0; (at = out.find("       SSIM: avg: ", at)) != std::string::npos; ++at) ++per_frame;
    EXPECT_EQ(per_frame, size_t(frames)) << out;
    // A leading 0 means an average below 1: the coded pictures do differ from their sources.
    EXPECT_NE(out.find("Average SSIM: 0."), std::string::npos) << out;
  }
  fs::remove(table);
}

// A stride mismatch warns and still measures, each picture read with its own stride; a table
// that cannot be written is reported; unknown operations fail.
TEST(Ssim, StrideMismatchTableFailureAndUnknownOperations) {
  const Pair p(48, 32, 11);
  std::vector<uint8_t> wide(size_t(p.w + 40) * p.h);
  // Copies only the visible samples of each row into rows of 88 bytes instead of 61, so both
  // layouts hold the same picture and have to give the same figures.
  for (int y = 0; y < p.h; ++y) std::memcpy(&wide[size_t(y) * (p.w + 40)], &p.c[size_t(y) * p.stride], size_t(p.w));
  ssim_params params{1, "/nonexistent-dir/ssim.txt", 0, 2, 0};
  void* handle = create(&params, p.w, p.h);
  uint8_t* src[3] = {const_cast<uint8_t*>(p.o.data()), nullptr, nullptr};
  uint8_t* cur[3] = {wide.data(), nullptr, nullptr};
  const int ss[3] = {p.stride, 0, 0}, cs[3] = {p.w + 40, 0, 0};
  PluginData d = plugin_test::after_record(p.w, p.h, src, cur, ss, cs);
  testing::internal::CaptureStdout();
  quor_plugin_ssim(handle, QUOR_PLUGIN_AFTER, &d, nullptr);
  // The expected line comes from the copy with equal strides, at the plug-in's accuracy of 2, and
  // is compared as text with three decimals.
  const SsimFrame same = ssim_frame(p.o.data(), p.c.data(), p.stride, p.w, p.h, 2, ssim_kernels_for(0));
  char line[96];
  std::snprintf(line, sizeof line, "       SSIM: avg: %1.3f min: %1.3f max: %1.3f\n", same.avg, same.min, same.max);
  // The table's folder does not exist, yet create and the frame call still work; the failure shows
  // in the result of destroy.
  EXPECT_EQ(quor_plugin_ssim(handle, QUOR_PLUGIN_DESTROY, nullptr, nullptr), QUOR_E_FAILED);
  const std::string out = testing::internal::GetCapturedStdout();
  // A search from position 0 backwards can match only at the start, so the warning has to come
  // first, directly followed by the frame line.
  EXPECT_EQ(out.rfind("WARNING: Different strides in plugin_ssim original: 61 current: 88\n" + std::string(line), 0), 0u)
      << out;
  EXPECT_NE(out.find("Cannot open /nonexistent-dir/ssim.txt in plugin_ssim\n"), std::string::npos) << out;

  plugin_info info{QUOR_VERSION, 0};
  EXPECT_EQ(quor_plugin_ssim(nullptr, QUOR_PLUGIN_INFO, &info, nullptr), 0);
  EXPECT_EQ(info.flags, QUOR_PLUGIN_WANTS_SOURCE);
  EXPECT_EQ(quor_plugin_ssim(nullptr, 64, nullptr, nullptr), QUOR_E_FAILED);
  // Forced processor flags select the same figures; a failed allocation leaves nothing behind.
  ssim_params forced{0, "x", 0, 3, int32_t(QUOR_PROC_FORCE)};
  quor::quor_malloc_fail_after(2);
  plugin_create_params cp = plugin_test::create_record(48, 32, &forced);
  void* h2 = nullptr;
  EXPECT_EQ(quor_plugin_ssim(nullptr, QUOR_PLUGIN_CREATE, &cp, &h2), QUOR_E_NO_MEMORY);
  // This setting belongs to the process, not to a handle, so it goes back to 0 before other tests
  // allocate.
  quor::quor_malloc_fail_after(0);
}
