// The text the decoder draws into a B-VOP it cannot decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "decoder/decode_util.h"
#include "decoder/decoder.h"
#include "test_paths.h"

namespace {

// Offsets of the VOP start codes of a stream.
std::vector<size_t> vop_starts(const std::vector<uint8_t>& s) {
  const uint8_t code[4] = {0, 0, 1, 0xB6};
  std::vector<size_t> at;
  for (auto it = std::search(s.begin(), s.end(), code, code + 4); it != s.end(); it = std::search(it + 4, s.end(), code, code + 4))
    at.push_back(size_t(it - s.begin()));
  return at;
}

}  // namespace

// A B-VOP that follows the first intra picture alone has no second reference: it is not
// delivered, and its picture carries the explanation.
TEST(DecoderOverlay, BFrameWithoutItsReferencesIsLabelled) {
  QUOR_REQUIRE_SHARED();
  const auto s = quor_test::read_file(quor_test::shared_dir() / "streams" / "asp_b2.m4v");
  const std::vector<size_t> vops = vop_starts(s);
  ASSERT_GE(vops.size(), 4u);
  // Headers, the I-VOP, then the first B-VOP (the third VOP in stream order), without the P-VOP.
  std::vector<uint8_t> cut(s.begin(), s.begin() + long(vops[1]));
  cut.insert(cut.end(), s.begin() + long(vops[2]), s.begin() + long(vops[3]));
  ASSERT_EQ(cut[size_t(vops[1]) + 4] >> 6, 2) << "the third VOP of the stream is not a B-VOP";

  dec_create_params cp{};
  cp.version = QUOR_VERSION;
  ASSERT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0);
  auto* dec = static_cast<quor::Decoder*>(cp.handle);
  size_t pos = 0;
  int delivered = 0;
  while (pos < cut.size()) {
    dec_frame f{};
    f.version = QUOR_VERSION;
    f.bitstream = cut.data() + pos;
    f.length = int32_t(cut.size() - pos);
    f.output.csp = QUOR_CSP_NULL;
    dec_stats st{};
    st.version = QUOR_VERSION;
    const int r = quor_decore(dec, QUOR_OP_DECODE, &f, &st);
    ASSERT_GE(r, 0) << "at " << pos << " of " << cut.size();
    if (r == 0) break;  // stuffing after the last VOP
    pos += size_t(r);
    if (st.type > 0) ++delivered;
  }
  EXPECT_EQ(delivered, 0);  // the I-VOP is held back, the B-VOP dropped
  // "broken b-frame, ..." at (16, 16): the top row of the B glyph (cells 1110) and the gap
  // after it; the second character, R, starts 20 pixels on.
  const uint8_t* y = dec->cur.y + 16 * dec->edged_width;
  for (int c = 16; c < 28; ++c) EXPECT_EQ(y[c], 255) << c;
  for (int c = 28; c < 36; ++c) EXPECT_NE(y[c], 255) << c;
  EXPECT_EQ(y[36], 255);
  EXPECT_EQ(dec->cur.u[8 * (dec->edged_width / 2) + 8], 127);
  quor_decore(dec, QUOR_OP_DESTROY, nullptr, nullptr);
}
