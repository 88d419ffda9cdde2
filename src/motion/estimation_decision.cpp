/*
 * Supplies the tests and the final write-back that macroblock mode decisions share. The tests only
 * read the search record, the pictures and the macroblock records; they judge skipping and intra
 * coding and price the global-motion prediction. write_decision then stores the outcome, so it
 * must run after late_skip_ok, which still needs the old mb_cost.
 */
#include "motion/estimation_decision.h"

#include "pixel/sad.h"

namespace quor {

namespace {

inline Vector halved(Vector v) { return Vector{v.x / 2, v.y / 2}; }

}  // namespace

int quor_me_SkipDecisionP(const Image* current, const Image* reference, int x, int y, int chroma_stride,
                          int quant) {
  const ptrdiff_t o = (static_cast<ptrdiff_t>(x) + static_cast<ptrdiff_t>(y) * chroma_stride) * 8;
  const uint32_t limit = 22u * static_cast<uint32_t>(quant);
  const uint32_t u = sad8(current->u + o, reference->u + o, chroma_stride);
  // Cb alone can settle the refusal and save the Cr sum. With quant 4 the limit is 88: 50 + 38
  // passes, 50 + 39 does not.
  if (u > limit) return 0;
  return u + sad8(current->v + o, reference->v + o, chroma_stride) <= limit ? 1 : 0;
}

int32_t gmc_cost(const MbContext& c, const SearchState& d) {
  const int ew = c.params->edged_width;
  const ptrdiff_t luma = 16 * (static_cast<ptrdiff_t>(c.y) * ew + c.x);
  const ptrdiff_t chroma = 8 * (static_cast<ptrdiff_t>(c.y) * (ew / 2) + c.x);
  int32_t g = static_cast<int32_t>(sad16(d.cur, c.gmc_image->y + luma, ew, 65536));
  if (d.chroma)
    g += static_cast<int32_t>(sad8(d.cur_u, c.gmc_image->u + chroma, ew / 2) +
                              sad8(d.cur_v, c.gmc_image->v + chroma, ew / 2));
  return g;
}

bool late_skip_ok(const MbContext& c, const SearchState& d, int32_t zero, int32_t measure, bool above) {
  const Macroblock* mb = c.mb;
  const int q = mb->quant;
  if (c.sframe || mb->quant_change != 0 || zero >= 20 * q) return false;
  // mb_cost still holds the zero-vector SAD here.
  const int32_t ratio = 100 * measure / (mb->mb_cost + 1);
  // A ratio of exactly 50 fails either way. Measure 400 with mb_cost 999 gives 40: accepted when
  // above is clear, refused when set.
  if (above ? ratio <= 50 : ratio >= 50) return false;
  return d.chroma ||
         quor_me_SkipDecisionP(&c.current->image, &c.reference->image, c.x, c.y, c.params->edged_width / 2, q);
}

bool sad_intra_wins(const MbContext& c, const SearchState& d, int32_t best, int32_t t) {
  const Macroblock* mb = c.mb;
  const int w = c.params->mb_width, index = c.y * w + c.x;
  // Neighbours of the same slice only: another slice may be searched at the same time.
  if (c.y > 0 && index - w >= c.bound && (mb - w)->mode == QUOR_MODE_INTRA) t -= 80;
  if (c.x > 0 && index - 1 >= c.bound && (mb - 1)->mode == QUOR_MODE_INTRA) t -= 80;
  if (d.chroma) t += 50;
  // Intra must undercut the inter cost by more than t. From t = 2000, two intra neighbours and
  // chroma give 1890, so best = 3000 needs a deviation below 1110.
  return t < best && static_cast<int32_t>(dev16(d.cur, c.params->edged_width)) < best - t;
}

void write_decision(const MbContext& c, const SearchState& d, int32_t mode, bool mcsel, int32_t cost, int32_t cbp) {
  Macroblock* mb = c.mb;
  mb->cbp = cbp;
  set_costs(mb, cost);
  if (mode == QUOR_MODE_INTER && !mcsel) {
    const Vector pred = d.pred_mv;
    if (c.qpel) {
      const Vector qv = d.best_qmv[0];
      set_all_vectors(mb, halved(qv), qv);
      mb->vector_diffs[0] = Vector{qv.x - pred.x, qv.y - pred.y};
    } else {
      const Vector v = d.best_mv[0];
      for (int i = 0; i < 4; ++i) mb->vectors[i] = v;
      mb->vector_diffs[0] = Vector{v.x - pred.x, v.y - pred.y};
    }
  } else if (mcsel) {
    set_gmc(mb, c.qpel);
  } else if (mode != QUOR_MODE_INTER4V) {
    // Modes without motion discard the cost and pattern stored at the top; four-vector macroblocks
    // bypass this branch and keep theirs.
    set_all_vectors(mb, Vector{0, 0}, Vector{0, 0});
    set_costs(mb, 0);
    mb->cbp = 0;
  }
  mb->mcsel = mcsel ? 1 : 0;
  mb->mode = mode;
}

}  // namespace quor
