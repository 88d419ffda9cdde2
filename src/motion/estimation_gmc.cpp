/*
 * Estimates one global warp for a picture and builds the prediction it gives. GMEanalysis finds a
 * vector and a cost for each macroblock; GlobalMotionEst marks the dependable ones in mcsel, fits
 * a zoom, rotation and shift model to them and turns it into three warp points.
 * GlobalMotionEstRefine then moves those points in unit steps while globalSAD, summed over the
 * marked macroblocks, keeps falling. generate_GMCimage finally renders the warped picture, stores
 * the average vectors and clears mcsel, so it must come after the steps that read the marks. The
 * macroblock records carry all state between these calls.
 */
#include "motion/estimation_gmc.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdlib>

#include "motion/estimation_common.h"
#include "pixel/sad.h"
#include "prediction/mbprediction.h"

namespace quor {

namespace {

constexpr uint32_t kTextureThreshold = 511;  // a flatter block gives no reliable vector
constexpr int kMinFitted = 8;                // more than this many macroblocks are needed for a fit

// Has the CheckFunc form so the pattern searches can call it. Candidates out of range are dropped
// without a cost, and a tie keeps the earlier vector.
void CheckCandidate16I(int x, int y, SearchState* d, uint32_t dir) {
  if (x > d->max_dx || x < d->min_dx || y > d->max_dy || y < d->min_dy) return;
  const int32_t cost = static_cast<int32_t>(sad16(d->cur, GetReferenceB(x, y, 0, d), d->edged_width, kMvMaxCost));
  if (cost < d->min_cost[0]) {
    d->min_cost[0] = cost;
    d->best_mv[0] = Vector{x, y};
    d->dir = dir;
  }
}

inline Macroblock& mb_at(Macroblock* mbs, const CodecParams* p, int x, int y) {
  return mbs[static_cast<ptrdiff_t>(y) * p->mb_width + x];
}

inline const uint8_t* luma_at(const Image* i, const CodecParams* p, int x, int y) {
  return i->y + 16 * (static_cast<ptrdiff_t>(y) * p->edged_width + x);
}

// Differs from the same picture shifted by one sample across and one row down.
bool textured(const Image* cur, const CodecParams* p, int x, int y) {
  const uint8_t* b = luma_at(cur, p, x, y);
  const int ew = p->edged_width;
  // Both directions have to vary: a plain vertical edge looks the same when moved up or down, so
  // its vertical vector means little. Passing takes a sum of at least 512, an average change of 2
  // per sample. The reads reach one column and one row past the block.
  return sad16(b, b + 1, ew, 65536) > kTextureThreshold && sad16(b, b + ew, ew, 65536) > kTextureThreshold;
}

// True when the vector lies within 7 half samples (3.5 samples) of the left, right, upper and
// lower neighbours' in both components. There is no bounds check, so callers must pass inner
// macroblocks only, and the vectors of the whole picture must be final.
bool coherent(Macroblock* mbs, const CodecParams* p, int x, int y) {
  const Vector v = mb_at(mbs, p, x, y).vectors[0];
  constexpr int kNeighbour[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  for (const auto& n : kNeighbour) {
    const Vector w = mb_at(mbs, p, x + n[0], y + n[1]).vectors[0];
    if (std::abs(v.x - w.x) > 7 || std::abs(v.y - w.y) > 7) return false;
  }
  return true;
}

// Similarity model vx = a + b x + c y, vy = d - c x + b y.
struct Fit {
  double a, b, c, d;
};

// Least squares over the marked inner macroblocks; false when the system is singular.
bool fit_marked(Macroblock* mbs, const CodecParams* p, Fit* f) {
  double n = 0, sx = 0, sy = 0, svx = 0, svy = 0, s1 = 0, s2 = 0, q = 0;
  for (int y = 1; y < p->mb_height - 1; ++y)
    for (int x = 1; x < p->mb_width - 1; ++x) {
      const Macroblock& m = mb_at(mbs, p, x, y);
      if (!m.mcsel) continue;
      // Positions are macroblock centres in samples, so column 1 lies at 24, while the vectors are
      // in half samples; b and c are therefore half samples of motion per sample of distance.
      const double cx = 16.0 * x + 8, cy = 16.0 * y + 8, vx = m.vectors[0].x, vy = m.vectors[0].y;
      n += 1;
      sx += cx;
      sy += cy;
      svx += vx;
      svy += vy;
      s1 += cx * vx + cy * vy;
      s2 += cy * vx - cx * vy;
      q += cx * cx + cy * cy;
    }
  // Closed solution of the four normal equations. den is zero when nothing is marked or when a
  // single centre is, since one point cannot tell a shift from a zoom or rotation; two different
  // centres already make it negative.
  const double den = sx * sx + sy * sy - n * q;
  if (den == 0) return false;
  f->a = (s2 * sy + s1 * sx - q * svx) / den;
  f->b = (svy * sy + svx * sx - n * s1) / den;
  f->c = (svx * sy - n * s2 - svy * sx) / den;
  f->d = (sy * s1 - sx * s2 - svy * q) / den;
  return true;
}

// Unmarks the macroblocks whose residual exceeds the mean residual (at least a quarter of a
// half sample); returns how many stay marked.
int reject_outliers(Macroblock* mbs, const CodecParams* p, const Fit& f) {
  // Two passes are needed because the limits are means over all marked macroblocks, so no mark may
  // change before the sums are complete. The caller guarantees at least one mark, without which
  // the means would divide by zero.
  double sum_x = 0, sum_y = 0;
  int n = 0;
  auto residual = [&](const Macroblock& m, int x, int y, double* rx, double* ry) {
    const double cx = 16.0 * x + 8, cy = 16.0 * y + 8;
    *rx = f.a + f.b * cx + f.c * cy - m.vectors[0].x;
    *ry = f.d - f.c * cx + f.b * cy - m.vectors[0].y;
  };
  for (int y = 1; y < p->mb_height - 1; ++y)
    for (int x = 1; x < p->mb_width - 1; ++x) {
      const Macroblock& m = mb_at(mbs, p, x, y);
      if (!m.mcsel) continue;
      double rx, ry;
      residual(m, x, y, &rx, &ry);
      sum_x += std::fabs(rx);
      sum_y += std::fabs(ry);
      ++n;
    }
  // The floor stops a good fit from being whittled away: with a mean residual of 0.1 the limit
  // stays 0.25. Above the floor, unequal residuals always put some macroblock over the mean, so it
  // is dropped.
  const double tx = std::max(sum_x / n, 0.25), ty = std::max(sum_y / n, 0.25);
  int kept = 0;
  for (int y = 1; y < p->mb_height - 1; ++y)
    for (int x = 1; x < p->mb_width - 1; ++x) {
      Macroblock& m = mb_at(mbs, p, x, y);
      if (!m.mcsel) continue;
      double rx, ry;
      residual(m, x, y, &rx, &ry);
      if (std::fabs(rx) > tx || std::fabs(ry) > ty) m.mcsel = 0;
      else ++kept;
    }
  return kept;
}

inline int32_t warp_component(double v) {
  // Truncation toward zero of v + 0.5, kept within what the header can code.
  const double t = std::trunc(v + 0.5);
  // 2.7 becomes 3 and -2.7 becomes -2. Clamping happens before the cast because converting a
  // double outside the int32_t range is undefined.
  return static_cast<int32_t>(std::clamp(t, double(-kWarpLimit), double(kWarpLimit)));
}

// Average vector of the textured inner macroblocks, which all become marked; returns their number.
int translation_fallback(Macroblock* mbs, const CodecParams* p, const Image* cur, Vector pts[3]) {
  int m = 0;
  int64_t svx = 0, svy = 0;
  for (int y = 1; y < p->mb_height - 1; ++y)
    for (int x = 1; x < p->mb_width - 1; ++x) {
      if (!textured(cur, p, x, y)) continue;
      Macroblock& mb = mb_at(mbs, p, x, y);
      // Marks left by the failed fit need no clearing: they were set on textured macroblocks only,
      // so this loop counts them again and m covers every mark.
      mb.mcsel = 1;
      svx += mb.vectors[0].x;
      svy += mb.vectors[0].y;
      ++m;
    }
  // No textured macroblock leaves no motion to average.
  pts[0] = m ? Vector{static_cast<int32_t>(std::clamp<int64_t>(svx / m, -kWarpLimit, kWarpLimit)),
                      static_cast<int32_t>(std::clamp<int64_t>(svy / m, -kWarpLimit, kWarpLimit))}
             : Vector{0, 0};
  // The second and third points are offsets relative to the first, so zeros here mean a pure
  // shift.
  pts[1] = pts[2] = Vector{0, 0};
  return m;
}

// Keeps no two marked macroblocks side by side or one above the other.
void thin_marks(Macroblock* mbs, const CodecParams* p) {
  for (int y = 1; y < p->mb_height - 1; ++y)
    for (int x = 1; x < p->mb_width - 1; ++x) {
      Macroblock& m = mb_at(mbs, p, x, y);
      // The left and upper neighbours have already been thinned in this raster scan, so a solid
      // marked area turns into a checkerboard rather than vanishing: in the first row columns 1,
      // 3, 5 stay, in the next 2, 4, 6.
      if (mb_at(mbs, p, x - 1, y).mcsel || mb_at(mbs, p, x, y - 1).mcsel) m.mcsel = 0;
    }
}

bool same_warp(const Vector a[3], const Vector b[3]) {
  for (int i = 0; i < 3; ++i)
    if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
  return true;
}

// Component i (0 du0, 1 dv0, 2 du1, ... 5 dv2) of a warp.
inline int32_t& component(Vector w[3], int i) { return (i & 1) ? w[i >> 1].y : w[i >> 1].x; }

}  // namespace

void GMEanalysis(const CodecParams* params, FrameState* current, const FrameState* reference, const Image* inter_h,
                 const Image* inter_v, const Image* inter_hv, int slice_count) {
  const int w = params->mb_width, h = params->mb_height, ew = params->edged_width;
  const int slices = std::max(1, slice_count);
  SearchState d{};
  d.edged_width = ew;
  d.rounding = current->rounding_type;
  d.fcode = current->fcode;
  for (int y = 0; y < h; ++y) {
    // Slice k starts at row k * h / slices rounded up, and bound is the index of its first
    // macroblock, which keeps the vector predictor inside the slice. With 9 rows and 2 slices, row
    // 4 gives k = 0 and bound 0, row 5 gives k = 1 and bound 5 * w.
    const int k = y * slices / h;
    const int bound = w * ((k * h + slices - 1) / slices);
    for (int x = 0; x < w; ++x) {
      Macroblock& mb = mb_at(current->macroblocks, params, x, y);
      d.min_cost[0] = kMvMaxCost;
      // Half-sample limits that let the block lie just outside the picture, one macroblock past an
      // edge. At width 352, column 21 may move right by 704 - 672 = 32, that is 16 samples.
      d.min_dx = std::max(-32 * (x + 1), -1048576);
      d.max_dx = std::min(2 * params->width - 32 * x, 1048575);
      d.min_dy = std::max(-32 * (y + 1), -1048576);
      d.max_dy = std::min(2 * params->height - 32 * y, 1048575);
      d.pred_mv = get_pmv2(current->macroblocks, w, bound, x, y, 0);
      d.best_mv[0] = Vector{0, 0};
      const ptrdiff_t o = 16 * (static_cast<ptrdiff_t>(y) * ew + x);
      d.ref[0] = reference->image.y + o;
      // The plane order must match the index GetReferenceB forms: an odd y alone selects 1, an odd
      // x alone selects 2, both select 3.
      d.ref[1] = inter_v->y + o;
      d.ref[2] = inter_h->y + o;
      d.ref[3] = inter_hv->y + o;
      d.cur = current->image.y + o;

      // The zero vector is always in range, so min_cost[0] holds a real cost before the pattern
      // search, which relies on that. Being first, it also wins ties against the predictor.
      CheckCandidate16I(0, 0, &d, 0);
      if (d.pred_mv.x != 0 || d.pred_mv.y != 0) CheckCandidate16I(d.pred_mv.x, d.pred_mv.y, &d, 0);
      quor_me_DiamondSearch(d.best_mv[0].x, d.best_mv[0].y, &d, 255, CheckCandidate16I);
      quor_me_SubpelRefine(d.best_mv[0].x, d.best_mv[0].y, &d, CheckCandidate16I, 0);

      mb.mode = QUOR_MODE_INTER;
      // Stored at once because the predictors of later macroblocks are taken from these records.
      for (Vector& v : mb.vectors) v = d.best_mv[0];
      // The vector bits, weighted by 10, join the SAD. globalSAD later uses this sum as the price
      // of local motion that the warp has to beat.
      mb.mb_cost = d.min_cost[0] + 10 * d_mv_bits(d.best_mv[0].x, d.best_mv[0].y, d.pred_mv, d.fcode, 0);
    }
  }
}

void GlobalMotionEst(Vector warp_points[3], const CodecParams* params, FrameState* current,
                     const FrameState* reference, const Image* inter_h, const Image* inter_v, const Image* inter_hv,
                     int slice_count) {
  Macroblock* mbs = current->macroblocks;
  const CodecParams* p = params;
  GMEanalysis(p, current, reference, inter_h, inter_v, inter_hv, slice_count);
  // Border macroblocks are cleared too: the loops below never mark them, yet globalSAD visits the
  // whole picture and thin_marks looks at left and upper borders.
  for (int i = 0; i < p->mb_width * p->mb_height; ++i) mbs[i].mcsel = 0;

  int marked = 0;
  for (int y = 1; y < p->mb_height - 1; ++y)
    for (int x = 1; x < p->mb_width - 1; ++x)
      if (coherent(mbs, p, x, y) && textured(&current->image, p, x, y)) {
        mb_at(mbs, p, x, y).mcsel = 1;
        ++marked;
      }

  Vector pts[3] = {};
  Fit f{};
  bool fitted = false;
  // Alternates fitting and rejecting until a pass removes nothing, so that f is the fit of exactly
  // the macroblocks still marked. Each further round has fewer marks, which bounds the loop. A
  // singular system or 8 or fewer survivors leaves fitted false.
  while (marked > kMinFitted && fit_marked(mbs, p, &f)) {
    const int kept = reject_outliers(mbs, p, f);
    if (kept <= kMinFitted) break;
    if (kept == marked) {
      fitted = true;
      break;
    }
    marked = kept;
  }

  int m = marked;
  if (fitted) {
    const double width = p->width;
    pts[0] = Vector{warp_component(f.a), warp_component(f.d)};
    // The second point is the change of the vector across one picture width: b = 0.01 at width 352
    // gives 3.52, stored as 4. The third is the same change one width downwards, which in this
    // model is the second turned by 90 degrees, so it needs no rounding of its own.
    pts[1] = Vector{warp_component(f.b * width), warp_component(-f.c * width)};
    pts[2] = Vector{-pts[1].y, pts[1].x};
  } else if (current->motion_flags & QUOR_ME_GME_REFINE) {
    m = translation_fallback(mbs, p, &current->image, pts);
  } else {
    for (int i = 0; i < 3; ++i) warp_points[i] = Vector{0, 0};
    return;
  }
  // Each cost evaluation of the refinement predicts every marked macroblock. With 396 macroblocks,
  // more than 99 marks trigger the thinning.
  if (m > p->mb_width * p->mb_height / 4) thin_marks(mbs, p);
  for (int i = 0; i < 3; ++i) warp_points[i] = pts[i];
}

int32_t globalSAD(const Vector warp_points[3], const CodecParams* params, const Macroblock* macroblocks, int rounding,
                  const Image* reference_picture, const Image* current_picture, uint8_t* scratch) {
  GmcParameters g;
  generate_GMCparameters(3, 3, warp_points, params->width, params->height, &g);
  const int ew = params->edged_width;
  int64_t total = 0;  // very large pictures could pass 32 bits
  for (int y = 0; y < params->mb_height; ++y)
    for (int x = 0; x < params->mb_width; ++x) {
      const Macroblock& mb = macroblocks[static_cast<ptrdiff_t>(y) * params->mb_width + x];
      if (mb.mcsel != 1) continue;
      g.predict_16x16(&g, scratch, reference_picture->y, ew, ew, x, y, rounding);
      const int32_t e =
          static_cast<int32_t>(sad16(luma_at(current_picture, params, x, y), scratch, ew, 65536)) - mb.mb_cost;
      // Only gains count, as a macroblock the warp suits badly can keep its own vector. A SAD of
      // 900 against mb_cost 1200 adds -300, while 1500 adds nothing, so the total is never
      // positive and lower is better.
      if (e < 0) total += e;
    }
  return static_cast<int32_t>(std::max<int64_t>(total, INT32_MIN));
}

int32_t GlobalMotionEstRefine(Vector warp_points[3], const CodecParams* params, const Macroblock* macroblocks,
                              int rounding, const FrameState* reference, const Image* current_picture,
                              const Image* reference_picture, uint8_t* scratch) {
  Vector best[3] = {warp_points[0], warp_points[1], warp_points[2]};
  auto cost = [&](const Vector w[3]) {
    return globalSAD(w, params, macroblocks, rounding, reference_picture, current_picture, scratch);
  };
  int32_t f = cost(best);
  // The warp of a preceding S picture is a second starting point, since global motion often
  // continues. An identical warp is skipped to save a full evaluation.
  if (reference->coding_type == VOP_TYPE_S && !same_warp(reference->warp_points, best)) {
    const int32_t r = cost(reference->warp_points);
    if (r < f) {
      for (int i = 0; i < 3; ++i) best[i] = reference->warp_points[i];
      f = r;
    }
  }

  // A probe is the pass's start with one or two components moved by one step; probes that
  // would leave the codable range are not tried.
  Vector start[3];
  // Probes build on start, not best, so wins within one pass do not add up. A win must be strictly
  // below f and lowers it at once, raising the bar for the next probe.
  auto probe = [&](int i, int di, int j = -1, int dj = 0) {
    Vector w[3] = {start[0], start[1], start[2]};
    component(w, i) += di;
    if (j >= 0) component(w, j) += dj;
    if (std::abs(component(w, i)) > kWarpLimit || (j >= 0 && std::abs(component(w, j)) > kWarpLimit))
      return false;
    const int32_t c = cost(w);
    if (c >= f) return false;
    f = c;
    for (int k = 0; k < 3; ++k) best[k] = w[k];
    return true;
  };
  auto first_winner = [&](std::initializer_list<std::pair<int, int>> probes) {
    for (auto [i, di] : probes)
      if (probe(i, di)) return true;
    return false;
  };

  // Any win restarts the pass from the new best, beginning with the shift components. f is an
  // integer that falls with every win and has a lower bound, so the loop ends, once a full pass
  // brings no gain.
  for (;;) {
    for (int k = 0; k < 3; ++k) start[k] = best[k];
    if (first_winner({{0, -1}, {0, 1}, {1, -1}, {1, 1}})) continue;
    // Unlike first_winner, this group runs all three probes and keeps the cheapest; the operand
    // order stops won from short-circuiting a probe. Moving components 2 and 5 together changes
    // the zoom equally in both directions.
    bool won = probe(2, 1);
    won = probe(2, 1, 5, 1) || won;
    if (probe(2, -1) || won) continue;
    if (!first_winner({{3, -1}, {3, 1}, {4, -1}, {4, 1}, {5, -1}, {5, 1}})) break;
  }
  for (int i = 0; i < 3; ++i) warp_points[i] = best[i];
  return f;
}

void generate_GMCimage(const GmcParameters* gmc, const Image* reference, int mb_width, int mb_height, int stride,
                       int chroma_stride, int fcode, int qpel, int rounding, Macroblock* macroblocks,
                       Image* target) {
  for (int y = 0; y < mb_height; ++y) {
    for (int x = 0; x < mb_width; ++x) {
      Macroblock& mb = macroblocks[static_cast<ptrdiff_t>(y) * mb_width + x];
      // A null target skips the rendering but still produces the vectors and clears the marks.
      if (target) {
        const ptrdiff_t lo = static_cast<ptrdiff_t>(16 * y) * stride + 16 * x;
        const ptrdiff_t co = static_cast<ptrdiff_t>(8 * y) * chroma_stride + 8 * x;
        gmc->predict_16x16(gmc, target->y + lo, reference->y, stride, stride, x, y, rounding);
        gmc->predict_8x8(gmc, target->u + co, reference->u, target->v + co, reference->v, chroma_stride,
                         chroma_stride, x, y, rounding);
      }
      Vector v;
      gmc->get_average_mv(gmc, &v, x, y, qpel);
      mb.gmc_vector.x = gmc_sanitize(v.x, fcode);
      mb.gmc_vector.y = gmc_sanitize(v.y, fcode);
      // Ends the use of mcsel as an estimation mark; from here on it states whether the macroblock
      // is predicted from the warp, which set_gmc turns on.
      mb.mcsel = 0;
    }
  }
}

}  // namespace quor
