#include "motion/vop_type_decision.h"

#include <algorithm>

#include "pixel/sad.h"
#include "prediction/mbprediction.h"

namespace quor {

void CheckCandidate32I(int x, int y, SearchState* d, uint32_t dir) {
  if (x > d->max_dx || x < d->min_dx || y > d->max_dy || y < d->min_dy) return;
  const uint8_t* ref = d->ref[0] + static_cast<ptrdiff_t>(y) * d->edged_width + x;
  const int32_t total = static_cast<int32_t>(sad32v_c(d->cur, ref, d->edged_width, d->block_cost));
  if (total < d->min_cost[0]) {
    d->min_cost[0] = total;
    d->best_mv[0] = Vector{x, y};
    d->dir = dir;
  }
  for (int k = 0; k < 4; ++k) {
    if (d->block_cost[k] < d->min_cost[1 + k]) {
      d->min_cost[1 + k] = d->block_cost[k];
      d->best_mv[1 + k] = Vector{x, y};
    }
  }
}

int vector_repeats(const Vector* list, int n) {
  for (int i = 0; i < n; ++i)
    if (list[i].x == list[n].x && list[i].y == list[n].y) return 1;
  return 0;
}

namespace {

struct Thresholds {
  int32_t intra, inter;
};

Thresholds thresholds(int max_key_interval, int frames_since_key) {
  const int m = max_key_interval, c = frames_since_key;
  if (c == 0) return {2000, 90};
  if (c < 30) return {c <= 9 ? 2000 + (10 - c) * (150 - 15 * c) : 2000, 90 + 4 * (30 - c)};
  // Towards the key interval the thresholds fall; without one (0) they stay put.
  if (m > 0 && 3 * (m - c) < m) {
    const int t = (3 * (m - c) - m) / m + 1;
    return {2000 * t, 90 * t};
  }
  return {2000, 90};
}

}  // namespace

CodingType MEanalysis(const Image* reference, FrameState* current, const CodecParams* params, int max_key_interval,
               int frames_since_key, int bframe_count, int bframe_threshold, const Macroblock* prev_mbs) {
  const int w = params->mb_width, h = params->mb_height, ew = params->edged_width;
  Macroblock* mbs = current->macroblocks;
  const Thresholds th = thresholds(max_key_interval, frames_since_key);
  const int32_t tb = std::max(5, bframe_threshold + 40 - 18 * bframe_count);
  const int qpel = (params->vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0;
  const int range = 1 << (current->fcode - qpel + 3);

  SearchState d{};
  d.edged_width = ew;
  d.fcode = current->fcode;
  d.qpel = qpel;

  // Sums in 64 bits: very large pictures would overflow 32.
  int64_t sad_sum = 0, complexity = 0;
  int64_t blocks = 10;
  uint32_t intra_count = 0;
  const uint32_t intra_limit = static_cast<uint32_t>((w - 2) * (h - 2)) / 2;

  for (int y = 1; y < h - 1; y += 2) {
    for (int x = 1; x < w - 1; x += 2) {
      Macroblock* mb = &mbs[y * w + x];
      const ptrdiff_t luma = 16 * (static_cast<ptrdiff_t>(y) * ew + x);
      d.cur = current->image.y + luma;
      d.ref[0] = reference->y + luma;

      Vector cand[3];
      cand[0] = Vector{0, 0};
      if (bframe_count > 0 && prev_mbs) {
        const Vector v = prev_mbs[y * w + x].vectors[0];
        cand[0] = Vector{(bframe_count + 1) * v.x / bframe_count, (bframe_count + 1) * v.y / bframe_count};
      }
      mb->vectors[0] = cand[0];

      for (int i = 0; i < 5; ++i) d.min_cost[i] = kMvMaxCost;
      d.dir = 0;
      d.max_dx = std::min(range - 1, params->width - 16 * x);
      d.min_dx = std::max(-range, -16 * (x + 1));
      d.max_dy = std::min(range - 1, params->height - 16 * y);
      d.min_dy = std::max(-range, -16 * (y + 1));
      CheckCandidate32I(cand[0].x, cand[0].y, &d, 0);

      int bonus = 1;
      if (d.min_cost[0] > 200) {
        cand[1] = Vector{0, 0};
        if (x == 1 && y == 1) cand[2] = Vector{0, 0};
        else if (x == 1) cand[2] = mbs[(y - 1) * w + x].vectors[0];
        else if (y == 1) cand[2] = mbs[y * w + x - 1].vectors[0];
        else cand[2] = get_pmv2(mbs, w, 0, x, y, 0);
        if (!vector_repeats(cand, 1)) CheckCandidate32I(cand[1].x, cand[1].y, &d, 1);
        if (!vector_repeats(cand, 2)) CheckCandidate32I(cand[2].x, cand[2].y, &d, 2);

        if (d.min_cost[0] <= 500) {
          bonus = 2;
        } else {
          uint32_t directions = 255;
          const Vector best = cand[std::min<uint32_t>(d.dir, 2)];
          for (const Vector& v : cand) {
            if (v.y == best.y && v.x == best.x - 2) directions &= ~1u;
            else if (v.y == best.y && v.x == best.x + 2) directions &= ~2u;
            else if (v.x == best.x && v.y == best.y - 2) directions &= ~4u;
            else if (v.x == best.x && v.y == best.y + 2) directions &= ~8u;
          }
          quor_me_DiamondSearch(d.best_mv[0].x, d.best_mv[0].y, &d, directions, CheckCandidate32I);
          if (d.min_cost[0] <= 500) {
            bonus = 1;
          } else {
            bonus = 0;
            quor_me_SubpelRefine(d.best_mv[0].x, d.best_mv[0].y, &d, CheckCandidate32I, 0);
          }
        }
      }

      Macroblock* quad[4] = {mb, mb + 1, mb + w, mb + w + 1};
      for (int k = 0; k < 4; ++k) {
        Macroblock* q = quad[k];
        for (int i = 0; i < 4; ++i) q->vectors[i] = d.best_mv[1 + k];
        q->mode = QUOR_MODE_INTER;
        q->mb_cost = std::max(0, d.min_cost[1 + k] - 128 * bonus);
      }
      for (int k = 0; k < 4; ++k) {
        Macroblock* q = quad[k];
        const ptrdiff_t at = luma + 16 * ((k >> 1) * static_cast<ptrdiff_t>(ew) + (k & 1));
        const int32_t dev = static_cast<int32_t>(dev16(current->image.y + at, ew));
        int32_t s = q->mb_cost;
        if (dev + th.intra < s) {
          ++intra_count;
          q->mode = QUOR_MODE_INTRA;
          if (intra_count > intra_limit) return VOP_TYPE_I;
        }
        if (q->vectors[0].x == 0 && q->vectors[0].y == 0 && dev > 1000 && s <= 999) sad_sum += 512;
        if (dev > 2999) s /= 2;
        complexity += std::max(dev, 300);
        sad_sum += s;
      }
      blocks += 10;
    }
  }

  const int64_t divisor = (complexity >> 7) + 4 * blocks;
  const int64_t measure = sad_sum / divisor;
  if (measure > th.inter) return VOP_TYPE_I;
  if (measure > tb) return VOP_TYPE_P;
  return VOP_TYPE_B;
}

}  // namespace quor
