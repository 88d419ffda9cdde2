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
#include "kernels/kernel_table.h"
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
                           int field, int cbp, const int16_t* levels, const QuantMatrices* m, IdctKind kind) {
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
    idct_of(kind, b);
    const int s = i < 4 ? (field ? 2 * stride : stride) : cs;
    (intra ? transfer_16to8copy : transfer_16to8add)(dst[i], b, s);
  }
}

enum Kind { kIntra, kInter, kInterTrellis };
const char* const kKindNames[] = {"intra", "inter", "trellis"};

using RoundTrip = std::tuple<Pattern, Kind, bool /*mpeg*/, int /*q*/, bool /*interlaced*/, IdctKind>;

class MBRoundTrip : public MBPicture, public ::testing::WithParamInterface<RoundTrip> {};

// The picture holds exactly what a decoder rebuilds from the levels, and nothing outside the
// macroblock changes.
TEST_P(MBRoundTrip, ReconstructionIsTheDecodersPicture) {
  const auto [pat, kind, mpeg, q, interlaced, transform] = GetParam();
  p.global_flags = transform == IdctKind::spec ? QUOR_GLOBAL_SPEC_IDCT : 0;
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
                        mb->dct_type, cbp, levels, &matrices, transform);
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
                                            ::testing::Values(1, 4, 31), ::testing::Bool(),
                                            ::testing::Values(IdctKind::spec, IdctKind::accurate)),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                           const RoundTrip& t = info.param;
                           return std::string(kPatternNames[std::get<0>(t)]) + "_" + kKindNames[std::get<1>(t)] +
                                  (std::get<2>(t) ? "_mpeg" : "_h263") + "_q" + std::to_string(std::get<3>(t)) +
                                  (std::get<4>(t) ? "_field" : "_frame") +
                                  (std::get<5>(t) == IdctKind::spec ? "_spec" : "");
                         });

}  // namespace

namespace {

// ---- trellis ---------------------------------------------------------------------------------

// Rate-distortion cost as the trellis weighs it: weighted squared coefficient error of the
// decoder's dequantized values plus 2048 per bit of the block's events.
uint64_t rd_cost(const int16_t* coeffs, const int16_t* levels, int q, bool mpeg, const QuantMatrices* m,
                 uint32_t weight) {
  int16_t dq[64];
  (mpeg ? dequant_mpeg_inter_c : dequant_h263_inter_c)(dq, levels, q, m);
  uint64_t d = 0;
  for (int i = 0; i < 64; ++i) d += static_cast<uint64_t>((coeffs[i] - dq[i]) * (coeffs[i] - dq[i]));
  return d * weight + 2048u * static_cast<uint64_t>(CodeCoeffInter_CalcBits(levels, scan_tables[0]));
}

class Trellis : public ::testing::Test {
 protected:
  void SetUp() override {
    init_kernels(detect_cpu_flags());
    init_mpeg_matrix(&m);
  }
  // A residual block transformed: smooth plus noise of the given amplitude.
  void random_coeffs(int16_t* c, int amplitude) {
    const int base = static_cast<int>(rng() % 61) - 30;
    for (int i = 0; i < 64; ++i) {
      const int v = base + (i % 8) * ((int)(rng() % 5) - 2) + static_cast<int>(rng() % (2 * amplitude + 1)) - amplitude;
      c[i] = static_cast<int16_t>(std::clamp(v, -255, 255));
    }
    fdct(c);
  }
  QuantMatrices m;
  std::mt19937 rng{1234};
};

// Every level the trellis writes is the quantizer's level, that level one step toward zero, or
// +-1 with the coefficient's sign where the quantizer gave -1, 0 or 1 (0 everywhere allowed);
// positions after the quantizer's last level (and after scan position 3) stay 0.
void expect_trellis_levels(const int16_t* plain, const int16_t* t, const int16_t* c) {
  int last = 3;
  for (int j = 0; j < 64; ++j)
    if (plain[scan_tables[0][j]]) last = std::max(last, j);
  for (int j = 0; j < 64; ++j) {
    const int pos = scan_tables[0][j];
    const int l = plain[pos], v = t[pos];
    if (j > last) {
      EXPECT_EQ(v, 0) << "position " << j;
      continue;
    }
    const int toward_zero = l > 0 ? l - 1 : l < 0 ? l + 1 : 0;
    const int one = c[pos] >= 0 ? 1 : -1;
    const bool ok = v == 0 || v == l || v == toward_zero || (std::abs(l) <= 1 && v == one);
    EXPECT_TRUE(ok) << "position " << j << ": level " << l << " became " << v;
  }
}

// Under H.263 quantization the trellis models the decoder's reconstruction exactly, so its
// choice is never worse than plain quantization. Under MPEG quantization its reconstruction
// model ((weight * q >> 4) steps) is approximate: it must still win overall.
TEST_F(Trellis, NeverCostsMoreThanPlainQuantization) {
  for (bool mpeg : {false, true}) {
    int changed = 0, worse = 0, blocks = 0;
    uint64_t total_plain = 0, total_trellis = 0;
    for (int iter = 0; iter < 3000; ++iter) {
      const int q = 3 + iter % 29;
      int16_t c[64], plain[64], t[64];
      random_coeffs(c, 1 + static_cast<int>(rng() % 120));
      const uint32_t sum = (mpeg ? quant_mpeg_inter_c : quant_h263_inter_c)(plain, c, q, &m);
      if (!sum) continue;
      ++blocks;
      std::memcpy(t, plain, sizeof t);
      const uint16_t* w = mpeg ? get_inter_matrix(&m) : h263matrix;
      const uint32_t got = dct_quantize_trellis_c(t, c, q, scan_tables[0], w, sum, 64, 64, 0);
      uint32_t abs_sum = 0;
      for (int i = 0; i < 64; ++i) abs_sum += static_cast<uint32_t>(std::abs(t[i]));
      ASSERT_EQ(got, abs_sum);
      expect_trellis_levels(plain, t, c);
      changed += std::memcmp(t, plain, sizeof t) != 0;
      const uint32_t weight = Trellis_Lambda_Tabs[q - 1];
      const uint64_t before = rd_cost(c, plain, q, mpeg, &m, weight), after = rd_cost(c, t, q, mpeg, &m, weight);
      total_plain += before;
      total_trellis += after;
      if (after > before) {
        ++worse;
        if (!mpeg) ADD_FAILURE() << "q " << q << ": cost " << after << " above " << before;
      }
    }
    SCOPED_TRACE(mpeg ? "mpeg" : "h263");
    EXPECT_GT(changed, blocks / 2);  // the test is not vacuous
    EXPECT_LT(total_trellis, total_plain);
    EXPECT_LT(worse, blocks / 20);
  }
}

// With the perceptual error and heavier block weights, levels stay within the trellis's
// choices and no level of 2 or more is dropped.
TEST_F(Trellis, PerceptualMetricKeepsLargeCoefficients) {
  for (int iter = 0; iter < 2000; ++iter) {
    const int q = 3 + iter % 29;
    int16_t c[64], plain[64], t[64];
    random_coeffs(c, 40 + static_cast<int>(rng() % 200));
    const bool mpeg = iter & 1;
    const uint32_t sum = (mpeg ? quant_mpeg_inter_c : quant_h263_inter_c)(plain, c, q, &m);
    if (!sum) continue;
    std::memcpy(t, plain, sizeof t);
    const int32_t lambda = 64 << (iter % 4), variance = 16 + static_cast<int>(rng() % 200);
    dct_quantize_trellis_c(t, c, q, scan_tables[0], mpeg ? get_inter_matrix(&m) : h263matrix, sum, lambda,
                           variance, 1);
    expect_trellis_levels(plain, t, c);
    for (int i = 0; i < 64; ++i)
      if (std::abs(plain[i]) >= 2) {
        ASSERT_NE(t[i], 0) << "q " << q << " position " << i << " level " << plain[i];
      }
  }
}

TEST_F(Trellis, HandComputedCases) {
  // One level 1 just above the threshold at q = 31: dropping it (77^2 * 2 = 11858) is
  // cheaper than any coded path (4096 + error 16^2 * 2 + 5 bits), so the block stays as it was.
  int16_t c[64] = {}, t[64] = {};
  c[0] = 77;
  t[0] = 1;
  EXPECT_EQ(dct_quantize_trellis_c(t, c, 31, scan_tables[0], h263matrix, 1, 64, 64, 0), 1u);
  EXPECT_EQ(t[0], 1);
  // Weighted error: t = 0, u = 1600, w = 1601 * 26353 >> 16 = 643,
  // (4 * 10000 * 10 + (643^2 * 10 >> 4)) / 5 = 131681.
  EXPECT_EQ(calc_mseh(100, 0, 0, 10), 131681u);
  EXPECT_EQ(calc_mseh(-100, 0, 0, 10), 131681u);
  // Masked: P = 1000 at position 63 gives t = 98008 >> 7, capped at 65535, above u = 1600,
  // so only the plain part is left: 4 * 10000 * 10 / 5.
  EXPECT_EQ(calc_mseh(100, 1000, 63, 10), 80000u);
  // Large low-frequency errors weigh far beyond 32 bits (w^2 * lambda alone passes 2^32 from
  // |e| = 680 at q = 3 and weight 1.0); the error must keep growing with |e| rather than wrap.
  uint64_t previous = 0;
  for (int e = 0; e <= 4095; ++e) {
    const uint64_t d = calc_mseh(e, 0, 0, Trellis_Lambda_Tabs[2] * 4);
    ASSERT_GE(d, previous) << "e " << e;
    previous = d;
  }
  EXPECT_GT(previous, uint64_t{1} << 32);
}

// The trellis rate tables agree with the bits the block coder spends, for every entry below
// the fixed-length escape. One exception: level 2 after 11 zeros, where the coder takes the
// level-reduced escape (16 bits) and the table counts the shorter run-reduced one (14).
TEST(TrellisTables, MatchTheBlockCoder) {
  init_kernels(detect_cpu_flags());
  for (int mag = 1; mag <= 24; ++mag)
    for (int run = 0; run < 63; ++run) {
      if (B16_17_Code_Len[mag - 1][run] == 30 || (mag == 2 && run == 11)) continue;
      int16_t b[64] = {};
      b[scan_tables[0][run]] = static_cast<int16_t>(mag);
      b[scan_tables[0][run + 1]] = 1;  // a last level 1 at run 0 costs 5 bits
      EXPECT_EQ(CodeCoeffInter_CalcBits(b, scan_tables[0]), B16_17_Code_Len[mag - 1][run] + 5)
          << "magnitude " << mag << " run " << run;
    }
  for (int mag = 1; mag <= 6; ++mag)
    for (int run = 0; run < 64; ++run) {
      if (B16_17_Code_Len_Last[mag - 1][run] == 30) continue;
      int16_t b[64] = {};
      b[scan_tables[0][run]] = static_cast<int16_t>(-mag);
      EXPECT_EQ(CodeCoeffInter_CalcBits(b, scan_tables[0]), B16_17_Code_Len_Last[mag - 1][run])
          << "magnitude " << mag << " run " << run;
    }
}

}  // namespace

namespace {

// ---- coded-block decision, field decision, line order ------------------------------------------

struct PatternCase {
  const char* what;
  int q;
  bool bvop, static_bias;
  int32_t mode;
  int scan_pos;   // zigzag position of the one coefficient
  int coeff;      // its value
  int expected;   // pattern with the coefficient in block 0 (bit 5)
};

TEST_F(MBPicture, CodedBlockDecision) {
  // H.263 inter: q = 1: 2 gives level 1; q = 2: 5 gives 1; q = 4: 10 gives 1, -10 gives -1.
  const PatternCase cases[] = {
      {"P q1 lone level 1 at zigzag 5: sum below 2", 1, false, false, QUOR_MODE_INTER, 5, 2, 0},
      {"P q2 the same block is coded", 2, false, false, QUOR_MODE_INTER, 5, 5, 32},
      {"P q1 level 1 at position 1 always coded", 1, false, false, QUOR_MODE_INTER, 1, 2, 32},
      {"P q1 level 1 at position 8 always coded", 1, false, false, QUOR_MODE_INTER, 2, 2, 32},
      {"P q1 lone DC level 1 coded", 1, false, false, QUOR_MODE_INTER, 0, 2, 32},
      {"P q4 static bias: sum 1 below 3", 4, false, true, QUOR_MODE_INTER, 5, 10, 0},
      {"B q4 lone level 1 at zigzag 5: sum below 3", 4, true, false, QUOR_MODE_INTERPOLATE, 5, 10, 0},
      {"B direct lone DC -1 not coded", 4, true, false, QUOR_MODE_DIRECT, 0, -10, 0},
      {"B direct (no 4v) lone DC -1 not coded", 4, true, false, QUOR_MODE_DIRECT_16, 0, -10, 0},
      {"B direct lone DC +1 coded", 4, true, false, QUOR_MODE_DIRECT, 0, 10, 32},
      {"B interpolated lone DC -1 coded", 4, true, false, QUOR_MODE_INTERPOLATE, 0, -10, 32},
      {"P lone DC -1 coded", 4, false, false, QUOR_MODE_INTER, 0, -10, 32},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.what);
    Macroblock* mb = &mbs[0];
    mb->quant = c.q;
    mb->mode = c.mode;
    f.vop_flags = c.static_bias ? QUOR_VOP_STATIC_BIAS : 0;
    int16_t data[384] = {}, levels[384];
    data[scan_tables[0][c.scan_pos]] = static_cast<int16_t>(c.coeff);
    const int limit = c.bvop ? (c.static_bias ? 6 : 3) : c.static_bias ? (c.q == 1 ? 6 : 3) : (c.q == 1 ? 2 : 1);
    EXPECT_EQ(MBQuantInter(&p, &f, mb, data, levels, c.bvop, limit), c.expected);
    EXPECT_EQ(std::abs(levels[scan_tables[0][c.scan_pos]]), 1);  // an uncoded block keeps its levels
  }
}

// Even lines one value, odd lines another.
void two_field_area(int16_t* d, int even, int odd) {
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) area(d, r, c) = static_cast<int16_t>((r & 1) ? odd : even);
}

TEST_F(MBPicture, FieldDecision) {
  int16_t d[384] = {};
  for (MBFieldTestFn* fn : {MBFieldTest_c, MBFieldTest}) {
    // Frame sum 224 * difference against a field sum of 0, threshold 349.
    two_field_area(d, 100, 102);
    EXPECT_EQ(fn(d), 1);
    two_field_area(d, 100, 101);
    EXPECT_EQ(fn(d), 0);
    two_field_area(d, -255, 255);
    EXPECT_EQ(fn(d), 1);
    // A smooth vertical ramp: adjacent lines differ by 3, same-parity ones by 6.
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) area(d, r, c) = static_cast<int16_t>(40 + 3 * r + c);
    EXPECT_EQ(fn(d), 0);
    // Alternating rows with texture of their own.
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) area(d, r, c) = static_cast<int16_t>((r & 1) * 90 + (c * 7 + r) % 11);
    EXPECT_EQ(fn(d), 1);
  }
}

// Interlaced content in every macroblock: only the inner one may use field DCT, and only in an
// interlaced stream.
TEST_F(MBPicture, BorderMacroblocksUseFrameDct) {
  for (int interlaced : {0, 1}) {
    f.vol_flags = interlaced ? QUOR_VOL_INTERLACED : 0;
    for (int y = 0; y < kMbs; ++y)
      for (int x = 0; x < kMbs; ++x) {
        int16_t d[384] = {};
        two_field_area(d, 20, 200);
        Macroblock* mb = &mbs[y * kMbs + x];
        mb->dct_type = 7;
        MBfDCT(&p, &f, mb, x, y, d);
        EXPECT_EQ(mb->dct_type, interlaced && x == 1 && y == 1 ? 1 : 0) << x << "," << y;
        // The fields were separated before the transform: each luma block is flat.
        if (mb->dct_type) {
          for (int b = 0; b < 4; ++b) EXPECT_EQ(d[64 * b], 8 * (b < 2 ? 20 : 200)) << "block " << b;
        }
      }
  }
}

TEST(MBFrameToField, EvenLinesThenOddLines) {
  int16_t d[384];
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) area(d, r, c) = static_cast<int16_t>(100 * r + c);
  for (int k = 256; k < 384; ++k) d[k] = static_cast<int16_t>(-k);
  MBFrameToField(d);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      const int from = r < 8 ? 2 * r : 2 * (r - 8) + 1;
      ASSERT_EQ(area(d, r, c), 100 * from + c) << r << "," << c;
    }
  for (int k = 256; k < 384; ++k) ASSERT_EQ(d[k], -k);  // chroma untouched
}

// A B-VOP is rebuilt only when the plug-ins see it; the pattern is the same.
TEST_F(MBPicture, BvopReconstructsOnlyForPlugins) {
  const std::vector<uint8_t> pred = make_mb(kTextured, false, 3);
  const std::vector<uint8_t> source = make_mb(kEdge, false, 3);
  Macroblock* mb = &mbs[4];
  mb->quant = 5;
  mb->mode = QUOR_MODE_FORWARD;
  int patterns[2];
  for (int wants : {0, 1}) {
    p.rebuild_bframes = wants != 0;
    write_mb(1, 1, pred);
    int16_t samples[384], levels[384];
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) area(samples, r, c) = static_cast<int16_t>(source[16 * r + c] - pred[16 * r + c]);
    for (int k = 256; k < 384; ++k) samples[k] = static_cast<int16_t>(source[k] - pred[k]);
    patterns[wants] = MBTransQuantInterBVOP(&p, &f, mb, 1, 1, samples, levels);
    const std::vector<uint8_t> got = read_mb(1, 1);
    if (!wants) {
      EXPECT_EQ(got, pred);
    } else {
      write_mb(1, 1, pred);
      decode_like_a_decoder(luma(1, 1), chroma(img.u, 1, 1), chroma(img.v, 1, 1), kEw, false, false, 5, 0,
                            patterns[1], levels, &matrices, IdctKind::accurate);
      EXPECT_EQ(got, read_mb(1, 1));
    }
  }
  EXPECT_EQ(patterns[0], patterns[1]);
  EXPECT_NE(patterns[0], 0);
}

}  // namespace

// Blocks taken for quiet skip the transform and quantization, so every one of them must
// quantize to nothing: residuals shaped like each basis function (all their energy in one
// coefficient) and noise, scaled to just within the energy the test allows, at every quantizer.
TEST(QuietBlocks, QuietResidualsQuantizeToNothing) {
  init_kernels(detect_cpu_flags());
  std::mt19937 rng(7);
  FrameState f{};
  Macroblock mb{};
  alignas(16) int16_t data[6 * 64], coeff[64], levels[64];
  auto energy = [](const int16_t* b) {
    int e = 0;
    for (int i = 0; i < 64; ++i) e += b[i] * b[i];
    return e;
  };
  int quiet_seen = 0;
  for (int q = 1; q <= 31; ++q) {
    mb.quant = q;
    for (int shape = 0; shape < 64 + 40; ++shape) {
      double pattern[64], norm = 0;
      std::normal_distribution<double> noise(0, 1);
      for (int i = 0; i < 64; ++i) {
        const int u = shape % 8, v = (shape / 8) % 8;
        pattern[i] = shape < 64 ? std::cos((2 * (i % 8) + 1) * u * M_PI / 16) * std::cos((2 * (i / 8) + 1) * v * M_PI / 16)
                                : noise(rng);
        norm += pattern[i] * pattern[i];
      }
      // Amplitudes from well within to just past the bound.
      for (double scale = 1.0; scale < 3.2 * q; scale += 0.5) {
        for (int b = 0; b < 6; ++b)
          for (int i = 0; i < 64; ++i)
            data[64 * b + i] = static_cast<int16_t>(std::lround(std::clamp(pattern[i] * scale / std::sqrt(norm), -255.0, 255.0)));
        const int quiet = quiet_blocks(&f, &mb, data);
        ASSERT_EQ(quiet == 0 || quiet == 63, true) << "six equal blocks, one verdict";
        if (!quiet) continue;
        ++quiet_seen;
        std::copy_n(data, 64, coeff);
        fdct_int32(coeff);
        const uint32_t sum = quant_h263_inter_c(levels, coeff, q, nullptr);
        ASSERT_EQ(sum, 0u) << "quantizer " << q << ", shape " << shape << ", energy " << energy(data);
      }
    }
  }
  EXPECT_GT(quiet_seen, 1000);
  // Nothing is taken for quiet under MPEG quantization or field coding.
  std::fill_n(data, 6 * 64, int16_t{0});
  mb.quant = 10;
  EXPECT_EQ(quiet_blocks(&f, &mb, data), 63);
  for (int flags : {int{QUOR_VOL_MPEG_QUANT}, int{QUOR_VOL_INTERLACED}}) {
    f.vol_flags = flags;
    EXPECT_EQ(quiet_blocks(&f, &mb, data), 0);
  }
}
