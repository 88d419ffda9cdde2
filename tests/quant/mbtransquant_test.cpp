#include "quant/mbtransquant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bitstream/mbcoding.h"
#include "dct/fdct.h"
#include "dct/idct.h"
#include "quant/quant_h263.h"
#include "quant/quant_matrix.h"
#include "quant/quant_mpeg.h"
#include "utils/cpu.h"
#include "utils/mem_transfer.h"

namespace {

using namespace quor;

constexpr int kMbs = 3;  // 3x3 macroblocks: (1, 1) is the only inner one
constexpr int kEw = 16 * (kMbs + 8);

int16_t& area(int16_t* d, int r, int c) { return d[((r >> 3) * 2 + (c >> 3)) * 64 + (r & 7) * 8 + (c & 7)]; }

// A small picture with its parameters, frame record and quantizer matrices.
class MBPicture : public ::testing::Test {
 protected:
  void SetUp() override {
    init_kernels(detect_cpu_flags());
    ASSERT_EQ(image_create(&img, kEw, kEw), 0);
    init_mpeg_matrix(&matrices);
    p = CodecParams{};
    p.width = p.height = 16 * kMbs;
    p.edged_width = p.edged_height = kEw;
    p.mb_width = p.mb_height = kMbs;
    p.quant_matrices = &matrices;
    f = FrameState{};
    f.image = img;
    for (auto& m : mbs) {
      m = Macroblock{};
      for (int i = 0; i < 6; ++i) {
        m.lambda[i] = 64;
        m.block_variances[i] = 64;
      }
    }
    f.macroblocks = mbs;
  }
  void TearDown() override { image_destroy(&img, kEw); }

  uint8_t* luma(int x, int y) { return img.y + 16 * (y * kEw + x); }
  uint8_t* chroma(uint8_t* plane, int x, int y) { return plane + 8 * (y * (kEw / 2) + x); }

  // The macroblock's samples in picture order: 256 luma (16 lines of 16) then 64 Cb, 64 Cr.
  std::vector<uint8_t> read_mb(int x, int y) {
    std::vector<uint8_t> v;
    for (int r = 0; r < 16; ++r) v.insert(v.end(), luma(x, y) + r * kEw, luma(x, y) + r * kEw + 16);
    for (uint8_t* plane : {img.u, img.v})
      for (int r = 0; r < 8; ++r) v.insert(v.end(), chroma(plane, x, y) + r * kEw / 2, chroma(plane, x, y) + r * kEw / 2 + 8);
    return v;
  }
  void write_mb(int x, int y, const std::vector<uint8_t>& v) {
    for (int r = 0; r < 16; ++r) std::memcpy(luma(x, y) + r * kEw, &v[16 * r], 16);
    int k = 256;
    for (uint8_t* plane : {img.u, img.v})
      for (int r = 0; r < 8; ++r, k += 8) std::memcpy(chroma(plane, x, y) + r * kEw / 2, &v[k], 8);
  }
  // Whole planes, margins included, to see that nothing outside the macroblock changes.
  std::vector<uint8_t> snapshot() {
    std::vector<uint8_t> s(img.y - image_luma_origin(kEw), img.y - image_luma_origin(kEw) + image_luma_bytes(kEw, kEw));
    s.insert(s.end(), img.u - image_chroma_origin(kEw), img.u - image_chroma_origin(kEw) + image_chroma_bytes(kEw, kEw));
    s.insert(s.end(), img.v - image_chroma_origin(kEw), img.v - image_chroma_origin(kEw) + image_chroma_bytes(kEw, kEw));
    return s;
  }

  Image img;
  QuantMatrices matrices;
  CodecParams p;
  FrameState f;
  Macroblock mbs[kMbs * kMbs];
};

// ---- sample macroblocks ---------------------------------------------------------------------

enum Pattern { kFlat, kTextured, kEdge, kNoise };
const char* const kPatternNames[] = {"flat", "textured", "edge", "noise"};

std::vector<uint8_t> make_mb(Pattern pat, bool interlaced, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(384);
  auto value = [&](int r, int c, int size) -> int {
    switch (pat) {
      case kFlat: return 117;
      case kTextured: return 128 + static_cast<int>(60 * std::sin(0.9 * c) * std::cos(0.7 * r)) + (r * c) % 7;
      case kEdge: return (c * 16 / size) > r * 16 / size + 2 ? 250 : 5;
      default: return static_cast<int>(rng() % 256);
    }
  };
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      int s = value(r, c, 16);
      // Two fields apart: odd lines darker.
      if (interlaced && (r & 1)) s = s > 120 ? s - 120 : 0;
      v[16 * r + c] = static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
    }
  for (int k = 0; k < 128; ++k) {
    const int s = value(k % 64 / 8, k % 8, 8) / 2 + 40 * (k >= 64);
    v[256 + k] = static_cast<uint8_t>(s);
  }
  return v;
}

// Coefficient blocks of the decoded macroblock, written the way a decoder does: dequantize,
// inverse transform, then copy (intra) or add (inter) with frame or field line placement.
void decode_like_a_decoder(uint8_t* y_plane, uint8_t* u, uint8_t* v, int stride, bool intra, bool mpeg, int q,
                           int field, int cbp, const int16_t* levels, const QuantMatrices* m) {
  const int cs = stride / 2;
  uint8_t* dst[6] = {y_plane, y_plane + 8, y_plane + (field ? stride : 8 * stride),
                     y_plane + (field ? stride : 8 * stride) + 8, u, v};
  for (int i = 0; i < 6; ++i) {
    if (!(cbp & (32 >> i))) continue;
    int16_t b[64];
    if (intra)
      (mpeg ? dequant_mpeg_intra : dequant_h263_intra)(b, levels + 64 * i, q, get_dc_scaler(q, i < 4), m);
    else
      (mpeg ? dequant_mpeg_inter : dequant_h263_inter)(b, levels + 64 * i, q, m);
    idct(b);
    const int s = i < 4 ? (field ? 2 * stride : stride) : cs;
    (intra ? transfer_16to8copy : transfer_16to8add)(dst[i], b, s);
  }
}

enum Kind { kIntra, kInter, kInterTrellis };
const char* const kKindNames[] = {"intra", "inter", "trellis"};

using RoundTrip = std::tuple<Pattern, Kind, bool /*mpeg*/, int /*q*/, bool /*interlaced*/>;

class MBRoundTrip : public MBPicture, public ::testing::WithParamInterface<RoundTrip> {};

// The picture holds exactly what a decoder rebuilds from the levels, and nothing outside the
// macroblock changes.
TEST_P(MBRoundTrip, ReconstructionIsTheDecodersPicture) {
  const auto [pat, kind, mpeg, q, interlaced] = GetParam();
  if (mpeg) {  // a custom matrix, so that the weights matter
    uint8_t intra[64], inter[64];
    for (int i = 0; i < 64; ++i) {
      intra[i] = static_cast<uint8_t>(8 + (i % 8) * 3 + (i / 8) * 2);
      inter[i] = static_cast<uint8_t>(16 + (i % 8) + (i / 8) * 4);
    }
    ASSERT_TRUE(set_intra_matrix(&matrices, intra));
    ASSERT_TRUE(set_inter_matrix(&matrices, inter));
  }
  f.vol_flags = (mpeg ? QUOR_VOL_MPEG_QUANT : 0) | QUOR_VOL_INTERLACED;
  f.vop_flags = kind == kInterTrellis ? QUOR_VOP_TRELLIS : 0;
  const int x = 1, y = 1;
  Macroblock* mb = &mbs[y * kMbs + x];
  mb->quant = q;
  mb->mode = kind == kIntra ? QUOR_MODE_INTRA : QUOR_MODE_INTER;

  const std::vector<uint8_t> source = make_mb(pat, interlaced, 7 + q);
  alignas(16) int16_t samples[384], levels[384];
  int cbp = 63;
  std::vector<uint8_t> initial = source;  // intra: the source; inter: the prediction
  if (kind != kIntra) {
    // Prediction: the progressive pattern slightly blurred and brighter, so that the residual
    // keeps the two fields apart; residual = source - prediction.
    const std::vector<uint8_t> progressive = make_mb(pat, false, 7 + q);
    for (int k = 0; k < 384; ++k) {
      const int n = (k % 16 < 15 && k < 256) ? progressive[k + 1] : progressive[k];
      initial[k] = static_cast<uint8_t>(std::clamp((progressive[k] + n) / 2 + 9, 0, 255));
    }
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) area(samples, r, c) = static_cast<int16_t>(source[16 * r + c] - initial[16 * r + c]);
    for (int k = 256; k < 384; ++k) samples[k] = static_cast<int16_t>(source[k] - initial[k]);
  }
  write_mb(x, y, initial);
  const std::vector<uint8_t> before = snapshot();
  if (kind == kIntra)
    MBTransQuantIntra(&p, &f, mb, x, y, samples, levels);
  else
    cbp = MBTransQuantInter(&p, &f, mb, x, y, samples, levels);
  const std::vector<uint8_t> ours = read_mb(x, y);
  if (pat != kNoise || interlaced) {
    EXPECT_EQ(mb->dct_type, interlaced ? 1 : 0) << "field decision";
  }

  // Nothing outside the macroblock changed.
  write_mb(x, y, initial);
  EXPECT_TRUE(snapshot() == before);

  // Rebuild independently; for intra the decoder overwrites whatever the picture held.
  if (kind == kIntra) write_mb(x, y, std::vector<uint8_t>(384, 0));
  decode_like_a_decoder(luma(x, y), chroma(img.u, x, y), chroma(img.v, x, y), kEw, kind == kIntra, mpeg, q,
                        mb->dct_type, cbp, levels, &matrices);
  EXPECT_EQ(ours, read_mb(x, y));

  // At the finest H.263 quantizer the reconstruction is close to the source (catches a
  // consistent but wrong line order, which the comparison above would not see).
  if (q == 1 && !mpeg) {
    int worst = 0;
    for (int k = 0; k < 384; ++k) worst = std::max(worst, std::abs(ours[k] - source[k]));
    EXPECT_LE(worst, kind == kIntra ? 3 : 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, MBRoundTrip,
                         ::testing::Combine(::testing::Values(kFlat, kTextured, kEdge, kNoise),
                                            ::testing::Values(kIntra, kInter, kInterTrellis), ::testing::Bool(),
                                            ::testing::Values(1, 4, 31), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                           const RoundTrip& t = info.param;
                           return std::string(kPatternNames[std::get<0>(t)]) + "_" + kKindNames[std::get<1>(t)] +
                                  (std::get<2>(t) ? "_mpeg" : "_h263") + "_q" + std::to_string(std::get<3>(t)) +
                                  (std::get<4>(t) ? "_field" : "_frame");
                         });

}  // namespace
