#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "bitstream/mbcoding.h"
#include "motion/bvop_fixture.h"
#include "motion/estimation_rd_based_bvop.h"
#include "motion/estimation_rd_costs.h"

namespace {

using namespace quor;
using motion_test::BFrames;

// Blocks the B-frame coding loop drops: a flat residual of -2 quantizes to a lone DC of -1 at
// quantizer 4, which direct mode drops and the other modes (and P-frames) keep; a flat +2 (DC
// +1) every mode keeps.
TEST(RdBvopBlock, EmptyBlocksFollowTheCodingLoop) {
  alignas(64) int16_t scratch[3 * 64];
  SearchState d{};
  d.coeff_scratch = scratch;
  d.quant_h263 = 1;
  d.scan = scan_tables[SCAN_ZIGZAG];
  Macroblock mb{};
  mb.quant = 4;
  for (int i = 0; i < 6; ++i) mb.lambda[i] = 64;
  rd_setup_macroblock(&mb, &d);
  struct Case {
    int16_t value;
    bool p, b, direct;  // block coded in a P-frame, a B-frame, a direct B macroblock
  };
  for (const Case& c : {Case{-2, true, true, false}, Case{2, true, true, true}, Case{0, false, false, false}}) {
    alignas(64) int16_t residual[64];
    int32_t p = 0, b = 0, direct = 0;
    for (int16_t& v : residual) v = c.value;
    Block_CalcBits(residual, 1, &d, &p);
    for (int16_t& v : residual) v = c.value;
    Block_CalcBits_BVOP(residual, 1, &d, &b, false);
    for (int16_t& v : residual) v = c.value;
    Block_CalcBits_BVOP(residual, 1, &d, &direct, true);
    EXPECT_EQ(p != 0, c.p) << c.value;
    EXPECT_EQ(b != 0, c.b) << c.value;
    EXPECT_EQ(direct != 0, c.direct) << c.value;
  }
}

// Both references equal the B-frame but for a faint noise that no mode can code at quantizer
// 4: the modes' search costs are close, so the rate-distortion decision takes them and knows
// that nothing is left to code. With clear-cut search costs it leaves the pattern to the
// coding loop (63).
TEST(RdBvop, NothingToCodeWhenTheResidualVanishes) {
  for (bool qpel : {false, true}) {
    BFrames t(160, 96);
    t.make(0, 0, qpel);
    std::srand(5);
    for (int y = 0; y < t.past.p.height; ++y)
      for (int x = 0; x < t.past.p.width; ++x) {
        uint8_t& v = t.past.Y(t.past.cur, x, y);
        v = uint8_t(std::clamp(int(v) + (std::rand() % 3) - 1, 0, 255));
      }
    t.past.current.vop_flags |= QUOR_VOP_BFRAME_RD;
    if (qpel) t.past.current.motion_flags |= QUOR_ME_QUARTERREFINE16;
    t.colocated(Vector{0, 0});
    for (Macroblock& m : t.past.cur_mbs)
      for (int k = 0; k < 6; ++k) m.lambda[k] = 64;
    t.search(1, 2);
    int decided = 0;
    for (const Macroblock& m : t.past.cur_mbs) {
      if (m.mode == QUOR_MODE_NOT_CODED || m.mode == QUOR_MODE_DIRECT_SKIPPED) continue;
      ++decided;
      EXPECT_TRUE(m.cbp == 0 || m.cbp == 63) << m.cbp;
      if (m.cbp == 63) continue;
      EXPECT_EQ(m.cbp, 0);
    }
    const int zero = t.count([](const Macroblock& m) {
      return m.mode != QUOR_MODE_NOT_CODED && m.mode != QUOR_MODE_DIRECT_SKIPPED && m.cbp == 0;
    });
    EXPECT_GT(decided, 0) << qpel;
    EXPECT_GT(zero, decided / 2) << qpel;
  }
}

}  // namespace
