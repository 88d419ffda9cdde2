/*
 * Chooses the coding mode of a B-frame macroblock among direct, forward, backward and
 * interpolated. ModeDecision_BVOP_RD sorts the candidates by the search's costs and keeps the
 * cheapest if no other comes close; otherwise mode_cost codes each near one on trial, with the
 * best cost so far as its limit. The search record is copied first, and its setup has an order:
 * the quantizer fields, then the weights derived from them.
 */
#include "motion/estimation_rd_based_bvop.h"

#include <algorithm>

#include "bitstream/mbcoding.h"
#include "bitstream/vlc_codes.h"
#include "mc/qpel.h"
#include "motion/estimation_rd_costs.h"
#include "motion/motion_comp.h"
#include "utils/mem_transfer.h"

namespace quor {

namespace {

// The values index the tables below and BvopCandidates::sad, so their order is fixed.
enum Candidate { kDirect, kForward, kBackward, kInterpolate };

constexpr int32_t kModeOf[4] = {QUOR_MODE_DIRECT, QUOR_MODE_FORWARD, QUOR_MODE_BACKWARD, QUOR_MODE_INTERPOLATE};
// Bits of the B macroblock type codes, and the charge of the pattern and quantizer fields that
// the first coded block brings.
constexpr int32_t kModeBits[4] = {1, 4, 3, 2};
// Six bits of pattern, plus one for the quantizer field, which direct mode doesn't have: 6 * 16 =
// 96 and 7 * 16 = 112.
constexpr int32_t kPatternCharge[4] = {96, 112, 112, 112};

inline ptrdiff_t quadrant(int i, int stride) { return 8 * (static_cast<ptrdiff_t>(i >> 1) * stride + (i & 1)); }

// Luma prediction of one direction (0 past, 1 future) for the macroblock (block < 0) or one of
// its 8x8 blocks: quarter-sample positions through the coding loop's filter into the scratch
// (columns 16 x direction, the filter's intermediate at 32..), the rest read in place.
const uint8_t* luma_pred(const SearchState* d, Vector v, int block, uint32_t direction) {
  const int stride = d->edged_width;
  const ptrdiff_t o = block < 0 ? 0 : quadrant(block, stride);
  if (d->qpel && ((v.x | v.y) & 3)) {
    uint8_t* dst = d->scratch + 16 * direction;
    const uint8_t* plane = (direction ? d->bref[0] : d->ref[0]) + o;
    if (block < 0)
      interpolate16x16_quarterpel(dst, plane, d->scratch + 32, 0, 0, v.x, v.y, stride, 0);
    else
      interpolate8x8_quarterpel(dst, plane, d->scratch + 32, 0, 0, v.x, v.y, stride, 0);
    return dst;
  }
  // Exact here, because both coordinates are multiples of 4 once the filter case is gone.
  if (d->qpel) v = Vector{v.x / 2, v.y / 2};
  return GetReferenceB(v.x, v.y, direction, d) + o;
}

// Cost of coding the macroblock in one mode; stops once the sum reaches limit.
int64_t mode_cost(Candidate m, const BvopCandidates& c, SearchState* d, int64_t limit, int32_t* cbp_out) {
  const int stride = d->edged_width, cs = stride / 2;
  const int qpel = d->qpel;
  int16_t* residual = d->coeff_scratch;
  int64_t sum = 16 * kModeBits[m];
  switch (m) {
    case kForward:
      sum += 16 * d_mv_bits(c.forward.x, c.forward.y, c.forward_pred, d->fcode, 0);
      break;
    case kBackward:
      sum += 16 * d_mv_bits(c.backward.x, c.backward.y, c.backward_pred, d->bcode, 0);
      break;
    case kInterpolate:
      sum += 16 * (d_mv_bits(c.int_forward.x, c.int_forward.y, c.forward_pred, d->fcode, 0) +
                   d_mv_bits(c.int_backward.x, c.int_backward.y, c.backward_pred, d->bcode, 0));
      break;
    default:
      // The direct delta is coded against a zero predictor with range code 1, whatever fcode and
      // bcode are.
      sum += 16 * d_mv_bits(c.delta.x, c.delta.y, Vector{0, 0}, 1, 0);
      break;
  }
  int32_t cbp = 0;
  bool charged = false;
  const bool direct = m == kDirect;
  const bool per_block = direct && !c.direct_one;
  const uint8_t* pf = nullptr;
  const uint8_t* pb = nullptr;
  // One vector pair needs one prediction for the whole macroblock. Filtered past and future
  // predictions lie in separate scratch columns, so both still hold when the blocks are
  // subtracted.
  if (!per_block) {
    if (m == kForward) pf = luma_pred(d, c.forward, -1, 0);
    if (m == kBackward) pb = luma_pred(d, c.backward, -1, 1);
    if (m == kInterpolate) {
      pf = luma_pred(d, c.int_forward, -1, 0);
      pb = luma_pred(d, c.int_backward, -1, 1);
    }
    if (direct) {
      pf = luma_pred(d, c.direct_f[0], -1, 0);
      pb = luma_pred(d, c.direct_b[0], -1, 1);
    }
  }
  // The pattern fields are charged once and only if something is coded: in forward mode with
  // blocks 0 and 3 coded, 112 is added at block 0 and not again.
  auto add_block = [&](int i) {
    const int32_t before = cbp;
    sum += Block_CalcBits_BVOP(residual, i, d, &cbp, direct);
    if (cbp != before && !charged) {
      sum += kPatternCharge[m];
      charged = true;
    }
  };
  for (int i = 0; i < 4; ++i) {
    const ptrdiff_t o = quadrant(i, stride);
    if (per_block) {
      const uint8_t* f = luma_pred(d, c.direct_f[i], i, 0);
      const uint8_t* b = luma_pred(d, c.direct_b[i], i, 1);
      transfer_8to16sub2ro(residual, d->cur + o, f, b, stride);
    } else if (pf && pb) {
      transfer_8to16sub2ro(residual, d->cur + o, pf + o, pb + o, stride);
    } else {
      transfer_8to16subro(residual, d->cur + o, (pf ? pf : pb) + o, stride);
    }
    add_block(i);
    // Chroma isn't checked against limit, so the final sum may exceed it; the caller compares
    // again.
    if (sum >= limit) return sum;
  }

  // Chroma, one-vector rule per direction, four-vector rule for four direct pairs.
  Vector cf{0, 0}, cb{0, 0};
  bool use_f = m != kBackward, use_b = m != kForward;
  if (m == kForward) cf = chroma_vector_one(c.forward, qpel);
  if (m == kBackward) cb = chroma_vector_one(c.backward, qpel);
  if (m == kInterpolate) {
    cf = chroma_vector_one(c.int_forward, qpel);
    cb = chroma_vector_one(c.int_backward, qpel);
  }
  if (direct) {
    cf = c.direct_one ? chroma_vector_one(c.direct_f[0], qpel) : chroma_vector_four(c.direct_f, qpel);
    cb = c.direct_one ? chroma_vector_one(c.direct_b[0], qpel) : chroma_vector_four(c.direct_b, qpel);
  }
  const uint8_t* cur[2] = {d->cur_u, d->cur_v};
  for (int k = 0; k < 2; ++k) {
    // Past and future blocks lie 8 columns apart in the scratch, since both are needed at the
    // subtraction.
    const uint8_t* f = use_f ? interpolate8x8_switch2(d->scratch, d->ref[4 + k], cf, 0, 0, cs, 0) : nullptr;
    const uint8_t* b = use_b ? interpolate8x8_switch2(d->scratch + 8, d->bref[4 + k], cb, 0, 0, cs, 0) : nullptr;
    if (f && b)
      transfer_8to16sub2ro(residual, cur[k], f, b, cs);
    else
      transfer_8to16subro(residual, cur[k], f ? f : b, cs);
    add_block(4 + k);
  }
  *cbp_out = cbp;
  return sum;
}

}  // namespace

int32_t ModeDecision_BVOP_RD(const BvopCandidates& c, const SearchState& record, const Macroblock* mb,
                             const Macroblock* colocated, const CodecParams* params, uint32_t vol_flags,
                             uint32_t vop_flags, int32_t* cbp) {
  // Three blocks of 64: the residual, then the levels and the dequantized values that the cost
  // code puts at 64 and 128.
  alignas(64) int16_t scratch[3 * 64];
  SearchState d = record;
  d.coeff_scratch = scratch;
  d.qpel = (vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0;
  d.qpel_precision = d.qpel;
  d.quant_h263 = (vol_flags & QUOR_VOL_MPEG_QUANT) ? 0 : 1;
  d.matrices = params->quant_matrices;
  d.scan = scan_tables[(vop_flags & QUOR_VOP_ALT_SCAN) ? SCAN_ALT_VERTICAL : SCAN_ZIGZAG];
  d.hvs = (vop_flags & QUOR_VOP_HVS_METRIC) ? 1 : 0;
  rd_setup_macroblock(mb, &d);
  // The distortion is weighted with the future reference's quantizer.
  const int64_t qf = std::clamp(colocated->quant, 1, 31);
  // Replaces the weights that rd_setup_macroblock set and needs its quant_sq. A weight of 64 with
  // quantizer 10 and reference quantizer 8 gives 16 * 100 * 64 / 72 = 1422, and >> 6 makes 22
  // instead of the plain 16; the finer the reference, the more distortion counts.
  for (int j = 0; j < 6; ++j)
    d.lambda[j] = rd_saturated((16 * int64_t(d.quant_sq) * std::max(mb->lambda[j], 0) / (qf * (qf + 1))) >> 6);

  if (c.first_in_slice) {
    // Direct is forced here; the call serves to fill in the pattern.
    mode_cost(kDirect, c, &d, kNoCandidate, cbp);
    return QUOR_MODE_DIRECT;
  }
  // Candidates by their search costs, ties in the order direct, forward, backward, interpolated.
  Candidate order[4] = {kDirect, kForward, kBackward, kInterpolate};
  for (int i = 0; i < 4; ++i)
    for (int j = 3; j > i; --j)
      if (c.sad[order[j]] < c.sad[order[j - 1]]) std::swap(order[j], order[j - 1]);
  const int64_t reach = 2 * int64_t(c.best_sad);
  int near = 0;
  for (const Candidate m : order) near += c.sad[m] < reach ? 1 : 0;
  // With best_sad = 500, reach is 1000, and a cost of exactly 1000 doesn't count as near, though
  // the loop below would still try it. If fewer than two are near, the search's cheapest mode
  // stands without trial coding.
  if (near < 2) {
    *cbp = 63;
    return kModeOf[order[0]];
  }
  int64_t best = kNoCandidate;
  Candidate winner = order[0];
  *cbp = 63;
  for (const Candidate m : order) {
    if (c.sad[m] > reach) continue;
    int32_t pattern = 0;
    const int64_t cost = mode_cost(m, c, &d, best, &pattern);
    if (cost < best) {
      best = cost;
      winner = m;
      *cbp = pattern;
    }
  }
  return kModeOf[winner];
}

}  // namespace quor
