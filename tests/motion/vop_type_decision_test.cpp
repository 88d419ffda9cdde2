#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "kernels/kernel_table.h"
#include "motion/motion_fixture.h"
#include "motion/vop_type_decision.h"
#include "test_paths.h"
#include "utils/cpu.h"

namespace {

using namespace quor;
using motion_test::Pictures;

int analyse(Pictures& t, int key_interval, int since_key, int bframes = 0, int threshold = 0) {
  return MEanalysis(&t.ref, &t.current, &t.p, 0, key_interval, since_key, bframes, threshold, nullptr);
}

class FrameType : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { init_kernels(GetParam() ? detect_cpu_flags() : QUOR_PROC_FORCE); }
  void TearDown() override { init_kernels(detect_cpu_flags()); }
};

TEST_P(FrameType, SceneCutIsIntra) {
  Pictures t(176, 144);
  t.make_reference();
  // Another picture altogether: flat tiles of random levels, which no vector predicts.
  unsigned seed = 5;
  std::vector<uint8_t> level(64);
  for (uint8_t& l : level) l = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
  for (int y = 0; y < t.p.height; ++y)
    for (int x = 0; x < t.p.width; ++x) t.Y(t.cur, x, y) = level[size_t((y / 24) * 8 + x / 24)];
  t.current.fcode = 2;
  EXPECT_EQ(analyse(t, 300, 5), 0);
  int intra = 0;
  for (const Macroblock& m : t.cur_mbs) intra += m.mode == QUOR_MODE_INTRA;
  EXPECT_GT(intra, (t.p.mb_width - 2) * (t.p.mb_height - 2) / 2);
}

TEST_P(FrameType, UnchangedPictureIsBidirectional) {
  Pictures t(176, 144);
  t.make_reference();
  t.copy_reference_to_current();
  EXPECT_EQ(analyse(t, 300, 1), 2);
  for (int y = 1; y < t.p.mb_height - 1; ++y)
    for (int x = 1; x < t.p.mb_width - 1; ++x) {
      const Macroblock& m = t.cur_mbs[size_t(y * t.p.mb_width + x)];
      EXPECT_EQ(m.mode, QUOR_MODE_INTER);
      EXPECT_EQ(m.mb_cost, 0);
      EXPECT_EQ(m.vectors[0].x, 0);
    }
}

TEST_P(FrameType, SmallPanIsPredictedWithItsVectors) {
  // A pan by (-3, 2) samples with noise on top: the whole-sample analysis finds the move.
  // Alone it is B-frame material; with two B-frames queued the B threshold falls to 5 and
  // the noise keeps the measure above it.
  Pictures t(176, 144);
  t.make_reference();
  unsigned seed = 9;
  for (int y = 0; y < t.p.height; ++y)
    for (int x = 0; x < t.p.width; ++x) {
      const int n = int((seed = seed * 1103515245u + 12345u) >> 16) % 21 - 10;
      t.Y(t.cur, x, y) = uint8_t(std::clamp(t.Y(t.ref, x - 3, y + 2) + n, 0, 255));
    }
  EXPECT_EQ(analyse(t, 300, 3), 2);
  EXPECT_EQ(analyse(t, 300, 3, 2), 1);
  int found = 0;
  for (int y = 1; y < t.p.mb_height - 1; ++y)
    for (int x = 1; x < t.p.mb_width - 1; ++x) {
      const Macroblock& m = t.cur_mbs[size_t(y * t.p.mb_width + x)];
      found += m.vectors[0].x == -3 && m.vectors[0].y == 2;
    }
  EXPECT_GE(found, (t.p.mb_width - 2) * (t.p.mb_height - 2) * 9 / 10);
}

TEST_P(FrameType, RealPanOfTheSharedContent) {
  QUOR_REQUIRE_SHARED();
  std::ifstream in(quor_test::shared_dir() / "content" / "cif_boats_pan_noise.yuv", std::ios::binary);
  if (!in) GTEST_SKIP() << "no cif_boats_pan_noise.yuv";
  Pictures t(352, 288);
  std::vector<uint8_t> frame(352 * 288 * 3 / 2);
  auto load = [&](Image& img) {
    in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()));
    for (int y = 0; y < 288; ++y)
      for (int x = 0; x < 352; ++x) t.Y(img, x, y) = frame[size_t(y) * 352 + x];
  };
  load(t.ref);
  t.finish_reference();
  load(t.cur);
  const int type = analyse(t, 300, 1);
  EXPECT_NE(type, 0);
  // With two B-frames queued the B threshold falls to 5 and a noisy pan is not a B-frame.
  EXPECT_EQ(analyse(t, 300, 1, 2, -100), 1);
}

TEST_P(FrameType, EmptyGridAndNoKeyInterval) {
  // Two macroblocks high: nothing is analysed, the measure is 0.
  Pictures t(64, 32);
  t.make_reference();
  for (int y = 0; y < t.p.height; ++y)
    for (int x = 0; x < t.p.width; ++x) t.Y(t.cur, x, y) = uint8_t(255 - t.Y(t.ref, x, y));
  EXPECT_EQ(analyse(t, 300, 0), 2);
  // No key interval (0) far from the last key frame: the thresholds stay put.
  Pictures u(176, 144);
  u.make_reference();
  u.copy_reference_to_current();
  EXPECT_EQ(analyse(u, 0, 400), 2);
  // Right at the key interval the thresholds fall to zero: any change makes an I-frame.
  for (int y = 0; y < u.p.height; ++y) u.Y(u.cur, 40, y) = uint8_t(u.Y(u.cur, 40, y) ^ 0x40);
  EXPECT_EQ(analyse(u, 300, 300), 0);
  EXPECT_NE(analyse(u, 300, 100), 0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, FrameType, ::testing::Bool());

TEST(FrameType, VectorRepeats) {
  const Vector list[4] = {{1, 2}, {3, 4}, {1, 2}, {2, 1}};
  EXPECT_EQ(vector_repeats(list, 0), 0);
  EXPECT_EQ(vector_repeats(list, 1), 0);
  EXPECT_EQ(vector_repeats(list, 2), 1);
  EXPECT_EQ(vector_repeats(list, 3), 0);
}

}  // namespace
