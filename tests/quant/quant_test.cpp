/*
 * Checks the quantizers, dequantizers and weight tables against exact numbers, against the
 * reference kernels and against error bounds. The fixture selects the kernels and loads the
 * default matrices before each test, so a test may change m without affecting the next. run turns
 * a case number into a call of either the reference or the selected kernel, which lets one table
 * of cases drive both. The MPEG intra quantizer depends on reciprocals kept in QuantMatrices, so
 * init_intra_matrix has to be called for the quantizer in use first; tests that bypass run do this
 * themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kernels/kernel_table.h"
#include "quant/quant_h263.h"
#include "quant/quant_matrix.h"
#include "quant/quant_mpeg.h"
#include "utils/cpu.h"

namespace {

using namespace quor;

// Runs every case through the reference and the kernel that init selects for this processor.
class Quant : public ::testing::Test {
 protected:
  void SetUp() override {
    init_kernels(detect_cpu_flags());
    init_mpeg_matrix(&m);
  }
  QuantMatrices m;
};

struct Coef {
  int index, value;
};
struct BlockCase {
  const char* what;
  int kernel;  // 0 qh263 intra, 1 qh263 inter, 2 dqh263 intra, 3 dqh263 inter, 4 qmpeg intra, 5 qmpeg inter,
               // 6 dqmpeg intra, 7 dqmpeg inter
  int q, dcscalar;
  std::vector<Coef> in, out;  // out lists every non-zero result
  // Sum of the absolute levels for the inter quantizers, 0 for the other kernels: levels 1 and
  // -124 give 125.
  uint32_t result;
};

// Even numbers are the intra kernels and take the DC scaler d; the odd, inter ones ignore it.
uint32_t run(int kernel, bool ref, int16_t* out, const int16_t* in, int q, int d, QuantMatrices* m) {
  switch (kernel) {
    case 0: return (ref ? quant_h263_intra_c : quant_h263_intra)(out, in, q, d, m);
    case 1: return (ref ? quant_h263_inter_c : quant_h263_inter)(out, in, q, m);
    case 2: return (ref ? dequant_h263_intra_c : dequant_h263_intra)(out, in, q, d, m);
    case 3: return (ref ? dequant_h263_inter_c : dequant_h263_inter)(out, in, q, m);
    // The reciprocals depend on q, so they are rebuilt on each call; for a weight of 17 they are
    // 3855 at q = 2 but 2570 at q = 3.
    case 4: init_intra_matrix(m, q); return (ref ? quant_mpeg_intra_c : quant_mpeg_intra)(out, in, q, d, m);
    case 5: return (ref ? quant_mpeg_inter_c : quant_mpeg_inter)(out, in, q, m);
    case 6: return (ref ? dequant_mpeg_intra_c : dequant_mpeg_intra)(out, in, q, d, m);
    default: return (ref ? dequant_mpeg_inter_c : dequant_mpeg_inter)(out, in, q, m);
  }
}

TEST_F(Quant, HandComputedBlocks) {
  // DC is divided by d with halves rounded away from zero: for d = 8, 4 gives 1, 3 gives 0 and -12
  // gives -16 / 8 = -2. H.263 dequantizing gives 2q * |level| + q, less 1 when q is even, so level
  // 1 becomes 11 at q = 4 and 15 at q = 5. Results are held to -2048..2047: level 33 at q = 31 is
  // 62 * 33 + 31 = 2077 and becomes 2047.
  const BlockCase cases[] = {
      {"h263 intra DC d=8", 0, 4, 8, {{0, 4}}, {{0, 1}}, 0},
      {"h263 intra DC -4", 0, 4, 8, {{0, -4}}, {{0, -1}}, 0},
      {"h263 intra DC 3", 0, 4, 8, {{0, 3}}, {}, 0},
      {"h263 intra DC -12 d=8", 0, 4, 8, {{0, -12}}, {{0, -2}}, 0},
      // AC below 2q is 0, 8 * 8193 >> 16 = 1, 100 * 8193 >> 16 = 12
      {"h263 intra AC q=4", 0, 4, 8, {{1, 7}, {2, 8}, {9, -100}}, {{2, 1}, {9, -12}}, 0},
      {"h263 inter q=1", 1, 1, 0, {{0, 2}, {1, 1}, {63, -2}}, {{0, 1}, {63, -1}}, 2},
      // dead zone q>>1 = 2: 10 -> a 8 -> 1; 9 -> a 7 -> 0; 1000 -> 998 * 8193 >> 16 = 124
      {"h263 inter q=4", 1, 4, 0, {{5, 10}, {6, 9}, {7, -1000}}, {{5, 1}, {7, -124}}, 125},
      {"h263 dequant q=4", 3, 4, 0, {{0, 1}, {1, -1}, {2, 0}}, {{0, 11}, {1, -11}}, 0},
      {"h263 dequant q=5", 3, 5, 0, {{10, 1}, {11, 3}}, {{10, 15}, {11, 35}}, 0},
      {"h263 dequant saturates", 3, 31, 0, {{0, 2047}, {1, -2047}, {2, 33}, {3, -33}},
       {{0, 2047}, {1, -2048}, {2, 2047}, {3, -2048}}, 0},
      {"h263 intra dequant DC", 2, 4, 8, {{0, 300}, {1, 1}}, {{0, 2047}, {1, 11}}, 0},
      {"h263 intra dequant DC negative", 2, 4, 12, {{0, -10}}, {{0, -120}}, 0},
      // w = 17 at index 1, q = 2: reciprocal (131072 + 17) / 34 = 3855; (100*3855+8192)>>14 = 24
      {"mpeg intra q=2", 4, 2, 8, {{0, 20}, {1, 100}, {8, -100}}, {{0, 3}, {1, 24}, {8, -24}}, 0},
      // w = 16 at index 0, q = 2: t = (1600 + 8) / 16 = 100, 100 * 32769 >> 17 = 25
      {"mpeg inter q=2", 5, 2, 0, {{0, 100}, {1, -3}}, {{0, 25}}, 25},
      // (3 * 17 * 2) >> 3 = 12, no parity correction for intra
      {"mpeg intra dequant", 6, 2, 8, {{0, 5}, {1, 3}, {8, -3}}, {{0, 40}, {1, 12}, {8, -12}}, 0},
      {"mpeg intra dequant saturates", 6, 31, 8, {{1, 2047}, {2, -2047}}, {{1, 2047}, {2, -2048}}, 0},
      // (3 * 16 * 2) >> 4 = 6: even sum, bit 0 of the last coefficient flips
      {"mpeg inter dequant parity", 7, 2, 0, {{0, 1}}, {{0, 6}, {63, 1}}, 0},
      {"mpeg inter dequant all zero", 7, 2, 0, {}, {{63, 1}}, 0},
      // (3 * 33 * 2) >> 4 = 12 at index 63 itself: becomes 13
      {"mpeg inter dequant last", 7, 2, 0, {{63, 1}}, {{63, 13}}, 0},
      // odd sum: untouched; (5 * 16 * 3) >> 4 = 15
      {"mpeg inter dequant odd", 7, 3, 0, {{0, 2}}, {{0, 15}}, 0},
      {"mpeg inter dequant saturates", 7, 31, 0, {{0, 2047}, {1, -2047}}, {{0, 2047}, {1, -2048}}, 0},  // sum -1: odd
  };
  for (const auto& c : cases)
    for (bool ref : {true, false}) {
      // out starts uninitialized, so a kernel has to write all 64 positions, zeros included, to
      // match want.
      int16_t in[64] = {}, out[64], want[64] = {};
      for (auto [i, v] : c.in) in[i] = static_cast<int16_t>(v);
      for (auto [i, v] : c.out) want[i] = static_cast<int16_t>(v);
      EXPECT_EQ(run(c.kernel, ref, out, in, c.q, c.dcscalar, &m), c.result) << c.what << (ref ? " (reference)" : "");
      for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], want[i]) << c.what << " index " << i << (ref ? " (reference)" : "");
    }
}

// The multiply-shift form is the defined result, not the exact quotient.
TEST_F(Quant, H263MultiplierDiffersFromDivisionWhereDocumented) {
  int16_t in[64] = {}, out[64];
  in[1] = 1115;
  quant_h263_intra(out, in, 31, 8, &m);
  // The multiplier for q = 31 is 65536 / 62 + 1 = 1058, slightly above the true reciprocal. 1115 *
  // 1058 = 1179670 just passes 18 * 65536 = 1179648, so the level is 18 where division gives 17.
  EXPECT_EQ(out[1], 1115 * 1058 >> 16);
  EXPECT_NE(out[1], 1115 / 62);
  // One less gives 1114 * 1058 = 1178612, below 18 * 65536, so both forms agree on 17.
  in[1] = 1114;
  quant_h263_intra(out, in, 31, 8, &m);
  EXPECT_EQ(out[1], 1114 / 62);
}

// A quantizer outside 1..31 must act as the nearest limit, in the return value and in all 64
// outputs. Kernel 4 also hands the given value to init_intra_matrix, so the table builder has to
// clamp in the same way.
TEST_F(Quant, QuantizersOutsideTheRangeAreClamped) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> d(-2048, 2047);
  int16_t in[64];
  for (auto& x : in) x = static_cast<int16_t>(d(rng));
  const struct {
    int given, used;
  } cases[] = {{0, 1}, {-7, 1}, {32, 31}, {1000, 31}};
  for (auto c : cases)
    for (int k = 0; k < 8; ++k) {
      int16_t a[64], b[64];
      const uint32_t ra = run(k, true, a, in, c.given, 8, &m), rb = run(k, true, b, in, c.used, 8, &m);
      EXPECT_EQ(ra, rb) << "kernel " << k << " q " << c.given;
      EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "kernel " << k << " q " << c.given;
      // a is reused for the selected kernel while b still holds the reference output at the
      // clamped quantizer, so this also compares the two implementations on random blocks.
      const uint32_t va = run(k, false, a, in, c.given, 8, &m);
      EXPECT_EQ(va, rb);
      EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "selected kernel " << k << " q " << c.given;
    }
}

// Dequantized levels land within the quantizer's step of the original coefficient.
TEST_F(Quant, RoundTripsStayWithinOneStep) {
  std::mt19937 rng(11);
  // Inputs up to 1800 leave room for the largest allowed error below 2047, so saturation never
  // enters the bounds.
  std::uniform_int_distribution<int> d(-1800, 1800);
  for (int q : {1, 2, 5, 12, 31}) {
    int worst_h263 = 0, worst_mpeg = 0, bound_mpeg = 0;
    for (int n = 0; n < 200; ++n) {
      int16_t in[64], lv[64], out[64];
      for (auto& x : in) x = static_cast<int16_t>(d(rng));
      quant_h263_inter(lv, in, q, &m);
      dequant_h263_inter(out, lv, q, &m);
      for (int i = 0; i < 64; ++i) worst_h263 = std::max(worst_h263, std::abs(out[i] - in[i]));
      quant_mpeg_inter(lv, in, q, &m);
      dequant_mpeg_inter(out, lv, q, &m);
      for (int i = 0; i < 64; ++i) {
        const int w = get_inter_matrix(&m)[i];
        bound_mpeg = std::max(bound_mpeg, w * q / 8 + 2);  // one step, plus rounding and the parity bit
        // The bound depends on the weight at each position, so what is kept is the excess over
        // that position's own bound. For w = 16 and q = 31 the bound is 62 + 2 = 64.
        worst_mpeg = std::max(worst_mpeg, std::abs(out[i] - in[i]) - (w * q / 8 + 2));
      }
    }
    // The dead zone adds the q / 2 term: at q = 31 an input of 76 leaves 76 - 15 = 61, below 62,
    // and quantizes to 0, so the whole 76 is lost. The bound is 62 + 15 + 1 = 78.
    EXPECT_LE(worst_h263, 2 * q + q / 2 + 1) << "q " << q;
    EXPECT_LE(worst_mpeg, 0) << "q " << q;
    // Intra: H.263 steps of 2q, exact DC to within half the scaler.
    int16_t in[64], lv[64], out[64];
    for (auto& x : in) x = static_cast<int16_t>(std::abs(d(rng)) / 2);
    const int dc = get_dc_scaler(q, true);
    quant_h263_intra(lv, in, q, dc, &m);
    dequant_h263_intra(out, lv, q, dc, &m);
    EXPECT_LE(std::abs(out[0] - in[0]), dc / 2) << "q " << q;
    for (int i = 1; i < 64; ++i) EXPECT_LE(std::abs(out[i] - in[i]), 2 * q + 1) << "q " << q << " i " << i;
    init_intra_matrix(&m, q);
    quant_mpeg_intra(lv, in, q, dc, &m);
    dequant_mpeg_intra(out, lv, q, dc, &m);
    for (int i = 1; i < 64; ++i)
      EXPECT_LE(std::abs(out[i] - in[i]), get_intra_matrix(&m)[i] * q / 8 + 1) << "q " << q << " i " << i;
  }
}

// Matrix entries of 1 at quantizers 1 and 2 need reciprocals of 2^17 and 2^16.
TEST_F(Quant, SmallestIntraWeightsKeepTheirFullReciprocal) {
  uint8_t ones[64];
  std::memset(ones, 1, sizeof ones);
  ASSERT_TRUE(set_intra_matrix(&m, ones));
  // The reciprocals 131072 and 65536 do not fit in 16 bits, and keeping only their low 16 bits
  // would turn the levels into 0. At q = 1, (100 * 131072 + 8192) >> 14 = 800; at q = 3 the
  // reciprocal is 131073 / 3 = 43691 and the level 267.
  const struct {
    int q, x, level;
  } cases[] = {{1, 100, 800}, {1, -100, -800}, {2, 100, 400}, {2, -3, -12}, {3, 100, 267}};
  for (auto c : cases) {
    init_intra_matrix(&m, c.q);
    int16_t in[64] = {}, out[64];
    in[5] = static_cast<int16_t>(c.x);
    quant_mpeg_intra_c(out, in, c.q, 8, &m);
    EXPECT_EQ(out[5], c.level) << "q " << c.q << " x " << c.x;
    quant_mpeg_intra(out, in, c.q, 8, &m);
    EXPECT_EQ(out[5], c.level) << "selected kernel, q " << c.q << " x " << c.x;
  }
}

TEST_F(Quant, InvalidMatricesAreIgnored) {
  uint8_t custom[64];
  for (int i = 0; i < 64; ++i) custom[i] = static_cast<uint8_t>(10 + i);
  ASSERT_TRUE(set_inter_matrix(&m, custom));
  ASSERT_TRUE(set_intra_matrix(&m, custom));
  QuantMatrices before;
  // The copy takes in the derived tables, so the memcmp below also catches a refused matrix that
  // changed nothing but a reciprocal.
  std::memcpy(&before, &m, sizeof m);

  uint8_t first_zero[64] = {};  // a stream matrix whose first value is 0 leaves all 64 at 0
  uint8_t one_zero[64];
  std::memcpy(one_zero, custom, 64);
  one_zero[37] = 0;
  for (const uint8_t* bad : {static_cast<const uint8_t*>(first_zero), static_cast<const uint8_t*>(one_zero)}) {
    EXPECT_FALSE(quant_matrix_valid(bad));
    EXPECT_FALSE(set_inter_matrix(&m, bad));
    EXPECT_FALSE(set_intra_matrix(&m, bad));
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
  }
  // A fresh block keeps the defaults.
  QuantMatrices fresh;
  init_mpeg_matrix(&fresh);
  EXPECT_FALSE(set_inter_matrix(&fresh, one_zero));
  EXPECT_EQ(is_custom_inter_matrix(&fresh), 0);
  // The derivations never see a zero weight: all inter kernels still run.
  int16_t in[64], out[64];
  for (int i = 0; i < 64; ++i) in[i] = static_cast<int16_t>(i * 30 - 900);
  quant_mpeg_inter(out, in, 4, &fresh);
  EXPECT_FALSE(quant_matrix_valid(nullptr));
}

// Fixes the offsets inside m.m: intra weights at 0, intra reciprocals at 64, inter weights at 256,
// their halves at 320 and two inter reciprocals at 384 and 448.
TEST_F(Quant, MatrixStorageAndDerivedTables) {
  EXPECT_EQ(is_custom_intra_matrix(&m), 0);
  EXPECT_EQ(is_custom_inter_matrix(&m), 0);
  EXPECT_EQ(get_intra_matrix(&m), m.m);
  EXPECT_EQ(get_inter_matrix(&m), m.m + 256);

  // Entry 0 is always 8: a default matrix with another first byte is not custom.
  uint8_t intra[64];
  std::memcpy(intra, get_default_intra_matrix(), 64);
  intra[0] = 3;
  ASSERT_TRUE(set_intra_matrix(&m, intra));
  EXPECT_EQ(m.m[0], 8);
  EXPECT_EQ(is_custom_intra_matrix(&m), 0);
  intra[63] = 44;
  set_intra_matrix(&m, intra);
  EXPECT_EQ(is_custom_intra_matrix(&m), 1);

  uint8_t inter[64];
  std::memset(inter, 255, 64);
  inter[0] = 1;
  inter[1] = 2;
  inter[2] = 16;
  ASSERT_TRUE(set_inter_matrix(&m, inter));
  EXPECT_EQ(is_custom_inter_matrix(&m), 1);
  // up is 65536 / w + 1 and down is 65536 / w - 1: for w = 255 the quotient is 257, giving 258 and
  // 256. A weight of 1 is the edge case, where half stays 1 instead of 0 and up is held at 65535.
  const struct {
    int i, w, half, up, down;
  } rows[] = {{0, 1, 1, 65535, 65535}, {1, 2, 1, 32769, 32767}, {2, 16, 8, 4097, 4095}, {3, 255, 127, 258, 256}};
  for (auto r : rows) {
    EXPECT_EQ(m.m[256 + r.i], r.w);
    EXPECT_EQ(m.m[320 + r.i], r.half);
    EXPECT_EQ(m.m[384 + r.i], r.up);
    EXPECT_EQ(m.m[448 + r.i], r.down);
  }

  // Intra reciprocals follow the quantizer: floor((2^17 + qW/2) / qW).
  init_mpeg_matrix(&m);
  init_intra_matrix(&m, 3);
  EXPECT_EQ(m.m[64 + 1], (131072 + 25) / 51);  // W = 17
  EXPECT_EQ(m.m[64 + 63], (131072 + 67) / 135);  // W = 45
  init_intra_matrix(&m, 31);
  EXPECT_EQ(m.m[64 + 63], (131072 + 697) / 1395);
}

TEST(QuantMatrix, DefaultMatricesCorners) {
  const uint8_t* in = get_default_intra_matrix();
  const uint8_t* nt = get_default_inter_matrix();
  EXPECT_EQ(in[0], 8);
  EXPECT_EQ(in[1], 17);
  EXPECT_EQ(in[8], 17);
  EXPECT_EQ(in[63], 45);
  EXPECT_EQ(nt[0], 16);
  EXPECT_EQ(nt[63], 33);
  EXPECT_EQ(in[2], 18);
  EXPECT_EQ(in[16], 20);  // the intra matrix is not symmetric
  // The index swaps row and column, so i = 1 is compared with position 8.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(nt[8 * (i % 8) + i / 8], nt[i]) << "the inter matrix is symmetric";
}

TEST(QuantMatrix, DcScaler) {
  const struct {
    int q, luma, chroma;
  } cases[] = {{1, 8, 8}, {4, 8, 8}, {5, 10, 9}, {8, 16, 10}, {9, 17, 11}, {24, 32, 18}, {25, 34, 19}, {31, 46, 25}};
  for (auto c : cases) {
    EXPECT_EQ(get_dc_scaler(c.q, true), c.luma) << c.q;
    EXPECT_EQ(get_dc_scaler(c.q, false), c.chroma) << c.q;
  }
}

}  // namespace
