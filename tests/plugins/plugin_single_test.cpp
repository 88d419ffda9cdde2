// One-pass rate control: quantizer proposals, zones, step limits and convergence on a model.
#include <gtest/gtest.h>

#include <cmath>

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

TEST(PluginSingle, FirstProposalIsEightWithinThePBounds) {
  single_params p = params(500000);
  Harness h(quor_plugin_single);
  ASSERT_EQ(h.create(&p), 0);
  EXPECT_EQ(h.before(0).quant, 8);
  PluginData d = h.record(0);
  d.quant_floor[1] = 10;
  h.func(h.handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
  EXPECT_EQ(d.quant, 10);
  // A quantizer fixed by the caller stays.
  EXPECT_EQ(h.before(0, 0, 5).quant, 5);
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
    const int length = 3000 + 150 * (f % 7);
    qa.push_back(a.before(f).quant);
    qb.push_back(b.before(f).quant);
    qc.push_back(c.before(f).quant);
    a.after(f, QUOR_TYPE_PVOP, qa.back(), length);
    b.after(f, QUOR_TYPE_PVOP, qb.back(), length);
    c.after(f, QUOR_TYPE_PVOP, qc.back(), length);
  }
  EXPECT_EQ(qa, qb);
  EXPECT_NE(qa, qc);
}

TEST(PluginSingle, StepsAreLimitedToThree) {
  single_params p = params(100000);
  Harness h(quor_plugin_single);
  ASSERT_EQ(h.create(&p), 0);
  // Far too big frames push the wanted quantizer to 30.998: it climbs by 3 per frame, one more
  // whenever the carried fraction of 30 passes 1 (from the third frame on).
  std::vector<int> up;
  for (int f = 0; f < 4; ++f) {
    up.push_back(h.before(f).quant);
    h.after(f, QUOR_TYPE_PVOP, up.back(), 200000);
  }
  EXPECT_EQ(up, (std::vector<int>{8, 11, 15, 19}));
}

TEST(PluginSingle, BFramesNeverMoveTheQuantizerIntraFramesDo) {
  single_params p = params(100000);
  Harness h(quor_plugin_single);
  ASSERT_EQ(h.create(&p), 0);
  h.after(0, QUOR_TYPE_BVOP, 8, 200000);
  h.after(1, QUOR_TYPE_BVOP, 8, 200000);
  EXPECT_EQ(h.before(2).quant, 8);
  h.after(2, QUOR_TYPE_IVOP, 8, 200000);
  EXPECT_EQ(h.before(3).quant, 11);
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

}  // namespace
