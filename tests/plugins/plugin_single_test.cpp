// One-pass rate control: quantizer proposals, zones, step limits and convergence on a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "plugins/plugin_test_util.h"

namespace {

using plugin_test::Harness;

single_params params(int32_t bitrate) { return single_params{QUOR_VERSION, bitrate, 0, 0, 0}; }

TEST(PluginSingle, RefusesVariableTimingAndUnknownOperations) {
  single_params p = params(500000);
  Harness h(quor_plugin_single);
  h.time_increment = 0;
  EXPECT_EQ(h.create(&p), QUOR_E_FAILED);
  EXPECT_EQ(h.handle, nullptr);
  EXPECT_EQ(quor_plugin_single(nullptr, 64, nullptr, nullptr), QUOR_E_FAILED);
  plugin_info info{QUOR_VERSION, 0};
  EXPECT_EQ(quor_plugin_single(nullptr, QUOR_PLUGIN_INFO, &info, nullptr), 0);
  EXPECT_EQ(info.flags, 0);
}

// The first frame is planned from the rate and the picture area: a tenth of the rate, about ten
// times the quantizer; always within the P bounds.
TEST(PluginSingle, FirstProposalFollowsTheRateWithinThePBounds) {
  single_params low = params(50000), high = params(500000);
  Harness a(quor_plugin_single), b(quor_plugin_single);
  ASSERT_EQ(a.create(&low), 0);
  ASSERT_EQ(b.create(&high), 0);
  EXPECT_EQ(a.before(0).quant, 10);
  EXPECT_EQ(b.before(0).quant, 2);  // 1, raised to the P floor
  PluginData d = a.record(0);
  d.quant_floor[1] = 12;
  a.func(a.handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
  EXPECT_EQ(d.quant, 12);
  // A quantizer fixed by the caller stays.
  EXPECT_EQ(a.before(0, 0, 5).quant, 5);
}

TEST(PluginSingle, QuantizerZonesCarryTheirFractionIgnoringBounds) {
  single_params p = params(500000);
  Harness h(quor_plugin_single);
  h.zones = {{0, 1, 7, 2}, {4, 1, 5, 0}};  // 3.5, then a base of 0 taken as 1
  ASSERT_EQ(h.create(&p), 0);
  std::vector<int> got;
  for (int f = 0; f < 6; ++f) {
    PluginData d = h.record(f);
    d.quant_floor[1] = 10;
    h.func(h.handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
    got.push_back(d.quant);
  }
  EXPECT_EQ(got, (std::vector<int>{3, 4, 3, 4, 5, 5}));
}

TEST(PluginSingle, ZeroBitrateIsTheDefault) {
  single_params zero = params(0), def = params(900000), other = params(800000);
  Harness a(quor_plugin_single), b(quor_plugin_single), c(quor_plugin_single);
  ASSERT_EQ(a.create(&zero), 0);
  ASSERT_EQ(b.create(&def), 0);
  ASSERT_EQ(c.create(&other), 0);
  std::vector<int> qa, qb, qc;
  for (int f = 0; f < 40; ++f) {
    const auto length = [&](int q) { return (30000 + 1500 * (f % 7)) / q; };
    qa.push_back(a.before(f).quant);
    qb.push_back(b.before(f).quant);
    qc.push_back(c.before(f).quant);
    a.after(f, QUOR_TYPE_PVOP, qa.back(), length(qa.back()));
    b.after(f, QUOR_TYPE_PVOP, qb.back(), length(qb.back()));
    c.after(f, QUOR_TYPE_PVOP, qc.back(), length(qc.back()));
  }
  EXPECT_EQ(qa, qb);
  EXPECT_NE(qa, qc);
}

TEST(PluginSingle, StepsAreLimitedToThree) {
  single_params p = params(100000);
  Harness h(quor_plugin_single);
  ASSERT_EQ(h.create(&p), 0);
  // Far too big frames push the wanted quantizer to 31: from the first proposal (5 at this rate)
  // it climbs by 3 per frame.
  std::vector<int> up;
  for (int f = 0; f < 4; ++f) {
    up.push_back(h.before(f).quant);
    h.after(f, QUOR_TYPE_PVOP, up.back(), 200000);
  }
  EXPECT_EQ(up, (std::vector<int>{5, 8, 11, 14}));
}

TEST(PluginSingle, BFramesNeverMoveTheQuantizerIntraFramesDo) {
  single_params p = params(100000);
  Harness h(quor_plugin_single);
  ASSERT_EQ(h.create(&p), 0);
  const int32_t first = h.before(0).quant;
  h.after(0, QUOR_TYPE_BVOP, 8, 200000);
  h.after(1, QUOR_TYPE_BVOP, 8, 200000);
  EXPECT_EQ(h.before(2).quant, first);
  h.after(2, QUOR_TYPE_IVOP, 8, 200000);
  EXPECT_EQ(h.before(3).quant, first + 3);
}

// Frame sizes that fall with the quantizer, with a scene of different complexity in the middle
// and a key frame every 50 frames: the run lands near the target.
TEST(PluginSingle, ConvergesToTheTargetOnAModel) {
  for (int32_t kbps : {300, 700, 1500}) {
    single_params p = params(kbps * 1000);
    Harness h(quor_plugin_single);
    ASSERT_EQ(h.create(&p), 0);
    int64_t bytes = 0;
    const int frames = 1500;
    for (int f = 0; f < frames; ++f) {
      const PluginData d = h.before(f);
      const bool intra = f % 50 == 0;
      const double complexity = (f / 300) % 2 ? 60000.0 : 25000.0;
      const int32_t length = int32_t(complexity * (intra ? 4 : 1) / std::pow(d.quant, 1.1));
      bytes += length;
      h.after(f, intra ? QUOR_TYPE_IVOP : QUOR_TYPE_PVOP, d.quant, length);
    }
    const double rate = double(bytes) * 8 * 25 / frames;
    EXPECT_NEAR(rate / (kbps * 1000.0), 1.0, 0.05) << kbps << " kbit/s";
  }
}

// A size model of an encoder: texture falling as 1 / quantizer, a fixed header, B-frames at the
// encoder's B quantizer (ratio 150, offset 100) costing a fifth of a P-frame.
struct ModelEncoder {
  double complexity;
  int32_t bframes = 0, key_interval = 250;
  int32_t length(int frame, int32_t type, int32_t quant) const {
    const double share = type == QUOR_TYPE_IVOP ? 2.0 : (type == QUOR_TYPE_BVOP ? 0.2 : 1.0);
    return int32_t(40 + complexity * share / std::pow(quant, 1.1) * (1 + 0.1 * (frame % 5)));
  }
  int32_t type(int frame) const {
    if (frame % key_interval == 0) return QUOR_TYPE_IVOP;
    return bframes && (frame % key_interval) % (bframes + 1) != 0 ? QUOR_TYPE_BVOP : QUOR_TYPE_PVOP;
  }
};
int32_t bquant(int32_t q) { return std::min(31, (q + q) * 150 / 2 / 100 + 1); }

struct ModelRun {
  double rate;                   // bits per second
  std::vector<int32_t> sizes;    // in display order
  std::vector<int32_t> quants;
};
ModelRun run_model(Harness& h, const ModelEncoder& m, int frames) {
  ModelRun r;
  int64_t bytes = 0;
  for (int f = 0; f < frames; ++f) {
    PluginData d = h.record(f);
    d.bquant_ratio = 150;
    d.bquant_offset = 100;
    h.func(h.handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
    const int32_t type = m.type(f);
    const int32_t q = type == QUOR_TYPE_BVOP ? bquant(d.quant) : d.quant;
    const int32_t length = m.length(f, type, q);
    bytes += length;
    r.sizes.push_back(length);
    r.quants.push_back(q);
    h.after(f, type, q, length, 40);
  }
  r.rate = double(bytes) * 8 * 25 / frames;
  return r;
}

// B-frames are coded at the encoder's B quantizer, far smaller than the P-frames: the budget the
// reference frames see accounts for them, and short runs land too.
TEST(PluginSingle, LandsWithBFramesAndOnShortRuns) {
  for (int32_t bframes : {0, 2})
    for (int frames : {50, 300})
      for (int32_t kbps : {150, 250, 400}) {
        single_params p = params(kbps * 1000);
        Harness h(quor_plugin_single);
        ASSERT_EQ(h.create(&p), 0);
        ModelEncoder m{12000};
        m.bframes = bframes;
        const ModelRun r = run_model(h, m, frames);
        EXPECT_NEAR(r.rate / (kbps * 1000.0), 1.0, 0.05) << kbps << " kbit/s, " << frames << " frames, " << bframes;
      }
}

// A target far below what quantizer 31 gives keeps the frames at 31; one far above at the floor.
TEST(PluginSingle, StarvedRunsReachTheEndsOfTheRange) {
  for (int32_t bframes : {0, 2}) {
    single_params starved = params(8000), rich = params(50000000);
    Harness a(quor_plugin_single), b(quor_plugin_single);
    ASSERT_EQ(a.create(&starved), 0);
    ASSERT_EQ(b.create(&rich), 0);
    ModelEncoder m{12000};
    m.bframes = bframes;
    const ModelRun lo = run_model(a, m, 60), hi = run_model(b, m, 60);
    EXPECT_EQ(lo.quants.back(), 31) << bframes;
    EXPECT_EQ(*std::max_element(lo.quants.begin(), lo.quants.end()), 31);
    EXPECT_EQ(hi.quants.back(), bframes ? bquant(2) : 2) << bframes;
  }
}

// A buffer (single_vbv_params) read only with the flag: frames planned within it, a scene of
// four times the complexity never drains it, and the rate still lands.
TEST(PluginSingle, BufferNeverUnderflows) {
  const int32_t rate = 400000;
  for (int32_t bframes : {0, 2}) {
    single_vbv_params v{};
    v.single = params(rate);
    v.single.version = QUOR_VERSION | QUOR_SINGLE_VBV_FLAG;
    v.vbv_size = rate / 2;
    v.vbv_initial = rate * 3 / 8;
    v.vbv_max_rate = rate * 3 / 2;
    Harness h(quor_plugin_single);
    ASSERT_EQ(h.create(&v), 0);
    ModelRun all;
    int64_t bytes = 0;
    for (int f = 0; f < 300; ++f) {
      ModelEncoder m{f >= 100 && f < 150 ? 48000.0 : 12000.0};
      m.bframes = bframes;
      PluginData d = h.record(f);
      d.bquant_ratio = 150;
      d.bquant_offset = 100;
      h.func(h.handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
      const int32_t type = m.type(f);
      const int32_t length = m.length(f, type, type == QUOR_TYPE_BVOP ? bquant(d.quant) : d.quant);
      all.sizes.push_back(length);
      bytes += length;
      h.after(f, type, d.quant, length, 40);
    }
    double occ = v.vbv_initial, worst = occ;
    for (int32_t s : all.sizes) {
      occ -= 8.0 * s;
      worst = std::min(worst, occ);
      occ = std::min<double>(v.vbv_size, occ + double(v.vbv_max_rate) / 25);
    }
    EXPECT_GE(worst, 0) << bframes;
    EXPECT_NEAR(double(bytes) * 8 * 25 / 300 / rate, 1.0, 0.1) << bframes;
  }
}

}  // namespace
