// AC/DC and motion vector prediction.
#include "prediction/mbprediction.h"

#include <cstdlib>

#include "bitstream/cbp.h"
#include "bitstream/mbcoding.h"

namespace quor {

namespace {

// Predicts intra DC and AC levels and motion vectors from neighbouring macroblocks. For
// coefficients, a gradient test on stored DC values picks the block above or to the left; one path
// adds the predictors to received levels, the other subtracts them and decides per macroblock
// whether AC prediction pays off. Both leave the full levels in the macroblock, where later blocks
// and macroblocks look them up, so coding order matters. Motion vectors use the median of up to
// three neighbours. In both parts, macroblocks with an index below bound count as unavailable.
inline bool is_intra(const Macroblock& mb) { return mb.mode == QUOR_MODE_INTRA || mb.mode == QUOR_MODE_INTRA_Q; }

// Nearest integer with halves away from zero: 7 / 2 gives 4 and -7 / 2 gives -4. The divisor must
// be positive.
inline int rounded_div(int v, int s) { return v > 0 ? (v + (s >> 1)) / s : (v - (s >> 1)) / s; }

inline int16_t saturate(int v) { return static_cast<int16_t>(v < -2048 ? -2048 : v > 2047 ? 2047 : v); }

// A block's stored levels with the quantizer they belong to. Entry 0 is the DC multiplied by its
// scaler, 1...7 the first row, 8...14 the first column. The pointer is borrowed from the
// macroblock array or the default table.
struct AcdcCandidate {
  const int16_t* values;
  int quant;
};

}  // namespace

// Converts a level from quantizer qp to qc, halves rounding away from zero: level 3 from 10 to 4
// is 30 / 4 = 7.5, giving 8. qc must not be 0 when a division is needed.
int rescale(int qp, int qc, int level) {
  if (!level || qp == qc) return level;  // the same quantizer rounds back to the level itself
  const int t = level * qp;
  return t > 0 ? (t + (qc >> 1)) / qc : (t - (qc >> 1)) / qc;
}

// Fills predictors and records the chosen direction in the macroblock. Blocks 1...3 read stored
// values of earlier blocks of the same macroblock, so blocks must be handled in ascending order,
// with the values of one stored before the next is predicted. With ac false the AC predictors are
// 0 but the DC is still predicted.
void predict_acdc(Macroblock* mbs, int x, int y, int mb_width, int block, const int16_t qcoeff[64],
                  int current_quant, int dc_scaler, int16_t predictors[8], int bound, bool ac) {
  (void)qcoeff;
  const int index = y * mb_width + x;
  Macroblock* cur = &mbs[index];
  // Carries the current quantizer, so the default levels are not rescaled.
  const AcdcCandidate none = {default_acdc_values, current_quant};
  auto neighbour = [&](bool ok, int i, int b) -> AcdcCandidate {
    if (!ok || !is_intra(mbs[i])) return none;
    return {mbs[i].dc_ac_values[b], mbs[i].quant};
  };
  auto own = [&](int b) -> AcdcCandidate { return {cur->dc_ac_values[b], current_quant}; };
  // The column test is needed besides the bound: at x = 0, index - 1 is the last macroblock of the
  // row above.
  const bool left_ok = x > 0 && index - 1 >= bound;
  const bool top_ok = y > 0 && index - mb_width >= bound;
  const bool diag_ok = x > 0 && y > 0 && index - mb_width - 1 >= bound;
  const int li = index - 1, ti = index - mb_width, di = index - mb_width - 1;

  AcdcCandidate l, d, u;
  switch (block) {
    // Luma blocks are numbered 0 1 over 2 3, so the nearest block to the left is the neighbour's
    // block 1, diagonally its block 3, and above its block 2.
    case 0:
      l = neighbour(left_ok, li, 1), d = neighbour(diag_ok, di, 3), u = neighbour(top_ok, ti, 2);
      break;
    case 1:
      l = own(0), d = neighbour(top_ok, ti, 2), u = neighbour(top_ok, ti, 3);
      break;
    case 2:
      l = neighbour(left_ok, li, 3), d = neighbour(left_ok, li, 1), u = own(0);
      break;
    case 3:
      l = own(2), d = own(0), u = own(1);
      break;
    default:
      // The chroma blocks have one block per macroblock and use the same block number in the
      // neighbours.
      l = neighbour(left_ok, li, block), d = neighbour(diag_ok, di, block), u = neighbour(top_ok, ti, block);
      break;
  }

  const int lv = l.values[0], dv = d.values[0], uv = u.values[0];
  // The AC predictors, rescaled only where the neighbour's quantizer differs (a division each).
  auto ac_predictors = [&](const AcdcCandidate& c, int first) {
    if (!ac) {
      for (int i = 1; i < 8; ++i) predictors[i] = 0;
    } else if (c.quant == current_quant) {
      for (int i = 1; i < 8; ++i) predictors[i] = c.values[first + i];
    } else {
      for (int i = 1; i < 8; ++i) predictors[i] = static_cast<int16_t>(rescale(c.quant, current_quant, c.values[first + i]));
    }
  };
  // A smaller change from diagonal to left than from diagonal to above selects the block above.
  // With left 100, diagonal 104 and above 200, 4 < 96 picks above; a tie picks left.
  if (std::abs(lv - dv) < std::abs(dv - uv)) {
    cur->ac_direction[block] = 1;
    // Stored DCs are already multiplied by their scaler, so dividing by this block's scaler yields
    // a level in its own units.
    predictors[0] = static_cast<int16_t>(rounded_div(uv, dc_scaler));
    ac_predictors(u, 0);
  } else {
    cur->ac_direction[block] = 2;
    predictors[0] = static_cast<int16_t>(rounded_div(lv, dc_scaler));
    // Offset 7 reaches entries 8...14, the first column.
    ac_predictors(l, 7);
  }
}

// Turns received differences into full levels. The direction must have been set for this block
// before; direction 0 adds the DC predictor alone.
void add_acdc(Macroblock* mb, int block, int16_t qcoeff[64], int dc_scaler, const int16_t predictors[8],
              int encoder_build) {
  int16_t* mem = mb->dc_ac_values[block];
  qcoeff[0] = static_cast<int16_t>(qcoeff[0] + predictors[0]);
  const int dc = qcoeff[0] * dc_scaler;
  mem[0] = encoder_build > 34 ? saturate(dc) : static_cast<int16_t>(dc);
  switch (mb->ac_direction[block]) {
    case 1:
      for (int i = 1; i < 8; ++i) qcoeff[i] = static_cast<int16_t>(qcoeff[i] + predictors[i]);
      break;
    case 2:
      for (int i = 1; i < 8; ++i) qcoeff[8 * i] = static_cast<int16_t>(qcoeff[8 * i] + predictors[i]);
      break;
    default:
      break;
  }
  // Stored after the additions, because later blocks predict from full levels, not differences.
  for (int i = 1; i < 8; ++i) {
    mem[i] = qcoeff[i];
    mem[7 + i] = qcoeff[8 * i];
  }
}

// Replaces the levels of an intra macroblock by their differences where that helps, then sets cbp.
// The DC is always sent as a difference; the AC choice is made once for all six blocks.
void MBPrediction(FrameState* frame, int x, int y, int mb_width, int16_t qcoeff[6 * 64], int bound,
                  int dc_scaler_luma, int dc_scaler_chroma) {
  Macroblock* mb = &frame->macroblocks[y * mb_width + x];
  if (!is_intra(*mb)) return;
  const bool count_bits = (frame->vop_flags & QUOR_VOP_ACPRED_BITS) != 0;
  int16_t diffs[6][8];
  int score = 0;
  bool codable = true;  // every predicted level within what a block can carry
  for (int i = 0; i < 6; ++i) {
    int16_t* block = qcoeff + 64 * i;
    int16_t pred[8];
    const int scaler = i < 4 ? dc_scaler_luma : dc_scaler_chroma;
    predict_acdc(frame->macroblocks, x, y, mb_width, i, block, mb->quant, scaler, pred, bound);
    int16_t* mem = mb->dc_ac_values[i];
    // Must come before the DC is replaced by its difference below, and before the next block is
    // predicted, which may read these values.
    mem[0] = saturate(block[0] * scaler);
    for (int k = 1; k < 8; ++k) {
      mem[k] = block[k];
      mem[7 + k] = block[8 * k];
    }
    block[0] = static_cast<int16_t>(block[0] - pred[0]);

    // Positions predicted: the first row from above, the first column from the left.
    const int step = mb->ac_direction[i] == 1 ? 1 : 8;
    for (int k = 1; k < 8; ++k) {
      const int d = block[k * step] - pred[k];
      codable = codable && d >= -kMaxLevel && d <= kMaxLevel;
      diffs[i][k] = static_cast<int16_t>(d);
    }
    if (count_bits) {
      // Compares the cost of the plain levels in zigzag order with that of the differences in the
      // scan belonging to the direction. The block is then restored, as the decision waits for all
      // six scores.
      const int without = CodeCoeffIntra_CalcBits(block, scan_tables[SCAN_ZIGZAG]);
      int16_t saved[8];
      for (int k = 1; k < 8; ++k) {
        saved[k] = block[k * step];
        block[k * step] = diffs[i][k];
      }
      const int with = CodeCoeffIntra_CalcBits(block, scan_tables[mb->ac_direction[i]]);
      for (int k = 1; k < 8; ++k) block[k * step] = saved[k];
      score += without - with;
    } else {
      // Without bit counting, the saving in magnitude stands in for bits: levels 5 and -3 with
      // predictors 4 and -2 leave 1 and -1, a gain of 8 - 2 = 6.
      for (int k = 1; k < 8; ++k) score += std::abs(block[k * step]) - std::abs(diffs[i][k]);
    }
  }
  // No gain, or one difference out of range, drops AC prediction for the whole macroblock, marked
  // by direction 0.
  if (score > 0 && codable) {
    for (int i = 0; i < 6; ++i) {
      const int step = mb->ac_direction[i] == 1 ? 1 : 8;
      for (int k = 1; k < 8; ++k) qcoeff[64 * i + k * step] = diffs[i][k];
    }
  } else {
    for (int i = 0; i < 6; ++i) mb->ac_direction[i] = 0;
  }
  // Computed last, since the differences decide which blocks still hold coefficients.
  mb->cbp = static_cast<int32_t>(calc_cbp(qcoeff));
}

namespace {

enum class VecField { kHalf, kQuarter };

struct Candidates {
  const Macroblock* mb[3];  // left, above, above-right (null: not available)
  int blk[3];
};

// Finds the left, above and above-right neighbours with the block to read in each. Above and
// above-right are tested separately: with mb_width 10, bound 13 and index 22, above is 12 and out,
// while above-right is 13 and in. Blocks 1...3 also use the current macroblock's earlier vectors.
Candidates vector_candidates(const Macroblock* mbs, int mb_width, int bound, int x, int y, int block) {
  const int index = y * mb_width + x;
  const Macroblock* cur = &mbs[index];
  const Macroblock* left = (x > 0 && index - 1 >= bound) ? &mbs[index - 1] : nullptr;
  const Macroblock* top = (y > 0 && index - mb_width >= bound) ? &mbs[index - mb_width] : nullptr;
  const Macroblock* topright =
      (y > 0 && x + 1 < mb_width && index - mb_width + 1 >= bound) ? &mbs[index - mb_width + 1] : nullptr;
  switch (block) {
    case 1:
      return {{cur, top, topright}, {0, 3, 2}};
    case 2:
      return {{left, cur, cur}, {3, 0, 1}};
    case 3:
      return {{cur, cur, cur}, {2, 0, 1}};
    default:
      return {{left, top, topright}, {1, 2, 2}};
  }
}

// Clamps c between the other two: 5, 1, 9 gives 5.
inline int median(int a, int b, int c) {
  const int lo = a < b ? a : b, hi = a < b ? b : a;
  return c < lo ? lo : c > hi ? hi : c;
}

// A single available vector is used as it is, and none gives zero. With two, the missing one joins
// the median as the zero the caller stored: 4, 0, 6 gives 4.
Vector predict(const Vector (&v)[3], const bool (&ok)[3]) {
  const int n = ok[0] + ok[1] + ok[2];
  if (n < 2) {
    for (int i = 2; i >= 0; --i)
      if (ok[i]) return v[i];
    return {0, 0};
  }
  return {median(v[0].x, v[1].x, v[2].x), median(v[0].y, v[1].y, v[2].y)};
}

Vector pmv(const Macroblock* mbs, int mb_width, int bound, int x, int y, int block, VecField f) {
  // The first block away from the picture's and the packet's borders (above inside the packet
  // puts left and above-right inside too): the median of the three, without the availability.
  const int index = y * mb_width + x;
  if (block == 0 && x > 0 && y > 0 && x + 1 < mb_width && index - mb_width >= bound) {
    const Macroblock &left = mbs[index - 1], &top = mbs[index - mb_width], &topright = mbs[index - mb_width + 1];
    const Vector a = f == VecField::kQuarter ? left.qvectors[1] : left.vectors[1];
    const Vector b = f == VecField::kQuarter ? top.qvectors[2] : top.vectors[2];
    const Vector c = f == VecField::kQuarter ? topright.qvectors[2] : topright.vectors[2];
    return {median(a.x, b.x, c.x), median(a.y, b.y, c.y)};
  }
  const Candidates c = vector_candidates(mbs, mb_width, bound, x, y, block);
  Vector v[3];
  bool ok[3];
  for (int i = 0; i < 3; ++i) {
    ok[i] = c.mb[i] != nullptr;
    v[i] = !ok[i] ? Vector{0, 0} : f == VecField::kQuarter ? c.mb[i]->qvectors[c.blk[i]] : c.mb[i]->vectors[c.blk[i]];
  }
  return predict(v, ok);
}

}  // namespace

Vector get_pmv2(const Macroblock* mbs, int mb_width, int bound, int x, int y, int block) {
  return pmv(mbs, mb_width, bound, x, y, block, VecField::kHalf);
}

Vector get_qpmv2(const Macroblock* mbs, int mb_width, int bound, int x, int y, int block) {
  return pmv(mbs, mb_width, bound, x, y, block, VecField::kQuarter);
}

// As the ordinary prediction, except that a field-predicted macroblock contributes its averaged
// field vector whichever block is asked for.
Vector get_pmv2_interlaced(const Macroblock* mbs, int mb_width, int bound, int x, int y, int block) {
  const Candidates c = vector_candidates(mbs, mb_width, bound, x, y, block);
  Vector v[3];
  bool ok[3];
  for (int i = 0; i < 3; ++i) {
    ok[i] = c.mb[i] != nullptr;
    if (!ok[i]) v[i] = {0, 0};
    else if (c.mb[i]->field_prediction) v[i] = c.mb[i]->field_avg_vector;
    else v[i] = c.mb[i]->vectors[c.blk[i]];
  }
  return predict(v, ok);
}

}  // namespace quor
