/*
 * Picks how a P- or S-frame macroblock is coded by coding candidates on trial and comparing costs.
 * Both decision functions start from the vectors and costs that a distortion search left in the
 * SearchState; rd_inter_modes clears the costs, keeps the vectors and tries one vector, global
 * motion, then four vectors. That order matters: the one-vector checks leave a cost, vector and
 * pattern bit per 8x8 block, from which the four-vector pass starts. The best cost so far is the
 * limit at which a four-vector or intra trial may stop.
 */
#include "motion/estimation_rd_based.h"

#include <algorithm>
#include <cstdlib>

#include "bitstream/mbcoding.h"
#include "bitstream/vlc_codes.h"
#include "dct/fdct.h"
#include "mc/qpel.h"
#include "motion/motion_comp.h"
#include "pixel/sad.h"
#include "prediction/mbprediction.h"
#include "quant/mbtransquant.h"
#include "quant/quant_h263.h"
#include "quant/quant_matrix.h"
#include "quant/quant_mpeg.h"
#include "utils/mem_transfer.h"

namespace quor {

namespace {

constexpr int32_t kInter = 0, kInter4v = 2, kIntra = 3;

// The limits are inclusive and in the units of the last get_range call, so qpel_precision and the
// range have to be switched together.
inline bool out_of_range(int x, int y, const SearchState* d) {
  return x > d->max_dx || x < d->min_dx || y > d->max_dy || y < d->min_dy;
}
inline bool same(Vector a, Vector b) { return a.x == b.x && a.y == b.y; }
inline Vector halved(Vector v) { return Vector{v.x / 2, v.y / 2}; }
inline Vector doubled(Vector v) { return Vector{2 * v.x, 2 * v.y}; }
inline bool odd(Vector v) { return ((v.x | v.y) & 1) != 0; }

// Inter code lengths: CBPY of a luma pattern (bit 3 = block 0), MCBPC of a mode and chroma pattern.
inline int32_t cbpy_len_inter(int32_t cbp) { return quor_cbpy_tab[15 - ((cbp >> 2) & 15)].len; }
inline int32_t cbpy_len_intra(int32_t cbp) { return quor_cbpy_tab[(cbp >> 2) & 15].len; }
inline int32_t mcbpc_len(int32_t mode, int32_t cbp) { return mcbpc_inter_tab[mode][cbp & 3].len; }

// The two chroma blocks of chroma vector cv: their cost added to *sum, bits into *cbp.
void chroma_cost(SearchState* d, Vector cv, int64_t* sum, int32_t* cbp) {
  const int cs = d->edged_width / 2;
  int16_t* residual = d->coeff_scratch;
  const uint8_t* cur[2] = {d->cur_u, d->cur_v};
  for (int k = 0; k < 2; ++k) {
    const uint8_t* pred = interpolate8x8_switch2(d->scratch, d->ref[4 + k], cv, 0, 0, cs, d->rounding);
    transfer_8to16subro(residual, cur[k], pred, cs);
    *sum += Block_CalcBits(residual, 4 + k, d, cbp);
  }
}

// Luma block offsets inside a macroblock.
inline ptrdiff_t quadrant(int i, int stride) { return 8 * (static_cast<ptrdiff_t>(i >> 1) * stride + (i & 1)); }

}  // namespace

// Costs the macroblock at one vector in stages, luma blocks first, then vector and pattern bits,
// then chroma, and gives up once the running sum can't beat min_cost[0]. Even a losing vector can
// improve the entries 1 to 4 of single blocks that were costed before it was dropped.
void CheckCandidateRD16(int x, int y, SearchState* d, uint32_t dir) {
  if (out_of_range(x, y, d)) return;
  const int stride = d->edged_width;
  // Quarter-sample positions through the true filter the coding loop uses (columns 32.. of the
  // scratch take its intermediate): the bilinear search approximation misjudges the residual.
  const uint8_t* pred;
  // Coordinates that are both multiples of 4 are full samples and need no filter. (6, 4) gives 6 &
  // 3 = 2 and is filtered; (8, 4) gives 0 and is fetched with the half-sample vector (4, 2).
  if (d->qpel_precision && ((x | y) & 3)) {
    interpolate16x16_quarterpel(d->scratch, d->ref[0], d->scratch + 32, 0, 0, x, y, stride, d->rounding);
    pred = d->scratch;
  } else {
    pred = GetReferenceB(d->qpel_precision ? x / 2 : x, d->qpel_precision ? y / 2 : y, 0, d);
  }
  // The last argument becomes 1 while a quarter-sample frame is searched in half samples, when x
  // and y are in coarser units than pred_mv.
  const int v = d_mv_bits(x, y, d->pred_mv, d->fcode, d->qpel ^ d->qpel_precision);
  int16_t* residual = d->coeff_scratch;
  int32_t cbp = 0;
  int64_t sum = 0;
  for (int i = 0; i < 4; ++i) {
    const ptrdiff_t o = quadrant(i, stride);
    transfer_8to16subro(residual, d->cur + o, pred + o, stride);
    int32_t bit = 0;
    int64_t cost = Block_CalcBits(residual, i, d, &bit);
    cbp |= bit;
    sum += cost;
    // Each block's own best vector, as a start for the four-vector decision.
    if (i == 0) cost += 16 * v - 32;
    // Block 0 has the macroblock's predictor, so its vector bits are charged here, less the 2 bits
    // that findRD_inter4v prepays: 7 bits give 16 * 7 - 32 = 80. The predictors of blocks 1 to 3
    // depend on vectors not yet chosen, so findRD_inter4v adds their bits.
    if (cost < d->min_cost[1 + i]) {
      d->min_cost[1 + i] = rd_saturated(cost);
      (d->qpel_precision ? d->best_qmv[1 + i] : d->best_mv[1 + i]) = Vector{x, y};
      d->cbp8 = (d->cbp8 & ~(32 >> i)) | bit;
    }
    if (sum >= d->min_cost[0]) return;
  }
  sum += 16 * (v + cbpy_len_inter(cbp));
  if (sum >= d->min_cost[0]) return;
  const int cx = d->qpel_precision ? x / 2 : x, cy = d->qpel_precision ? y / 2 : y;
  chroma_cost(d, Vector{chroma_from_one(cx), chroma_from_one(cy)}, &sum, &cbp);
  sum += 16 * mcbpc_len(kInter, cbp);
  if (sum < d->min_cost[0]) {
    d->min_cost[0] = rd_saturated(sum);
    (d->qpel_precision ? d->best_qmv[0] : d->best_mv[0]) = Vector{x, y};
    d->dir = dir;
    d->cbp = cbp;
  }
}

// Works on a record that findRD_inter4v has moved to one block, so the block's cost, vector and
// pattern sit in the slots of index 0: cbp ends as 32 or 0 wherever the block lies in the
// macroblock.
void CheckCandidateRD8(int x, int y, SearchState* d, uint32_t dir) {
  if (out_of_range(x, y, d)) return;
  const uint8_t* pred;
  if (d->qpel_precision && ((x | y) & 3)) {
    interpolate8x8_quarterpel(d->scratch, d->ref[0], d->scratch + 32, 0, 0, x, y, d->edged_width, d->rounding);
    pred = d->scratch;
  } else {
    pred = GetReferenceB(d->qpel_precision ? x / 2 : x, d->qpel_precision ? y / 2 : y, 0, d);
  }
  int16_t* residual = d->coeff_scratch;
  transfer_8to16subro(residual, d->cur, pred, d->edged_width);
  int32_t cbp = 0;
  const int64_t cost = int64_t(Block_CalcBits(residual, 0, d, &cbp)) +
                       16 * d_mv_bits(x, y, d->pred_mv, d->fcode, d->qpel ^ d->qpel_precision) - 32;
  if (cost < d->min_cost[0]) {
    d->min_cost[0] = rd_saturated(cost);
    (d->qpel_precision ? d->best_qmv[0] : d->best_mv[0]) = Vector{x, y};
    d->dir = dir;
    d->cbp = cbp;
  }
}

namespace {

// Re-evaluates the best candidate alone: the fast refinement keeps costs but not patterns.
void recheck_best(SearchState* d, CheckFunc* check) {
  const Vector v = d->qpel_precision ? d->best_qmv[0] : d->best_mv[0];
  // With the old cost in place, the strict comparison in check would turn down the same vector,
  // and cbp could stay that of another candidate.
  d->min_cost[0] = kNoCandidate;
  check(v.x, v.y, d, d->dir);
}

// Searches a quarter-sample frame in up to three rounds: its vector as found, a half-sample search
// on halved vectors, then quarter-sample refinement. Other frames need the half-sample round
// alone. Costs compare across the rounds because bits and distortion are in the same units at
// either precision.
int64_t findRD_inter(const MbContext& c, SearchState* d) {
  const CodecParams* p = c.params;
  const uint32_t m = c.motion;
  int32_t remembered[5];
  bool remember = false;
  if (c.qpel) {
    for (int k = 0; k < 5; ++k) d->best_mv[k] = halved(d->best_qmv[k]);
    get_range(&d->min_dx, &d->max_dx, &d->min_dy, &d->max_dy, c.x, c.y, 4, p->width, p->height, d->fcode, 2);
    d->qpel_precision = 1;
    CheckCandidateRD16(d->best_qmv[0].x, d->best_qmv[0].y, d, 0);
    if (m & (QUOR_ME_SEARCH_RD | QUOR_ME_HALFREFINE16_RD)) {
      remember = true;
      std::copy(d->min_cost, d->min_cost + 5, remembered);
      get_range(&d->min_dx, &d->max_dx, &d->min_dy, &d->max_dy, c.x, c.y, 4, p->width, p->height, d->fcode - 1, 1);
      d->qpel_precision = 0;
      // An even vector such as (6, 4) halves to (3, 2), the same position, and has been costed
      // already; (7, 4) also halves to (3, 2), which is a new position.
      if (odd(d->best_qmv[0])) CheckCandidateRD16(d->best_mv[0].x, d->best_mv[0].y, d, 0);
    }
  } else {
    get_range(&d->min_dx, &d->max_dx, &d->min_dy, &d->max_dy, c.x, c.y, 4, p->width, p->height, d->fcode, 1);
    d->qpel_precision = 0;
    CheckCandidateRD16(d->best_mv[0].x, d->best_mv[0].y, d, 0);
  }
  if (!c.qpel || remember) {
    if (m & QUOR_ME_SEARCH_RD) quor_me_SquareSearch(d->best_mv[0].x, d->best_mv[0].y, d, 255, CheckCandidateRD16);
    if (m & QUOR_ME_HALFREFINE16_RD) quor_me_SubpelRefine(d->best_mv[0].x, d->best_mv[0].y, d, CheckCandidateRD16, 0);
  }
  if (c.qpel) {
    // A slot is taken back only if the half-sample round lowered its cost. Doubling the others
    // would shift them: 7 halves to 3 and returns as 6.
    if (remember)
      for (int k = 0; k < 5; ++k)
        if (d->min_cost[k] < remembered[k]) d->best_qmv[k] = doubled(d->best_mv[k]);
    d->qpel_precision = 1;
    get_range(&d->min_dx, &d->max_dx, &d->min_dy, &d->max_dy, c.x, c.y, 4, p->width, p->height, d->fcode, 2);
    if (m & QUOR_ME_QUARTERREFINE16_RD) {
      if (m & QUOR_ME_FASTREFINE16) {
        FullRefine_Fast(d, CheckCandidateRD16, 0);
        recheck_best(d, CheckCandidateRD16);
      } else {
        quor_me_SubpelRefine(d->best_qmv[0].x, d->best_qmv[0].y, d, CheckCandidateRD16, 0);
      }
    }
  }
  // The predictor itself has a zero vector difference, the cheapest one to code, so it can win
  // even with a larger residual.
  if (m & QUOR_ME_PREDICTOR_RD) {
    const Vector best = c.qpel ? d->best_qmv[0] : d->best_mv[0];
    if (!same(best, d->pred_mv)) CheckCandidateRD16(d->pred_mv.x, d->pred_mv.y, d, 0);
  }
  return d->min_cost[0];
}

// The four blocks searched and costed one by one; stops once the sum reaches limit.
int64_t findRD_inter4v(const MbContext& c, SearchState* d, const Vector sad8[4], int64_t limit, int32_t* cbp_out) {
  const CodecParams* p = c.params;
  const uint32_t m = c.motion;
  Macroblock* mb = c.mb;
  const Macroblock* mbs = c.current->macroblocks;
  const int stride = d->edged_width;
  // Starts with 13 bits prepaid, the least this mode can need: 2 for each of four vectors, 2 for
  // the luma pattern and 3 for the macroblock type. Each is taken back where the real count is
  // added (4 * 32 + 32 + 48 = 208), so the final cost is exact while the limit test can stop
  // earlier.
  int64_t total = 208;
  int32_t cbp = 0;
  Vector chosen[4];
  for (int j = 0; j < 4; ++j) {
    SearchState b = *d;
    const int bx = 2 * c.x + (j & 1), by = 2 * c.y + (j >> 1);
    b.min_cost[0] = d->min_cost[1 + j];
    b.best_mv[0] = d->best_mv[1 + j];
    b.best_qmv[0] = d->best_qmv[1 + j];
    const ptrdiff_t o = quadrant(j, stride);
    b.cur += o;
    for (int k = 0; k < 4; ++k) b.ref[k] += o;
    b.lambda[0] = d->lambda[j];
    b.rel_var[0] = d->rel_var[j];
    // The block's bit moves to the place of block 0, where CheckCandidateRD8 keeps it, and is
    // shifted back at the end: for j = 2, bit 8 becomes 32 and then 8 again.
    b.cbp = (d->cbp8 & (32 >> j)) ? 32 : 0;
    b.pred_mv = c.qpel ? get_qpmv2(mbs, p->mb_width, c.bound, c.x, c.y, j)
                       : get_pmv2(mbs, p->mb_width, c.bound, c.x, c.y, j);
    Vector best = c.qpel ? b.best_qmv[0] : b.best_mv[0];
    // The one-vector pass left out the vector bits of blocks 1 to 3. A 7-bit difference adds 16 *
    // (7 - 2) = 80; block 0 has its bits already.
    if (j > 0 && b.min_cost[0] < kNoCandidate)
      b.min_cost[0] = rd_saturated(int64_t(b.min_cost[0]) + 16 * (d_mv_bits(best.x, best.y, b.pred_mv, b.fcode, 0) - 2));
    get_range(&b.min_dx, &b.max_dx, &b.min_dy, &b.max_dy, bx, by, 3, p->width, p->height, b.fcode, c.qpel + 1);
    b.qpel_precision = c.qpel;
    // A block the 16x16 candidates left without a cost starts from its own vector.
    if (b.min_cost[0] == kNoCandidate) CheckCandidateRD8(best.x, best.y, &b, 0);
    if (!same(sad8[j], best)) CheckCandidateRD8(sad8[j].x, sad8[j].y, &b, 0);
    const bool search = (m & QUOR_ME_SEARCH_RD) && (m & QUOR_ME_SEARCH8);
    if (c.qpel) {
      if ((m & QUOR_ME_HALFREFINE8_RD) || search) {
        const int32_t before = b.min_cost[0];
        get_range(&b.min_dx, &b.max_dx, &b.min_dy, &b.max_dy, bx, by, 3, p->width, p->height, b.fcode - 1, 1);
        b.qpel_precision = 0;
        b.best_mv[0] = halved(b.best_qmv[0]);
        if (odd(b.best_qmv[0])) CheckCandidateRD8(b.best_mv[0].x, b.best_mv[0].y, &b, 0);
        if (search) quor_me_SquareSearch(b.best_mv[0].x, b.best_mv[0].y, &b, 255, CheckCandidateRD8);
        if (m & QUOR_ME_HALFREFINE8_RD) quor_me_SubpelRefine(b.best_mv[0].x, b.best_mv[0].y, &b, CheckCandidateRD8, 0);
        if (b.min_cost[0] < before) b.best_qmv[0] = doubled(b.best_mv[0]);
        get_range(&b.min_dx, &b.max_dx, &b.min_dy, &b.max_dy, bx, by, 3, p->width, p->height, b.fcode, 2);
        b.qpel_precision = 1;
      }
      if (m & QUOR_ME_QUARTERREFINE8_RD) {
        if (m & QUOR_ME_FASTREFINE8) {
          b.best_mv[0] = halved(b.best_qmv[0]);
          FullRefine_Fast(&b, CheckCandidateRD8, 0);
          recheck_best(&b, CheckCandidateRD8);
        } else {
          quor_me_SubpelRefine(b.best_qmv[0].x, b.best_qmv[0].y, &b, CheckCandidateRD8, 0);
        }
      }
    } else {
      if (search) quor_me_SquareSearch(b.best_mv[0].x, b.best_mv[0].y, &b, 255, CheckCandidateRD8);
      if (m & QUOR_ME_HALFREFINE8_RD) quor_me_SubpelRefine(b.best_mv[0].x, b.best_mv[0].y, &b, CheckCandidateRD8, 0);
    }
    best = c.qpel ? b.best_qmv[0] : b.best_mv[0];
    // Block 0 is left out because its predictor is the macroblock's, which findRD_inter tries
    // under the same flag.
    if (j > 0 && (m & QUOR_ME_PREDICTOR_RD) && !same(best, b.pred_mv)) {
      CheckCandidateRD8(b.pred_mv.x, b.pred_mv.y, &b, 0);
      best = c.qpel ? b.best_qmv[0] : b.best_mv[0];
    }
    total += b.min_cost[0];
    if (total >= limit) return total;
    // The next blocks' predictors read these vectors.
    mb->vector_diffs[j] = Vector{best.x - b.pred_mv.x, best.y - b.pred_mv.y};
    mb->vectors[j] = c.qpel ? halved(best) : best;
    if (c.qpel) mb->qvectors[j] = best;
    mb->block_costs[j] = 4 * b.min_cost[0];
    chosen[j] = best;
    cbp |= (b.cbp & 32) >> j;
  }
  total += 16 * cbpy_len_inter(cbp) - 32;
  chroma_cost(d, chroma_vector_four(chosen, c.qpel ? 1 : 0), &total, &cbp);
  total += 16 * mcbpc_len(kInter4v, cbp) - 48;
  *cbp_out = cbp;
  return total;
}

// Has no limit and no vector bits: the prediction is read from gmc_image at the macroblock's
// position. The added 1 is the bit of the global motion flag, which rd_inter_modes charges to the
// one-vector candidate as well.
int64_t findRD_gmc(const MbContext& c, SearchState* d, int32_t* cbp_out) {
  const int ew = d->edged_width, cs = ew / 2;
  const ptrdiff_t luma = 16 * (static_cast<ptrdiff_t>(c.y) * ew + c.x);
  const ptrdiff_t chroma = 8 * (static_cast<ptrdiff_t>(c.y) * cs + c.x);
  int16_t* residual = d->coeff_scratch;
  int32_t cbp = 0;
  int64_t sum = 0;
  for (int i = 0; i < 4; ++i) {
    const ptrdiff_t o = quadrant(i, ew);
    transfer_8to16subro(residual, d->cur + o, c.gmc_image->y + luma + o, ew);
    sum += Block_CalcBits(residual, i, d, &cbp);
  }
  transfer_8to16subro(residual, d->cur_u, c.gmc_image->u + chroma, cs);
  sum += Block_CalcBits(residual, 4, d, &cbp);
  transfer_8to16subro(residual, d->cur_v, c.gmc_image->v + chroma, cs);
  sum += Block_CalcBits(residual, 5, d, &cbp);
  *cbp_out = cbp;
  return sum + 16 * (cbpy_len_inter(cbp) + mcbpc_len(kInter, cbp) + 1);
}

// Intra levels of the macroblock exactly as the coding loop makes them (same transform, field
// decision and quantizer), and the prediction memory the decoder will hold for it, so that
// later macroblocks predict from what the decoder has rather than from stale values.
// Returns the cost (or limit once both totals reach it) and the pattern in *cbp_out.
int64_t findRD_intra(const MbContext& c, SearchState* d, int64_t limit, int32_t* cbp_out) {
  const CodecParams* p = c.params;
  Macroblock* mb = c.mb;
  const int ew = d->edged_width, cs = ew / 2;
  alignas(64) int16_t coeff[6 * 64];
  alignas(64) int16_t levels[6 * 64];
  alignas(64) int16_t dequantized[64];
  alignas(64) int16_t predicted[64];
  transfer_8to16copy(coeff, d->cur, ew);
  transfer_8to16copy(coeff + 64, d->cur + 8, ew);
  transfer_8to16copy(coeff + 128, d->cur + 8 * ew, ew);
  transfer_8to16copy(coeff + 192, d->cur + 8 * ew + 8, ew);
  transfer_8to16copy(coeff + 256, d->cur_u, cs);
  transfer_8to16copy(coeff + 320, d->cur_v, cs);
  // MBfDCT may set dct_type to its own field decision; this is a trial, so the old value is put
  // back.
  const int32_t dct_type = mb->dct_type;
  MBfDCT(p, c.current, mb, c.x, c.y, coeff);
  mb->dct_type = dct_type;

  const int q = d->quant;
  QuantMatrices* matrices = p->quant_matrices;
  QuantIntraFn* quant = quant_h263_intra;
  QuantIntraFn* dequant = dequant_h263_intra;
  if (!d->quant_h263) {
    init_intra_matrix(matrices, q);
    quant = quant_mpeg_intra;
    dequant = dequant_mpeg_intra;
  }
  // Entry 0 is the cost without AC prediction, entry 1 with it. The 384 prepays 24 bits; 3 per
  // luma DC, 2 per chroma DC, 2 for the luma pattern and 5 for the type are taken back later (192
  // + 64 + 32 + 80 = 368), which leaves one bit.
  int64_t total[2] = {384, 384};
  int32_t cbp[2] = {0, 0};
  for (int i = 0; i < 6; ++i) {
    if (i == 4) {
      total[0] += 16 * cbpy_len_intra(cbp[0]) - 32;
      total[1] += 16 * cbpy_len_intra(cbp[1]) - 32;
    }
    int16_t* block = levels + 64 * i;
    const int32_t scaler = get_dc_scaler(q, i < 4);
    quant(block, coeff + 64 * i, q, scaler, matrices);
    limit_levels(block, 1);
    dequant(dequantized, block, q, scaler, matrices);
    const int64_t dist = rd_weighted(rd_distortion(coeff + 64 * i, dequantized, i, d), i, d);

    int16_t pred[8];
    predict_acdc(c.current->macroblocks, c.x, c.y, p->mb_width, i, block, q, scaler, pred, c.bound);
    int16_t* mem = mb->dc_ac_values[i];
    const int dc_level = block[0] * scaler;
    // Entry 0 holds the DC after scaling, kept within 12 bits: level 300 with scaler 8 gives 2400
    // and is stored as 2047. Entries 1 to 7 take the first row and 8 to 14 the first column, as
    // unscaled levels.
    mem[0] = static_cast<int16_t>(dc_level < -2048 ? -2048 : dc_level > 2047 ? 2047 : dc_level);
    for (int k = 1; k < 8; ++k) {
      mem[k] = block[k];
      mem[7 + k] = block[8 * k];
    }
    const int dc = std::clamp(block[0] - pred[0], -255, 255);
    const int dc_bits = i < 4 ? dcy_tab[dc + 255].len - 3 : dcc_tab[dc + 255].len - 2;

    const int without = CodeCoeffIntra_CalcBits(block, scan_tables[SCAN_ZIGZAG]);
    std::copy(block, block + 64, predicted);
    // Direction 1 predicts the first row (indexes 1 to 7), the other case the first column (8 to
    // 56); the direction also picks the scan.
    const int step = mb->ac_direction[i] == 1 ? 1 : 8;
    for (int k = 1; k < 8; ++k) predicted[k * step] = static_cast<int16_t>(block[k * step] - pred[k]);
    const int with = CodeCoeffIntra_CalcBits(predicted, scan_tables[mb->ac_direction[i]]);
    total[0] += dist + 16 * (dc_bits + without);
    total[1] += dist + 16 * (dc_bits + with);
    // A pattern bit stands for AC levels alone, since the DC is charged separately; a block with
    // nothing but a DC leaves its bit clear.
    if (without) cbp[0] |= 32 >> i;
    if (with) cbp[1] |= 32 >> i;
    // Both totals have to reach the limit, as either could still win. Returning the limit itself
    // loses the callers' strict comparison.
    if (i < 4 && total[0] >= limit && total[1] >= limit) return limit;
  }
  total[0] += 16 * mcbpc_len(kIntra, cbp[0]) - 80;
  total[1] += 16 * mcbpc_len(kIntra, cbp[1]) - 80;
  const int k = total[1] < total[0] ? 1 : 0;
  *cbp_out = cbp[k];
  return total[k];
}

// Cost of skipping: the whole zero-vector residual as distortion, no bits (the other
// candidates' costs leave out the not-coded flag bit too).
int64_t skip_cost(SearchState* d) {
  const int ew = d->edged_width, cs = ew / 2;
  int16_t* residual = d->coeff_scratch;
  int64_t sum = 0;
  for (int i = 0; i < 6; ++i) {
    const uint8_t* cur = i < 4 ? d->cur + quadrant(i, ew) : i == 4 ? d->cur_u : d->cur_v;
    const uint8_t* ref = i < 4 ? d->ref[0] + quadrant(i, ew) : d->ref[i];
    transfer_8to16subro(residual, cur, ref, i < 4 ? ew : cs);
    fdct(residual);
    sum += rd_weighted(rd_distortion(residual, kRdZeroBlock, i, d), i, d);
  }
  return sum;
}

// The SAD search's vectors of the four blocks (quarter samples in quarter-sample frames).
void remember_block_vectors(const MbContext& c, const SearchState& d, Vector out[4]) {
  for (int j = 0; j < 4; ++j) out[j] = c.qpel ? d.best_qmv[1 + j] : d.best_mv[1 + j];
}

// The distortion search's costs are in other units and can't be compared with trial costs, so they
// are dropped; the vectors stay as starting points.
void reset_costs(SearchState* d) {
  for (int k = 0; k < 5; ++k) d->min_cost[k] = kNoCandidate;
  d->cbp8 = 0;
  d->cbp = 0;
}

// The block vectors of the four-vector candidate are written while it is costed; a one-vector
// winner overwrites them.
struct Outcome {
  int32_t mode = kInter;
  bool mcsel = false;
  int64_t cost = kNoCandidate;
  int32_t cbp = 0;
};

void write_outcome(const MbContext& c, const SearchState& d, const Outcome& o, int32_t mb_cost) {
  write_decision(c, d, o.mode, o.mcsel, mb_cost, o.cbp);
  // The intra pattern found by the trial served the cost alone, so the macroblock's pattern is
  // cleared again.
  if (o.mode == kIntra) c.mb->cbp = 0;
}

// The inter candidates by rate and distortion: one vector, global motion, four vectors. With sad
// given, it follows the winner's distortion-search cost (the fast decision's intra test reads it;
// sad4 is the four-vector one).
Outcome rd_inter_modes(const MbContext& c, SearchState* d, int32_t* sad, int32_t sad4) {
  rd_setup_macroblock(c.mb, d);
  Vector sad8[4];
  // Has to come before findRD_inter, whose checks overwrite the vectors of slots 1 to 4.
  remember_block_vectors(c, *d, sad8);
  const int32_t sad_gmc = sad && c.sframe ? gmc_cost(c, *d) : 0;
  reset_costs(d);
  Outcome o;
  o.cost = findRD_inter(c, d);
  o.cbp = d->cbp;
  if (c.sframe) {
    // One bit for the global motion flag. findRD_gmc has it in its own sum, and the four-vector
    // cost has none, as that mode doesn't carry the flag.
    o.cost += 16;
    int32_t cbp = 0;
    const int64_t g = findRD_gmc(c, d, &cbp);
    if (g < o.cost) {
      o = Outcome{kInter, true, g, cbp};
      if (sad) *sad = sad_gmc;
    }
  }
  if (c.four_ok) {
    int32_t cbp = 0;
    const int64_t v4 = findRD_inter4v(c, d, sad8, o.cost, &cbp);
    if (v4 < o.cost) {
      o = Outcome{kInter4v, false, v4, cbp};
      if (sad) *sad = sad4;
    }
  }
  return o;
}

}  // namespace

void quor_me_ModeDecision_RD(const MbContext& c, SearchState* d) {
  Outcome o = rd_inter_modes(c, d, nullptr, 0);
  // Intra can't cost less than its 24 prepaid bits (24 * 16 = 384), so a trial is pointless at or
  // below that.
  if (o.cost > 384) {
    int32_t cbp = 0;
    const int64_t intra = findRD_intra(c, d, o.cost, &cbp);
    if (intra < o.cost) o = Outcome{kIntra, false, intra, cbp};
  }
  if (!c.sframe && c.mb->quant_change == 0 && skip_cost(d) < o.cost) {
    write_decision(c, *d, QUOR_MODE_NOT_CODED, false, 0, 0);
    return;
  }
  write_outcome(c, *d, o, 0);
}

// Reads the distortion search's costs on entry: slot 0 for one vector, the sum of slots 1 to 4 for
// four. A gap of more than 75 settles the inter mode by these costs; a closer result goes through
// rd_inter_modes. The intra test that follows is again either by distortion or by trial.
void quor_me_ModeDecision_Fast(const MbContext& c, SearchState* d) {
  Macroblock* mb = c.mb;
  const int q = mb->quant;
  const int w = c.params->mb_width;
  const int32_t t = d->min_cost[0];
  const int64_t u = int64_t(d->min_cost[1]) + d->min_cost[2] + d->min_cost[3] + d->min_cost[4];

  Outcome o;
  int32_t sad = t;  // distortion of the winner, for the intra test
  bool rd_done = false;
  // Clear-cut when one candidate is far ahead of the other.
  if (t + 75 < u || u + 75 < t) {
    // Four vectors carry a penalty of 2 * q. With q = 10, t = 1000 and u = 900 the gap is clear,
    // and 1000 >= 920 chooses four vectors with sad = 920; with u = 950 the gap is 50 and trial
    // coding decides.
    if (c.four_ok && t >= u + 2 * q) {
      o.mode = kInter4v;
      sad = static_cast<int32_t>(u + 2 * q);
    }
    o.cbp = 63;
    if (late_skip_ok(c, *d, mb->mb_cost, sad, true)) {
      write_decision(c, *d, QUOR_MODE_NOT_CODED, false, 0, 0);
      return;
    }
    if (c.sframe) {
      const int32_t g = gmc_cost(c, *d);
      if (g <= sad) {
        o = Outcome{kInter, true, kNoCandidate, 63};
        sad = g;
      }
    }
  } else {
    if (late_skip_ok(c, *d, mb->mb_cost, t, true)) {
      write_decision(c, *d, QUOR_MODE_NOT_CODED, false, 0, 0);
      return;
    }
    o = rd_inter_modes(c, d, &sad, static_cast<int32_t>(std::min<int64_t>(u + 2 * q, kRdCostCap)));
    rd_done = true;
  }

  // Intra: the distortion test next to textured neighbours, the rate-distortion one elsewhere.
  // The upper-right neighbour of the last column lies outside the picture, and the row above a
  // slice's first one belongs to another slice, which may be searched at the same time.
  int32_t m_cost = 0;
  // With w = 20, bound = 100 and the macroblock at (3, 5), the one above has index 83 and belongs
  // to another slice; m_cost then stays 0 and the trial coding below decides.
  if (c.x > 0 && c.y > 0 && c.y * w + c.x - w >= c.bound) {
    const Macroblock* n[3] = {mb - 1, mb - w, mb - w + 1};
    const int count = c.x + 1 < w ? 3 : 2;
    bool any_intra = false;
    int32_t lo = n[0]->mb_cost, hi = n[0]->mb_cost;
    for (int i = 0; i < count; ++i) {
      any_intra = any_intra || n[i]->mode == QUOR_MODE_INTRA;
      lo = std::min(lo, n[i]->mb_cost);
      hi = std::max(hi, n[i]->mb_cost);
    }
    m_cost = any_intra ? lo : hi;
  }
  if (sad < m_cost) {
    // Both forms of the margin meet at q = 8, where 100 * 8 - 350 = 450; q = 12 gives 850.
    if (sad_intra_wins(c, *d, sad, q <= 8 ? 450 : 100 * q - 350)) {
      o = Outcome{kIntra, false, 0, 0};
      // Only for the prediction memory that later intra costs read.
      rd_setup_macroblock(mb, d);
      int32_t cbp = 0;
      // The result is thrown away; kNoCandidate as the limit keeps the trial from stopping before
      // all six blocks have filled the memory.
      findRD_intra(c, d, kNoCandidate, &cbp);
    }
  } else {
    if (!rd_done) {
      rd_setup_macroblock(mb, d);
      Vector sad8[4];
      remember_block_vectors(c, *d, sad8);
      // The distortion search's vectors: the one-vector one, or the four block ones.
      if (o.mode == kInter4v) {
        reset_costs(d);
        o.cost = findRD_inter4v(c, d, sad8, kNoCandidate, &o.cbp);
      } else if (o.mcsel) {
        reset_costs(d);
        o.cost = findRD_gmc(c, d, &o.cbp);
      } else {
        reset_costs(d);
        o.cost = findRD_inter(c, d);
        o.cbp = d->cbp;
      }
    }
    int32_t cbp = 0;
    const int64_t intra = findRD_intra(c, d, o.cost, &cbp);
    if (intra < o.cost) o = Outcome{kIntra, false, intra, cbp};
  }
  write_outcome(c, *d, o, sad);
}

}  // namespace quor
