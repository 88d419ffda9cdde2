/*
 * Cleans up a decoded picture in place: smooths the edges of 8x8 blocks, then optionally adds film
 * grain to luma and shifts its brightness. image_postproc drives a picture through these steps,
 * and the stripe functions turn block positions into edge addresses for the kernels. PostprocState
 * carries the lookup tables, the random state and the grain row pointers, so init_postproc must
 * have filled it before the first picture. The grain pointers and random state change with each
 * picture that gets grain, which makes the output depend on the pictures before it.
 */
#include "postproc/postprocessing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "quor.h"

namespace quor {

// Pointers whose flag is absent keep their current value. The AVX2 block must come second, since
// it replaces three of the five SSE2 choices and leaves the single-edge kernels alone.
void postprocessing_select(uint32_t flags) {
#if QUOR_X86_SIMD
  if (flags & QUOR_PROC_SSE2) {
    deblock8x8_h = deblock8x8_h_sse2;
    deblock8x8_v = deblock8x8_v_sse2;
    deblock8x8_h2 = deblock8x8_h2_sse2;
    deblock8x8_v2 = deblock8x8_v2_sse2;
    image_brightness = image_brightness_sse2;
  }
  if (flags & QUOR_PROC_AVX2) {
    deblock8x8_h2 = deblock8x8_h2_avx2;
    deblock8x8_v2 = deblock8x8_v2_avx2;
    image_brightness = image_brightness_avx2;
  }
#else
  (void)flags;
#endif
}

// ---- tables ----------------------------------------------------------------------------------

int postproc_rand(PostprocState* state) {
  state->rand_state = state->rand_state * 214013u + 2531011u;
  // Bits 16 to 30 of the state give a result of 0 to 32767.
  return int((state->rand_state >> 16) & 0x7fff);
}

// Both tables are indexed by the difference of two samples plus 255, so they cover -255 to 255.
void init_deblock(PostprocState* state) {
  for (int d = -255; d <= 255; d++) {
    state->flat_table[d + 255] = uint8_t(d >= -1 && d <= 1);
    state->magnitude_table[d + 255] = uint8_t(d < 0 ? -d : d);
  }
}

namespace {

// Dividing by 3 after the clamp keeps each entry within -42 to 42. The sum of three entries, at
// most 126 in magnitude, then still fits a signed byte, and add_noise relies on that.
int8_t grain_value(double scaled) {
  scaled = std::min(scaled, 127.0);
  scaled = std::max(scaled, -128.0);
  return int8_t(scaled * 0.3333333333333333);  // truncates toward zero
}

}  // namespace

void init_noise(PostprocState* state) {
  static constexpr int kPattern[4] = {-1, 0, 1, 0};
  // The fixed seed gives every state the same tables. Adding, removing or reordering a
  // postproc_rand call below changes all grain that follows.
  state->rand_state = 123457;
  int c = 0;
  for (int n = 0; n < kGrainTable; n++) {
    double x1, x2, s;
    // Polar method for normally distributed values: draw points until one falls inside the unit
    // circle. The factor is 2/32767, so no integer draw yields exactly 0, and s stays above 0 for
    // the logarithm and the division.
    do {
      const int r1 = postproc_rand(state);
      const int r2 = postproc_rand(state);
      x1 = r1 * 6.103701895199438e-05 - 1;
      x2 = r2 * 6.103701895199438e-05 - 1;
      s = x1 * x1 + x2 * x2;
    } while (s >= 1.0);
    const double g = x1 * std::sqrt(-2.0 * std::log(s) / s);
    const int p = kPattern[c % 4];
    state->grain_strong[n] = grain_value(3.464101615137755 * g + 0.35 * (12 * p));
    state->grain_weak[n] = grain_value(2.3094010767585034 * g + 0.35 * (8 * p));
    // The product runs from 0 to just under 6, so the pattern moves on about five times in six and
    // otherwise repeats its step.
    if (int(postproc_rand(state) * 0.00018310546875) != 0) c++;
  }
  for (int row = 0; row < kGrainRows; row++)
    for (int k = 0; k < 3; k++) {
      // Columns 0 to 2 point into the strong table and 3 to 5 into the weak one. Starts reach
      // 1023, so a table needs at least 1023 + kGrainRows entries.
      state->grain_rows[row][k] = state->grain_strong + (postproc_rand(state) & 0x3ff);
      state->grain_rows[row][k + 3] = state->grain_weak + (postproc_rand(state) & 0x3ff);
    }
}

void init_postproc(PostprocState* state) {
  init_deblock(state);
  init_noise(state);
}

// ---- edge filter -----------------------------------------------------------------------------

namespace {

// Outputs f1...f8 of smooth mode from p0, s1...s8, p9.
constexpr int kSmoothWeights[8][10] = {
    {6, 4, 2, 2, 1, 1, 0, 0, 0, 0}, {4, 2, 4, 2, 2, 1, 1, 0, 0, 0}, {2, 2, 2, 4, 2, 2, 1, 1, 0, 0},
    {1, 1, 2, 2, 4, 2, 2, 1, 1, 0}, {0, 1, 1, 2, 2, 4, 2, 2, 1, 1}, {0, 0, 1, 1, 2, 2, 4, 2, 2, 2},
    {0, 0, 0, 1, 1, 2, 2, 4, 2, 4}, {0, 0, 0, 0, 1, 1, 2, 2, 4, 6},
};

// One line of ten samples p[0], p[step], ..., p[9 * step]; rewrites samples 1...8.
void filter_line(const PostprocState* t, uint8_t* p, ptrdiff_t step, int quant, int dering) {
  // Shifting the bases by 255 lets a signed difference serve directly as the index.
  const uint8_t* flat = t->flat_table + 255;
  const uint8_t* mag = t->magnitude_table + 255;
  int s[10];
  for (int k = 0; k < 10; k++) s[k] = p[k * step];
  int out[10];
  std::copy(s, s + 10, out);

  int eq = 0;
  // The block edge lies between s[4] and s[5]. Six or more nearly equal neighbours out of eight
  // mark the line as flat.
  for (int k = 0; k < 8; k++) eq += flat[s[k] - s[k + 1]];

  if (eq > 5) {
    int mx = s[1], mn = s[1];
    for (int k = 2; k <= 8; k++) {
      mx = std::max(mx, s[k]);
      mn = std::min(mn, s[k]);
    }
    // A flat line with a wider range holds a real edge and is left unchanged.
    if (mx - mn < 2 * quant) {
      int v[10];
      std::copy(s, s + 10, v);
      // An outer sample a quantizer or more away belongs to other content, so the nearest inner
      // sample stands in for it.
      v[0] = mag[s[1] - s[0]] < quant ? s[0] : s[1];
      v[9] = mag[s[8] - s[9]] < quant ? s[9] : s[8];
      for (int k = 0; k < 8; k++) {
        // Each row of weights adds up to 16, and 8 rounds. With samples 0 to 4 at 100, the rest at
        // 108 and quant 8, the edge pair becomes 103 and 105.
        int sum = 8;
        for (int i = 0; i < 10; i++) sum += kSmoothWeights[k][i] * v[i];
        out[k + 1] = sum >> 4;
      }
    }
  } else {
    if (mag[s[4] - s[5]] < quant) {
      // a30 measures the step across the edge, a31 and a32 the activity on either side. For s[1]
      // to s[8] = 10, 12, 14, 16, 24, 26, 28, 30 they are 16, -2 and -2, so m is 2 and d is -38 >>
      // 6 = -1.
      const int a30 = 2 * s[3] - 5 * s[4] + 5 * s[5] - 2 * s[6];
      const int a31 = 2 * s[1] - 5 * s[2] + 5 * s[3] - 2 * s[4];
      const int a32 = 2 * s[5] - 5 * s[6] + 5 * s[7] - 2 * s[8];
      const int m = std::min({std::abs(a30), std::abs(a31), std::abs(a32)});
      const int sigma = a30 > 0 ? 1 : -1;
      int d = (5 * (sigma * m - a30) + 32) >> 6;
      // Half the step, with its sign, bounds d: the two samples can approach each other but not
      // cross.
      const int limit = (s[4] - s[5]) / 2;
      if (limit > 0)
        d = d < 0 ? 0 : std::min(d, limit);
      else
        d = d > 0 ? 0 : std::max(d, limit);
      out[4] = s[4] - d;
      out[5] = s[5] + d;
    }
    if (dering) {
      // r[k]: an edge stronger than the quantizer lies at or before sample k.
      bool r[10];
      bool seen = false;
      for (int k = 0; k < 9; k++) {
        seen = seen || mag[s[k] - s[k + 1]] > quant + 2;
        r[k] = seen;
      }
      // There is no step after sample 9, yet the loop below reads r[k + 1] for k = 8.
      r[9] = r[8];
      for (int k = 1; k <= 8; k++) {
        if (r[k])
          out[k] = s[k];
        else if (r[k + 1])
          out[k] = (s[k - 1] + s[k]) >> 1;
        else
          out[k] = (s[k - 1] + 2 * s[k] + s[k + 1]) >> 2;
      }
    }
  }
  for (int k = 1; k <= 8; k++) p[k * step] = uint8_t(out[k]);
}

}  // namespace

void deblock8x8_h_c(const PostprocState* tables, uint8_t* img, int stride, int quant, int dering) {
  // img is the first sample below the edge: five rows above it and five from it on are read, and
  // four on each side rewritten.
  for (int x = 0; x < 8; x++) filter_line(tables, img + x - 5 * ptrdiff_t(stride), stride, quant, dering);
}

void deblock8x8_v_c(const PostprocState* tables, uint8_t* img, int stride, int quant, int dering) {
  for (int y = 0; y < 8; y++) filter_line(tables, img + y * ptrdiff_t(stride) - 5, 1, quant, dering);
}

void deblock8x8_h2_c(const PostprocState* tables, uint8_t* img0, uint8_t* img1, int stride, int quant, int dering) {
  deblock8x8_h_c(tables, img0, stride, quant, dering);
  deblock8x8_h_c(tables, img1, stride, quant, dering);
}

void deblock8x8_v2_c(const PostprocState* tables, uint8_t* img0, uint8_t* img1, int stride, int quant, int dering) {
  deblock8x8_v_c(tables, img0, stride, quant, dering);
  deblock8x8_v_c(tables, img1, stride, quant, dering);
}

// ---- stripes ---------------------------------------------------------------------------------

namespace {

int mb_quant(const PostprocStripe* st, int mb_x, int mb_y) {
  return st->quants[mb_y * st->quant_stride + mb_x];
}

}  // namespace

// Edges that share a quantizer go in pairs: the two blocks of a macroblock and Cb with Cr. Pairs
// never share lines, so the result is that of filtering the edges one by one in raster order.
void stripe_deblock_h(const PostprocStripe* st) {
  const ptrdiff_t stride = st->stride, cstride = st->stride / 2;
  if (st->flags & QUOR_DEC_DEBLOCK_LUMA) {
    const int dering = st->flags & QUOR_DEC_DERING_LUMA;
    // Row 0 has no block above it. Rows must go downward, because an edge reads a line that the
    // edge above has already rewritten.
    for (int i = std::max(1, st->first_row); i < st->end_row; i++) {
      uint8_t* row = st->image->y + 8 * i * stride;
      for (int j = st->first_col; j < st->end_col;) {
        const int quant = mb_quant(st, j / 2, i / 2);
        // Only an even column starts a macroblock; an odd start or end of the stripe leaves a
        // single block.
        if (j % 2 == 0 && j + 1 < st->end_col) {
          deblock8x8_h2(st->tables, row + 8 * j, row + 8 * j + 8, int(stride), quant, dering);
          j += 2;
        } else {
          deblock8x8_h(st->tables, row + 8 * j, int(stride), quant, dering);
          j++;
        }
      }
    }
  }
  if (st->flags & QUOR_DEC_DEBLOCK_CHROMA) {
    const int dering = st->flags & QUOR_DEC_DERING_CHROMA;
    // Stripe bounds count 8x8 luma blocks, two per macroblock, so halving them gives chroma
    // blocks, one per macroblock.
    for (int i = std::max(1, st->first_row / 2); i < st->end_row / 2; i++)
      for (int j = st->first_col / 2; j < st->end_col / 2; j++) {
        const ptrdiff_t at = 8 * i * cstride + 8 * j;
        deblock8x8_h2(st->tables, st->image->u + at, st->image->v + at, int(cstride), mb_quant(st, j, i), dering);
      }
  }
}

void stripe_deblock_v(const PostprocStripe* st) {
  const ptrdiff_t stride = st->stride, cstride = st->stride / 2;
  if (st->flags & QUOR_DEC_DEBLOCK_LUMA) {
    const int dering = st->flags & QUOR_DEC_DERING_LUMA;
    for (int i = st->first_row; i < st->end_row;) {
      uint8_t* row = st->image->y + 8 * i * stride;
      const bool pair = i % 2 == 0 && i + 1 < st->end_row;
      for (int j = std::max(1, st->first_col); j < st->end_col; j++) {
        const int quant = mb_quant(st, j / 2, i / 2);
        if (pair)
          deblock8x8_v2(st->tables, row + 8 * j, row + 8 * stride + 8 * j, int(stride), quant, dering);
        else
          deblock8x8_v(st->tables, row + 8 * j, int(stride), quant, dering);
      }
      i += pair ? 2 : 1;
    }
  }
  if (st->flags & QUOR_DEC_DEBLOCK_CHROMA) {
    const int dering = st->flags & QUOR_DEC_DERING_CHROMA;
    for (int i = st->first_row / 2; i < st->end_row / 2; i++)
      for (int j = std::max(1, st->first_col / 2); j < st->end_col / 2; j++) {
        const ptrdiff_t at = 8 * i * cstride + 8 * j;
        deblock8x8_v2(st->tables, st->image->u + at, st->image->v + at, int(cstride), mb_quant(st, j, i), dering);
      }
  }
}

// ---- film grain and brightness -----------------------------------------------------------------

void add_noise(PostprocState* state, uint8_t* dst, const uint8_t* src, int stride, int width, int height, int slot,
               int quant) {
  const bool strong = quant > 4;
  const int8_t* table = strong ? state->grain_strong : state->grain_weak;
  const int first = strong ? 0 : 3;
  // Brings a negative slot into 0 to 2 as well.
  slot = ((slot % 3) + 3) % 3;
  for (int y = 0; y < height; y++) {
    const int renew = postproc_rand(state) & 0x3f8;
    // Taller pictures reuse the rows of the table, wider rows its columns: the pointers
    // never reach past kGrainRows entries beyond their start.
    const int8_t** rows = state->grain_rows[y % kGrainRows] + first;
    const uint8_t* s = src + ptrdiff_t(y) * stride;
    uint8_t* d = dst + ptrdiff_t(y) * stride;
    for (int x0 = 0; x0 < width; x0 += kGrainRows) {
      const int n_end = std::min(width - x0, kGrainRows);
      const int8_t *p0 = rows[0], *p1 = rows[1], *p2 = rows[2];
      for (int x = 0; x < n_end; x++) {
        const int n = p0[x] + p1[x] + p2[x];
        const int v = s[x0 + x];
        // Samples from 128 up turn negative, so grain fades toward both black and white: with n =
        // 30, 100 becomes 123 and 200 becomes 186. As n stays within 126, the result cannot leave
        // 0 to 255 and needs no clamp.
        const int sv = int8_t(v);
        d[x0 + x] = uint8_t(v + ((n * sv) >> 7));
      }
    }
    // Replacing one of the three pointers after the row is drawn lets the other two carry their
    // grain into later pictures.
    rows[slot] = table + renew;
  }
}

void image_brightness_c(uint8_t* plane, int stride, int width, int height, int offset) {
  // Any offset beyond +-255 saturates every sample; limiting it first keeps the sum in range.
  offset = std::clamp(offset, -255, 255);
  for (int y = 0; y < height; y++) {
    uint8_t* p = plane + ptrdiff_t(y) * stride;
    for (int x = 0; x < width; x++) p[x] = uint8_t(std::clamp(p[x] + offset, 0, 255));
  }
}

// ---- one picture -------------------------------------------------------------------------------

void image_postproc(PostprocState* state, Image* image, int stride, const int32_t* quants, int mb_width,
                    int mb_height, int quant_stride, uint32_t flags, int brightness, int frame_counter, bool is_bvop) {
  if (!image->y || !quants || mb_width <= 0 || mb_height <= 0) return;
  const PostprocStripe stripe{state, image, quants, stride, 0, 2 * mb_width, 0, 2 * mb_height, quant_stride, flags};
  // Horizontal edges of the whole picture go first, since the vertical pass reads the samples they
  // rewrote.
  stripe_deblock_h(&stripe);
  stripe_deblock_v(&stripe);

  // B-frames keep the grain strength of the last other picture, taken from its first macroblock.
  if (!is_bvop) state->grain_quant = quants[0];
  if (flags & QUOR_DEC_FILM_GRAIN)
    add_noise(state, image->y, image->y, stride, 16 * mb_width, 16 * mb_height, frame_counter % 3,
              state->grain_quant);
  if (brightness != 0) image_brightness(image->y, stride, 16 * mb_width, 16 * mb_height, brightness);
}

}  // namespace quor
