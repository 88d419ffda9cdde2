// B-VOPs keep no macroblock records of their own: what the caller is handed of them (their
// quantizers in the statistics) comes from the store the B-VOP loop writes.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace {

// Every picture at its own fixed quantizer, B-frames between references: every macroblock of
// a B-VOP reports its picture's quantizer, not what the reference decoded before it left in
// the store.
TEST(BFrameStats, QuantizersOfEveryBFrameMacroblock) {
  const int w = 64, h = 48, frames = 12;
  const auto quant_of = [](int n) { return 4 + 3 * (n % 4); };
  encoder_create_params c = enc_test::create_record(w, h);
  c.max_bframes = 2;
  ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
  std::vector<uint8_t> buffer(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h))), stream;
  for (int n = 0; n < frames + 8; n++) {  // then flushed
    enc_test::Picture pic(w, h);
    pic.fill(n, 2, 1);
    encoder_frame_params f = enc_test::frame_record(buffer.data(), int(buffer.size()));
    if (n < frames) f.input = pic.planes();
    f.quant = quant_of(n);
    const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &f, nullptr);
    if (r == QUOR_E_END_OF_STREAM) break;
    ASSERT_GE(r, 0) << "frame " << n;
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + r);
  }
  quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  std::vector<int> types;
  std::vector<std::vector<int32_t>> quants;
  const auto pictures = enc_test::decode_with_quor(stream, w, h, &types, &quants);
  ASSERT_EQ(pictures.size(), size_t(frames));
  int bframes = 0;
  for (size_t n = 0; n < types.size(); ++n) {
    ASSERT_EQ(quants[n].size(), size_t((w / 16) * (h / 16))) << "picture " << n;
    const int32_t want = quant_of(int(n));
    bframes += types[n] == QUOR_TYPE_BVOP;
    for (size_t i = 0; i < quants[n].size(); ++i)
      EXPECT_EQ(quants[n][i], want) << "picture " << n << " type " << types[n] << " macroblock " << i;
  }
  EXPECT_GT(bframes, 0);
}

}  // namespace
