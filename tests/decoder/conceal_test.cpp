// Concealment of lost video packets: a picture that lost one packet (one macroblock row) comes
// back close to the undamaged decode, the packets around the lost one are decoded exactly, and
// the picture says it was damaged. The texture pans by 3 samples a frame, so copying the
// reference unmoved (or leaving the row undecoded) is far off, while the motion of the
// neighbours (or of the previous picture) predicts the row almost exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "decoder/decode_util.h"
#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace {

constexpr int kW = 176, kH = 144, kRows = kH / 16, kFrames = 6;
constexpr int kBVopCode = 2;  // vop_coding_type of B-VOPs

// A smooth texture (no edges on the macroblock grid) panning right by 3 samples a frame.
void fill(enc_test::Picture* p, int frame) {
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      const double x = c - 3.0 * frame, y = r;
      p->y()[r * kW + c] = uint8_t(128 + 60 * std::sin(x / 9.0) * std::cos(y / 13.0) + 30 * std::sin((x + y) / 7.0));
    }
  for (int r = 0; r < kH / 2; ++r)
    for (int c = 0; c < kW / 2; ++c) {
      const double x = c - 1.5 * frame;
      p->u()[r * (kW / 2) + c] = uint8_t(128 + 30 * std::sin(x / 6.0));
      p->v()[r * (kW / 2) + c] = uint8_t(128 + 30 * std::cos(r / 5.0 + x / 8.0));
    }
}

// I P P I P P (or I B P B P with B-frames), one packet per macroblock row.
std::vector<uint8_t> stream(uint32_t global, int bframes = 0) {
  encoder_create_params c = enc_test::create_record(kW, kH);
  c.max_key_interval = bframes ? 300 : 3;
  c.max_bframes = bframes;
  c.slice_count = kRows;
  c.global_flags = int(global);
  if (quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr) != 0) return {};
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(kW, kH))), s;
  for (int n = 0; n <= kFrames; ++n) {  // the last call flushes
    enc_test::Picture pic(kW, kH);
    fill(&pic, n);
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    if (n < kFrames) f.input = pic.planes();
    f.quant = 4;
    const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &f, nullptr);
    if (n == kFrames) {
      if (r > 0) s.insert(s.end(), out.begin(), out.begin() + r);
      break;
    }
    if (r < 0 || (r == 0 && !bframes)) return {};
    s.insert(s.end(), out.begin(), out.begin() + r);
  }
  quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return s;
}

bool at_start_code(const std::vector<uint8_t>& s, size_t i) {
  return i + 3 < s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1;
}

// Byte offsets of the resync markers of picture `vop` (byte-aligned: two zero bytes and then
// neither a zero nor the one of a start code), and the end of its data.
std::vector<size_t> packet_starts(const std::vector<uint8_t>& s, int vop, size_t* end) {
  int seen = -1;
  size_t i = 0;
  for (; i + 4 <= s.size(); ++i)
    if (at_start_code(s, i) && s[i + 3] == 0xB6 && ++seen == vop) break;
  std::vector<size_t> at;
  for (i += 4; i + 3 <= s.size() && !at_start_code(s, i); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] > 1) at.push_back(i);
  *end = i;
  return at;
}

// The stream without the packet that starts at marker k of picture vop.
std::vector<uint8_t> drop_packet(const std::vector<uint8_t>& s, int vop, size_t k) {
  size_t end = 0;
  const std::vector<size_t> at = packet_starts(s, vop, &end);
  EXPECT_GT(at.size(), k);
  if (at.size() <= k) return s;
  std::vector<uint8_t> out(s.begin(), s.begin() + long(at[k]));
  out.insert(out.end(), s.begin() + long(k + 1 < at.size() ? at[k + 1] : end), s.end());
  return out;
}

// PSNR of luma rows [y0, y1) of two pictures.
double luma_psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int y0, int y1) {
  const size_t from = size_t(y0) * kW, n = size_t(y1 - y0) * kW;
  return enc_test::psnr(enc_test::sse(a.data() + from, b.data() + from, n), n);
}

TEST(Concealment, LostPacketComesBackCloseToTheUndamagedPicture) {
  const struct {
    const char* what;
    uint32_t global;
    int vop;         // picture that loses a packet
    double min_row;  // least PSNR of the lost row against the undamaged decode
  } cases[] = {
      // From the motion of the rows above and below.
      {"P-frame", 0, 1, 40},
      {"P-frame, partitioned", QUOR_GLOBAL_DATA_PARTITIONED, 1, 40},
      {"P-frame, reversible codes", QUOR_GLOBAL_REVERSIBLE_VLC, 2, 36},
      // An intra picture with a picture before it: from that one, moved as it moved.
      {"I-frame after a P-frame", 0, 3, 36},
      {"I-frame after a P-frame, partitioned", QUOR_GLOBAL_DATA_PARTITIONED, 3, 36},
      // The first picture: spatially from the rows above and below.
      {"first I-frame", 0, 0, 20},
  };
  for (const auto& k : cases) {
    const std::vector<uint8_t> s = stream(k.global);
    ASSERT_FALSE(s.empty()) << k.what;
    const quor_test::DecodeRun clean = quor_test::decode_stream(s);
    ASSERT_EQ(clean.pictures.size(), size_t(kFrames)) << k.what;
    const int lost_row = 4;  // marker k opens the packet of row k + 1
    const quor_test::DecodeRun run = quor_test::decode_stream(drop_packet(s, k.vop, lost_row - 1));
    EXPECT_EQ(run.first_error, 0) << k.what;
    ASSERT_EQ(run.pictures.size(), size_t(kFrames)) << k.what;
    const auto& got = run.pictures[size_t(k.vop)];
    const auto& want = clean.pictures[size_t(k.vop)];
    EXPECT_EQ(got.concealed, kW / 16) << k.what << ": the row is reported, and nothing else";
    for (int v = 0; v < k.vop; ++v) EXPECT_EQ(run.pictures[size_t(v)].yuv, clean.pictures[size_t(v)].yuv) << k.what;
    // The packets before and after the lost one are decoded whole.
    EXPECT_EQ(luma_psnr(got.yuv, want.yuv, 0, 16 * lost_row), 99.0) << k.what;
    EXPECT_EQ(luma_psnr(got.yuv, want.yuv, 16 * (lost_row + 1), kH), 99.0) << k.what;
    const double row = luma_psnr(got.yuv, want.yuv, 16 * lost_row, 16 * (lost_row + 1));
    EXPECT_GE(row, k.min_row) << k.what;
    if (k.vop > 0) {  // the fixture moves enough that the reference copied unmoved is far off
      EXPECT_LT(luma_psnr(clean.pictures[size_t(k.vop - 1)].yuv, want.yuv, 16 * lost_row, 16 * (lost_row + 1)),
                k.min_row - 10)
          << k.what;
    }
    // What follows predicts from the concealed picture and stays close until the next intra one.
    if (k.vop + 1 < kFrames && k.vop % 3 != 2) {
      EXPECT_GE(luma_psnr(run.pictures[size_t(k.vop + 1)].yuv, clean.pictures[size_t(k.vop + 1)].yuv, 0, kH),
                k.min_row - 3)
          << k.what;
    }
  }
}

// Macroblocks whose luma differs between two pictures.
int differing_macroblocks(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int n = 0;
  for (int my = 0; my < kRows; ++my)
    for (int mx = 0; mx < kW / 16; ++mx) {
      bool same = true;
      for (int r = 0; r < 16 && same; ++r)
        same = std::equal(a.begin() + (16 * my + r) * kW + 16 * mx, a.begin() + (16 * my + r) * kW + 16 * mx + 16,
                          b.begin() + (16 * my + r) * kW + 16 * mx);
      n += !same;
    }
  return n;
}

// A lost packet of a B-frame: its macroblocks are reported and guessed, the others decoded
// exactly (before, they were left undecoded and not reported).
TEST(Concealment, LostPacketOfABFrameIsReported) {
  const std::vector<uint8_t> s = stream(0, 1);
  const quor_test::DecodeRun clean = quor_test::decode_stream(s);
  ASSERT_EQ(clean.pictures.size(), size_t(kFrames));
  int vop = -1, shown = -1;  // the first B-VOP in the stream, and where it is shown
  for (size_t i = 0, seen = 0; i + 4 < s.size() && vop < 0; ++i) {
    if (!at_start_code(s, i) || s[i + 3] != 0xB6) continue;
    if ((s[i + 4] >> 6) == kBVopCode) vop = int(seen);
    seen++;
  }
  for (size_t i = 0; i < clean.pictures.size() && shown < 0; ++i)
    if (clean.pictures[i].type == QUOR_TYPE_BVOP) shown = int(i);
  ASSERT_GE(vop, 0);
  ASSERT_GE(shown, 0);
  const quor_test::DecodeRun run = quor_test::decode_stream(drop_packet(s, vop, 3));
  ASSERT_EQ(run.pictures.size(), size_t(kFrames));
  const auto& got = run.pictures[size_t(shown)];
  const auto& want = clean.pictures[size_t(shown)];
  EXPECT_GT(got.concealed, 0);
  EXPECT_LE(got.concealed, kW / 16 + 1);  // about one row
  EXPECT_EQ(differing_macroblocks(got.yuv, want.yuv), got.concealed);
  EXPECT_GE(luma_psnr(got.yuv, want.yuv, 0, kH), 30.0);
  for (size_t i = 0; i < run.pictures.size(); ++i) {
    if (int(i) != shown) {
      EXPECT_EQ(run.pictures[i].yuv, clean.pictures[i].yuv) << i;
    }
  }
}

// A damaged byte inside a packet of a P-frame: the packet is concealed from its start (what it
// decoded before the damage showed is not trusted), the other packets are decoded.
TEST(Concealment, DamagedPacketIsConcealedWhole) {
  const std::vector<uint8_t> s = stream(0);
  const quor_test::DecodeRun clean = quor_test::decode_stream(s);
  ASSERT_EQ(clean.pictures.size(), size_t(kFrames));
  size_t end = 0;
  const std::vector<size_t> at = packet_starts(s, 1, &end);
  ASSERT_GE(at.size(), 4u);
  std::vector<uint8_t> damaged = s;
  for (size_t i = (at[2] + at[3]) / 2; i < at[3] - 1; ++i) damaged[i] = 0xFF;  // row 3's second half
  const quor_test::DecodeRun run = quor_test::decode_stream(damaged);
  ASSERT_EQ(run.pictures.size(), size_t(kFrames));
  const auto& got = run.pictures[1].yuv;
  const auto& want = clean.pictures[1].yuv;
  EXPECT_GT(run.pictures[1].concealed, 0);
  EXPECT_EQ(luma_psnr(got, want, 0, 48), 99.0);
  EXPECT_EQ(luma_psnr(got, want, 64, kH), 99.0);
  EXPECT_GE(luma_psnr(got, want, 48, 64), 40.0);
}

// Partitioned intra pictures: a flipped bit in the DC levels of a packet can leave every
// partition readable while the levels, each predicted from the one before, run off the range
// of 8-bit samples for the rest of the packet (a band of black or white). Such a packet is
// not kept: for every flipped bit in the second row's packet of the first picture that the
// decoder finds, the rows of that packet stay within reach of the undamaged picture and the
// other rows are exact.
TEST(Concealment, ImpossibleDcLevelsOfAnIntraPictureAreNotKept) {
  for (const uint32_t global : {uint32_t(QUOR_GLOBAL_DATA_PARTITIONED), uint32_t(QUOR_GLOBAL_REVERSIBLE_VLC)}) {
    const std::vector<uint8_t> s = stream(global);
    ASSERT_FALSE(s.empty());
    const quor_test::DecodeRun clean = quor_test::decode_stream(s);
    ASSERT_EQ(clean.pictures.size(), size_t(kFrames));
    size_t end = 0;
    const std::vector<size_t> at = packet_starts(s, 0, &end);
    ASSERT_GE(at.size(), 3u);
    double worst = 99.0;
    int flips = 0;
    // Packet 1 (row 2): its DC levels follow the marker and header.
    for (size_t i = at[0] + 6; i < at[0] + 30 && i < at[1]; ++i)
      for (int bit = 0; bit < 8; ++bit) {
        std::vector<uint8_t> damaged = s;
        damaged[i] ^= uint8_t(1 << bit);
        const quor_test::DecodeRun run = quor_test::decode_stream(damaged);
        ASSERT_EQ(run.pictures.size(), size_t(kFrames));
        const auto& got = run.pictures[0].yuv;
        const auto& want = clean.pictures[0].yuv;
        EXPECT_EQ(luma_psnr(got, want, 0, 16), 99.0) << i << " " << bit;
        EXPECT_EQ(luma_psnr(got, want, 32, kH), 99.0) << i << " " << bit;
        if (run.pictures[0].concealed == 0) continue;  // damage that shows nowhere
        worst = std::min(worst, luma_psnr(got, want, 16, 32));
        ++flips;
      }
    EXPECT_GT(flips, 0);
    // Keeping the levels gives 7.5 dB on the worst flips; the fill from the rows around, 11.4.
    EXPECT_GE(worst, 10.0) << "global " << global;
  }
}

}  // namespace
