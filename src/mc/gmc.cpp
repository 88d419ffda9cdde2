/*
 * Prepares a global-motion warp and predicts 16x16 luma and paired 8x8 chroma blocks with it.
 * generate_GMCparameters turns warp points into per-sample steps and origins and stores the
 * functions that fit the chosen form. The two forms keep origins in different units, so a
 * parameter set must be used through its own stored pointers. The general form steps and clamps a
 * position for each sample; the one-point form clamps the block once and uses one fraction pair.
 * init_GMC must run before parameters are prepared, because the selected predictors are copied
 * then.
 */
#include "mc/gmc.h"

#include <cstddef>

#include "quor.h"

namespace quor {

namespace {

// Warp positions are computed modulo 2^32 so that huge pictures or offsets wrap the same way
// in encoder and decoder instead of overflowing signed arithmetic.
inline int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
inline uint32_t u32(int64_t v) { return static_cast<uint32_t>(v); }

// For v = w - 1 this is the exponent of the smallest power of two not below w: w = 352 gives 9
// (512), w = 1 gives 0 (1).
int bit_length(uint32_t v) {
  int n = 0;
  for (; v; v >>= 1) ++n;
  return n;
}

// p / q rounded to nearest, halves away from zero (q > 0).
int32_t round_div(int32_t p, int32_t q) {
  // 64 bits, because p + h can exceed int32_t. Division truncates toward zero, so h takes the sign
  // of p: 7 / 2 becomes 8 / 2 = 4 and -7 / 2 becomes -8 / 2 = -4.
  const int64_t h = q / 2;
  return static_cast<int32_t>(p > 0 ? (int64_t{p} + h) / q : (int64_t{p} - h) / q);
}

// v scaled by 2^shift modulo 2^32; a negative shift (pictures beyond the form's range) scales
// down instead of shifting by a negative count.
int32_t scale(int32_t v, int shift) {
  return shift >= 0 ? s32(static_cast<uint32_t>(v) << shift) : (v >> -shift);
}

// Bilinear sample in sixteenths; a fraction of 0 puts all weight on the first sample.
inline uint8_t bilinear(const uint8_t* p, ptrdiff_t stride, int fx, int fy, int round) {
  // All four neighbours are read even when a fraction is 0, so the column to the right and the row
  // below must be readable. The weights total 256.
  const int top = (16 - fx) * p[0] + fx * p[1];
  const int bottom = (16 - fx) * p[stride] + fx * p[stride + 1];
  return static_cast<uint8_t>(((16 - fy) * top + fy * bottom + round) >> 8);
}

// One clamped axis of the general form: sample index and fraction for position pos (sixteenths).
inline void clamp_axis(int32_t pos, int32_t limit, int32_t clamp_index, int& index, int& frac) {
  if (pos > limit || pos <= 0) {
    index = pos > limit ? clamp_index : 0;
    frac = 0;
  } else {
    index = pos >> 4;
    frac = pos & 15;
  }
}

// Rows of the general form; n x n samples per plane, shared positions for the chroma pair.
void predict_general(const GmcParameters* gmc, int n, uint32_t u0, uint32_t v0, uint8_t* dst_a,
                     const uint8_t* src_a, uint8_t* dst_b, const uint8_t* src_b, int dst_stride, int src_stride,
                     int32_t limit_u, int32_t limit_v, int32_t col_clamp, int32_t row_clamp, int rounding) {
  const int k = 3 - gmc->accuracy;
  // Fractions are multiples of 2^k sixteenths, so the weighted sum is a multiple of 4^k. Taking
  // 4^k off 128 therefore lowers only exact halves: at accuracy 2, k = 1 and rounding 1 gives 124.
  const int round = 128 - (rounding << (2 * k));
  const uint32_t du_dx = static_cast<uint32_t>(gmc->du_dx), dv_dx = static_cast<uint32_t>(gmc->dv_dx);
  for (int row = 0; row < n; ++row) {
    uint32_t u = u0, v = v0;
    for (int j = 0; j < n; ++j) {
      // The integer part counts 1/2^(accuracy + 1) sample; the factor 2^k makes sixteenths. At
      // accuracy 1, 5 becomes 20, which is 1.25 samples.
      const int32_t pu = (s32(u) >> 16) * (1 << k);
      const int32_t pv = (s32(v) >> 16) * (1 << k);
      int c, fx, r, fy;
      clamp_axis(pu, limit_u, col_clamp, c, fx);
      clamp_axis(pv, limit_v, row_clamp, r, fy);
      const ptrdiff_t off = static_cast<ptrdiff_t>(r) * src_stride + c;
      dst_a[j] = bilinear(src_a + off, src_stride, fx, fy, round);
      if (dst_b) dst_b[j] = bilinear(src_b + off, src_stride, fx, fy, round);
      u += du_dx;
      v += dv_dx;
    }
    u0 += static_cast<uint32_t>(gmc->du_dy);
    v0 += static_cast<uint32_t>(gmc->dv_dy);
    dst_a += dst_stride;
    if (dst_b) dst_b += dst_stride;
  }
}

// One axis of the one-point form: first index and fraction of the block, or the clamped block.
inline void clamp_block(int32_t pos, int32_t origin, int32_t limit, int32_t low, int32_t clamp_index, int& index,
                        int& frac) {
  // Clamping moves the whole block, not single samples, so a block may start up to n samples
  // before the plane or at its limit and read the margin. Inside the range origin & 15 equals pos
  // & 15, because the callers add multiples of 128 or 256 to the origin.
  if (pos > limit || pos < low) {
    index = pos > limit ? clamp_index : low >> 4;
    frac = 0;
  } else {
    index = pos >> 4;
    frac = origin & 15;
  }
}

void predict_one_point(const GmcParameters* gmc, int n, int32_t pu, int32_t pv, int32_t origin_u, int32_t origin_v,
                       int32_t limit_u, int32_t limit_v, uint8_t* dst_a, const uint8_t* src_a, uint8_t* dst_b,
                       const uint8_t* src_b, int dst_stride, int src_stride, int rounding) {
  const int k = 3 - gmc->accuracy;
  const int round = 128 - (rounding << (2 * k));
  int c, fx, r, fy;
  clamp_block(pv, origin_v, limit_v, -16 * n, limit_v >> 4, r, fy);
  clamp_block(pu, origin_u, limit_u, -16 * n, limit_u >> 4, c, fx);
  const ptrdiff_t off = static_cast<ptrdiff_t>(r) * src_stride + c;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const ptrdiff_t o = off + static_cast<ptrdiff_t>(i) * src_stride + j;
      dst_a[static_cast<ptrdiff_t>(i) * dst_stride + j] = bilinear(src_a + o, src_stride, fx, fy, round);
      if (dst_b) dst_b[static_cast<ptrdiff_t>(i) * dst_stride + j] = bilinear(src_b + o, src_stride, fx, fy, round);
    }
  }
}

}  // namespace

void generate_GMCparameters(int num_points, int accuracy, const Vector pts[3], int width, int height,
                            GmcParameters* gmc) {
  const int a = accuracy < 0 ? 0 : accuracy > 3 ? 3 : accuracy;
  const int32_t w = width < 1 ? 1 : width, h = height < 1 ? 1 : height;
  gmc->num_points = num_points;
  gmc->accuracy = a;
  gmc->limit_u = s32(u32(int64_t{w} * 16));
  gmc->limit_v = s32(u32(int64_t{h} * 16));
  // When the further points are all zero there is only translation, so such a set takes the
  // one-point form below. num_points still holds the caller's count and does not tell which form
  // was chosen.
  const bool warped = num_points >= 2 && (pts[1].x | pts[1].y | pts[2].x | pts[2].y) != 0;
  if (warped) {
    const int alpha = bit_length(static_cast<uint32_t>(w - 1));
    const uint32_t wp = 1u << alpha;
    // In these units 16 * wp is a step of one sample. For w = 352, wp = 512 and pts[1].x = 4,
    // 16384 / 352 rounds to 47, so du_dx = 8239 against 8192 without stretch.
    int32_t du_dx = s32(16u * wp + static_cast<uint32_t>(round_div(s32(8u * wp * static_cast<uint32_t>(pts[1].x)), w)));
    int32_t dv_dx = round_div(s32(8u * wp * static_cast<uint32_t>(pts[1].y)), w);
    int32_t du_dy, dv_dy;
    int rho;
    if (num_points == 2) {
      du_dy = s32(0u - static_cast<uint32_t>(dv_dx));
      dv_dy = du_dx;
      rho = alpha;
    } else {
      const int beta = bit_length(static_cast<uint32_t>(h - 1));
      const uint32_t hp = 1u << beta;
      du_dy = round_div(s32(8u * hp * static_cast<uint32_t>(pts[2].x)), h);
      dv_dy = s32(16u * hp + static_cast<uint32_t>(round_div(s32(8u * hp * static_cast<uint32_t>(pts[2].y)), h)));
      // Horizontal steps carry the factor 2^alpha and vertical ones 2^beta; the smaller is raised
      // to the larger so that one shift fits all four.
      if (alpha < beta) {
        du_dx = scale(du_dx, beta - alpha);
        dv_dx = scale(dv_dx, beta - alpha);
        rho = beta;
      } else {
        du_dy = scale(du_dy, alpha - beta);
        dv_dy = scale(dv_dy, alpha - beta);
        rho = alpha;
      }
    }
    // Brings a step of one sample to 2^(a + 17), its value in 16.16 units of 1/2^(a + 1) sample.
    // It turns negative when rho exceeds a + 13, as for widths above 8192 at accuracy 0.
    const int shift = a + 13 - rho;
    gmc->du_dx = scale(du_dx, shift);
    gmc->du_dy = scale(du_dy, shift);
    gmc->dv_dx = scale(dv_dx, shift);
    gmc->dv_dy = scale(dv_dy, shift);
    gmc->origin_u = s32((static_cast<uint32_t>(pts[0].x) << (a + 16)) + 32768u);
    gmc->origin_v = s32((static_cast<uint32_t>(pts[0].y) << (a + 16)) + 32768u);
    // The first chroma sample sits at luma (0.5, 0.5), so it takes half of both steps; removing
    // that half sample and halving for chroma resolution gives the common divisor 4. Without
    // motion the step cancels the -1 term, leaving 131072 >> 2 = 32768, the rounding half that the
    // luma origin also carries.
    gmc->chroma_origin_u = s32(static_cast<uint32_t>(gmc->du_dx) + static_cast<uint32_t>(gmc->du_dy) +
                               ((static_cast<uint32_t>(pts[0].x) - 1u) << (a + 17)) + 131072u) >> 2;
    gmc->chroma_origin_v = s32(static_cast<uint32_t>(gmc->dv_dx) + static_cast<uint32_t>(gmc->dv_dy) +
                               ((static_cast<uint32_t>(pts[0].y) - 1u) << (a + 17)) + 131072u) >> 2;
    gmc->predict_16x16 = Predict_16x16_func;
    gmc->predict_8x8 = Predict_8x8_func;
    gmc->get_average_mv = get_average_mv_C;
    return;
  }
  if (num_points >= 1) {
    // Translation in half samples at every accuracy, as the general form reads du0; sixteenths.
    const int32_t du0 = pts[0].x, dv0 = pts[0].y;
    gmc->origin_u = s32(static_cast<uint32_t>(du0) * 8u);
    gmc->origin_v = s32(static_cast<uint32_t>(dv0) * 8u);
    // The bit lost by halving is kept as a half sample: du0 = 5 gives 1 | 2 = 3, so 24 sixteenths,
    // and du0 = 4 gives 2, so 16.
    gmc->chroma_origin_u = s32(static_cast<uint32_t>((du0 & 1) | (du0 >> 1)) * 8u);
    gmc->chroma_origin_v = s32(static_cast<uint32_t>((dv0 & 1) | (dv0 >> 1)) * 8u);
  } else {
    gmc->origin_u = gmc->origin_v = gmc->chroma_origin_u = gmc->chroma_origin_v = 0;
  }
  gmc->predict_16x16 = Predict_1pt_16x16_C;
  gmc->predict_8x8 = Predict_1pt_8x8_C;
  gmc->get_average_mv = get_average_mv_1pt_C;
}

GmcBlockStart gmc_luma_start(const GmcParameters* gmc, int x, int y) {
  const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
  const uint32_t u0 = 16u * (ux * static_cast<uint32_t>(gmc->du_dx) + uy * static_cast<uint32_t>(gmc->du_dy)) +
                      static_cast<uint32_t>(gmc->origin_u);
  const uint32_t v0 = 16u * (ux * static_cast<uint32_t>(gmc->dv_dx) + uy * static_cast<uint32_t>(gmc->dv_dy)) +
                      static_cast<uint32_t>(gmc->origin_v);
  // The clamp index is the limit in whole samples: column 352 for width 352, just past the last
  // picture column, so it reads the margin.
  return {u0, v0, gmc->limit_u, gmc->limit_v, gmc->limit_u >> 4, gmc->limit_v >> 4};
}

GmcBlockStart gmc_chroma_start(const GmcParameters* gmc, int x, int y) {
  const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
  const uint32_t u0 = 8u * (ux * static_cast<uint32_t>(gmc->du_dx) + uy * static_cast<uint32_t>(gmc->du_dy)) +
                      static_cast<uint32_t>(gmc->chroma_origin_u);
  const uint32_t v0 = 8u * (ux * static_cast<uint32_t>(gmc->dv_dx) + uy * static_cast<uint32_t>(gmc->dv_dy)) +
                      static_cast<uint32_t>(gmc->chroma_origin_v);
  return {u0, v0, gmc->limit_u >> 1, gmc->limit_v >> 1, gmc->limit_u >> 5, gmc->limit_v >> 5};
}

void Predict_16x16_C(const GmcParameters* gmc, uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride,
                     int x, int y, int rounding) {
  const GmcBlockStart b = gmc_luma_start(gmc, x, y);
  predict_general(gmc, 16, b.u0, b.v0, dst, src, nullptr, nullptr, dst_stride, src_stride, b.limit_u, b.limit_v,
                  b.col_clamp, b.row_clamp, rounding);
}

void Predict_8x8_C(const GmcParameters* gmc, uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v,
                   const uint8_t* src_v, int dst_stride, int src_stride, int x, int y, int rounding) {
  const GmcBlockStart b = gmc_chroma_start(gmc, x, y);
  predict_general(gmc, 8, b.u0, b.v0, dst_u, src_u, dst_v, src_v, dst_stride, src_stride, b.limit_u, b.limit_v,
                  b.col_clamp, b.row_clamp, rounding);
}

void Predict_1pt_16x16_C(const GmcParameters* gmc, uint8_t* dst, const uint8_t* src, int dst_stride,
                         int src_stride, int x, int y, int rounding) {
  const int32_t pu = s32(256u * static_cast<uint32_t>(x) + static_cast<uint32_t>(gmc->origin_u));
  const int32_t pv = s32(256u * static_cast<uint32_t>(y) + static_cast<uint32_t>(gmc->origin_v));
  predict_one_point(gmc, 16, pu, pv, gmc->origin_u, gmc->origin_v, gmc->limit_u, gmc->limit_v, dst, src, nullptr,
                    nullptr, dst_stride, src_stride, rounding);
}

void Predict_1pt_8x8_C(const GmcParameters* gmc, uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v,
                       const uint8_t* src_v, int dst_stride, int src_stride, int x, int y, int rounding) {
  const int32_t pu = s32(128u * static_cast<uint32_t>(x) + static_cast<uint32_t>(gmc->chroma_origin_u));
  const int32_t pv = s32(128u * static_cast<uint32_t>(y) + static_cast<uint32_t>(gmc->chroma_origin_v));
  predict_one_point(gmc, 8, pu, pv, gmc->chroma_origin_u, gmc->chroma_origin_v, gmc->limit_u >> 1,
                    gmc->limit_v >> 1, dst_u, src_u, dst_v, src_v, dst_stride, src_stride, rounding);
}

void get_average_mv_C(const GmcParameters* gmc, Vector* out, int x, int y, int qpel) {
  const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
  uint32_t u0 = 16u * (ux * static_cast<uint32_t>(gmc->du_dx) + uy * static_cast<uint32_t>(gmc->du_dy)) +
                static_cast<uint32_t>(gmc->origin_u);
  uint32_t v0 = 16u * (ux * static_cast<uint32_t>(gmc->dv_dx) + uy * static_cast<uint32_t>(gmc->dv_dy)) +
                static_cast<uint32_t>(gmc->origin_v);
  int64_t su = 0, sv = 0;
  for (int row = 0; row < 16; ++row) {
    uint32_t u = u0, v = v0;
    for (int j = 0; j < 16; ++j) {
      su += s32(u) >> 16;
      sv += s32(v) >> 16;
      u += static_cast<uint32_t>(gmc->du_dx);
      v += static_cast<uint32_t>(gmc->dv_dx);
    }
    u0 += static_cast<uint32_t>(gmc->du_dy);
    v0 += static_cast<uint32_t>(gmc->dv_dy);
  }
  // Remove the samples' own positions (their sum in warp units).
  su -= (int64_t{256} * x + 120) * (int64_t{1} << (gmc->accuracy + 5));
  // The 256 positions 16 * y + row sum to 16 * (256 * y + 120); with 2^(accuracy + 1) units per
  // sample the factor becomes 2^(accuracy + 5).
  sv -= (int64_t{256} * y + 120) * (int64_t{1} << (gmc->accuracy + 5));
  // Eight bits average the 256 samples and accuracy bits lead to half samples; qpel 1 keeps one
  // more bit for quarter samples. Exact halves go away from zero: with s = 8, 128 gives 1 and -128
  // gives -1.
  const int s = gmc->accuracy + 8 - qpel;
  const int64_t half = int64_t{1} << (s - 1);
  out->x = static_cast<int32_t>((su + half - (su <= 0 ? 1 : 0)) >> s);
  out->y = static_cast<int32_t>((sv + half - (sv <= 0 ? 1 : 0)) >> s);
}

void get_average_mv_1pt_C(const GmcParameters* gmc, Vector* out, int /*x*/, int /*y*/, int qpel) {
  // One-point origins are multiples of 8, so the division is exact: 3 half samples give origin 24,
  // and qpel 1 gives 52 >> 3 = 6 quarter samples.
  const int64_t tu = int64_t{gmc->origin_u} * (int64_t{1} << qpel);
  const int64_t tv = int64_t{gmc->origin_v} * (int64_t{1} << qpel);
  out->x = static_cast<int32_t>((tu + 3 + (tu > 0 ? 1 : 0)) >> 3);
  out->y = static_cast<int32_t>((tv + 3 + (tv > 0 ? 1 : 0)) >> 3);
}

int gmc_sanitize(int value, int fcode) {
  const int c = 1 << (fcode + 4);
  return value < -c ? -c : value >= c ? c - 1 : value;
}

void init_GMC(uint32_t flags) {
#if QUOR_X86_SIMD
  if (flags & QUOR_PROC_SSE41) {
    Predict_16x16_func = Predict_16x16_sse41;
    Predict_8x8_func = Predict_8x8_sse41;
  }
  // Tested after SSE4.1 so that AVX2 wins when both flags are set.
  if (flags & QUOR_PROC_AVX2) {
    Predict_16x16_func = Predict_16x16_avx2;
    Predict_8x8_func = Predict_8x8_avx2;
  }
#else
  (void)flags;
#endif
}

}  // namespace quor
