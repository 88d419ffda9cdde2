/*
 * Chooses a prediction mode and motion vectors for the macroblocks of a B-frame.
 * MotionEstimationBVOPRows walks a range of rows: it scales the co-located vectors of the future
 * frame into a direct candidate, may skip the macroblock on that alone, then searches forward,
 * backward and interpolated prediction in separate search records. The cheapest mode is stored
 * together with vector differences against running predictors, which the next macroblock in the
 * row needs. The Start function must run first because it sets the flags and fcodes that bound the
 * search; Finish then derives the final fcodes from the largest vectors of the row groups.
 */
#include "motion/estimation_bvop.h"

#include <algorithm>

#include "mc/interpolate8x8.h"
#include "motion/estimation_pvop.h"
#include "motion/estimation_rd_based_bvop.h"
#include "motion/motion_comp.h"
#include "pixel/sad.h"

namespace quor {

namespace {
// QUOR_ME_B_EARLY_DIRECT: the direct cost (SAD and vector bits) per unit of the B-frame's
// quantizer under which no forward, backward or interpolated search runs (measured on real
// sequences: from about 60 on the searches it spares would mostly have lost to direct mode
// after their vector bits; 100 costs at most 0.1 dB against 80 and spares more searches
// where the motion is complex).
constexpr int32_t kEarlyDirectCost = 100;
}  // namespace

namespace {


inline bool same(Vector a, Vector b) { return a.x == b.x && a.y == b.y; }
// Division truncates toward zero, so -3 becomes -1, whereas the >> 1 used for direct predictions
// gives -2. The two are not interchangeable.
inline Vector halved(Vector v) { return Vector{v.x / 2, v.y / 2}; }
inline Vector doubled(Vector v) { return Vector{2 * v.x, 2 * v.y}; }
inline Vector add(Vector a, Vector b) { return Vector{a.x + b.x, a.y + b.y}; }
inline Vector sub(Vector a, Vector b) { return Vector{a.x - b.x, a.y - b.y}; }

// The limits themselves are allowed, and must be in the same units as the vector.
inline bool out_of_range(int x, int y, const SearchState* d) {
  return x > d->max_dx || x < d->min_dx || y > d->max_dy || y < d->min_dy;
}
inline bool out_of_range(Vector v, const SearchState* d) { return out_of_range(v.x, v.y, d); }

// Offset of luma block i, numbered left to right and then down: block 3 starts 8 rows down and 8
// samples right.
inline ptrdiff_t quadrant(int i, int stride) { return 8 * (static_cast<ptrdiff_t>(i >> 1) * stride + (i & 1)); }

// Backward vector of block i for delta (dx, dy) whose forward vector is f: a component with
// a zero delta keeps the scaled vector, the others follow the forward one.
inline Vector direct_b(const SearchState* d, int i, Vector f, int dx, int dy) {
  // The two formulas differ through truncation. With a co-located component of 5, trb 1 and trd 2,
  // the scaled pair is 2 and -2, while 2 - 5 would give -3.
  return Vector{dx ? f.x - d->colocated[i].x : d->direct_mv_b[i].x,
                dy ? f.y - d->colocated[i].y : d->direct_mv_b[i].y};
}

// Luma prediction of one direction for the direct search. Quarter-sample frames at half
// precision approximate the vector by its half-sample part.
const uint8_t* direct_pred8(const SearchState* d, Vector v, int block, uint32_t direction) {
  if (d->qpel_precision) return quor_me_interpolate8x8qpel(v.x, v.y, static_cast<uint32_t>(block), direction, d);
  if (d->qpel) v = Vector{v.x >> 1, v.y >> 1};
  // GetReferenceB returns the position for the whole macroblock, so the block's own offset is
  // added here.
  return GetReferenceB(v.x, v.y, direction, d) + quadrant(block, d->edged_width);
}

const uint8_t* direct_pred16(const SearchState* d, Vector v, uint32_t direction) {
  if (d->qpel_precision) return quor_me_interpolate16x16qpel(v.x, v.y, direction, d);
  if (d->qpel) v = Vector{v.x >> 1, v.y >> 1};
  return GetReferenceB(v.x, v.y, direction, d);
}

// Delta of the direct search: the same units at both precisions.
inline void keep_delta(int x, int y, int32_t cost, SearchState* d, uint32_t dir) {
  // The strict comparison keeps the earlier delta on a tie. dir is updated along with it so that
  // the caller can see which step won.
  if (cost < d->min_cost[0]) {
    d->min_cost[0] = cost;
    d->best_mv[0] = d->best_qmv[0] = Vector{x, y};
    d->dir = dir;
  }
}

// The delta is limited to -32..31 per component, the span of fcode 1, with which finish_direct
// also prices it.
inline bool delta_ok(int dx, int dy) { return dx >= -32 && dx <= 31 && dy >= -32 && dy <= 31; }

// Chroma half-sample prediction of one direction: in place, or interpolated into dst.
const uint8_t* chroma_pred(const uint8_t* plane, int cx, int cy, int stride, int rounding, uint8_t* dst) {
  return halfpel8x8_ref(dst, plane, cx, cy, stride, rounding);
}

// Everything one macroblock's B search needs besides the four records.
struct BContext {
  // mb is written by the search; col is the macroblock at the same place in the future frame and
  // is just read.
  const CodecParams* params;
  FrameState* frame;
  const FrameState* future;
  Macroblock* mb;
  const Macroblock* col;
  // index is y * mb_width + x, and bound is the index of the first macroblock of the current
  // slice. Neighbours below bound are not used as candidates.
  int x, y, index, bound;
  uint32_t motion;
  bool qpel;
  // True when the co-located macroblock carries four vectors, so that each block scales its own.
  bool col4v;
  // trb is the distance from the past reference to this frame and trd the distance between the two
  // references.
  int32_t trb, trd;
  // Changed when a mode that codes a vector in that direction is chosen, and zeroed at each row
  // start and packet start.
  Vector fwd_pred, bwd_pred;  // running predictors (quarter samples in qpel frames)
};

// The square pattern takes precedence when both flags are set, and the plain diamond is the
// fallback. directions is passed on as the set of first steps to try.
void pattern_search(uint32_t motion, int x, int y, SearchState* d, uint32_t directions, CheckFunc* check) {
  if (motion & QUOR_ME_SQUARE16)
    quor_me_SquareSearch(x, y, d, directions, check);
  else if (motion & QUOR_ME_ADVDIAMOND16)
    quor_me_AdvDiamondSearch(x, y, d, directions, check);
  else
    quor_me_DiamondSearch(x, y, d, directions, check);
}

// The decoder's direct vectors for a delta: derived per block (block 0 for all without four
// co-located vectors), clamped as the decoder clamps them.
// direct_mode_vectors in 32-bit arithmetic where every product fits (the time distances and
// vectors of any real stream): the same truncating divisions at a fraction of the cost.
DirectVectors scaled_direct(const BContext& c, Vector v, Vector delta) {
  const int32_t trb = c.trb, trd = c.trd;  // 0 <= trb <= trd, trd >= 1
  // Below these limits a product is at most 32767 * 32767 = 1073676289, which fits 32 bits;
  // anything larger takes the general routine.
  if (trd >= 32768 || v.x <= -32768 || v.x >= 32768 || v.y <= -32768 || v.y >= 32768)
    return direct_mode_vectors(v, delta, trb, trd);
  // For v.x = 7, trb = 1, trd = 3 and no delta, forward is 7 / 3 = 2 and backward is -14 / 3 = -4.
  const int32_t fx = trb * v.x / trd + delta.x, fy = trb * v.y / trd + delta.y;
  return DirectVectors{Vector{fx, fy}, Vector{delta.x ? fx - v.x : (trb - trd) * v.x / trd,
                                              delta.y ? fy - v.y : (trb - trd) * v.y / trd}};
}

// Recomputes the final vectors from the co-located ones, with clamping, for storing and for the
// rate-distortion decision. The search itself works on the unclamped direct_mv_f and direct_mv_b.
void direct_vectors(const BContext& c, const SearchState& d, Vector delta, Vector f[4], Vector b[4]) {
  // Without four co-located vectors every block takes the first one.
  const int n = c.col4v ? 4 : 1;
  const CodecParams* p = c.params;
  for (int i = 0; i < n; ++i) {
    const DirectVectors v = scaled_direct(c, d.colocated[i], delta);
    f[i] = clamp_to_decoder_range(v.forward, c.x, c.y, p->mb_width, p->mb_height, c.qpel);
    b[i] = clamp_to_decoder_range(v.backward, c.x, c.y, p->mb_width, p->mb_height, c.qpel);
  }
  // Copies block 0 so that users can read four vectors whatever n was.
  for (int i = n; i < 4; ++i) f[i] = f[0], b[i] = b[0];
}

// In quarter-sample frames the exact vectors go to the q fields and the plain fields get truncated
// halves; otherwise the q fields are left alone.
void store_direct(const BContext& c, Macroblock* mb, const Vector f[4], const Vector b[4]) {
  for (int i = 0; i < 4; ++i) {
    if (c.qpel) {
      mb->qvectors[i] = f[i];
      mb->b_qvectors[i] = b[i];
      mb->vectors[i] = halved(f[i]);
      mb->b_vectors[i] = halved(b[i]);
    } else {
      mb->vectors[i] = f[i];
      mb->b_vectors[i] = b[i];
    }
  }
}

// Skip of a direct macroblock with delta (0, 0) when its chroma fits.
bool SkipDecisionB(const BContext& c, SearchState* d) {
  // The chroma limit grows with the quantizer: at quant 5 a difference of 110 or more refuses the
  // skip.
  const int32_t limit = 22 * d->quant;
  if (d->chroma) {
    // Uses the cost ChromaSAD2 left in the record, so the last chroma vectors evaluated must be
    // those of delta (0, 0), or the caller must have set the cost deliberately.
    if (d->chroma_cost >= limit) return false;
  } else {
    int32_t fx = 0, fy = 0, bx = 0, by = 0;
    const int s = c.qpel ? 1 : 0;
    // Sums the vectors in half-sample units; s removes the quarter-sample bit first.
    for (int i = 0; i < 4; ++i) {
      fx += d->direct_mv_f[i].x >> s;
      fy += d->direct_mv_f[i].y >> s;
      bx += d->direct_mv_b[i].x >> s;
      by += d->direct_mv_b[i].y >> s;
    }
    const int cs = d->edged_width / 2;
    // Halving the chroma vector drops its half-sample part, so this test compares whole-sample
    // positions and needs no interpolation.
    const ptrdiff_t fo = static_cast<ptrdiff_t>(chroma_from_sum4(fy) / 2) * cs + chroma_from_sum4(fx) / 2;
    const ptrdiff_t bo = static_cast<ptrdiff_t>(chroma_from_sum4(by) / 2) * cs + chroma_from_sum4(bx) / 2;
    int32_t sum = static_cast<int32_t>(sad8bi(d->cur_u, d->ref[4] + fo, d->bref[4] + bo, cs));
    // U alone can already exceed the limit, which saves the V comparison.
    if (sum >= limit) return false;
    sum += static_cast<int32_t>(sad8bi(d->cur_v, d->ref[5] + fo, d->bref[5] + bo, cs));
    if (sum >= limit) return false;
  }
  Vector f[4], b[4];
  BContext all = c;
  all.col4v = true;  // the per-block vectors as they were scaled
  direct_vectors(all, *d, Vector{0, 0}, f, b);
  Macroblock* mb = c.mb;
  store_direct(c, mb, f, b);
  // This mode is also the signal by which MotionEstimationBVOPRows learns that the macroblock is
  // finished.
  mb->mode = QUOR_MODE_DIRECT_SKIPPED;
  mb->vector_diffs[3] = Vector{0, 0};
  mb->cbp = 0;
  return true;
}

// Direct start: scaling, the delta (0, 0), the early skip. Returns the skip measure; *best is
// the direct cost.
int32_t SearchDirect_initial(const BContext& c, SearchState* d, int32_t* best) {
  const int n = c.col4v ? 4 : 1;
  for (int i = 0; i < n; ++i) {
    // These stay unclamped; later candidates add their delta to them and are then tested against
    // the range.
    const DirectVectors dv = scaled_direct(c, d->colocated[i], Vector{0, 0});
    d->direct_mv_f[i] = dv.forward;
    d->direct_mv_b[i] = dv.backward;
  }
  for (int i = n; i < 4; ++i) d->direct_mv_f[i] = d->direct_mv_f[0], d->direct_mv_b[i] = d->direct_mv_b[0];
  for (int i = 0; i < 4; ++i) {
    if (out_of_range(d->direct_mv_b[i], d)) {
      // Direct impossible: the backward vector leaves the picture.
      *best = d->min_cost[0] = kMvMaxCost;
      // Returning the maximum as the skip measure also keeps the later skip attempt from passing
      // its threshold.
      return kMvMaxCost;
    }
  }
  // The first check runs at the frame's full precision, because a skip would use exactly these
  // vectors.
  d->qpel_precision = d->qpel;
  CheckCandidateDirect(0, 0, d, 255);
  // Entries 1..4 are the plain SADs of the four blocks, left there by the check just made. Each
  // block must pass on its own, so one bad block cannot hide behind three good ones: at quant 4
  // each has to be under 24.
  if (d->min_cost[1] < 6 * d->quant && d->min_cost[2] < 6 * d->quant && d->min_cost[3] < 6 * d->quant &&
      d->min_cost[4] < 6 * d->quant) {
    if (SkipDecisionB(c, d)) {
      *best = d->min_cost[0];
      return d->min_cost[0];
    }
  }
  // Four times the worst block rather than the sum: SADs of 10, 20, 30 and 40 give 160, not 100.
  int32_t skip_sad = 4 * std::max({d->min_cost[1], d->min_cost[2], d->min_cost[3], d->min_cost[4]});
  // Poor chroma rules out the late skip. This has to be recorded now, since chroma_cost may belong
  // to another delta by then.
  if (d->chroma && d->chroma_cost >= 22 * d->quant) skip_sad = kMvMaxCost;
  const Vector delta = d->best_mv[0];
  const Vector f = add(d->direct_mv_f[0], delta);
  // Entries 1 and 2 are not direct results; they hand the forward and backward searches their
  // starting vectors.
  d->best_mv[1] = f;
  d->best_mv[2] = direct_b(d, 0, f, delta.x, delta.y);
  *best = d->min_cost[0];
  return skip_sad;
}

void SearchDirect_final(const BContext& c, SearchState* d, int32_t* best) {
  CheckFunc* check = c.col4v ? CheckCandidateDirect : CheckCandidateDirectno4v;
  // The pattern runs on half-sample approximations, which are cheaper to fetch than quarter-sample
  // predictions.
  d->qpel_precision = 0;
  pattern_search(c.motion, 0, 0, d, 255, check);
  d->qpel_precision = d->qpel;
  if (d->qpel) {
    const Vector v = d->best_mv[0];
    // Costs from the two precisions cannot be compared, so the minimum is cleared and the winning
    // delta is priced again at full precision before refinement.
    d->min_cost[0] = kMvMaxCost;
    check(v.x, v.y, d, 0);
  }
  quor_me_SubpelRefine(d->best_mv[0].x, d->best_mv[0].y, d, check, 0);
  *best = std::min(*best, d->min_cost[0]);
}

// Forward (direction 0) or backward (1) start: the predictor, zero, the direct vector and the
// neighbours, then the pattern search.
void SearchBF_initial(const BContext& c, SearchState* d, Vector predictor, int code, Vector start,
                      uint32_t direction, int32_t* best) {
  const CodecParams* p = c.params;
  const int w = p->mb_width, x = c.x, idx = c.index;
  // Clearing the minimum makes the first candidate within range win, whatever the other modes
  // cost.
  d->min_cost[0] = kMvMaxCost;
  d->qpel_precision = 0;
  d->pred_mv = predictor;
  d->best_mv[0] = Vector{0, 0};
  d->dir = 0;
  // The range is in half samples. In quarter-sample frames the coded vector is twice as large, so
  // one fcode less gives the same reach: fcode 2 covers -64..63 quarter samples, which is -32..31
  // half samples.
  get_range(&d->min_dx, &d->max_dx, &d->min_dy, &d->max_dy, x, c.y, 4, p->width, p->height, code - d->qpel, 1);

  const Macroblock* mbs = c.frame->macroblocks;
  // An unavailable neighbour yields the zero vector, which the duplicate test below then drops
  // because cand[1] is already zero.
  auto neighbour = [&](bool ok, int i) {
    if (!ok) return Vector{0, 0};
    return direction ? mbs[i].b_vectors[0] : mbs[i].vectors[0];
  };
  Vector cand[7];
  cand[0] = c.qpel ? halved(predictor) : predictor;
  cand[1] = Vector{0, 0};
  cand[2] = c.qpel ? halved(start) : start;
  // The first test keeps the above-right neighbour inside the slice; the second rejects the last
  // column, where that index would wrap to the start of the next row.
  cand[3] = neighbour(idx - w + 1 >= c.bound && x + 1 < w, idx - w + 1);
  cand[4] = neighbour(idx - w >= c.bound, idx - w);
  cand[5] = neighbour(x > 0 && idx - 1 >= c.bound, idx - 1);
  cand[6] = neighbour(x > 0 && idx - w - 1 >= c.bound, idx - w - 1);
  for (int i = 0; i < 7; ++i) {
    bool repeat = false;
    // Repeated vectors are priced once. Neighbouring macroblocks often move alike, so this saves
    // many full block comparisons.
    for (int j = 0; j < i; ++j) repeat = repeat || same(cand[i], cand[j]);
    if (!repeat) CheckCandidate16no4v(cand[i].x, cand[i].y, d, static_cast<uint32_t>(i));
  }

  // A start that already costs 512 or less is left as it is. Otherwise the pattern's first
  // directions are derived from the candidates and from the index of the winner, which the check
  // kept in d->dir.
  if (d->min_cost[0] > 512) {
    const uint32_t directions = directions_from_candidates(cand, d->dir);
    pattern_search(c.motion, d->best_mv[0].x, d->best_mv[0].y, d, directions, CheckCandidate16no4v);
  }
  // Without refinement the quarter-sample vector is the half-sample one.
  d->best_qmv[0] = doubled(d->best_mv[0]);
  *best = std::min(*best, d->min_cost[0]);
}

void SearchBF_final(const BContext& c, SearchState* d, int code, int32_t* best) {
  const CodecParams* p = c.params;
  const uint32_t m = c.motion;
  if (c.qpel) {
    // The fast route replaces the half- and quarter-sample steps below, and its range is already
    // in quarter samples.
    if (m & QUOR_ME_FASTREFINE16) {
      get_range(&d->min_dx, &d->max_dx, &d->min_dy, &d->max_dy, c.x, c.y, 4, p->width, p->height, code, 2);
      FullRefine_Fast(d, CheckCandidate16no4v, 0);
    } else {
      d->best_qmv[0] = doubled(d->best_mv[0]);
      if (m & QUOR_ME_QUARTERREFINE16) {
        // Half-sample refinement has to come before the switch of range and precision, and its
        // result is doubled again so that the quarter step starts from it.
        if (m & QUOR_ME_HALFREFINE16) {
          quor_me_SubpelRefine(d->best_mv[0].x, d->best_mv[0].y, d, CheckCandidate16no4v, 0);
          d->best_qmv[0] = doubled(d->best_mv[0]);
        }
        // Precision 2 goes with the full fcode, because the vectors are now in the units that are
        // coded.
        get_range(&d->min_dx, &d->max_dx, &d->min_dy, &d->max_dy, c.x, c.y, 4, p->width, p->height, code, 2);
        d->qpel_precision = 1;
        quor_me_SubpelRefine(d->best_qmv[0].x, d->best_qmv[0].y, d, CheckCandidate16no4v, 0);
      }
    }
  } else if (m & QUOR_ME_HALFREFINE16) {
    quor_me_SubpelRefine(d->best_mv[0].x, d->best_mv[0].y, d, CheckCandidate16no4v, 0);
  }
  *best = std::min(*best, d->min_cost[0]);
}

struct Range {
  int32_t min_dx, max_dx, min_dy, max_dy;
};

Range range_of(const BContext& c, int code, int precision) {
  Range r;
  get_range(&r.min_dx, &r.max_dx, &r.min_dy, &r.max_dy, c.x, c.y, 4, c.params->width, c.params->height, code,
            precision);
  return r;
}

void use_range(SearchState* d, const Range& r) {
  d->min_dx = r.min_dx;
  d->max_dx = r.max_dx;
  d->min_dy = r.min_dy;
  d->max_dy = r.max_dy;
}

// std::clamp needs each minimum to be no larger than its maximum, which the range computation has
// to provide.
Vector clamp_into(Vector v, const Range& r) {
  return Vector{std::clamp(v.x, r.min_dx, r.max_dx), std::clamp(v.y, r.min_dy, r.max_dy)};
}

void SearchInterpolate_initial(const BContext& c, SearchState* d, const SearchState& fwd, const SearchState& bwd,
                               int32_t* best) {
  d->qpel_precision = 0;
  d->pred_mv = c.fwd_pred;
  d->b_pred_mv = c.bwd_pred;
  const Range fr = range_of(c, d->fcode - d->qpel, 1), br = range_of(c, d->bcode - d->qpel, 1);
  // Starts from the separate winners instead of searching both directions anew. Entry 0 is forward
  // and entry 1 backward throughout this record.
  d->best_mv[0] = clamp_into(fwd.best_mv[0], fr);
  d->best_mv[1] = clamp_into(bwd.best_mv[0], br);
  // CheckCandidateInt tests just the vector that moves, here the forward one; the backward one is
  // within bounds through the clamp above.
  use_range(d, fr);
  d->min_cost[0] = kMvMaxCost;
  CheckCandidateInt(d->best_mv[0].x, d->best_mv[0].y, d, 1);
  // Keeps the quarter vectors valid in case the final step does not run for this macroblock.
  d->best_qmv[0] = doubled(d->best_mv[0]);
  d->best_qmv[1] = doubled(d->best_mv[1]);
  *best = std::min(*best, d->min_cost[0]);
}

void SearchInterpolate_final(const BContext& c, SearchState* d, int32_t* best) {
  const Range fr = range_of(c, d->fcode - d->qpel, 1), br = range_of(c, d->bcode - d->qpel, 1);
  // Alternates between the directions: four neighbours of the forward vector with the backward one
  // held, then the reverse. A round without improvement leaves dir at 0 and ends the loop;
  // accepted moves strictly lower the cost, so it cannot cycle.
  do {
    d->dir = 0;
    // A copy, because an accepted neighbour replaces best_mv[0] while the remaining three are
    // still taken around the old centre.
    const Vector f = d->best_mv[0];
    CheckCandidateInt(f.x + 1, f.y, d, 1);
    CheckCandidateInt(f.x, f.y + 1, d, 1);
    CheckCandidateInt(f.x - 1, f.y, d, 1);
    CheckCandidateInt(f.x, f.y - 1, d, 1);
    // The limits must change with the direction, since the two fcodes may differ.
    use_range(d, br);
    const Vector b = d->best_mv[1];
    CheckCandidateInt(b.x + 1, b.y, d, 2);
    CheckCandidateInt(b.x, b.y + 1, d, 2);
    CheckCandidateInt(b.x - 1, b.y, d, 2);
    CheckCandidateInt(b.x, b.y - 1, d, 2);
    use_range(d, fr);
  } while (d->dir != 0);
  if (c.qpel) {
    d->qpel_precision = 1;
    use_range(d, range_of(c, d->fcode, 2));
    // Doubling moves the result to quarter units without moving the position, so min_cost[0]
    // remains a fair bound for the refinement.
    d->best_qmv[0] = doubled(d->best_mv[0]);
    d->best_qmv[1] = doubled(d->best_mv[1]);
    if (c.motion & QUOR_ME_QUARTERREFINE16) {
      quor_me_SubpelRefine(d->best_qmv[0].x, d->best_qmv[0].y, d, CheckCandidateInt, 1);
      // The backward refinement holds the forward vector that the call above has just settled.
      use_range(d, range_of(c, d->bcode, 2));
      quor_me_SubpelRefine(d->best_qmv[1].x, d->best_qmv[1].y, d, CheckCandidateInt, 2);
    }
  }
  *best = std::min(*best, d->min_cost[0]);
}

// The four searches of one macroblock.
struct BRecords {
  SearchState direct, forward, backward, interpolate;
};

// chosen_mode >= 0: the mode the rate-distortion decision took, with its pattern.
void ModeDecision_BVOP_SAD(BContext& c, BRecords& r, bool first_in_slice, int32_t chosen_mode = -1,
                           int32_t chosen_cbp = 63) {
  Macroblock* mb = c.mb;
  const int32_t l = r.direct.lambda16;
  // The multiples 1 to 4 are the lengths of the mode codes for direct, interpolated, backward and
  // forward. With lambda 10, direct at 500 beats interpolated at 495, as 510 is less than 515.
  const int32_t direct = r.direct.min_cost[0] + l, interp = r.interpolate.min_cost[0] + 2 * l;
  const int32_t backward = r.backward.min_cost[0] + 3 * l, forward = r.forward.min_cost[0] + 4 * l;
  int32_t mode, cost;
  if (chosen_mode >= 0) {
    mode = chosen_mode;
    // The given mode is final here; the SAD cost is merely looked up for mb_cost, and any mode not
    // named counts as direct.
    cost = mode == QUOR_MODE_INTERPOLATE ? interp
           : mode == QUOR_MODE_FORWARD   ? forward
           : mode == QUOR_MODE_BACKWARD  ? backward
                                         : direct;
  } else if (first_in_slice) {
    // The first macroblock of a later slice is made direct whatever the other modes cost.
    mode = QUOR_MODE_DIRECT;
    cost = direct;
  } else if (interp < std::min({direct, backward, forward})) {
    // The comparisons are strict, so ties fall through toward direct, the mode with the shortest
    // code.
    mode = QUOR_MODE_INTERPOLATE;
    cost = interp;
  } else if (forward < direct && forward < backward) {
    mode = QUOR_MODE_FORWARD;
    cost = forward;
  } else if (backward < direct) {
    mode = QUOR_MODE_BACKWARD;
    cost = backward;
  } else {
    mode = QUOR_MODE_DIRECT;
    cost = direct;
  }
  // 63 sets the bits of all six blocks, standing for no block ruled out yet.
  mb->cbp = chosen_mode >= 0 ? chosen_cbp : 63;
  mb->mb_cost = cost;
  mb->mode = mode;

  // Fills the four block entries, so that neighbour lookups and later users need not know that the
  // mode has just one vector.
  auto set_one = [&](Vector half, Vector quarter, bool fwd) {
    for (int i = 0; i < 4; ++i) {
      (fwd ? mb->vectors : mb->b_vectors)[i] = half;
      (fwd ? mb->qvectors : mb->b_qvectors)[i] = quarter;
    }
  };
  const Vector fq = c.qpel ? r.forward.best_qmv[0] : r.forward.best_mv[0];
  const Vector bq = c.qpel ? r.backward.best_qmv[0] : r.backward.best_mv[0];
  switch (mode) {
    case QUOR_MODE_BACKWARD:
      // The difference has to be taken before the predictor moves on to the new vector, otherwise
      // it would come out as zero.
      mb->vector_diffs[0] = sub(bq, c.bwd_pred);
      c.bwd_pred = bq;
      set_one(r.backward.best_mv[0], bq, false);
      // The unused direction is stored too, because SearchBF_initial of later macroblocks reads it
      // as a neighbour candidate.
      set_one(r.forward.best_mv[0], fq, true);
      break;
    case QUOR_MODE_FORWARD:
      mb->vector_diffs[0] = sub(fq, c.fwd_pred);
      c.fwd_pred = fq;
      set_one(r.forward.best_mv[0], fq, true);
      set_one(r.backward.best_mv[0], bq, false);
      break;
    case QUOR_MODE_INTERPOLATE: {
      const SearchState& d = r.interpolate;
      const Vector f = c.qpel ? d.best_qmv[0] : d.best_mv[0];
      const Vector b = c.qpel ? d.best_qmv[1] : d.best_mv[1];
      set_one(d.best_mv[0], f, true);
      set_one(d.best_mv[1], b, false);
      // With two vectors the forward difference goes to entry 1 and the backward one to entry 0;
      // single-direction modes use entry 0 for either.
      mb->vector_diffs[1] = sub(f, c.fwd_pred);
      mb->vector_diffs[0] = sub(b, c.bwd_pred);
      c.fwd_pred = f;
      c.bwd_pred = b;
      break;
    }
    // Direct mode leaves both running predictors unchanged and codes a delta, kept in entry 3.
    default: {
      if (!c.qpel && !c.col4v) mb->mode = QUOR_MODE_DIRECT_16;
      const Vector delta = r.direct.best_mv[0];
      mb->vector_diffs[3] = delta;
      Vector f[4], b[4];
      direct_vectors(c, r.direct, delta, f, b);
      store_direct(c, mb, f, b);
      break;
    }
  }
}

void maxMotionBVOP(const Macroblock* mb, bool qpel, int32_t* fmax, int32_t* bmax) {
  // Coded ranges are asymmetric, so negatives count one less: -32 and 31 both give 31 and fit the
  // same fcode.
  auto count = [](Vector v, int32_t* m) { *m = std::max({*m, v.x, -v.x - 1, v.y, -v.y - 1}); };
  // Direct vectors are left out: what they code is the delta, which has its own fixed limit.
  if (mb->mode == QUOR_MODE_INTERPOLATE || mb->mode == QUOR_MODE_FORWARD) count(qpel ? mb->qvectors[0] : mb->vectors[0], fmax);
  if (mb->mode == QUOR_MODE_INTERPOLATE || mb->mode == QUOR_MODE_BACKWARD)
    count(qpel ? mb->b_qvectors[0] : mb->b_vectors[0], bmax);
}

// Zeroing the vectors matters beyond this macroblock, since following neighbours read them as
// candidates.
void set_not_transmitted(Macroblock* mb) {
  mb->mode = QUOR_MODE_NOT_CODED;
  for (int i = 0; i < 4; ++i)
    mb->vectors[i] = mb->b_vectors[i] = mb->qvectors[i] = mb->b_qvectors[i] = Vector{0, 0};
  mb->mb_cost = 0;
  mb->cbp = 0;
}

}  // namespace

int ChromaSAD2(int fx, int fy, int bx, int by, SearchState* d) {
  // Remembers the last vector pair. Several luma positions share one chroma position, so
  // neighbouring candidates often hit; start_record sets impossible vectors so that the first call
  // misses.
  if (fx == d->chroma_x && fy == d->chroma_y && bx == d->chroma_bx && by == d->chroma_by) return d->chroma_cost;
  const int s = d->edged_width / 2;
  // Every record shares the scratch: both predictions are made again on every miss.
  const uint8_t* fu = chroma_pred(d->ref[4], fx, fy, s, d->rounding, d->scratch + 64);
  // Offsets 64, 72, 80 and 88 place four blocks, each 8 samples wide, side by side in the scratch
  // rows, so none overwrites another.
  const uint8_t* fv = chroma_pred(d->ref[5], fx, fy, s, d->rounding, d->scratch + 72);
  const uint8_t* bu = chroma_pred(d->bref[4], bx, by, s, d->rounding, d->scratch + 80);
  const uint8_t* bv = chroma_pred(d->bref[5], bx, by, s, d->rounding, d->scratch + 88);
  d->chroma_x = fx;
  d->chroma_y = fy;
  d->chroma_bx = bx;
  d->chroma_by = by;
  d->chroma_cost = static_cast<int32_t>(sad8bi(d->cur_u, bu, fu, s) + sad8bi(d->cur_v, bv, fv, s));
  return d->chroma_cost;
}

// Prices a pair of vectors in which one moves: dir 2 moves the backward vector and any other value
// the forward one, while the partner comes from the current best.
void CheckCandidateInt(int x, int y, SearchState* d, uint32_t dir) {
  if (out_of_range(x, y, d)) return;
  const int k = dir == 2 ? 1 : 0;
  Vector* best = d->qpel_precision ? d->best_qmv : d->best_mv;
  const Vector f = k == 0 ? Vector{x, y} : best[0];
  const Vector b = k == 1 ? Vector{x, y} : best[1];
  const uint8_t* pf = d->qpel_precision ? quor_me_interpolate16x16qpel(f.x, f.y, 0, d) : GetReferenceB(f.x, f.y, 0, d);
  const uint8_t* pb = d->qpel_precision ? quor_me_interpolate16x16qpel(b.x, b.y, 1, d) : GetReferenceB(b.x, b.y, 1, d);
  // 1 when a quarter-sample frame is searched in half samples; the bit count then scales the
  // vector to the units of the predictor.
  const int shift = d->qpel ^ d->qpel_precision;
  int32_t cost = static_cast<int32_t>(sad16bi(d->cur, pf, pb, d->edged_width)) +
                 d->lambda16 * (d_mv_bits(f.x, f.y, d->pred_mv, d->fcode, shift) +
                                d_mv_bits(b.x, b.y, d->b_pred_mv, d->bcode, shift));
  // Chroma can only add to the cost, so a candidate that has already lost is not worth the extra
  // predictions.
  if (d->chroma && cost < d->min_cost[0]) {
    const Vector cf = d->qpel_precision ? halved(f) : f, cb = d->qpel_precision ? halved(b) : b;
    cost += ChromaSAD2(chroma_from_one(cf.x), chroma_from_one(cf.y), chroma_from_one(cb.x), chroma_from_one(cb.y),
                       d);
  }
  if (cost < d->min_cost[0]) {
    d->min_cost[0] = cost;
    // Just the moving vector is stored; its partner is the one this cost was computed with.
    best[k] = Vector{x, y};
    d->dir = dir;
  }
}

namespace {

// A direct candidate's cost from its luma distortion: the delta's bits, the chroma of both
// directions when asked and still worth it; kept when the cheapest.
void finish_direct(int x, int y, int32_t sum, Vector cf, Vector cb, SearchState* d, uint32_t dir) {
  // The delta is coded directly, hence the zero predictor and the fixed fcode 1.
  sum += d->lambda16 * d_mv_bits(x, y, Vector{0, 0}, 1, 0);
  if (d->chroma && sum < d->min_cost[0]) sum += ChromaSAD2(cf.x, cf.y, cb.x, cb.y, d);
  keep_delta(x, y, sum, d, dir);
}

}  // namespace

void CheckCandidateDirect(int x, int y, SearchState* d, uint32_t dir) {
  if (!delta_ok(x, y)) return;
  Vector fv[4], bv[4];
  int32_t sum = 0;
  for (int i = 0; i < 4; ++i) {
    fv[i] = add(d->direct_mv_f[i], Vector{x, y});
    bv[i] = direct_b(d, i, fv[i], x, y);
    // Either vector leaving the range rejects the delta, even if earlier blocks were fine.
    if (out_of_range(fv[i], d) || out_of_range(bv[i], d)) return;
    const uint8_t* pf = direct_pred8(d, fv[i], i, 0);
    const uint8_t* pb = direct_pred8(d, bv[i], i, 1);
    const int32_t cost =
        static_cast<int32_t>(sad8bi(d->cur + quadrant(i, d->edged_width), pf, pb, d->edged_width));
    // Written before the candidate is known to win, so entries 1..4 describe the last delta
    // tested. SearchDirect_initial therefore reads them right after its single check.
    d->min_cost[1 + i] = cost;
    sum += cost;
    // Leaves early once the partial sum exceeds the best cost; the remaining blocks could only
    // raise it.
    if (sum > d->min_cost[0]) return;
  }
  finish_direct(x, y, sum, chroma_vector_four(fv, d->qpel), chroma_vector_four(bv, d->qpel), d, dir);
}

// One 16x16 comparison in place of four, valid when the blocks share one vector. The block entries
// 1..4 are not updated.
void CheckCandidateDirectno4v(int x, int y, SearchState* d, uint32_t dir) {
  if (!delta_ok(x, y)) return;
  const Vector f = add(d->direct_mv_f[0], Vector{x, y});
  const Vector b = direct_b(d, 0, f, x, y);
  if (out_of_range(f, d) || out_of_range(b, d)) return;
  const uint8_t* pf = direct_pred16(d, f, 0);
  const uint8_t* pb = direct_pred16(d, b, 1);
  int32_t sum = static_cast<int32_t>(sad16bi(d->cur, pf, pb, d->edged_width));
  if (sum > d->min_cost[0]) return;
  finish_direct(x, y, sum, chroma_vector_one(f, d->qpel), chroma_vector_one(b, d->qpel), d, dir);
}

void MotionEstimationBVOPStart(FrameState* frame, const FrameState* future_frame, uint32_t vol_flags) {
  const uint32_t vop = static_cast<uint32_t>(frame->vop_flags);
  frame->motion_flags =
      static_cast<int32_t>(MakeGoodMotionFlags(static_cast<uint32_t>(frame->motion_flags), vop, vol_flags));
  // The future frame's fcode bounds both searches for now; MotionEstimationBVOPFinish replaces it
  // with the smallest that fits the vectors found.
  frame->fcode = frame->bcode = future_frame->fcode;
}

// Must wait until each row group has finished, because a single large vector anywhere decides the
// fcode of the frame.
void MotionEstimationBVOPFinish(FrameState* frame, const BMotionRows* rows, int count) {
  int32_t fmax = 0, bmax = 0;
  for (int i = 0; i < count; ++i) {
    fmax = std::max(fmax, rows[i].fmax);
    bmax = std::max(bmax, rows[i].bmax);
  }
  frame->fcode = getMinFcode(fmax);
  frame->bcode = getMinFcode(bmax);
}

void MotionEstimationBVOP(const CodecParams* params, uint32_t vol_flags, FrameState* frame, int32_t trb_complement,
                          int32_t trd, const Image* past, const Image* past_h, const Image* past_v,
                          const Image* past_hv, const FrameState* future_frame, const Image* future,
                          const Image* future_h, const Image* future_v, const Image* future_hv, int slice_count) {
  MotionEstimationBVOPStart(frame, future_frame, vol_flags);
  // Covers the frame as one group and lends the u plane of past_v as scratch memory, so that
  // plane's contents are overwritten.
  BMotionRows rows{0, params->mb_height, past_v->u, 0, 0};
  MotionEstimationBVOPRows(params, vol_flags, frame, trb_complement, trd, past, past_h, past_v, past_hv, future_frame,
                           future, future_h, future_v, future_hv, slice_count, &rows);
  MotionEstimationBVOPFinish(frame, &rows, 1);
}

void MotionEstimationBVOPRows(const CodecParams* params, uint32_t vol_flags, FrameState* frame,
                              int32_t trb_complement, int32_t trd, const Image* past, const Image* past_h,
                              const Image* past_v, const Image* past_hv, const FrameState* future_frame,
                              const Image* future, const Image* future_h, const Image* future_v,
                              const Image* future_hv, int slice_count, BMotionRows* rows) {
  const uint32_t vop = static_cast<uint32_t>(frame->vop_flags);
  const uint32_t motion = static_cast<uint32_t>(frame->motion_flags);
  const int w = params->mb_width, h = params->mb_height, ew = params->edged_width, cs = ew / 2;
  const int slices = std::max(1, slice_count);
  const int qpel = (vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0;
  const bool future_s = future_frame->coding_type == VOP_TYPE_S;

  BContext c{};
  c.params = params;
  c.frame = frame;
  c.future = future_frame;
  c.motion = motion;
  c.qpel = qpel != 0;
  // The references always enclose the B-frame; the guard keeps the scaling defined.
  c.trd = std::max(trd, 1);
  // With trd 3 and a complement of 2, trb is 1: this frame lies a third of the way from past to
  // future. The clamp establishes the 0 <= trb <= trd that scaled_direct expects.
  c.trb = std::clamp(trd - trb_complement, 0, c.trd);

  SearchState base{};
  base.edged_width = ew;
  base.qpel = qpel;
  base.chroma = (motion & QUOR_ME_CHROMA_B) ? 1 : 0;
  base.rounding = 0;
  base.scratch = rows->scratch;
  base.fcode = base.bcode = frame->fcode;
  // The frame header's quantizer: the quantizer plan gives it to every macroblock of a B-frame.
  base.quant = frame->vop_quant;

  rows->fmax = rows->bmax = 0;
  // Rows of another slice before these have started their packet: the first row of these
  // rows starts its own, as it does after them.
  int32_t packet_start = 0;
  for (int y = rows->first_row; y < rows->end_row; ++y) {
    // Row y belongs to slice k, whose first row is k * h / slices rounded up. With 9 rows and 2
    // slices, row 4 gives k = 0 and row 5 gives k = 1, whose bound is 5 * w.
    const int k = y * slices / h;
    c.bound = w * ((k * h + slices - 1) / slices);
    c.fwd_pred = c.bwd_pred = Vector{0, 0};
    for (int x = 0; x < w; ++x) {
      // The neighbour candidates reach into the row above, one macroblock to the right, so those
      // vectors must be finished before this macroblock is searched.
      wavefront_step(rows, x, w);
      const int index = y * w + x;
      Macroblock* mb = &frame->macroblocks[index];
      const Macroblock* col = &future_frame->macroblocks[index];
      c.mb = mb;
      c.col = col;
      c.x = x;
      c.y = y;
      c.index = index;
      c.col4v = col->mode == QUOR_MODE_INTER4V;
      mb->field_prediction = 0;
      mb->mcsel = 0;

      // Nothing is sent for such a macroblock, and the running predictors pass over it unchanged.
      // The exception for S-frames lets it be searched normally.
      if (!future_s && col->mode == QUOR_MODE_NOT_CODED) {
        set_not_transmitted(mb);
        continue;
      }
      // A video packet starts at the first coded macroblock after the first column of its
      // slice (the decoder resets its predictors there); the coding loop places it the same way.
      if (x > 0 && packet_start < c.bound) {
        packet_start = c.bound;
        c.fwd_pred = c.bwd_pred = Vector{0, 0};
      }

      const ptrdiff_t luma = 16 * (static_cast<ptrdiff_t>(y) * ew + x);
      const ptrdiff_t chroma = 8 * (static_cast<ptrdiff_t>(y) * cs + x);
      BRecords r;
      auto start_record = [&](SearchState* d) {
        *d = base;
        d->cur = frame->image.y + luma;
        d->cur_u = frame->image.u + chroma;
        d->cur_v = frame->image.v + chroma;
        // The weight of a vector bit comes from the co-located macroblock's quantizer, clamped to
        // the table's 1..31.
        d->lambda16 = quor_me_lambda_vec16[std::clamp(col->quant, 1, 31)];
        d->lambda8 = quor_me_lambda_vec8[std::clamp(col->quant, 1, 31)];
        d->min_cost[0] = kMvMaxCost;
        // Values no chroma vector takes, so that ChromaSAD2 cannot mistake the fresh record for a
        // remembered result.
        d->chroma_x = d->chroma_y = d->chroma_bx = d->chroma_by = kMvMaxCost;
        // Has to match the units of the frame, as the scaled vectors are compared and coded in
        // them.
        d->colocated = qpel ? col->qvectors : col->vectors;
      };
      // Entries 0 to 3 are the whole, vertical, horizontal and diagonal half-sample luma planes; 4
      // and 5 are U and V, where the chroma code expects them.
      const uint8_t* past_planes[6] = {past->y + luma,    past_v->y + luma, past_h->y + luma,
                                       past_hv->y + luma, past->u + chroma, past->v + chroma};
      const uint8_t* future_planes[6] = {future->y + luma,    future_v->y + luma, future_h->y + luma,
                                         future_hv->y + luma, future->u + chroma, future->v + chroma};
      // The other three records are made only for a macroblock the direct start does not skip.
      start_record(&r.direct);
      for (int i = 0; i < 6; ++i) {
        r.direct.ref[i] = past_planes[i];
        r.direct.bref[i] = future_planes[i];
      }
      // The direct range: the picture plus one macroblock, no fcode limit.
      const int u = qpel ? 4 : 2;
      // u is the number of vector units per sample. At x = 0 with a width of 352 in quarter
      // samples, the range is -64..1408.
      r.direct.max_dx = (params->width - 16 * x) * u;
      r.direct.min_dx = -16 * (x + 1) * u;
      r.direct.max_dy = (params->height - 16 * y) * u;
      r.direct.min_dy = -16 * (y + 1) * u;

      int32_t best = kMvMaxCost;
      // Clears the mode left from before, so that the skip test below sees only what
      // SearchDirect_initial sets.
      mb->mode = -1;
      const int32_t skip_sad = SearchDirect_initial(c, &r.direct, &best);
      if (mb->mode == QUOR_MODE_DIRECT_SKIPPED) {
        mb->mb_cost = best;
        continue;
      }
      start_record(&r.forward);
      start_record(&r.backward);
      start_record(&r.interpolate);
      for (int i = 0; i < 6; ++i) {
        r.forward.ref[i] = r.interpolate.ref[i] = past_planes[i];
        r.backward.ref[i] = r.interpolate.bref[i] = future_planes[i];
      }

      // A direct prediction this close costs fewer bits than any searched one would save.
      const bool early_direct = (motion & QUOR_ME_B_EARLY_DIRECT) && best < kEarlyDirectCost * base.quant;
      if (!early_direct) {
        SearchBF_initial(c, &r.forward, c.fwd_pred, r.forward.fcode, r.direct.best_mv[1], 0, &best);
        SearchBF_initial(c, &r.backward, c.bwd_pred, r.backward.bcode, r.direct.best_mv[2], 1, &best);

        // Refines a direction only if it is within one and a half times the best cost: with a best
        // of 800 the limit is 1200. The limit is fixed here, so refining forward does not tighten
        // it for backward.
        const int32_t t = (motion & QUOR_ME_B_STRICT_REFINE) ? best : best + (best >> 1);
        if (r.forward.min_cost[0] <= t) SearchBF_final(c, &r.forward, r.forward.fcode, &best);
        if (r.backward.min_cost[0] <= t) SearchBF_final(c, &r.backward, r.backward.bcode, &best);

        SearchInterpolate_initial(c, &r.interpolate, r.forward, r.backward, &best);
        const int32_t ic = r.interpolate.min_cost[0];
        // best already includes ic, so the first test means interpolation leads or ties. The
        // second also admits a result up to an eighth worse, as refinement may still turn it
        // around.
        if (ic <= best || (ic < best + (best >> 3) && !(motion & QUOR_ME_B_STRICT_INTERPOLATE)))
          SearchInterpolate_final(c, &r.interpolate, &best);
      }

      const int32_t late = (motion & QUOR_ME_B_LATE_DIRECT) ? 1000 : 750;
      // The direct search comes last because it needs the others' best: it runs if direct is
      // within twice that and the best is still poor.
      if (r.direct.min_cost[0] <= 2 * best && best > late) SearchDirect_final(c, &r.direct, &best);

      // Second chance to skip, when the searches gained too little. A skip measure of 300 with a
      // best of 160 gives 16000 / 301 = 53 and tries it; a best of 150 gives 49 and does not.
      if (static_cast<uint32_t>(skip_sad) < 40u * static_cast<uint32_t>(base.quant) &&
          100u * static_cast<uint32_t>(best) / (static_cast<uint32_t>(skip_sad) + 1) > 50u) {
        // Chroma for delta (0, 0) was already judged in skip_sad, and the stored cost may be from
        // another delta by now. Zero lets the chroma test in SkipDecisionB pass.
        r.direct.chroma_cost = 0;
        if (SkipDecisionB(c, &r.direct)) {
          mb->mb_cost = skip_sad;
          continue;
        }
      }

      // The very first macroblock of the frame is excluded by y > 0.
      const bool first_in_slice = index == c.bound && y > 0;
      if (vop & QUOR_VOP_BFRAME_RD) {
        BvopCandidates k{};
        k.sad[0] = r.direct.min_cost[0];
        k.sad[1] = r.forward.min_cost[0];
        k.sad[2] = r.backward.min_cost[0];
        k.sad[3] = r.interpolate.min_cost[0];
        k.best_sad = best;
        k.forward = qpel ? r.forward.best_qmv[0] : r.forward.best_mv[0];
        k.backward = qpel ? r.backward.best_qmv[0] : r.backward.best_mv[0];
        k.int_forward = qpel ? r.interpolate.best_qmv[0] : r.interpolate.best_mv[0];
        k.int_backward = qpel ? r.interpolate.best_qmv[1] : r.interpolate.best_mv[1];
        k.forward_pred = c.fwd_pred;
        k.backward_pred = c.bwd_pred;
        k.delta = r.direct.best_mv[0];
        // Uses the same clamped vectors that would be stored, so the decision measures what is
        // really coded.
        direct_vectors(c, r.direct, k.delta, k.direct_f, k.direct_b);
        k.direct_one = !c.col4v;
        k.first_in_slice = first_in_slice;
        int32_t cbp = 63;
        const int32_t mode = ModeDecision_BVOP_RD(k, r.interpolate, mb, col, params, vol_flags, vop, &cbp);
        // The chosen mode still goes through the SAD function, which keeps the storing of vectors,
        // differences and predictors in one place.
        ModeDecision_BVOP_SAD(c, r, first_in_slice, mode, cbp);
      } else {
        ModeDecision_BVOP_SAD(c, r, first_in_slice);
      }
      // Skipped macroblocks have left the loop body earlier; they code no vector and must not
      // widen the fcode.
      maxMotionBVOP(mb, c.qpel, &rows->fmax, &rows->bmax);
    }
  }
  wavefront_done(rows, w);
}

}  // namespace quor
