// The rate-control plug-ins driving the encoder: targets met on a generated sequence, the
// buffer respected, and a statistics file that could not be written reported by destroy.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "plugins/plugin_test_util.h"

namespace {

constexpr int kWidth = 176, kHeight = 144, kFrames = 75;

struct EncodeRun {
  std::vector<int32_t> sizes;
  std::vector<int32_t> quants;
  int64_t bytes = 0;
  int destroy_result = 0;
};

// Encodes the generated sequence with one plug-in; frames leave the quantizer to it. A scene
// of faster motion in the middle makes the frames unequal.
EncodeRun encode(quor_plugin_func func, void* param, int frames = kFrames, int key_interval = 30) {
  encoder_create_params c = enc_test::create_record(kWidth, kHeight);
  plugin_entry plugin{func, param};
  c.plugin_count = 1;
  c.plugin_list = &plugin;
  c.max_key_interval = key_interval;
  EncodeRun run;
  if (quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr) < 0) {
    ADD_FAILURE() << "create failed";
    return run;
  }
  std::vector<uint8_t> out(QUOR_ENC_MAX_FRAME_BYTES(kWidth, kHeight));
  enc_test::Picture pic(kWidth, kHeight);
  for (int f = 0;; ++f) {
    encoder_frame_params fr = enc_test::frame_record(out.data(), int(out.size()));
    if (f < frames) {
      const bool fast = f % 75 >= 30 && f % 75 < 45;
      pic.fill(f, fast ? 5 : 1, fast ? 2 : 0);
      fr.input = pic.planes();
    }
    encoder_frame_stats st = enc_test::stats_record();
    const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &fr, &st);
    // A frame's statistics can come in a later call than its bytes (B-frames), the last ones
    // with the end of the stream.
    if (st.type > 0) {
      run.sizes.push_back(st.length);
      run.quants.push_back(st.quant);
    }
    if (r == QUOR_E_END_OF_STREAM) break;
    EXPECT_GE(r, 0);
    if (r < 0) break;
    run.bytes += r;
  }
  run.destroy_result = quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return run;
}

double kbps(const EncodeRun& r) { return double(r.bytes) * 8 * 25 / double(r.sizes.size()) / 1000; }

TEST(PluginEncode, SinglePassLandsNearItsTarget) {
  for (int32_t target : {150, 400}) {
    single_params p{QUOR_VERSION, target * 1000, 0, 0, 0};
    const EncodeRun r = encode(quor_plugin_single, &p, 300, 0);
    ASSERT_EQ(r.sizes.size(), size_t(300));
    EXPECT_NEAR(kbps(r) / target, 1.0, 0.1) << target << " kbit/s";
    EXPECT_EQ(r.destroy_result, 0);
  }
}

TEST(PluginEncode, TwoPassesLandOnTheSizeWithinTheBuffer) {
  plugin_test::TempFile stats("stats");
  twopass1_params p1{QUOR_VERSION, stats.c_str()};
  const EncodeRun first = encode(quor_plugin_2pass1, &p1);
  ASSERT_EQ(first.destroy_result, 0);
  EXPECT_TRUE(std::all_of(first.quants.begin(), first.quants.end(), [](int32_t q) { return q == 2; }));

  for (int32_t kb : {40, 90}) {
    twopass2_params p2{};
    p2.version = QUOR_VERSION;
    p2.bitrate = -kb;
    p2.filename = stats.c_str();
    const EncodeRun second = encode(quor_plugin_2pass2, &p2);
    ASSERT_EQ(second.sizes.size(), size_t(kFrames));
    EXPECT_NEAR(double(second.bytes) / (kb * 1024.0), 1.0, 0.02) << kb << " KB";

    // A buffer of half a second filled at twice the mean rate, checked on the coded frames.
    const int32_t rate = int32_t(int64_t(kb) * 1024 * 8 * 25 / kFrames);
    p2.vbv_size = rate / 2;
    p2.vbv_initial = rate * 3 / 8;
    p2.vbv_max_rate = rate * 2;
    const EncodeRun vbv = encode(quor_plugin_2pass2, &p2);
    double occ = p2.vbv_initial, worst = occ;
    for (int32_t s : vbv.sizes) {
      occ -= 8.0 * s;
      worst = std::min(worst, occ);
      occ = std::min<double>(p2.vbv_size, occ + double(p2.vbv_max_rate) / 25);
    }
    EXPECT_GE(worst, 0) << kb << " KB";
    EXPECT_NEAR(double(vbv.bytes) / (kb * 1024.0), 1.0, 0.05) << kb << " KB";
  }
}

TEST(PluginEncode, LostStatisticsFailTheEncodersDestroy) {
  if (FILE* f = std::fopen("/dev/full", "w+b")) {
    std::fclose(f);
  } else {
    GTEST_SKIP() << "no /dev/full";
  }
  twopass1_params p{QUOR_VERSION, "/dev/full"};
  const EncodeRun r = encode(quor_plugin_2pass1, &p);
  EXPECT_EQ(r.sizes.size(), size_t(kFrames));
  EXPECT_EQ(r.destroy_result, QUOR_E_FAILED);
}

}  // namespace
