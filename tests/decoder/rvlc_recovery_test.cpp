// Damage inside the texture of a partitioned packet: with reversible codes the macroblocks after
// the damaged spot are read backward from the packet's end and come back whole; without them
// those macroblocks keep only their DC levels. Macroblocks before the spot are read forward.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace {

// One intra picture of texture in one packet (no resync markers), at quantizer 3.
std::vector<uint8_t> intra_picture(int w, int h, uint32_t global) {
  encoder_create_params cp = enc_test::create_record(w, h);
  cp.global_flags = int(global);
  EXPECT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0);
  enc_test::Picture pic(w, h);
  pic.fill(0, 1, 1);
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h)));
  encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
  f.input = pic.planes();
  f.quant = 3;
  f.type = QUOR_TYPE_IVOP;
  const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, nullptr);
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  EXPECT_GT(r, 0);
  out.resize(size_t(r > 0 ? r : 0));
  return out;
}

// Macroblocks of row y equal in both pictures.
int same_in_row(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int y) {
  int same = 0;
  for (int x = 0; x < w / 16; ++x) {
    bool eq = true;
    for (int r = 0; r < 16 && eq; ++r)
      for (int c = 0; c < 16 && eq; ++c) {
        const size_t i = size_t(16 * y + r) * w + 16 * x + c;
        eq = a[i] == b[i];
      }
    same += eq;
  }
  return same;
}

TEST(RvlcRecovery, MacroblocksAfterADamagedSpotComeBackWhole) {
  const int w = 176, h = 144, rows = h / 16, cols = w / 16;
  for (uint32_t tool : {uint32_t(QUOR_GLOBAL_REVERSIBLE_VLC), uint32_t(QUOR_GLOBAL_DATA_PARTITIONED)}) {
    const bool reversible = tool == QUOR_GLOBAL_REVERSIBLE_VLC;
    const std::vector<uint8_t> stream = intra_picture(w, h, tool);
    ASSERT_GT(stream.size(), 1000u);
    const auto clean = enc_test::decode_with_quor(stream, w, h);
    ASSERT_EQ(clean.size(), 1u);
    // Two bytes in the middle of the texture, which takes most of the picture's bytes.
    std::vector<uint8_t> damaged = stream;
    const size_t at = damaged.size() * 6 / 10;
    damaged[at] ^= 0x5A;
    damaged[at + 1] ^= 0xC3;
    const auto got = enc_test::decode_with_quor(damaged, w, h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(same_in_row(clean[0], got[0], w, 0), cols) << "the first row is read forward";
    const int last = same_in_row(clean[0], got[0], w, rows - 1);
    if (reversible) {
      EXPECT_EQ(last, cols) << "the last row is read backward";
      int lost = 0;
      for (int y = 0; y < rows; ++y) lost += cols - same_in_row(clean[0], got[0], w, y);
      EXPECT_GT(lost, 0) << "the damage shows nowhere";
      EXPECT_LT(lost, cols * rows / 2) << "little of the picture comes back";
    } else {
      EXPECT_LT(last, cols) << "without reversible codes the last row cannot be read";
    }
  }
}

}  // namespace
