// Packets by bits: an intra picture in packets of a given size starts a packet at the first
// macroblock after each packet has reached it, so no packet is much longer.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace {

std::vector<uint8_t> intra_picture(int w, int h, int packet_bits, uint32_t global) {
  encoder_create_params cp = enc_test::create_record(w, h);
  cp.global_flags = int(global) | (packet_bits ? QUOR_GLOBAL_PACKET_BITS : 0);
  cp.packet_bits = packet_bits;
  EXPECT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0);
  enc_test::Picture pic(w, h);
  pic.fill(0, 1, 1);
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h)));
  encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
  f.input = pic.planes();
  f.quant = 2;
  f.type = QUOR_TYPE_IVOP;
  const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, nullptr);
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  out.resize(size_t(r > 0 ? r : 0));
  return out;
}

// Byte positions of the intra picture's resync markers (16 zeros and a one, byte aligned).
std::vector<size_t> markers(const std::vector<uint8_t>& s) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] >= 0x80) at.push_back(i);
  return at;
}

TEST(PacketBits, PacketsEndSoonAfterTheirSize) {
  const int w = 176, h = 144;
  for (uint32_t global : {0u, uint32_t(QUOR_GLOBAL_DATA_PARTITIONED), uint32_t(QUOR_GLOBAL_REVERSIBLE_VLC)}) {
    EXPECT_TRUE(markers(intra_picture(w, h, 0, global)).empty());
    const int bits = 4000;
    const std::vector<uint8_t> s = intra_picture(w, h, bits, global);
    const std::vector<size_t> m = markers(s);
    ASSERT_GE(m.size(), s.size() * 8 / (2 * bits)) << global;
    // A packet exceeds its size by at most one macroblock (a few hundred bytes at this quantizer).
    for (size_t k = 1; k < m.size(); ++k) {
      EXPECT_LT((m[k] - m[k - 1]) * 8, size_t(bits) + 8 * 600) << global << " packet " << k;
      EXPECT_GT((m[k] - m[k - 1]) * 8, size_t(bits)) << global << " packet " << k;
    }
  }
}

}  // namespace
