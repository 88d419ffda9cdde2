// Second pass: budget, curve, quantizer choice, booking, damaged statistics and the VBV scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "plugins/plugin_2pass2.h"
#include "plugins/plugin_test_util.h"

namespace {

using plugin_test::Harness;
using plugin_test::TempFile;
using quor::plugins::twopass2_curve;
using quor::plugins::twopass2_frame;

twopass2_params params(const TempFile& file, int32_t bitrate) {
  twopass2_params p{};
  p.version = QUOR_VERSION;
  p.bitrate = bitrate;
  p.filename = file.c_str();
  return p;
}

// One intra frame and then predicted frames, all of `length` bytes without headers.
std::string stats(int frames, int length, int quant = 2, char rest = 'p') {
  std::string s = "# header\n\n";
  char line[96];
  for (int i = 0; i < frames; ++i) {
    std::snprintf(line, sizeof line, "%c %d 0 99 0 %d 0\n", i == 0 ? 'i' : rest, quant, length);
    s.append(line);
  }
  return s;
}

TEST(Plugin2Pass2, Budget) {
  TempFile file("stats");
  file.write(stats(10, 1000));
  struct Case {
    int32_t bitrate, overhead;
    int64_t target;
  } cases[] = {
      {-700, 0, 716800},
      {-700, 50, 716800 - 10 * 50},
      {800000, 0, 100000},  // ten frames at 25 per second: one second's worth
  };
  for (const Case& c : cases) {
    twopass2_params p = params(file, c.bitrate);
    p.container_overhead = c.overhead;
    Harness h(quor_plugin_2pass2);
    ASSERT_EQ(h.create(&p), 0);
    EXPECT_EQ(twopass2_curve(h.handle).target_bytes, c.target) << c.bitrate;
  }
  file.write(stats(50, 1000));
  twopass2_params p = params(file, 800000);
  Harness h(quor_plugin_2pass2);
  ASSERT_EQ(h.create(&p), 0);
  EXPECT_EQ(twopass2_curve(h.handle).target_bytes, 200000);  // two seconds
}

TEST(Plugin2Pass2, RefusesWhatHasNoBudget) {
  TempFile file("stats");
  file.write(stats(10, 1000));
  twopass2_params zero = params(file, 0), rate = params(file, 500000), size = params(file, -100);
  Harness a(quor_plugin_2pass2), b(quor_plugin_2pass2), c(quor_plugin_2pass2);
  EXPECT_EQ(a.create(&zero), QUOR_E_FAILED);
  b.time_increment = 0;  // variable timing
  EXPECT_EQ(b.create(&rate), QUOR_E_FAILED);
  c.time_increment = 0;
  EXPECT_EQ(c.create(&size), 0);  // a size needs no frame rate
  size.vbv_size = 100000;
  Harness d(quor_plugin_2pass2);
  d.time_increment = 0;
  EXPECT_EQ(d.create(&size), QUOR_E_FAILED);
}

TEST(Plugin2Pass2, DamagedFiles) {
  TempFile file("stats");
  struct Case {
    const char* text;
    int result, frames, keyframes;
  } cases[] = {
      {"", QUOR_E_FAILED, 0, 0},
      {"# only comments\n; x\n", QUOR_E_FAILED, 0, 0},
      {"p 2 0 99 0 100 0\np 2 0 99 0 100 0\n", QUOR_E_FAILED, 0, 0},        // no intra line
      {"i 2 99 0 0\np 2 0 99 0 100 0\n", QUOR_E_FAILED, 0, 0},              // the intra line is cut short
      {"i 2 99 0 0 900 10\nq 2 0 99 0 100 0\np 2 0 99 0 100 0", 0, 2, 1},  // another letter skipped
      {"i 2 99 0 0 900 10\np 2 0 99\np 2 0 99 0 100 0", QUOR_E_FAILED, 0, 0},  // a frame line cut short
      {"i 2 99 0 0 900 10\np 2 0 99 0 nan 0\n", QUOR_E_FAILED, 0, 0},
      {"i 2 99 0 0 900 10\np 2 0 99 0 -2147483648 0\n", QUOR_E_FAILED, 0, 0},
      {"i 2 99 0 0 900 10\np 2 0 99 0 900000 0\n", QUOR_E_FAILED, 0, 0},  // larger than any frame
      {"i 0 99 0 0 900 10\n", QUOR_E_FAILED, 0, 0},
      {"I 2 99 0 0 900 10\r\nI 2 99 0 0 900 10\r\nb 4 0 9 90 50 8 5\r\n", 0, 3, 2},
  };
  for (const Case& c : cases) {
    file.write(c.text);
    twopass2_params p = params(file, -100);
    Harness h(quor_plugin_2pass2);
    ASSERT_EQ(h.create(&p), c.result) << c.text;
    if (c.result < 0) continue;
    EXPECT_EQ(twopass2_curve(h.handle).frame_count, c.frames) << c.text;
    EXPECT_EQ(twopass2_curve(h.handle).keyframe_count, c.keyframes) << c.text;
    // Frames beyond the statistics are left alone.
    EXPECT_EQ(h.before(c.frames).quant, 0);
    EXPECT_EQ(h.before(-1).quant, 0);
    EXPECT_EQ(h.after(c.frames, QUOR_TYPE_PVOP, 5, 100), 0);
  }
  twopass2_params p = params(file, -100);
  p.filename = "/nonexistent-quor-dir/stats";
  Harness h(quor_plugin_2pass2);
  EXPECT_EQ(h.create(&p), QUOR_E_FAILED);
}

// A budget far below what quantizer 31 gives settles every frame at 31, intra and predicted,
// however the frames come out.
TEST(Plugin2Pass2, StarvedRunSettlesAtQuantizer31) {
  TempFile file("stats");
  file.write(stats(60, 20000));
  twopass2_params p = params(file, -1);
  Harness h(quor_plugin_2pass2);
  ASSERT_EQ(h.create(&p), 0);
  std::vector<int> quants;
  for (int f = 0; f < 60; ++f) {
    const int q = h.before(f).quant;
    quants.push_back(q);
    h.after(f, f ? QUOR_TYPE_PVOP : QUOR_TYPE_IVOP, q, 40000 / std::max(q, 1));
  }
  EXPECT_EQ(quants.front(), 31);
  EXPECT_EQ(quants.back(), 31);
  EXPECT_EQ(*std::max_element(quants.begin(), quants.end()), 31);
}

TEST(Plugin2Pass2, OverflowControlsFollowTheRatio) {
  TempFile file("stats");
  file.write(stats(25, 4000));  // 100000 bytes of texture in one second at 25 per second
  struct Case {
    int32_t bitrate;
    int32_t strength, improvement, degradation, floor;
  } cases[] = {
      {760000, 30, 50, 50, 1},  // ratio 0.95
      {640000, 20, 20, 20, 1},  // 0.8
      {400000, 10, 10, 10, 2},  // 0.5
  };
  for (const Case& c : cases) {
    twopass2_params p = params(file, c.bitrate);
    Harness h(quor_plugin_2pass2);
    ASSERT_EQ(h.create(&p), 0);
    const auto curve = twopass2_curve(h.handle);
    EXPECT_EQ(curve.overflow_strength, c.strength) << c.bitrate;
    EXPECT_EQ(curve.max_overflow_improvement, c.improvement) << c.bitrate;
    EXPECT_EQ(curve.max_overflow_degradation, c.degradation) << c.bitrate;
    EXPECT_EQ(curve.quant_min_floor, c.floor) << c.bitrate;
  }
  // With ratio 0.5 no frame gets quantizer 1, even with floors of 1 and a first pass at 1.
  file.write(stats(25, 4000, 1));
  twopass2_params p = params(file, 400000);
  Harness h(quor_plugin_2pass2);
  ASSERT_EQ(h.create(&p), 0);
  for (int f = 0; f < 25; ++f) {
    PluginData d = h.record(f);
    d.quant_floor[0] = d.quant_floor[1] = 1;
    h.func(h.handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
    EXPECT_GE(d.quant, 2);
  }
}

TEST(Plugin2Pass2, QuantizerStepsAndTypes) {
  TempFile file("stats");
  // Ratio 0.45: a frame coded at 2 wants 4.4, one coded at 5 wants 11.
  file.write("i 5 99 0 0 4000 0\np 2 0 99 0 4000 0\np 5 0 99 0 4000 0\np 5 0 99 0 4000 0\nb 6 0 9 90 4000 0\n"
             "p 2 0 99 0 4000 0\n");
  twopass2_params p = params(file, 0);
  p.bitrate = -int32_t(6 * 4000 * 0.45 / 1024 + 0.5);  // about 0.45 of the first pass
  Harness h(quor_plugin_2pass2);
  ASSERT_EQ(h.create(&p), 0);
  // The first call keeps the encoder's type; later calls take the first pass's.
  const PluginData i = h.before(0);
  EXPECT_EQ(i.type, 0);
  EXPECT_GE(i.quant, 9);  // intra frames are not held to the last quantizer
  const PluginData p1 = h.before(1), p2 = h.before(2);
  EXPECT_EQ(p1.type, QUOR_TYPE_PVOP);
  EXPECT_EQ(p1.quant, 4);
  EXPECT_EQ(p2.quant, 6);  // 11 held at last_quant + 2
  EXPECT_EQ(h.before(3).quant, 8);
  const PluginData b = h.before(4);
  EXPECT_EQ(b.type, QUOR_TYPE_BVOP);
  // A caller's quantizer and type stay.
  const PluginData fixed = h.before(5, QUOR_TYPE_IVOP, 9);
  EXPECT_EQ(fixed.quant, 9);
  EXPECT_EQ(fixed.type, QUOR_TYPE_IVOP);
}

TEST(Plugin2Pass2, BQuantizerIsConvertedToTheReferenceScale) {
  TempFile file("stats");
  file.write("i 2 99 0 0 9000 0\np 4 0 99 0 3000 0\nb 6 0 9 90 800 0\nb 6 0 9 90 800 0\np 3 0 99 0 3000 0\n");
  twopass2_params p = params(file, -100);
  Harness h(quor_plugin_2pass2);
  ASSERT_EQ(h.create(&p), 0);
  for (int f = 0; f < 5; ++f) {
    PluginData d = h.record(f);
    d.bquant_ratio = 150;
    d.bquant_offset = 100;
    h.func(h.handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
  }
  // (150 + 2 * (600 - 100) - 1) / 150 - 4 = 3, for both B-frames after the P-frame at 4.
  EXPECT_EQ(twopass2_frame(h.handle, 2).quant, 3);
  EXPECT_EQ(twopass2_frame(h.handle, 3).quant, 3);
  EXPECT_EQ(twopass2_frame(h.handle, 4).quant, 3);
  // Without a ratio the encoder keeps the plug-in's quantizer: nothing to convert.
  Harness g(quor_plugin_2pass2);
  ASSERT_EQ(g.create(&p), 0);
  for (int f = 0; f < 3; ++f) g.before(f);
  EXPECT_EQ(twopass2_frame(g.handle, 2).quant, 6);
}

TEST(Plugin2Pass2, ZonesAreClippedToTheStatistics) {
  TempFile file("stats");
  file.write(stats(20, 2000));
  twopass2_params p = params(file, -30);
  Harness h(quor_plugin_2pass2);
  h.zones = {{-5, 1, 7, 2}, {3, 2, 3, 0}, {10, 1, 0, 0}, {15, 2, 2, 1}, {1000, 1, 9, 1}, {5000, 2, 1, 1}};
  ASSERT_EQ(h.create(&p), 0);
  EXPECT_EQ(twopass2_frame(h.handle, 0).zone_mode, 1);
  EXPECT_DOUBLE_EQ(twopass2_frame(h.handle, 0).zone_value, 3.5);
  EXPECT_EQ(twopass2_frame(h.handle, 3).zone_mode, 2);
  EXPECT_DOUBLE_EQ(twopass2_frame(h.handle, 3).zone_value, 3.0);  // base 0 taken as 1
  EXPECT_DOUBLE_EQ(twopass2_frame(h.handle, 10).zone_value, 1.0);  // increment and base 0
  EXPECT_DOUBLE_EQ(twopass2_frame(h.handle, 19).zone_value, 2.0);
  // Quantizer zones give their quantizers with the fraction carried.
  EXPECT_EQ(h.before(0).quant, 3);
  EXPECT_EQ(h.before(1).quant, 4);

  for (zone_entry bad : {zone_entry{5, 2, 0, -1}, zone_entry{5, 2, -3, 1}}) {
    Harness r(quor_plugin_2pass2);
    r.zones = {bad};
    EXPECT_EQ(r.create(&p), QUOR_E_FAILED);
  }
}

TEST(Plugin2Pass2, DegenerateCurvesStayFinite) {
  TempFile file("stats");
  // Only intra frames: the P and B share of the boost is 0/0.
  file.write("i 2 99 0 0 9000 100\ni 2 99 0 0 9000 100\ni 2 99 0 0 9000 100\n");
  twopass2_params p = params(file, -20);
  p.iframe_boost = 50;
  {
    Harness h(quor_plugin_2pass2);
    ASSERT_EQ(h.create(&p), 0);
    EXPECT_EQ(twopass2_curve(h.handle).pb_factor, 1.0);
    const int q = h.before(0).quant;
    EXPECT_TRUE(q >= 2 && q <= 31);
  }
  // Everything in a quantizer zone: no texture to scale.
  {
    Harness h(quor_plugin_2pass2);
    h.zones = {{0, 1, 5, 1}};
    ASSERT_EQ(h.create(&p), 0);
    EXPECT_EQ(h.before(0).quant, 5);
  }
  // Zero-sized and enormous first-pass frames, a budget of almost nothing and one far too big.
  file.write("i 31 99 0 0 0 0\np 31 0 99 0 156736 0\np 1 0 99 0 1 0\np 1 0 99 0 0 0\n");
  for (int32_t rate : {-1, -2000000000, 2000000000}) {
    twopass2_params q = params(file, rate);
    q.high_scene_degradation = 30;
    q.low_scene_improvement = 30;
    Harness h(quor_plugin_2pass2);
    ASSERT_EQ(h.create(&q), 0);
    for (int f = 0; f < 4; ++f) {
      const int quant = h.before(f).quant;
      EXPECT_TRUE(quant >= 1 && quant <= 31) << rate << " " << f;
      h.after(f, f ? QUOR_TYPE_PVOP : QUOR_TYPE_IVOP, quant, 1000);
    }
    EXPECT_TRUE(std::isfinite(twopass2_curve(h.handle).overflow));
  }
}

// More intra frames than the statistics list (forced types, an intra frame after an output
// overflow) must not read past the key-frame list.
TEST(Plugin2Pass2, MoreIntraFramesThanListed) {
  TempFile file("stats");
  file.write(stats(30, 2000));
  twopass2_params p = params(file, -50);
  Harness h(quor_plugin_2pass2);
  ASSERT_EQ(h.create(&p), 0);
  for (int f = 0; f < 30; ++f) {
    const int q = h.before(f).quant;
    h.after(f, f % 3 ? QUOR_TYPE_PVOP : QUOR_TYPE_IVOP, q, 2500);
  }
  EXPECT_TRUE(std::isfinite(twopass2_curve(h.handle).overflow));
  EXPECT_LT(twopass2_curve(h.handle).overflow, 0);  // every frame came out too big
}

// The buffer limit straight from its definition, every window tried.
double reference_limit(const std::vector<int32_t>& x, const quor::plugins::VbvSettings& v) {
  const size_t n = x.size();
  double limit = 99999, sum = 0, total = 0;
  for (int32_t s : x) total += s;
  for (size_t k = 0; k < n; ++k) {
    sum += x[k];
    if (sum > 0) limit = std::min(limit, (double(v.fill) - v.margin + double(k) * v.drain) / sum);
  }
  for (size_t l = 1; l < n; ++l) {
    double w = 0;
    for (size_t k = l; k < n; ++k) {
      w += x[k];
      if (w > 0) limit = std::min(limit, (double(v.size) - v.margin + double(k - l) * v.drain) / w);
    }
  }
  if (total > 0) limit = std::min(limit, double(n) * v.drain / total);
  double tail = 0;
  for (size_t l = n; l-- > 1;) {
    tail += x[l];
    if (tail > 0) limit = std::min(limit, (double(v.fill) - v.margin + double(n - l) * v.drain) / tail);
  }
  return limit;
}

TEST(Plugin2Pass2, VbvGroupLimitMatchesEveryWindow) {
  std::mt19937 rng(15);
  const auto v = quor::plugins::vbv_settings(800000, 600000, 1200000, 1, 25);
  EXPECT_EQ(v.group_spacing, 25);
  EXPECT_FLOAT_EQ(v.drain, 5400.0f);
  EXPECT_FLOAT_EQ(v.margin, 10000.0f);
  for (int round = 0; round < 300; ++round) {
    const size_t n = 1 + rng() % 120;
    std::vector<int32_t> x(n);
    const int spread = 1 + int(rng() % 40000);
    for (auto& s : x) s = rng() % 7 == 0 ? 0 : int32_t(rng() % spread) + (rng() % 20 == 0 ? 60000 : 0);
    const double want = reference_limit(x, v);
    EXPECT_NEAR(quor::plugins::vbv_group_limit(x, v), want, 1e-9 * std::max(1.0, want)) << round;
  }
}

// A model of the buffer: starts at the initial occupancy, each frame leaves at once, the buffer
// refills for a frame period at the drain, up to its size. The least occupancy seen.
double worst_occupancy(const std::vector<int32_t>& sizes, const quor::plugins::VbvSettings& v) {
  double occ = v.fill, worst = occ;
  for (int32_t s : sizes) {
    occ -= s;
    worst = std::min(worst, occ);
    occ = std::min<double>(v.size, occ + v.drain);
  }
  return worst;
}

TEST(Plugin2Pass2, VbvScalingKeepsTheBufferFromUnderflowing) {
  std::mt19937 rng(7);
  const auto v = quor::plugins::vbv_settings(400000, 300000, 800000, 1, 25);
  std::vector<int32_t> sizes, types;
  for (int f = 0; f < 600; ++f) {
    const bool intra = f % 100 == 0;
    types.push_back(intra ? 1 : 2);
    // A burst of big frames in the middle that the buffer cannot carry.
    sizes.push_back(int32_t((intra ? 12000 : 2500) + (f >= 300 && f < 330 ? 9000 : 0) + rng() % 800));
  }
  ASSERT_LT(worst_occupancy(sizes, v), 0);
  int64_t before = 0, after = 0;
  for (int32_t s : sizes) before += s;
  quor::plugins::vbv_scale_curve(sizes, types, v);
  for (int32_t s : sizes) after += s;
  EXPECT_GE(worst_occupancy(sizes, v), 0);
  EXPECT_NEAR(double(after) / double(before), 1.0, 0.05);  // the bytes mostly move, they are not just cut
}

}  // namespace

namespace {

// A second pass run over frames [first, end) of a statistics file, each in a process of its own
// (a farm's segments). The simulated encoder codes at q what the first pass coded at quant 2 in
// 2 × length / q bytes, its intra frames 1.6 times that (the miss the key frame spreads).
// Returns the bytes coded less the bytes the curve desired for those frames, in percent.
double segment_miss(const TempFile& file, int32_t first, int32_t end) {
  twopass2_params p = params(file, -400);
  Harness h(quor_plugin_2pass2);
  EXPECT_EQ(h.create(&p), 0);
  double actual = 0, desired = 0;
  for (int32_t f = first; f < end; ++f) {
    const PluginData d = h.before(f);
    const auto e = twopass2_frame(h.handle, f);
    const bool intra = f == first || e.type == QUOR_TYPE_IVOP;
    const int32_t length = int32_t((intra ? 1.6 : 1.0) * 2.0 * (intra ? 12000 : 4000) / d.quant);
    h.after(f, intra ? QUOR_TYPE_IVOP : e.type, d.quant, length);
    actual += length;
    desired += twopass2_frame(h.handle, f).desired_length;
  }
  return 100.0 * (actual - desired) / desired;
}

}  // namespace

// Segments of 60, 20 and 20 frames, each begun by a key frame: a segment's intra miss is spread
// over its own frames (up to the next key frame, the end of the statistics for the last), so
// each lands near its share of the size (2.6 % off for the short ones, where the first group's
// distance gave 7.3 %).
TEST(Plugin2Pass2, SegmentSecondPassSpreadsItsKeyFrameMissOverItsOwnGroup) {
  TempFile file("stats");
  std::string s = "# header\n";
  char line[96];
  for (int f = 0; f < 100; ++f) {
    const bool key = f == 0 || f == 60 || f == 80;
    std::snprintf(line, sizeof line, "%c 2 0 99 0 %d 0\n", key ? 'i' : 'p', key ? 12000 : 4000);
    s.append(line);
  }
  file.write(s);
  const struct {
    int32_t first, end;
  } segments[] = {{0, 60}, {60, 80}, {80, 100}};
  for (const auto& g : segments) {
    const double miss = segment_miss(file, g.first, g.end);
    EXPECT_LT(std::fabs(miss), 4.0) << "frames " << g.first << "-" << g.end << ": " << miss << " %";
  }
}
