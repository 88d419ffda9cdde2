// Block-matching search framework shared by every motion search: the search record, the
// vector cost model, the search patterns, sub-sample refinement and the chroma distortion.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quor.h"
#include "mc/reconstruction.h"
#include "records.h"
#include "utils/thread_pool.h"

namespace quor {

// Stands for "no candidate yet"; every real distortion cost is smaller.
inline constexpr int32_t kMvMaxCost = 0x100000;
// "No candidate yet" of searches whose costs may be larger (rate-distortion costs, which
// saturate just below it): every real cost wins against it.
inline constexpr int32_t kNoCandidate = 0x7fffffff;

struct QuantMatrices;

// One search. Vectors are in half samples during whole- and half-sample stages and in quarter
// samples while qpel_precision is set. Cleared to zero before use.
struct SearchState {
  int32_t max_dx, min_dx, max_dy, min_dy;  // inclusive range in current search units
  int32_t min_cost[5];  // [0] the block searched, [1..4] its four 8x8 blocks
  Vector best_mv[5];    // half samples
  Vector best_qmv[5];   // quarter samples
  int32_t block_cost[4];  // 8x8 costs of the last 16x16 candidate
  uint32_t dir;           // direction code of the last improving candidate
  int32_t chroma_x, chroma_y, chroma_cost;  // one-entry chroma distortion cache
  int32_t rounding;
  Vector pred_mv;  // half samples, quarter samples when qpel is set
  // [0] whole-sample luma, [1] half a sample down, [2] right, [3] both; [4] Cb, [5] Cr.
  const uint8_t* ref[6];
  const uint8_t* cur;
  const uint8_t* cur_u;
  const uint8_t* cur_v;
  uint8_t* scratch;  // 16 rows at the luma stride, 32 samples wide
  int32_t lambda16, lambda8;
  int32_t edged_width;
  int32_t fcode;
  int32_t qpel, qpel_precision;
  int32_t chroma;
  const uint8_t* bref[6];  // backward references of a B-frame search, ordered like ref
  // Rate-distortion searches keep the coded-block pattern of their best candidate here.
  int32_t cbp;
  // B-frame searches only.
  Vector b_pred_mv;              // backward predictor (interpolated search)
  int32_t bcode;                 // backward vector range code
  int32_t chroma_bx, chroma_by;  // backward half of the bidirectional chroma cache
  Vector direct_mv_f[4], direct_mv_b[4];  // direct vectors of delta (0, 0), per luma block
  const Vector* colocated;       // the co-located macroblock's four vectors (quarter samples in qpel frames)
  int32_t quant;                 // the B-frame's quantizer; the macroblock's in rate-distortion costs
  // Rate-distortion fields: patterns of the best per-block candidates of the 16x16 search
  int32_t cbp8;
  int16_t* coeff_scratch;  // 64-byte aligned, three blocks: residual, levels, dequantized
  int32_t quant_sq;
  int32_t quant_h263;  // 1: H.263 quantizers, 0: MPEG
  const QuantMatrices* matrices;
  const uint16_t* scan;  // coefficient scan of inter blocks
  int32_t lambda[6];     // per block, 16 = 1.0
  int32_t rel_var[6];    // block variance ratios, 64 = flat
  int32_t hvs;           // perceptual distortion
};

// Evaluates candidate (x, y); keeps it when strictly cheaper than min_cost[0].
using CheckFunc = void(int x, int y, SearchState* data, uint32_t dir);

// Length of the motion code of magnitude k (0..64) without its sign bit, at index 64 - k.
extern const int32_t r_mvtab[65];
// Vector-cost weights by macroblock quantizer (entry 0 unused).
extern const int32_t quor_me_lambda_vec16[32];
extern const int32_t quor_me_lambda_vec8[32];

// Bits of one vector difference component under fcode.
inline int component_bits(int d, int fcode) {
  if (d == 0) return r_mvtab[64];
  // Magnitude of the motion code; beyond 64 the difference has left every legal range and
  // costs as much as the longest code.
  const int a = d < 0 ? -d : d;
  const int k = std::min(-((-a) >> (fcode - 1)), 64);
  return r_mvtab[64 - k] + fcode;
}
// Bits of the vector difference (x, y) - pred, components first shifted left by shift.
// Inline: every candidate of every search costs its vector.
inline int d_mv_bits(int x, int y, Vector pred, int fcode, int shift) {
  return component_bits((x << shift) - pred.x, fcode) + component_bits((y << shift) - pred.y, fcode);
}

// Candidate range of the block at block coordinates (x, y) of size 1 << block_log2: at most one
// block beyond any picture edge and within the fcode. precision 1: half samples, 2: quarter.
void get_range(int32_t* min_dx, int32_t* max_dx, int32_t* min_dy, int32_t* max_dy, int x, int y, int block_log2,
               int width, int height, int fcode, int precision);

// Smallest fcode (1..7) whose range -(16 << f) .. (16 << f) - 1 covers max.
int getMinFcode(int max);

// Pattern searches from (x, y), whose cost is already in min_cost[0]; directions are the
// direction bits to try first (1 left, 2 right, 4 up, 8 down, 16.. diagonals).
void quor_me_DiamondSearch(int x, int y, SearchState* data, uint32_t directions, CheckFunc* check);
void quor_me_AdvDiamondSearch(int x, int y, SearchState* data, uint32_t directions, CheckFunc* check);
void quor_me_SquareSearch(int x, int y, SearchState* data, uint32_t directions, CheckFunc* check);
// The eight neighbours of (x, y) at distance 1 unit, around the fixed centre.
void quor_me_SubpelRefine(int x, int y, SearchState* data, CheckFunc* check, uint32_t dir);
// Combined half- and quarter-sample refinement around best_mv[0]; leaves qpel_precision set.
void FullRefine_Fast(SearchState* data, CheckFunc* check, uint32_t dir);

// Directions worth searching from the best of the seven start candidates (the one dir names):
// the bits of candidates one step away along an axis are cleared, they are evaluated already.
inline uint32_t directions_from_candidates(const Vector cand[7], uint32_t dir) {
  uint32_t directions = 255;
  const Vector best = cand[dir < 7 ? dir : 0];
  for (int i = 0; i < 7; ++i) {
    const Vector v = cand[i];
    if (v.x == best.x && v.y == best.y - 2) directions &= ~4u;
    else if (v.x == best.x && v.y == best.y + 2) directions &= ~8u;
    else if (v.y == best.y && v.x == best.x - 2) directions &= ~1u;
    else if (v.y == best.y && v.x == best.x + 2) directions &= ~2u;
  }
  return directions;
}

// Chroma SAD (Cb + Cr) for a chroma vector in half chroma samples, through the cache.
int quor_me_ChromaSAD(int dx, int dy, SearchState* data);

// Half-sample reference plane and position for half-sample vector (x, y); direction 0 ref,
// 1 bref.
inline const uint8_t* GetReferenceB(int x, int y, uint32_t direction, const SearchState* data) {
  const uint8_t* const* planes = direction ? data->bref : data->ref;
  return planes[((x & 1) << 1) | (y & 1)] + static_cast<ptrdiff_t>(y >> 1) * data->edged_width + (x >> 1);
}
// Bilinear quarter-sample prediction for the search (block 0..3 of the macroblock, or the
// macroblock) in scratch + 16 * direction; luma stride. Motion compensation uses the true
// quarter-sample filter instead.
const uint8_t* quor_me_interpolate8x8qpel(int x, int y, uint32_t block, uint32_t direction,
                                          const SearchState* data);
const uint8_t* quor_me_interpolate16x16qpel(int x, int y, uint32_t direction, const SearchState* data);


// A row searched as a wavefront (rows->searched set): publishes that macroblocks 0 .. x - 1 are
// done, then waits until the row above is two macroblocks ahead of x, past every neighbour a
// decision of macroblock x reads (left, above-left, above, above-right).
template <typename Rows>
inline void wavefront_step(Rows* rows, int x, int w) {
  if (!rows->searched) return;
  rows->searched->store(x, std::memory_order_release);
  if constexpr (requires { rows->hook; }) {
    if (rows->hook) rows->hook(rows->hook_context, x);
  }
  if (!rows->above) return;
  const int32_t need = x + 2 < w ? x + 2 : w;
  ThreadPool::wait_until_reached(*rows->above, need);
}
template <typename Rows>
inline void wavefront_done(Rows* rows, int w) {
  if (rows->searched) rows->searched->store(w, std::memory_order_release);
  if constexpr (requires { rows->hook; }) {
    if (rows->hook) rows->hook(rows->hook_context, w);
  }
}

}  // namespace quor
