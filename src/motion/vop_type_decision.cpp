#include "motion/vop_type_decision.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>
#include <thread>

#include "pixel/sad.h"
#include "prediction/mbprediction.h"
#include "utils/thread_pool.h"

namespace quor {

void CheckCandidate32I(int x, int y, SearchState* d, uint32_t dir) {
  if (x > d->max_dx || x < d->min_dx || y > d->max_dy || y < d->min_dy) return;
  const uint8_t* ref = d->ref[0] + static_cast<ptrdiff_t>(y) * d->edged_width + x;
  const int32_t total = static_cast<int32_t>(sad32v(d->cur, ref, d->edged_width, d->block_cost));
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

// Here n is the index of the vector to test against the entries before it, not the length of the
// list.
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
  // Shortly after a key frame both limits are raised, which makes another I-frame less likely. For
  // c = 4, intra is 2000 + 6 x 90 = 2540 and inter is 90 + 4 x 26 = 194.
  if (c < 30) return {c <= 9 ? 2000 + (10 - c) * (150 - 15 * c) : 2000, 90 + 4 * (30 - c)};
  // Towards the key interval the thresholds fall; without one (0) they stay put.
  if (m > 0 && 3 * (m - c) < m) {
    const int t = (3 * (m - c) - m) / m + 1;
    return {2000 * t, 90 * t};
  }
  return {2000, 90};
}

}  // namespace

namespace {

// What one row of 32x32 areas adds to the measure. No member initializers: the array of them
// for the largest picture is not cleared on every frame; each row's is set to RowSums{} (all
// zero) before the row is analysed.
struct RowSums {
  int64_t sad_sum, complexity, blocks;
  uint32_t intra;
};

struct Analysis {
  const Image* reference;
  FrameState* current;
  const CodecParams* params;
  int qpel;
  Thresholds th;
  int bframe_count;
  const Macroblock* prev_mbs;
  int range;
  // Stop at the area whose intra count passes this (rows taken in order on one thread), or
  // UINT32_MAX to go through and keep each area's intra macroblocks (bits 0..3) in intra_of.
  uint32_t intra_limit;
  uint32_t intra_seen;
  uint8_t* intra_of;
  std::atomic<int>* done;  // areas finished per row, for the rows below; null on one thread
};

// Row y of areas (y odd); false when the intra limit was passed in it.
bool analyse_row(Analysis& a, int y, RowSums* sums) {
  const CodecParams* params = a.params;
  const int w = params->mb_width, ew = params->edged_width;
  Macroblock* mbs = a.current->macroblocks;
  const int row = y / 2, areas = (w - 1) / 2;
  SearchState d{};
  d.edged_width = ew;
  d.fcode = a.current->fcode;
  d.qpel = a.qpel;
  const int range = a.range, bframe_count = a.bframe_count;

  for (int x = 1; x < w - 1; x += 2) {
    const int area = x / 2;
    // The area above (and so above-right of its left half) must be finished: its vectors predict.
    if (a.done && row > 0) {
      for (int spins = 1; a.done[row - 1].load(std::memory_order_acquire) <= area; ++spins) {
        ThreadPool::relax();
        if ((spins & 1023) == 0) std::this_thread::yield();
      }
    }
    Macroblock* mb = &mbs[y * w + x];
    const ptrdiff_t luma = 16 * (static_cast<ptrdiff_t>(y) * ew + x);
    d.cur = a.current->image.y + luma;
    d.ref[0] = a.reference->y + luma;

    Vector cand[3];
    cand[0] = Vector{0, 0};
    if (bframe_count > 0 && a.prev_mbs) {
      const Vector v = a.prev_mbs[y * w + x].vectors[0];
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
    uint8_t intra_quads = 0;
    for (int k = 0; k < 4; ++k) {
      Macroblock* q = quad[k];
      const ptrdiff_t at = luma + 16 * ((k >> 1) * static_cast<ptrdiff_t>(ew) + (k & 1));
      const int32_t dev = static_cast<int32_t>(dev16(a.current->image.y + at, ew));
      int32_t s = q->mb_cost;
      if (dev + a.th.intra < s) {
        ++sums->intra;
        intra_quads |= uint8_t(1u << k);
        q->mode = QUOR_MODE_INTRA;
        if (++a.intra_seen > a.intra_limit) return false;
      }
      if (q->vectors[0].x == 0 && q->vectors[0].y == 0 && dev > 1000 && s <= 999) sums->sad_sum += 512;
      if (dev > 2999) s /= 2;
      sums->complexity += std::max(dev, 300);
      sums->sad_sum += s;
    }
    sums->blocks += 10;
    if (a.intra_of) a.intra_of[row * areas + area] = intra_quads;
    if (a.done) a.done[row].store(area + 1, std::memory_order_release);
  }
  return true;
}

// Exactly the macroblock fields that analyse_row writes; a new one written there must be added
// here and to both copy loops.
struct Saved {
  Vector vectors[4];
  int32_t mode, mb_cost;
};

// The rows side by side went on past the area where one thread stops: what the areas after it
// wrote goes back to what was there, and in that area the macroblocks after the one that
// passed the limit stay inter, as that thread leaves them.
void undo_after_limit(const Analysis& a, uint32_t limit, const Saved* saved) {
  // Replays the intra counts in single-thread order, with the same comparison as analyse_row, to
  // find the area where that thread would have stopped.
  const int w = a.params->mb_width, h = a.params->mb_height, areas = (w - 1) / 2;
  uint32_t seen = 0;
  bool passed = false;
  for (int y = 1; y < h - 1; y += 2)
    for (int x = 1; x < w - 1; x += 2) {
      Macroblock* mb = &a.current->macroblocks[y * w + x];
      Macroblock* quad[4] = {mb, mb + 1, mb + w, mb + w + 1};
      if (passed) {
        for (Macroblock* q : quad) {
          const Saved& s = saved[q - a.current->macroblocks];
          for (int i = 0; i < 4; ++i) q->vectors[i] = s.vectors[i];
          q->mode = s.mode;
          q->mb_cost = s.mb_cost;
        }
        continue;
      }
      const uint8_t intra = a.intra_of[(y / 2) * areas + x / 2];
      for (int k = 0; k < 4; ++k) {
        if (passed) quad[k]->mode = QUOR_MODE_INTER;
        else if (((intra >> k) & 1) && ++seen > limit) passed = true;
      }
    }
}

}  // namespace

// Must match the layout MEanalysis builds: the Saved records, then mb_height counters, then one
// byte per macroblock for the intra bits.
size_t analysis_scratch_bytes(const CodecParams& p) {
  const size_t mbs = size_t(p.mb_width) * size_t(p.mb_height);
  return mbs * sizeof(Saved) + size_t(p.mb_height) * sizeof(std::atomic<int>) + mbs;
}

CodingType MEanalysis(const Image* reference, FrameState* current, const CodecParams* params, int qpel,
                      int max_key_interval, int frames_since_key, int bframe_count, int bframe_threshold,
                      const Macroblock* prev_mbs, ThreadPool* pool, void* scratch) {
  const int w = params->mb_width, h = params->mb_height;
  const int32_t tb = std::max(5, bframe_threshold + 40 - 18 * bframe_count);
  const uint32_t intra_limit = static_cast<uint32_t>((w - 2) * (h - 2)) / 2;

  Analysis a{reference, current, params, qpel, thresholds(max_key_interval, frames_since_key),
             bframe_count, prev_mbs, 1 << (current->fcode - qpel + 3), intra_limit, 0, nullptr, nullptr};
  const int rows = h > 2 ? (h - 1) / 2 : 0;
  RowSums sums[kMaxAnalysisRows];
  // Sums in 64 bits: very large pictures would overflow 32.
  int64_t sad_sum = 0, complexity = 0;
  int64_t blocks = 10;
  uint32_t intra_count = 0;

  if (pool && pool->workers() > 0 && scratch && rows > 1) {
    // Side by side, each row one area behind the row above; the intra count is only known at
    // the end, so every row goes through.
    const size_t mbs = size_t(w) * size_t(h);
    auto* saved = static_cast<Saved*>(scratch);
    auto* done = reinterpret_cast<std::atomic<int>*>(saved + mbs);
    for (int r = 0; r < rows; ++r) new (&done[r]) std::atomic<int>(0);
    a.intra_of = reinterpret_cast<uint8_t*>(done + h);
    a.done = done;
    a.intra_limit = UINT32_MAX;
    struct Context {
      Analysis* a;
      RowSums* sums;
      Saved* saved;
    } c{&a, sums, saved};
    pool->run(rows, [](void* context, int r) {
      auto* c = static_cast<Context*>(context);
      Analysis row = *c->a;  // intra_seen is the row's own
      const int y = 2 * r + 1, w = row.params->mb_width;
      for (int i = y * w; i < (y + 2) * w; ++i) {
        const Macroblock& m = row.current->macroblocks[i];
        Saved& s = c->saved[i];
        for (int k = 0; k < 4; ++k) s.vectors[k] = m.vectors[k];
        s.mode = m.mode;
        s.mb_cost = m.mb_cost;
      }
      c->sums[r] = RowSums{};
      analyse_row(row, y, &c->sums[r]);
    }, &c);
    for (int r = 0; r < rows; ++r) intra_count += sums[r].intra;
    if (intra_count > intra_limit) {
      undo_after_limit(a, intra_limit, saved);
      return VOP_TYPE_I;
    }
  } else {
    for (int r = 0; r < rows; ++r) {
      sums[r] = RowSums{};
      if (!analyse_row(a, 2 * r + 1, &sums[r])) return VOP_TYPE_I;
    }
  }
  for (int r = 0; r < rows; ++r) {
    sad_sum += sums[r].sad_sum;
    complexity += sums[r].complexity;
    blocks += sums[r].blocks;
  }

  const int64_t divisor = (complexity >> 7) + 4 * blocks;
  const int64_t measure = sad_sum / divisor;
  if (measure > a.th.inter) return VOP_TYPE_I;
  if (measure > tb) return VOP_TYPE_P;
  return VOP_TYPE_B;
}

}  // namespace quor
