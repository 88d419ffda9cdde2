/*
 * Runs the motion stage for the encoder's P- and S-frames, from raw samples to a mode, vectors and
 * costs for each macroblock. MotionEstimationStart normalises the flag word, MotionEstimationRows
 * visits the macroblocks of a range of rows, and MotionEstimationFinish merges the counts and sets
 * the frame's fcode. For one macroblock the zero-vector SADs come first, then an early skip or
 * static decision, then SearchP and a mode decision. SearchState carries the running result: slot
 * 0 of min_cost, best_mv and best_qmv belongs to the whole macroblock, slots 1 to 4 to its 8x8
 * blocks. Neighbours' vectors and costs feed the prediction, so the left macroblock and the row
 * above must be finished first.
 */
#include "motion/estimation_pvop.h"

#include <algorithm>

#include "bitstream/mbcoding.h"
#include "motion/estimation_rd_based.h"
#include "pixel/sad.h"
#include "prediction/mbprediction.h"

namespace quor {

namespace {


inline bool same(Vector a, Vector b) { return a.x == b.x && a.y == b.y; }
// Division truncates toward zero, so -3 becomes -1 and 3 becomes 1.
inline Vector halved(Vector v) { return Vector{v.x / 2, v.y / 2}; }
// Rounded toward zero to a whole-sample (even) position.
inline int32_t even(int32_t v) { return (v < 0 ? v + 1 : v) & ~1; }
inline Vector even(Vector v) { return Vector{even(v.x), even(v.y)}; }
// Median without sorting: for 5, -2, 3 it is max(-2, min(5, 3)) = 3.
inline int32_t median3(int32_t a, int32_t b, int32_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// The bounds are inclusive and in the units of the last get_range call, so x and y must be in
// those same units.
inline bool out_of_range(int x, int y, const SearchState* d) {
  return x > d->max_dx || x < d->min_dx || y > d->max_dy || y < d->min_dy;
}

// Strictly lower cost is required, so on a tie the earlier vector stays. Only the vector of the
// active precision is written; the other one goes stale until the caller converts it.
inline void keep_best(int x, int y, int32_t cost, SearchState* d, uint32_t dir) {
  if (cost < d->min_cost[0]) {
    d->min_cost[0] = cost;
    (d->qpel_precision ? d->best_qmv[0] : d->best_mv[0]) = Vector{x, y};
    d->dir = dir;
  }
}

}  // namespace

// Scores one position for the macroblock and its four blocks together: sad16v leaves the four 8x8
// SADs in block_cost, and each block keeps its own best position even when the macroblock as a
// whole rejects it. Those are the starting points of Search8.
void CheckCandidate16(int x, int y, SearchState* d, uint32_t dir) {
  if (out_of_range(x, y, d)) return;
  const uint8_t* ref = d->qpel_precision ? quor_me_interpolate16x16qpel(x, y, 0, d) : GetReferenceB(x, y, 0, d);
  // The last argument is 1 only when a quarter-sample frame is being searched in half samples,
  // where the position and the predictor are in different units.
  const int bits = d_mv_bits(x, y, d->pred_mv, d->fcode, d->qpel ^ d->qpel_precision);
  int32_t cost = static_cast<int32_t>(sad16v(d->cur, ref, d->edged_width, d->block_cost)) + d->lambda16 * bits;
  // Only block 0 shares the macroblock's predictor. The other blocks stay at plain SAD here and
  // Search8 charges their vector bits once their own predictors are known.
  d->block_cost[0] += d->lambda8 * bits;
  // Chroma can only add to the cost, so it is worth computing only while luma alone still beats
  // the best.
  if (d->chroma && cost < d->min_cost[0]) {
    // The chroma vector is derived from half-sample units, so quarter-sample positions are halved
    // first.
    const int cx = d->qpel_precision ? x / 2 : x, cy = d->qpel_precision ? y / 2 : y;
    cost += quor_me_ChromaSAD(chroma_from_one(cx), chroma_from_one(cy), d);
  }
  keep_best(x, y, cost, d, dir);
  for (int k = 0; k < 4; ++k) {
    if (d->block_cost[k] < d->min_cost[1 + k]) {
      d->min_cost[1 + k] = d->block_cost[k];
      (d->qpel_precision ? d->best_qmv[1 + k] : d->best_mv[1 + k]) = Vector{x, y};
    }
  }
}

// Same macroblock cost as CheckCandidate16, but slots 1 to 4 are left untouched. It therefore
// serves only macroblocks for which four vectors are ruled out.
void CheckCandidate16no4v(int x, int y, SearchState* d, uint32_t dir) {
  if (out_of_range(x, y, d)) return;
  const uint8_t* ref = d->qpel_precision ? quor_me_interpolate16x16qpel(x, y, 0, d) : GetReferenceB(x, y, 0, d);
  const int bits = d_mv_bits(x, y, d->pred_mv, d->fcode, d->qpel ^ d->qpel_precision);
  int32_t cost = static_cast<int32_t>(sad16(d->cur, ref, d->edged_width, kSadNoStop)) + d->lambda16 * bits;
  if (d->chroma && cost < d->min_cost[0]) {
    const int cx = d->qpel_precision ? x / 2 : x, cy = d->qpel_precision ? y / 2 : y;
    cost += quor_me_ChromaSAD(chroma_from_one(cx), chroma_from_one(cy), d);
  }
  keep_best(x, y, cost, d, dir);
}

// Expects d->cur and the luma references already moved to the block, as Search8 does on its own
// copy, where slot 0 stands for the block. Chroma is not counted.
void CheckCandidate8(int x, int y, SearchState* d, uint32_t dir) {
  if (out_of_range(x, y, d)) return;
  const uint8_t* ref = d->qpel_precision ? quor_me_interpolate8x8qpel(x, y, 0, 0, d) : GetReferenceB(x, y, 0, d);
  const int bits = d_mv_bits(x, y, d->pred_mv, d->fcode, d->qpel ^ d->qpel_precision);
  const int32_t cost = static_cast<int32_t>(sad8(d->cur, ref, d->edged_width)) + d->lambda8 * bits;
  keep_best(x, y, cost, d, dir);
}

// The order of the steps matters: implied bits are set first, then the bits the frame cannot use
// are cleared, so an implied bit cannot survive for a frame without quarter or half samples.
uint32_t MakeGoodMotionFlags(uint32_t m0, uint32_t vop, uint32_t vol) {
  uint32_t m = m0;
  if (!(vop & QUOR_VOP_RD_MODES))
    m &= ~uint32_t(QUOR_ME_HALFREFINE16_RD | QUOR_ME_HALFREFINE8_RD | QUOR_ME_QUARTERREFINE16_RD |
                   QUOR_ME_QUARTERREFINE8_RD | QUOR_ME_SEARCH_RD);
  if (m & QUOR_ME_SEARCH_RD) {
    m |= QUOR_ME_HALFREFINE16_RD;
    if (m0 & QUOR_ME_SEARCH8) m |= QUOR_ME_HALFREFINE8_RD;
  }
  if (m & QUOR_ME_HALFREFINE16_RD) m |= QUOR_ME_QUARTERREFINE16_RD;
  // At 8x8 the rate-distortion half-sample refinement replaces the plain one; at 16x16 both bits
  // may stay set.
  if (m & QUOR_ME_HALFREFINE8_RD) {
    m |= QUOR_ME_QUARTERREFINE8_RD;
    m &= ~uint32_t(QUOR_ME_HALFREFINE8);
  }
  if (m & QUOR_ME_QUARTERREFINE8_RD) m &= ~uint32_t(QUOR_ME_QUARTERREFINE8);
  if (m & QUOR_ME_QUARTERREFINE16_RD) m &= ~uint32_t(QUOR_ME_QUARTERREFINE16);
  if (!(vol & QUOR_VOL_QUARTER_SAMPLE))
    m &= ~uint32_t(QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8 | QUOR_ME_QUARTERREFINE16_RD |
                   QUOR_ME_QUARTERREFINE8_RD);
  // The extra starts go as well, since one of them, (1, 1), is itself a half-sample position.
  if (!(vop & QUOR_VOP_HALF_SAMPLE))
    m &= ~uint32_t(QUOR_ME_HALFREFINE16 | QUOR_ME_HALFREFINE8 | QUOR_ME_EXTRASTARTS16 | QUOR_ME_HALFREFINE16_RD |
                   QUOR_ME_HALFREFINE8_RD);
  if (vop & QUOR_VOP_LUMA_ONLY) m &= ~uint32_t(QUOR_ME_CHROMA_P | QUOR_ME_CHROMA_B);
  if (m & QUOR_ME_FASTREFINE8) m &= ~uint32_t(QUOR_ME_HALFREFINE8_RD);
  if (m & QUOR_ME_FASTREFINE16) m &= ~uint32_t(QUOR_ME_HALFREFINE16_RD);
  return m;
}

namespace {

Vector block0_predictor(const MbContext& c) {
  const Macroblock* mbs = c.current->macroblocks;
  const int w = c.params->mb_width;
  return c.qpel ? get_qpmv2(mbs, w, c.bound, c.x, c.y, 0) : get_pmv2(mbs, w, c.bound, c.x, c.y, 0);
}

// Decides the macroblock before any search: skip, or the static vector. 1 when done.
bool InitialSkipDecisionP(const MbContext& c, const SearchState& d) {
  Macroblock* mb = c.mb;
  const int q = mb->quant;
  const int w = c.params->mb_width;
  // A skipped macroblock cannot carry a quantiser change, hence the quant_change test. With q = 4
  // and no rate-distortion modes the limit is 24: without chroma, a largest block SAD of 5 gives
  // 20 and passes, 6 gives 24 and fails. When sad00 already includes chroma, the separate chroma
  // test is not needed.
  if (!c.sframe && mb->quant_change == 0 && c.sad00 < q * ((c.vop & QUOR_VOP_RD_MODES) ? 12 : 6) &&
      (d.chroma || quor_me_SkipDecisionP(&c.current->image, &c.reference->image, c.x, c.y,
                                         c.params->edged_width / 2, q))) {
    mb->mode = QUOR_MODE_NOT_CODED;
    set_all_vectors(mb, Vector{0, 0}, Vector{0, 0});
    set_costs(mb, c.sad00);
    mb->mcsel = 0;
    mb->cbp = 0;
    return true;
  }

  // The row above a slice's first one belongs to another slice, which may be searched at the same time.
  int32_t st = 0;
  if ((c.motion & QUOR_ME_STATIC_DETECT) && c.x > 0 && c.y > 0 && c.y * w + c.x - w >= c.bound) {
    const Macroblock* n[4] = {mb - 1, mb - w, mb - w + 1, c.ref_mb};
    // Static means zero motion in a P-frame, but following the global motion in an S-frame.
    const Vector cmp = c.sframe ? mb->gmc_vector : Vector{0, 0};
    bool all = true;
    int32_t lo = n[0]->mb_cost, hi = n[0]->mb_cost;
    for (const Macroblock* m : n) {
      all = all && same(m->vectors[0], cmp);
      lo = std::min(lo, m->mb_cost);
      hi = std::max(hi, m->mb_cost);
    }
    // With neighbour costs 300, 420, 380 and 500 the limit is 500 when all four are static,
    // otherwise 300. When the neighbours were not examined st stays 0, which no sad00 can be
    // below.
    st = all ? hi : lo;
  }

  if (c.vop & QUOR_VOP_STATIC_BIAS) {
    if (c.sframe) {
      const int32_t g = gmc_cost(c, d);
      if (g <= st) {
        set_gmc(mb, c.qpel);
        set_costs(mb, g);
        // The warped prediction still carries a residual.
        mb->cbp = 63;
        return true;
      }
    } else if (c.sad00 < st) {
      mb->mode = QUOR_MODE_INTER;
      set_all_vectors(mb, Vector{0, 0}, Vector{0, 0});
      set_costs(mb, c.sad00);
      mb->mcsel = 0;
      mb->cbp = 63;
      // The chosen vector is zero, so the coded difference is the negated predictor: (3, -1) gives
      // (-3, 1).
      const Vector p = block0_predictor(c);
      mb->vector_diffs[0] = Vector{-p.x, -p.y};
      return true;
    }
  }
  return false;
}

// If several pattern bits are set, square wins over advanced diamond; the plain diamond is the
// fallback.
void pattern_search(uint32_t motion, bool big, int x, int y, SearchState* d, uint32_t directions, CheckFunc* check) {
  if (motion & (big ? QUOR_ME_SQUARE16 : QUOR_ME_SQUARE8))
    quor_me_SquareSearch(x, y, d, directions, check);
  else if (motion & (big ? QUOR_ME_ADVDIAMOND16 : QUOR_ME_ADVDIAMOND8))
    quor_me_AdvDiamondSearch(x, y, d, directions, check);
  else
    quor_me_DiamondSearch(x, y, d, directions, check);
}

// Refines one 8x8 block from the best position the 16x16 search saw for it, then stores the result
// in the macroblock and in the parent's slot. Blocks must run in the order 0 to 3, because the
// predictor of a later block reads the vectors stored for earlier ones.
void Search8(const MbContext& c, const SearchState& parent_in, SearchState* parent, int b) {
  // Working on a copy keeps the shifted pointers, range and precision of this block away from the
  // next one.
  SearchState d = parent_in;
  const uint32_t m = c.motion;
  const CodecParams* p = c.params;
  const int ew = p->edged_width;
  const int bx = 2 * c.x + (b & 1), by = 2 * c.y + (b >> 1);
  d.min_cost[0] = parent->min_cost[1 + b];
  d.best_mv[0] = parent->best_mv[1 + b];
  d.best_qmv[0] = parent->best_qmv[1 + b];
  const Macroblock* mbs = c.current->macroblocks;
  d.pred_mv = c.qpel ? get_qpmv2(mbs, p->mb_width, c.bound, c.x, c.y, b)
                     : get_pmv2(mbs, p->mb_width, c.bound, c.x, c.y, b);
  // Block 0 was charged against the macroblock predictor, which is its own.
  if (b != 0) {
    const Vector v = c.qpel ? d.best_qmv[0] : d.best_mv[0];
    d.min_cost[0] += d.lambda8 * d_mv_bits(v.x, v.y, d.pred_mv, d.fcode, 0);
  }

  if (m & (QUOR_ME_HALFREFINE8 | QUOR_ME_QUARTERREFINE8 | QUOR_ME_SEARCH8)) {
    // The doubled half-sample vector overwrites best_qmv below. It may be worse than the quarter
    // vector that earned the current cost, for example (4, 2) against (5, 2), so the old one is
    // put back unless the cost drops below c0.
    const Vector saved = d.best_qmv[0];
    const int32_t c0 = d.min_cost[0];
    d.qpel_precision = 0;
    // Byte offset of the block inside the macroblock: block 3 lies 8 rows down and 8 samples
    // right, 8 * ew + 8.
    const ptrdiff_t o = 8 * (static_cast<ptrdiff_t>(b >> 1) * ew + (b & 1));
    d.cur += o;
    for (int i = 0; i < 4; ++i) d.ref[i] += o;
    // Each fcode step doubles the vector range, so in half-sample units a quarter-sample frame is
    // limited as if its fcode were one lower. The later calls for quarter units pass the full
    // fcode.
    get_range(&d.min_dx, &d.max_dx, &d.min_dy, &d.max_dy, bx, by, 3, p->width, p->height, d.fcode - d.qpel, 1);
    if ((m & QUOR_ME_SEARCH8) && !(m & QUOR_ME_SEARCH_RD))
      pattern_search(m, false, d.best_mv[0].x, d.best_mv[0].y, &d, 255, CheckCandidate8);
    if (!c.qpel) {
      if (m & QUOR_ME_HALFREFINE8) quor_me_SubpelRefine(d.best_mv[0].x, d.best_mv[0].y, &d, CheckCandidate8, 0);
    } else {
      d.best_qmv[0] = Vector{2 * d.best_mv[0].x, 2 * d.best_mv[0].y};
      if (m & QUOR_ME_FASTREFINE8) {
        get_range(&d.min_dx, &d.max_dx, &d.min_dy, &d.max_dy, bx, by, 3, p->width, p->height, d.fcode, 2);
        FullRefine_Fast(&d, CheckCandidate8, 0);
      } else if (m & QUOR_ME_QUARTERREFINE8) {
        if (m & QUOR_ME_HALFREFINE8) {
          quor_me_SubpelRefine(d.best_mv[0].x, d.best_mv[0].y, &d, CheckCandidate8, 0);
          // The half-sample refinement may have moved best_mv, so the quarter-sample start is
          // derived again.
          d.best_qmv[0] = Vector{2 * d.best_mv[0].x, 2 * d.best_mv[0].y};
        }
        get_range(&d.min_dx, &d.max_dx, &d.min_dy, &d.max_dy, bx, by, 3, p->width, p->height, d.fcode, 2);
        // From here on CheckCandidate8 writes best_qmv. The cost carries over, so a quarter
        // position must beat the half-sample result.
        d.qpel_precision = 1;
        quor_me_SubpelRefine(d.best_qmv[0].x, d.best_qmv[0].y, &d, CheckCandidate8, 0);
      }
    }
    if (!(d.min_cost[0] < c0)) d.best_qmv[0] = saved;
  }

  Macroblock* mb = c.mb;
  const Vector v = c.qpel ? d.best_qmv[0] : d.best_mv[0];
  mb->vector_diffs[b] = Vector{v.x - d.pred_mv.x, v.y - d.pred_mv.y};
  if (c.qpel) {
    mb->qvectors[b] = d.best_qmv[0];
    mb->vectors[b] = halved(d.best_qmv[0]);  // vectors stay the halved quarter vectors
  } else {
    mb->vectors[b] = d.best_mv[0];
  }
  // Scaled by four to the size of a macroblock cost, since SearchP takes neighbours' block costs
  // as its predicted cost: a block cost of 150 counts as 600.
  mb->block_costs[b] = 4 * d.min_cost[0];
  parent->min_cost[1 + b] = d.min_cost[0];
  parent->best_mv[1 + b] = d.best_mv[0];
  parent->best_qmv[1 + b] = d.best_qmv[0];
}

// Finds the best vectors without choosing a mode: candidates first, a pattern search if none is
// good enough, sub-sample refinement, then separate block searches if the cost is still high. It
// relies on mb_cost and block_costs holding the zero-vector SADs on entry.
void SearchP(MbContext& c, SearchState* d, const Image* inter_h, const Image* inter_v, const Image* inter_hv) {
  const CodecParams* p = c.params;
  Macroblock* mb = c.mb;
  const Macroblock* mbs = c.current->macroblocks;
  const Macroblock* ref_mbs = c.reference->macroblocks;
  const int w = p->mb_width, h = p->mb_height, ew = p->edged_width;
  const int x = c.x, y = c.y, index = y * w + x;
  const uint32_t m = c.motion;

  // The bitstream has no four-vector macroblock type that also changes the quantiser.
  c.four_ok = (c.vop & QUOR_VOP_FOUR_VECTORS) && mb->quant_change == 0;
  CheckFunc* check = c.four_ok ? CheckCandidate16 : CheckCandidate16no4v;
  get_range(&d->min_dx, &d->max_dx, &d->min_dy, &d->max_dy, x, y, 4, p->width, p->height, d->fcode - d->qpel, 1);

  // Neighbours: left block 1, upper and upper-right block 2.
  const bool ok[3] = {x > 0 && index - 1 >= c.bound, index - w >= c.bound, index - w + 1 >= c.bound && x + 1 < w};
  const Macroblock* nb[3] = {mbs + index - 1, mbs + index - w, mbs + index - w + 1};
  static constexpr int kBlock[3] = {1, 2, 2};
  Vector nv[3];
  int32_t ncost[3];
  int available = 0, single = 0;
  for (int i = 0; i < 3; ++i) {
    // A missing neighbour enters the median as a zero vector, and its cost is set so high that a
    // real one is preferred in the minimum.
    nv[i] = ok[i] ? nb[i]->vectors[kBlock[i]] : Vector{0, 0};
    ncost[i] = ok[i] ? nb[i]->block_costs[kBlock[i]] : kMvMaxCost;
    if (ok[i]) {
      ++available;
      single = i;
    }
  }
  int32_t predicted_cost;
  if (x == 0 && y == 0) {
    c.median = Vector{0, 0};
    predicted_cost = 0;
  } else if (available == 1) {
    // A lone neighbour is taken as it is; a median with two zeros would cancel it.
    c.median = nv[single];
    predicted_cost = ncost[single];
  } else {
    c.median = Vector{median3(nv[0].x, nv[1].x, nv[2].x), median3(nv[0].y, nv[1].y, nv[2].y)};
    predicted_cost = std::min({ncost[0], ncost[1], ncost[2]});
  }
  // The median stays in half samples for the candidates, while the predictor must be in the units
  // that are coded.
  d->pred_mv = c.qpel ? get_qpmv2(mbs, w, c.bound, x, y, 0) : c.median;

  const ptrdiff_t luma = 16 * (static_cast<ptrdiff_t>(y) * ew + x);
  d->chroma_x = d->chroma_y = 0;
  d->ref[0] = c.reference->image.y + luma;
  d->ref[1] = inter_v->y + luma;
  d->ref[2] = inter_h->y + luma;
  d->ref[3] = inter_hv->y + luma;
  d->lambda16 = quor_me_lambda_vec16[mb->quant];
  d->lambda8 = quor_me_lambda_vec8[mb->quant];
  d->qpel_precision = 0;
  d->dir = 0;
  for (int i = 0; i < 5; ++i) d->best_mv[i] = d->best_qmv[i] = Vector{0, 0};
  const int b0 = d_mv_bits(0, 0, d->pred_mv, d->fcode, 0);
  // The zero vector was already measured by MotionEstimationRows, so only its vector bits are
  // added and the candidate loop can start at 1.
  d->min_cost[0] = mb->mb_cost + d->lambda16 * b0;
  d->min_cost[1] = mb->block_costs[0] + d->lambda8 * b0;
  for (int i = 1; i < 4; ++i) d->min_cost[1 + i] = mb->block_costs[i];

  // A good enough cost ends the search early. A predicted cost of 300 gives 512, 700 gives 700 and
  // 3000 gives 1024.
  const int32_t threshold =
      ((c.vop & QUOR_VOP_RD_MODES) || (x == 0 && y == 0)) ? 512 : std::clamp(predicted_cost, 512, 1024);

  Vector cand[7];
  cand[0] = Vector{0, 0};
  cand[1] = even(c.median);
  cand[2] = even(c.ref_mb->vectors[0]);
  cand[3] = even(nv[0]);
  cand[4] = even(nv[1]);
  cand[5] = (y == 0 || x == w - 1) ? Vector{0, 0} : even(nv[2]);
  // The macroblock below and to the right is not searched yet in this frame, so the reference
  // frame's vector stands in for it.
  cand[6] = (x == w - 1 || y == h - 1) ? Vector{0, 0} : even(ref_mbs[index + w + 1].vectors[0]);
  for (int i = 1; i < 7; ++i) {
    bool repeat = false;
    for (int j = 0; j < i; ++j) repeat = repeat || same(cand[i], cand[j]);
    if (repeat) continue;
    // The candidate's index is recorded as the direction if it wins, which later narrows where the
    // pattern search looks.
    check(cand[i].x, cand[i].y, d, static_cast<uint32_t>(i));
    if (d->min_cost[0] <= threshold) break;
  }

  // Also settled when the reference's own vector wins at a lower cost than it had there. Settled
  // macroblocks skip the pattern and block searches but still get sub-sample refinement.
  const bool settled = d->min_cost[0] <= threshold ||
                       (same(d->best_mv[0], c.ref_mb->vectors[0]) && d->min_cost[0] < c.ref_mb->mb_cost);
  if (!settled) {
    const uint32_t directions = directions_from_candidates(cand, d->dir);
    pattern_search(m, true, d->best_mv[0].x, d->best_mv[0].y, d, directions, check);

    if (m & QUOR_ME_EXTRASTARTS16) {
      const Vector starts[2] = {c.qpel ? halved(d->pred_mv) : d->pred_mv, Vector{1, 1}};
      for (const Vector& s : starts) {
        if (same(s, d->best_mv[0])) continue;
        const int32_t saved_cost = d->min_cost[0];
        const Vector saved_mv = d->best_mv[0];
        // Resetting the cost lets the new start descend on its own rather than stop against the
        // earlier result, which is restored below if it was cheaper.
        d->min_cost[0] = kMvMaxCost;
        check(s.x, s.y, d, 255);
        quor_me_DiamondSearch(s.x, s.y, d, 255, check);
        if (saved_cost < d->min_cost[0]) {
          d->min_cost[0] = saved_cost;
          d->best_mv[0] = saved_mv;
        }
      }
    }
  }

  if (!c.qpel) {
    if (m & QUOR_ME_HALFREFINE16) quor_me_SubpelRefine(d->best_mv[0].x, d->best_mv[0].y, d, check, 0);
  } else {
    // All five slots are converted, since the block searches start from slots 1 to 4: (3, -2)
    // becomes (6, -4).
    auto double_all = [d] {
      for (int i = 0; i < 5; ++i) d->best_qmv[i] = Vector{2 * d->best_mv[i].x, 2 * d->best_mv[i].y};
    };
    double_all();
    if ((m & QUOR_ME_FASTREFINE16) && (m & QUOR_ME_QUARTERREFINE16)) {
      get_range(&d->min_dx, &d->max_dx, &d->min_dy, &d->max_dy, x, y, 4, p->width, p->height, d->fcode, 2);
      FullRefine_Fast(d, check, 0);
    } else if (m & (QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE16_RD)) {
      if (m & QUOR_ME_HALFREFINE16) {
        quor_me_SubpelRefine(d->best_mv[0].x, d->best_mv[0].y, d, check, 0);
        double_all();
      }
      get_range(&d->min_dx, &d->max_dx, &d->min_dy, &d->max_dy, x, y, 4, p->width, p->height, d->fcode, 2);
      d->qpel_precision = 1;
      if (m & QUOR_ME_QUARTERREFINE16) quor_me_SubpelRefine(d->best_qmv[0].x, d->best_qmv[0].y, d, check, 0);
    }
  }

  const int F = (m & QUOR_ME_FASTREFINE16) ? 8 : 1;
  // Four vectors are tried only when one vector predicts poorly. At quantiser 4 the limit is 120,
  // or 960 with fast refinement.
  if (c.four_ok && !settled && d->min_cost[0] >= 30 * mb->quant * F) {
    const SearchState copy = *d;
    for (int b = 0; b < 4; ++b) Search8(c, copy, d, b);
    if (d->chroma && !(c.vop & QUOR_VOP_RD_MODES)) {
      int sx = 0, sy = 0;
      for (int b = 0; b < 4; ++b) {
        const Vector v = c.qpel ? halved(d->best_qmv[1 + b]) : d->best_mv[1 + b];
        sx += v.x;
        sy += v.y;
      }
      // Chroma belongs to the four blocks together, so it is charged once, to slot 1, and reaches
      // the sum in ModeDecision_SAD.
      d->min_cost[1] += quor_me_ChromaSAD(chroma_from_sum4(sx), chroma_from_sum4(sy), d);
    }
  } else {
    // A prohibitive cost in one slot is enough to keep the four-vector sum from winning.
    d->min_cost[1] = kMvMaxCost;
  }
}

// Starts from one or four vectors, then lets skip, global motion and intra override in that order,
// each compared with the best cost so far.
void ModeDecision_SAD(const MbContext& c, SearchState* d) {
  Macroblock* mb = c.mb;
  const int q = mb->quant;
  int32_t mode, best;
  // Four vectors carry a handicap of 2 * q: at q = 4, block costs of 200 each give 808, so a
  // single vector wins at 807 but loses the tie at 808.
  const int32_t s4 = d->min_cost[1] + d->min_cost[2] + d->min_cost[3] + d->min_cost[4] + 2 * q;
  if (c.four_ok && d->min_cost[0] >= s4) {
    mode = QUOR_MODE_INTER4V;
    best = d->min_cost[0] = s4;
  } else {
    mode = QUOR_MODE_INTER;
    best = d->min_cost[0];
  }

  if (late_skip_ok(c, *d, c.sad00, c.sad00, false)) {
    mode = QUOR_MODE_NOT_CODED;
    best = 0;
  }

  bool mcsel = false;
  if (c.sframe) {
    const int32_t g = gmc_cost(c, *d);
    if (g <= best) {
      mode = QUOR_MODE_INTER;
      mcsel = true;
      best = g;
    }
  }

  // The intra bias is flat at 450 up to quantiser 10 and then grows by 60 a step, without a jump:
  // 510 at 11.
  if (sad_intra_wins(c, *d, best, c.mb->quant <= 10 ? 450 : 60 * c.mb->quant - 150)) {
    mode = QUOR_MODE_INTRA;
    mcsel = false;
  }
  write_decision(c, *d, mode, mcsel, best, 63);
}

}  // namespace

namespace {

// Counts only vectors of inter macroblocks, in the units that are coded; intra and skipped ones
// add nothing.
void motionStatsPVOP(const Macroblock* mb, bool qpel, MotionRows* rows) {
  int count;
  if (mb->mode == QUOR_MODE_INTER) count = 1;
  else if (mb->mode == QUOR_MODE_INTER4V) count = 4;
  else return;
  const Vector* v = qpel ? mb->qvectors : mb->vectors;
  for (int i = count - 1; i >= 0; --i) {
    rows->mv_count += 1;
    // Wraps rather than overflows on absurd vector fields.
    rows->mv_sum_squares = static_cast<int32_t>(static_cast<uint32_t>(rows->mv_sum_squares) +
                                                static_cast<uint32_t>(v[i].x * v[i].x + v[i].y * v[i].y));
    // Vector ranges reach one further on the negative side, so -32 counts as 31 and needs no
    // larger fcode than 31 does.
    rows->max_component = std::max({rows->max_component, v[i].x, -v[i].x - 1, v[i].y, -v[i].y - 1});
  }
}

}  // namespace

// Must run once before any rows: MotionEstimationRows reads the normalised flags, and
// MotionEstimationFinish adds to the counts cleared here.
void MotionEstimationStart(FrameState* current) {
  const uint32_t vop = static_cast<uint32_t>(current->vop_flags);
  const uint32_t vol = static_cast<uint32_t>(current->vol_flags);
  current->motion_flags =
      static_cast<int32_t>(MakeGoodMotionFlags(static_cast<uint32_t>(current->motion_flags), vop, vol));
  current->mv_sum_squares = 0;
  current->mv_count = 0;
}

// Search state and context are local to the call, and totals go to rows rather than to the frame,
// which is what lets separate ranges run side by side. The incoming current->fcode limits the
// search and is replaced only in MotionEstimationFinish.
void MotionEstimationRows(const CodecParams* params, FrameState* current, const FrameState* reference,
                          const Image* inter_h, const Image* inter_v, const Image* inter_hv, const Image* gmc_image,
                          int slice_count, MotionRows* rows) {
  const uint32_t vop = static_cast<uint32_t>(current->vop_flags);
  const uint32_t vol = static_cast<uint32_t>(current->vol_flags);
  const uint32_t motion = static_cast<uint32_t>(current->motion_flags);

  const int w = params->mb_width, h = params->mb_height, ew = params->edged_width, cs = ew / 2;
  const int slices = std::max(1, slice_count);

  SearchState d{};
  d.edged_width = ew;
  d.fcode = current->fcode;
  d.rounding = current->rounding_type;
  d.qpel = (vol & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0;
  d.chroma = (motion & QUOR_ME_CHROMA_P) ? 1 : 0;
  d.scratch = rows->scratch;
  alignas(64) int16_t coeff_scratch[3 * 64];
  d.coeff_scratch = coeff_scratch;
  d.quant_h263 = (vol & QUOR_VOL_MPEG_QUANT) ? 0 : 1;
  d.matrices = params->quant_matrices;
  d.scan = scan_tables[(vop & QUOR_VOP_ALT_SCAN) ? SCAN_ALT_VERTICAL : SCAN_ZIGZAG];
  d.hvs = (vop & QUOR_VOP_HVS_METRIC) ? 1 : 0;

  MbContext c{};
  c.params = params;
  c.current = current;
  c.reference = reference;
  c.gmc_image = gmc_image;
  c.motion = motion;
  c.vop = vop;
  c.qpel = d.qpel != 0;
  c.sframe = current->coding_type == VOP_TYPE_S;

  for (int y = rows->first_row; y < rows->end_row; ++y) {
    const int k = y * slices / h;
    // First macroblock of the slice holding row y. With h = 30 and 4 slices, row 8 gives k = 32 /
    // 30 = 1 and the slice starts at row (30 + 3) / 4 = 8; row 7 still belongs to slice 0.
    c.bound = w * ((k * h + slices - 1) / slices);
    for (int x = 0; x < w; ++x) {
      // Must precede any read of the upper and upper-right neighbours, which another thread may
      // still be searching.
      wavefront_step(rows, x, w);
      Macroblock* mb = &current->macroblocks[y * w + x];
      c.mb = mb;
      c.ref_mb = &reference->macroblocks[y * w + x];
      c.x = x;
      c.y = y;
      const ptrdiff_t luma = 16 * (static_cast<ptrdiff_t>(y) * ew + x);
      const ptrdiff_t chroma = 8 * (static_cast<ptrdiff_t>(y) * cs + x);
      d.cur = current->image.y + luma;
      d.cur_u = current->image.u + chroma;
      d.cur_v = current->image.v + chroma;
      d.ref[4] = reference->image.u + chroma;
      d.ref[5] = reference->image.v + chroma;

      mb->mb_cost = static_cast<int32_t>(sad16v(d.cur, reference->image.y + luma, ew, mb->block_costs));
      // Four times the worst block, not the sum, so one changed block prevents a skip: SADs 10,
      // 12, 90 and 8 add up to 120 but give 360.
      c.sad00 = 4 * std::max({mb->block_costs[0], mb->block_costs[1], mb->block_costs[2], mb->block_costs[3]});
      if (d.chroma) {
        const int32_t cc = static_cast<int32_t>(sad8(d.cur_u, d.ref[4], cs) + sad8(d.cur_v, d.ref[5], cs));
        d.chroma_x = d.chroma_y = 0;
        d.chroma_cost = cc;
        mb->mb_cost += cc;
        c.sad00 += cc;
      }
      // The four-vector decision needs the search; the skip paths leave it off.
      c.four_ok = false;
      // A macroblock decided here bypasses the search, the intra refresh and the vector
      // statistics.
      if (InitialSkipDecisionP(c, d)) continue;

      SearchP(c, &d, inter_h, inter_v, inter_hv);
      if (vop & QUOR_VOP_RD_MODES)
        quor_me_ModeDecision_RD(c, &d);
      else if (vop & QUOR_VOP_RD_FAST)
        quor_me_ModeDecision_Fast(c, &d);
      else
        ModeDecision_SAD(c, &d);
      const int32_t period = current->refresh_period;
      // Cyclic intra refresh: the multiplier 7 staggers the refreshed positions from row to row.
      // With period 50 and phase 0, row 0 refreshes x = 0 and row 1 refreshes x = 43. Skipped and
      // already intra macroblocks are left alone.
      if (period > 0 && mb->mode != QUOR_MODE_NOT_CODED && mb->mode != QUOR_MODE_INTRA &&
          (x + 7 * y + current->refresh_phase) % period == 0)
        write_decision(c, d, QUOR_MODE_INTRA, false, 0, 63);
      // Comes after the refresh, so the vectors of a macroblock forced to intra do not enlarge the
      // fcode.
      motionStatsPVOP(mb, c.qpel, rows);
    }
  }
  wavefront_done(rows, w);
}

// Call only when all ranges are complete. The fcode must cover the largest component of the whole
// frame, so it comes from the maximum over the ranges, while counts and squares are summed.
void MotionEstimationFinish(FrameState* current, const MotionRows* rows, int count) {
  int32_t max_component = 0;
  for (int i = 0; i < count; ++i) {
    max_component = std::max(max_component, rows[i].max_component);
    current->mv_count += rows[i].mv_count;
    // Wraps rather than overflows on absurd vector fields, in any order alike.
    current->mv_sum_squares = static_cast<int32_t>(static_cast<uint32_t>(current->mv_sum_squares) +
                                                   static_cast<uint32_t>(rows[i].mv_sum_squares));
  }
  current->fcode = getMinFcode(max_component);
}

void MotionEstimation(const CodecParams* params, FrameState* current, const FrameState* reference,
                      const Image* inter_h, const Image* inter_v, const Image* inter_hv, const Image* gmc_image,
                      int slice_count) {
  MotionEstimationStart(current);
  // One range covers the whole frame; the wavefront pointers and the hook keep their null
  // defaults, since the rows are searched in order.
  MotionRows rows{0, params->mb_height, inter_v->u, 0, 0, 0};
  MotionEstimationRows(params, current, reference, inter_h, inter_v, inter_hv, gmc_image, slice_count, &rows);
  MotionEstimationFinish(current, &rows, 1);
}

}  // namespace quor
