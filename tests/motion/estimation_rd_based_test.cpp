#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bitstream/mbcoding.h"
#include "kernels/kernel_table.h"
#include "motion/estimation_pvop.h"
#include "motion/estimation_rd_based.h"
#include "motion/motion_fixture.h"
#include "pixel/sad.h"
#include "prediction/mbprediction.h"
#include "quant/mbtransquant.h"
#include "quant/quant_matrix.h"
#include "utils/cpu.h"

namespace {

using namespace quor;
using motion_test::Pictures;

class RdCost : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { init_kernels(GetParam() ? detect_cpu_flags() : QUOR_PROC_FORCE); }
  void TearDown() override { init_kernels(detect_cpu_flags()); }
};

// A record set up for the macroblock at (x, y) as the P-frame search leaves it.
struct Record {
  alignas(64) int16_t scratch[3 * 64];
  SearchState d{};
  Record(Pictures& t, int x, int y, int quant, int32_t lambda_weight) {
    const int ew = t.ew(), cs = t.cs();
    const ptrdiff_t luma = 16 * (ptrdiff_t(y) * ew + x), chroma = 8 * (ptrdiff_t(y) * cs + x);
    d.edged_width = ew;
    d.fcode = 1;
    d.rounding = t.current.rounding_type;
    d.scratch = t.v.u;
    d.coeff_scratch = scratch;
    d.quant_h263 = 1;
    d.scan = scan_tables[SCAN_ZIGZAG];
    d.cur = t.cur.y + luma;
    d.cur_u = t.cur.u + chroma;
    d.cur_v = t.cur.v + chroma;
    d.ref[0] = t.ref.y + luma;
    d.ref[1] = t.v.y + luma;
    d.ref[2] = t.h.y + luma;
    d.ref[3] = t.hv.y + luma;
    d.ref[4] = t.ref.u + chroma;
    d.ref[5] = t.ref.v + chroma;
    get_range(&d.min_dx, &d.max_dx, &d.min_dy, &d.max_dy, x, y, 4, t.p.width, t.p.height, 1, 1);
    Macroblock mb{};
    mb.quant = quant;
    for (int i = 0; i < 6; ++i) {
      mb.lambda[i] = lambda_weight;
      mb.block_variances[i] = 64;
    }
    rd_setup_macroblock(&mb, &d);
    for (int k = 0; k < 5; ++k) d.min_cost[k] = kNoCandidate;
  }
};

void noise(Pictures& t, unsigned seed) {
  std::srand(seed);
  for (int y = 0; y < t.p.height; ++y)
    for (int x = 0; x < t.p.width; ++x) t.Y(t.cur, x, y) = uint8_t(std::rand() & 255);
  for (int y = 0; y < t.p.height / 2; ++y)
    for (int x = 0; x < t.p.width / 2; ++x) {
      t.U(t.cur, x, y) = uint8_t(std::rand() & 255);
      t.V(t.cur, x, y) = uint8_t(std::rand() & 255);
    }
}

TEST_P(RdCost, BlockCosts) {
  Pictures t(16, 16);
  t.make_reference();
  Record r(t, 0, 0, 8, 64);
  struct Case {
    int16_t value;  // the whole residual block
    int32_t cost;
    int32_t cbp;
  };
  // Nothing left to code: the cost is the distortion alone (a flat 1 is a DC of 8, below the
  // step; its squared error is 64, times 16 / 8^2). A flat 40 keeps its DC (320 > 16).
  for (const Case& c : {Case{0, 0, 0}, Case{1, 16, 0}}) {
    alignas(64) int16_t residual[64];
    for (int16_t& v : residual) v = c.value;
    int32_t cbp = 0;
    EXPECT_EQ(Block_CalcBits(residual, 2, &r.d, &cbp), c.cost) << c.value;
    EXPECT_EQ(cbp, c.cbp) << c.value;
  }
  alignas(64) int16_t residual[64];
  for (int16_t& v : residual) v = 40;
  int32_t cbp = 0;
  EXPECT_GE(Block_CalcBits(residual, 2, &r.d, &cbp), 16 * 2);
  EXPECT_EQ(cbp, 32 >> 2);
}

TEST_P(RdCost, CostsGrowWithTheWeightAndSaturateInsteadOfWrapping) {
  Pictures t(16, 16);
  t.make_reference();
  std::srand(7);
  int32_t last = -1;
  for (const int32_t weight : {64, 64 << 10, 64 << 20, 1000000000}) {
    Record r(t, 0, 0, 8, weight);
    alignas(64) int16_t residual[64];
    for (int16_t& v : residual) v = int16_t((std::rand() % 511) - 255);
    std::srand(7);
    int32_t cbp = 0;
    const int32_t cost = Block_CalcBits(residual, 0, &r.d, &cbp);
    EXPECT_GT(cost, last) << weight;
    last = cost;
  }
  EXPECT_EQ(last, kRdCostCap);
}

TEST_P(RdCost, UncodedMacroblockCostsItsHeaderBits) {
  // Current equals reference: at the zero vector every block quantizes to nothing, the cost is
  // 16 x (2 vector bits + 2 CBPY bits + 1 MCBPC bit).
  Pictures t(48, 48);
  t.make_reference();
  t.copy_reference_to_current();
  Record r(t, 1, 1, 4, 64);
  CheckCandidateRD16(0, 0, &r.d, 0);
  EXPECT_EQ(r.d.min_cost[0], 16 * (2 + 2 + 1));
  EXPECT_EQ(r.d.cbp, 0);
}

TEST_P(RdCost, ACandidateAboveTheOldNoCandidateValueStillWins) {
  Pictures t(48, 48);
  t.make_reference();
  noise(t, 3);
  Record r(t, 1, 1, 2, 64 << 12);
  r.d.cbp = 0x55;  // stale
  CheckCandidateRD16(2, -2, &r.d, 7);
  EXPECT_GT(r.d.min_cost[0], kMvMaxCost);
  EXPECT_LT(r.d.min_cost[0], kNoCandidate);
  EXPECT_EQ(r.d.best_mv[0].x, 2);
  EXPECT_EQ(r.d.best_mv[0].y, -2);
  EXPECT_EQ(r.d.dir, 7u);
  EXPECT_NE(r.d.cbp, 0x55);
}

TEST_P(RdCost, MaskedErrorOfEqualBlocksIsZero) {
  alignas(64) int16_t a[64];
  for (int i = 0; i < 64; ++i) a[i] = int16_t(i * 37 % 200 - 100);
  for (const uint32_t rel_var : {0u, 64u, 1000u}) EXPECT_EQ(masked_sseh8_16bit(a, a, rel_var), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kernels, RdCost, ::testing::Bool());

class RdDecision : public ::testing::TestWithParam<uint32_t> {};

void search(Pictures& t) {
  for (Macroblock& m : t.cur_mbs)
    for (int k = 0; k < 6; ++k) m.lambda[k] = 64;
  t.poison();
  MotionEstimation(&t.p, &t.current, &t.reference, &t.h, &t.v, &t.hv, &t.gmc, 1);
  t.unpoison();
}

// Current = the reference moved by a whole number of samples: inner macroblocks find the move;
// the full decision knows they keep no residual (the fast one takes such clear cases from the
// distortion decision, whose pattern leaves the residual to the coding loop).
TEST_P(RdDecision, FindsATranslationWithoutResidual) {
  Pictures t(160, 128);
  t.make_reference();
  for (int y = 0; y < t.p.height; ++y)
    for (int x = 0; x < t.p.width; ++x) t.Y(t.cur, x, y) = motion_test::texture(x + 4, y - 2);
  for (int y = 0; y < t.p.height / 2; ++y)
    for (int x = 0; x < t.p.width / 2; ++x) {
      t.U(t.cur, x, y) = t.U(t.ref, std::min(x + 2, t.p.width / 2 - 1), std::max(y - 1, 0));
      t.V(t.cur, x, y) = t.V(t.ref, std::min(x + 2, t.p.width / 2 - 1), std::max(y - 1, 0));
    }
  t.current.vop_flags |= GetParam() | QUOR_VOP_FOUR_VECTORS;
  t.current.motion_flags |= QUOR_ME_HALFREFINE8 | QUOR_ME_HALFREFINE16_RD | QUOR_ME_HALFREFINE8_RD;
  search(t);
  for (int y = 1; y < t.p.mb_height - 1; ++y)
    for (int x = 1; x < t.p.mb_width - 1; ++x) {
      const Macroblock& m = t.cur_mbs[size_t(y) * t.p.mb_width + x];
      ASSERT_EQ(m.mode, QUOR_MODE_INTER) << x << "," << y;
      EXPECT_EQ(m.vectors[0].x, 8) << x << "," << y;
      EXPECT_EQ(m.vectors[0].y, -4) << x << "," << y;
      if (GetParam() == QUOR_VOP_RD_MODES) {
        EXPECT_EQ(m.cbp, 0) << x << "," << y;
      }
    }
}

// Unrelated content makes intra macroblocks; the prediction memory they leave is what the
// coding loop (and so the decoder) computes, so later intra costs predict from it.
TEST_P(RdDecision, IntraPredictionMemoryIsTheCodedOne) {
  Pictures t(96, 80);
  t.make_reference();
  noise(t, 11);
  for (Macroblock& m : t.cur_mbs) m.quant = 6;
  t.current.vop_flags |= GetParam();
  search(t);

  std::vector<Macroblock> coded = t.cur_mbs;
  FrameState f = t.current;
  f.macroblocks = coded.data();
  Image copy;
  image_create(&copy, t.p.edged_width, t.p.edged_height);
  image_copy(&copy, &t.cur, t.p.edged_width, t.p.height);
  f.image = copy;
  alignas(64) int16_t samples[6 * 64], levels[6 * 64];
  int intra = 0;
  for (int y = 0; y < t.p.mb_height; ++y)
    for (int x = 0; x < t.p.mb_width; ++x) {
      Macroblock& m = coded[size_t(y) * t.p.mb_width + x];
      if (m.mode != QUOR_MODE_INTRA) continue;
      ++intra;
      MBTransQuantIntra(&t.p, &f, &m, x, y, samples, levels);
      MBPrediction(&f, x, y, t.p.mb_width, levels, 0, get_dc_scaler(m.quant, true), get_dc_scaler(m.quant, false));
      const Macroblock& estimated = t.cur_mbs[size_t(y) * t.p.mb_width + x];
      for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 15; ++k)
          ASSERT_EQ(estimated.dc_ac_values[b][k], m.dc_ac_values[b][k]) << x << "," << y << " block " << b;
    }
  image_destroy(&copy, t.p.edged_width);
  EXPECT_GT(intra, int(t.cur_mbs.size()) / 2);
}

// One sample per 8x8 block off by 40: too much for the early skip (sad00 = 160 >= 12 q), too
// little to survive quantization at q 8. Skipping (1 bit) beats any coded candidate (at least
// 5 bits for the same distortion), so the full decision marks the macroblocks not coded.
TEST(RdFull, SkipsWhereNothingIsWorthItsBits) {
  Pictures t(64, 48);
  t.make_reference();
  t.copy_reference_to_current();
  for (int y = 0; y < t.p.height; y += 8)
    for (int x = 0; x < t.p.width; x += 8) t.Y(t.cur, x + 3, y + 5) = uint8_t(t.Y(t.cur, x + 3, y + 5) > 128 ? t.Y(t.cur, x + 3, y + 5) - 40 : t.Y(t.cur, x + 3, y + 5) + 40);
  for (Macroblock& m : t.cur_mbs) m.quant = 8;
  t.current.vop_flags |= QUOR_VOP_RD_MODES;
  search(t);
  for (const Macroblock& m : t.cur_mbs) EXPECT_EQ(m.mode, QUOR_MODE_NOT_CODED);
}

INSTANTIATE_TEST_SUITE_P(Variants, RdDecision, ::testing::Values(uint32_t(QUOR_VOP_RD_MODES), uint32_t(QUOR_VOP_RD_FAST)),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return i.param == QUOR_VOP_RD_MODES ? "Full" : "Fast";
                         });

// The fast decision's intra test looks at the left, upper and upper-right neighbours; in the
// last column there is no upper-right one (the macroblock after the upper one is the first of
// the current row). Here only that macroblock is intra and cheap: counting it would send the
// decision to the rate-distortion costs, which code nothing for this residual-free block.
TEST(RdFast, LastColumnHasNoUpperRightNeighbour) {
  Pictures t(48, 32);
  t.make_reference();
  t.copy_reference_to_current();
  const int w = t.p.mb_width, x = w - 1, y = 1;
  Macroblock* mb = &t.cur_mbs[size_t(y) * w + x];
  for (Macroblock& m : t.cur_mbs) {
    m.mode = QUOR_MODE_INTER;
    m.mb_cost = 100;
  }
  t.cur_mbs[size_t(y) * w].mode = QUOR_MODE_INTRA;  // first of the current row
  t.cur_mbs[size_t(y) * w].mb_cost = 5;
  mb->mb_cost = 10000;  // no late skip
  mb->quant = 4;
  for (int k = 0; k < 6; ++k) mb->lambda[k] = 64;
  Record r(t, x, y, 4, 64);
  r.d.min_cost[0] = 50;  // one vector, far ahead of four
  MbContext c{};
  c.params = &t.p;
  c.current = &t.current;
  c.reference = &t.reference;
  c.mb = mb;
  c.ref_mb = &t.ref_mbs[size_t(y) * w + x];
  c.x = x;
  c.y = y;
  c.motion = t.current.motion_flags;
  c.vop = QUOR_VOP_HALF_SAMPLE | QUOR_VOP_RD_FAST;
  quor_me_ModeDecision_Fast(c, &r.d);
  EXPECT_EQ(mb->mode, QUOR_MODE_INTER);
  EXPECT_EQ(mb->cbp, 63);  // the distortion path's pattern
  EXPECT_EQ(mb->mb_cost, 50);
}

}  // namespace
