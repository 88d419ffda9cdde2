// NEON colour conversions. Each row pair is converted in blocks of 16 pixels, the structure
// loads and stores (vld2/vld3/vld4) taking the packed layouts apart; the columns after the last
// whole block go to the reference kernel, so nothing outside the width is read or written.
// Sums follow the references' integer expressions exactly (32-bit lanes where they need it).
#include <arm_neon.h>

#include <cstddef>

#include "image/colorspace.h"

namespace quor {

namespace {

constexpr int kBlock = 16;

// blocks(p0, p1, y0, y1, u, v, n): n whole blocks of one row pair.
using BlocksFn = void(uint8_t* p0, uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int n);

// The reference's walk over row pairs (progressive: rows 2k, 2k + 1; interlaced: 4k, 4k + 2 and
// 4k + 1, 4k + 3), blocks first, then the rest of the width by the reference.
template <BlocksFn blocks, int bpp, bool interlaced>
void run(uint8_t* x, int xs, uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs, int width, int height, int flip,
         PackedConvFn* ref) {
  if (width <= 0 || height <= 0) return;
  // Rounded up as the reference does: a width of 37 becomes 38, giving n = 2 and main = 32, and
  // the other 6 columns go to ref. Since main is a multiple of 16, that remainder stays even.
  width = (width + 1) & ~1;
  const int n = width / kBlock, main = n * kBlock;
  if (n > 0) {
    // The flip is applied to a copy because x itself is handed to ref below, and ref finds the
    // bottom row and negates the stride on its own. Flipping x here too would send the tail
    // columns to the wrong rows.
    uint8_t* xp = x;
    ptrdiff_t step = xs;
    if (flip) {
      xp += static_cast<ptrdiff_t>(height - 1) * xs;
      step = -step;
    }
    auto X = [&](int r) { return xp + r * step; };
    auto Y = [&](int r) { return y + static_cast<ptrdiff_t>(r) * ys; };
    auto C = [&](uint8_t* c, int r) { return c + static_cast<ptrdiff_t>(r) * uvs; };
    if constexpr (interlaced) {
      // Only whole groups of four rows are converted. With r = 4, the top field rows 4 and 6 go
      // with chroma row 2, and the bottom field rows 5 and 7 with chroma row 3.
      for (int r = 0; r + 3 < height; r += 4) {
        blocks(X(r), X(r + 2), Y(r), Y(r + 2), C(u, r / 2), C(v, r / 2), n);
        blocks(X(r + 1), X(r + 3), Y(r + 1), Y(r + 3), C(u, r / 2 + 1), C(v, r / 2 + 1), n);
      }
    } else {
      for (int r = 0; r + 1 < height; r += 2) blocks(X(r), X(r + 1), Y(r), Y(r + 1), C(u, r / 2), C(v, r / 2), n);
    }
  }
  // This also runs when n is 0, so a picture of fewer than 16 columns is converted wholly by ref.
  // Chroma starts at main / 2, which is exact because main is even.
  if (main < width)
    ref(x + static_cast<ptrdiff_t>(main) * bpp, xs, y + main, u + main / 2, v + main / 2, ys, uvs, width - main,
        height, flip);
}

// ---- packed 4:2:2: vld2 splits luma from the chroma pairs

template <bool uyvy>
void yuv422_in_blocks(uint8_t* p0, uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int n) {
  for (int k = 0; k < n; ++k, p0 += 32, p1 += 32, y0 += 16, y1 += 16, u += 8, v += 8) {
    const uint8x16x2_t a = vld2q_u8(p0), b = vld2q_u8(p1);
    vst1q_u8(y0, a.val[uyvy ? 1 : 0]);
    vst1q_u8(y1, b.val[uyvy ? 1 : 0]);
    // The rounding halving add is (a + b + 1) >> 1, the reference's average of the two rows: 10
    // and 13 give 12. A truncating add would give 11 and no longer match.
    const uint8x16_t c = vrhaddq_u8(a.val[uyvy ? 0 : 1], b.val[uyvy ? 0 : 1]);  // Cb Cr Cb Cr ...
    const uint8x8x2_t uv = vuzp_u8(vget_low_u8(c), vget_high_u8(c));
    vst1_u8(u, uv.val[0]);
    vst1_u8(v, uv.val[1]);
  }
}

template <bool uyvy>
void yuv422_out_blocks(uint8_t* p0, uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int n) {
  for (int k = 0; k < n; ++k, p0 += 32, p1 += 32, y0 += 16, y1 += 16, u += 8, v += 8) {
    // One chroma row serves two luma rows in 4:2:0, so the interleaved Cb Cr bytes are built once
    // and stored in both packed rows.
    const uint8x8x2_t z = vzip_u8(vld1_u8(u), vld1_u8(v));
    const uint8x16_t uv = vcombine_u8(z.val[0], z.val[1]);
    const uint8x16_t ya = vld1q_u8(y0), yb = vld1q_u8(y1);
    vst2q_u8(p0, uyvy ? uint8x16x2_t{{uv, ya}} : uint8x16x2_t{{ya, uv}});
    vst2q_u8(p1, uyvy ? uint8x16x2_t{{uv, yb}} : uint8x16x2_t{{yb, uv}});
  }
}

// ---- 24- and 32-bit RGB: component RI, GI, BI of each pixel

struct Rgb16 {
  uint8x16_t r, g, b;
};

template <int BPP, int RI, int GI, int BI>
inline Rgb16 load_rgb(const uint8_t* p) {
  if constexpr (BPP == 4) {
    const uint8x16x4_t q = vld4q_u8(p);
    return {q.val[RI], q.val[GI], q.val[BI]};
  } else {
    const uint8x16x3_t q = vld3q_u8(p);
    return {q.val[RI], q.val[GI], q.val[BI]};
  }
}

template <int BPP, int RI, int GI, int BI>
inline void store_rgb(uint8_t* p, uint8x16_t r, uint8x16_t g, uint8x16_t b) {
  if constexpr (BPP == 4) {
    uint8x16x4_t q;
    q.val[RI] = r;
    q.val[GI] = g;
    q.val[BI] = b;
    // The four component positions add up to 0 + 1 + 2 + 3 = 6, so the one left over is 6 minus
    // the three in use: for positions 3, 2, 1 it is 0.
    q.val[6 - RI - GI - BI] = vdupq_n_u8(0);  // alpha
    vst4q_u8(p, q);
  } else {
    uint8x16x3_t q;
    q.val[RI] = r;
    q.val[GI] = g;
    q.val[BI] = b;
    vst3q_u8(p, q);
  }
}

// ((2105 r + 4129 g + 803 b + 4096) >> 13) + 16 of 16 pixels.
inline uint8x16_t luma_of(const Rgb16& c) {
  uint16x4_t part[4];
  for (int h = 0; h < 2; ++h) {
    const uint16x8_t r = vmovl_u8(h ? vget_high_u8(c.r) : vget_low_u8(c.r));
    const uint16x8_t g = vmovl_u8(h ? vget_high_u8(c.g) : vget_low_u8(c.g));
    const uint16x8_t b = vmovl_u8(h ? vget_high_u8(c.b) : vget_low_u8(c.b));
    // The weighted sum reaches 7037 * 255 = 1794435, far beyond 16 bits, so the products are
    // widened to 32-bit lanes, four pixels at a time.
    uint32x4_t lo = vmull_n_u16(vget_low_u16(r), 2105), hi = vmull_n_u16(vget_high_u16(r), 2105);
    lo = vmlal_n_u16(lo, vget_low_u16(g), 4129);
    hi = vmlal_n_u16(hi, vget_high_u16(g), 4129);
    lo = vmlal_n_u16(lo, vget_low_u16(b), 803);
    hi = vmlal_n_u16(hi, vget_high_u16(b), 803);
    // The rounding shift adds 4096 before shifting by 13, which is the rounding constant of the
    // formula.
    part[2 * h] = vrshrn_n_u32(lo, 13);
    part[2 * h + 1] = vrshrn_n_u32(hi, 13);
  }
  const uint16x8_t sixteen = vdupq_n_u16(16);
  // Plain narrowing is enough: black gives 16 and white 219 + 16 = 235, so no lane exceeds a byte.
  return vcombine_u8(vmovn_u16(vaddq_u16(vcombine_u16(part[0], part[1]), sixteen)),
                     vmovn_u16(vaddq_u16(vcombine_u16(part[2], part[3]), sixteen)));
}

// ((cr * rs + cg * gs + cb * bs + 16384) >> 15) + 128 of eight 2x2 sums (at most 1020 each).
inline uint8x8_t chroma_of(int16x8_t rs, int16x8_t gs, int16x8_t bs, int16_t cr, int16_t cg, int16_t cb) {
  // Signed lanes are needed because the weights have both signs. The result lies in 16 to 240:
  // 3596 * 1020 rounds and shifts to 112, and 112 + 128 is 240. That is why the last narrowing
  // needs no saturation.
  int32x4_t lo = vmull_n_s16(vget_low_s16(rs), cr), hi = vmull_n_s16(vget_high_s16(rs), cr);
  lo = vmlal_n_s16(lo, vget_low_s16(gs), cg);
  hi = vmlal_n_s16(hi, vget_high_s16(gs), cg);
  lo = vmlal_n_s16(lo, vget_low_s16(bs), cb);
  hi = vmlal_n_s16(hi, vget_high_s16(bs), cb);
  const int16x8_t c = vaddq_s16(vcombine_s16(vrshrn_n_s32(lo, 15), vrshrn_n_s32(hi, 15)), vdupq_n_s16(128));
  return vmovn_u16(vreinterpretq_u16_s16(c));
}

inline int16x8_t sum2x2(uint8x16_t a, uint8x16_t b) {
  // Lane i adds pixels 2i and 2i + 1 of both rows. The largest sum, 4 * 255 = 1020, fits a signed
  // 16-bit lane, so the reinterpretation keeps its value.
  return vreinterpretq_s16_u16(vaddq_u16(vpaddlq_u8(a), vpaddlq_u8(b)));
}

template <int BPP, int RI, int GI, int BI>
void rgb_in_blocks(uint8_t* p0, uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int n) {
  for (int k = 0; k < n; ++k, p0 += 16 * BPP, p1 += 16 * BPP, y0 += 16, y1 += 16, u += 8, v += 8) {
    const Rgb16 a = load_rgb<BPP, RI, GI, BI>(p0), b = load_rgb<BPP, RI, GI, BI>(p1);
    vst1q_u8(y0, luma_of(a));
    vst1q_u8(y1, luma_of(b));
    const int16x8_t rs = sum2x2(a.r, b.r), gs = sum2x2(a.g, b.g), bs = sum2x2(a.b, b.b);
    // The weights go in r, g, b order and equal those of the reference rgb_in. Changing one side
    // alone would make the tail columns differ from the blocks.
    vst1_u8(u, chroma_of(rs, gs, bs, -1212, -2384, 3596));
    vst1_u8(v, chroma_of(rs, gs, bs, 3596, -3015, -582));
  }
}

// Eight chroma terms c * (s - 128) for pixel pairs: lanes 0-3 and 4-7 of each pixel half.
struct ChromaTerms {
  int32x4_t q[4];  // pixels 0-3, 4-7, 8-11, 12-15
};
inline ChromaTerms chroma_terms(int32x4_t lo, int32x4_t hi) {  // samples 0-3, 4-7
  // Zipping a vector with itself doubles each lane, c0 c1 c2 c3 becoming c0 c0 c1 c1 and c2 c2 c3
  // c3, since one chroma sample serves two neighbouring pixels.
  const int32x4x2_t a = vzipq_s32(lo, lo), b = vzipq_s32(hi, hi);
  return {{a.val[0], a.val[1], b.val[0], b.val[1]}};
}

// clip255((yy + t) >> 13) of 16 pixels.
inline uint8x16_t clip_shift(const int32x4_t yy[4], const ChromaTerms& t, bool subtract) {
  uint16x4_t h[4];
  // The shift truncates like the reference's >> 13 and saturates to 0..65535, so negatives become
  // 0; the narrowing after the loop caps at 255. A shifted value of -3 ends as 0 and one of 300 as
  // 255.
  for (int i = 0; i < 4; ++i)
    h[i] = vqshrun_n_s32(subtract ? vsubq_s32(yy[i], t.q[i]) : vaddq_s32(yy[i], t.q[i]), 13);
  return vcombine_u8(vqmovn_u16(vcombine_u16(h[0], h[1])), vqmovn_u16(vcombine_u16(h[2], h[3])));
}

// 9535 * (y - 16) of 16 pixels.
inline void luma_terms(uint8x16_t y, int32x4_t yy[4]) {
  const int16x8_t lo = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(y))), vdupq_n_s16(16));
  const int16x8_t hi = vsubq_s16(vreinterpretq_s16_u16(vmovl_high_u8(y)), vdupq_n_s16(16));
  yy[0] = vmull_n_s16(vget_low_s16(lo), 9535);
  yy[1] = vmull_n_s16(vget_high_s16(lo), 9535);
  yy[2] = vmull_n_s16(vget_low_s16(hi), 9535);
  yy[3] = vmull_n_s16(vget_high_s16(hi), 9535);
}

template <int BPP, int RI, int GI, int BI>
void rgb_out_blocks(uint8_t* p0, uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int n) {
  for (int k = 0; k < n; ++k, p0 += 16 * BPP, p1 += 16 * BPP, y0 += 16, y1 += 16, u += 8, v += 8) {
    const int16x8_t cb = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(u))), vdupq_n_s16(128));
    const int16x8_t cr = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(v))), vdupq_n_s16(128));
    // The three chroma terms hold for both rows, so they are worked out once per block and only
    // the luma terms are redone for the second row.
    const ChromaTerms rv = chroma_terms(vmull_n_s16(vget_low_s16(cr), 13074), vmull_n_s16(vget_high_s16(cr), 13074));
    const ChromaTerms bu = chroma_terms(vmull_n_s16(vget_low_s16(cb), 16531), vmull_n_s16(vget_high_s16(cb), 16531));
    // Green's two terms are summed with positive weights and subtracted later, which is what the
    // true argument of clip_shift is for.
    const ChromaTerms gc = chroma_terms(vmlal_n_s16(vmull_n_s16(vget_low_s16(cb), 3203), vget_low_s16(cr), 6660),
                                        vmlal_n_s16(vmull_n_s16(vget_high_s16(cb), 3203), vget_high_s16(cr), 6660));
    int32x4_t yy[4];
    luma_terms(vld1q_u8(y0), yy);
    store_rgb<BPP, RI, GI, BI>(p0, clip_shift(yy, rv, false), clip_shift(yy, gc, true), clip_shift(yy, bu, false));
    luma_terms(vld1q_u8(y1), yy);
    store_rgb<BPP, RI, GI, BI>(p1, clip_shift(yy, rv, false), clip_shift(yy, gc, true), clip_shift(yy, bu, false));
  }
}

}  // namespace

// Token pasting ties each _neon function to the _c function of the same name, progressive or
// interlaced, as its tail kernel. bpp must agree with the pixel size of blocksfn, since run uses
// it to find where the tail starts.
#define QUOR_NEON_PACKED(name, iname, blocksfn, bpp)                                                               \
  void name##_neon(uint8_t* x, int xs, uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs, int w, int h, int f) {  \
    run<blocksfn, bpp, false>(x, xs, y, u, v, ys, uvs, w, h, f, name##_c);                                        \
  }                                                                                                               \
  void iname##_neon(uint8_t* x, int xs, uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs, int w, int h, int f) { \
    run<blocksfn, bpp, true>(x, xs, y, u, v, ys, uvs, w, h, f, iname##_c);                                        \
  }

QUOR_NEON_PACKED(yuyv_to_yv12, yuyvi_to_yv12, yuv422_in_blocks<false>, 2)
QUOR_NEON_PACKED(uyvy_to_yv12, uyvyi_to_yv12, yuv422_in_blocks<true>, 2)
QUOR_NEON_PACKED(yv12_to_yuyv, yv12_to_yuyvi, yuv422_out_blocks<false>, 2)
QUOR_NEON_PACKED(yv12_to_uyvy, yv12_to_uyvyi, yuv422_out_blocks<true>, 2)
QUOR_NEON_PACKED(bgra_to_yv12, bgrai_to_yv12, (rgb_in_blocks<4, 2, 1, 0>), 4)
QUOR_NEON_PACKED(abgr_to_yv12, abgri_to_yv12, (rgb_in_blocks<4, 3, 2, 1>), 4)
QUOR_NEON_PACKED(rgba_to_yv12, rgbai_to_yv12, (rgb_in_blocks<4, 0, 1, 2>), 4)
QUOR_NEON_PACKED(argb_to_yv12, argbi_to_yv12, (rgb_in_blocks<4, 1, 2, 3>), 4)
QUOR_NEON_PACKED(bgr_to_yv12, bgri_to_yv12, (rgb_in_blocks<3, 2, 1, 0>), 3)
QUOR_NEON_PACKED(rgb_to_yv12, rgbi_to_yv12, (rgb_in_blocks<3, 0, 1, 2>), 3)
QUOR_NEON_PACKED(yv12_to_bgra, yv12_to_bgrai, (rgb_out_blocks<4, 2, 1, 0>), 4)
QUOR_NEON_PACKED(yv12_to_abgr, yv12_to_abgri, (rgb_out_blocks<4, 3, 2, 1>), 4)
QUOR_NEON_PACKED(yv12_to_rgba, yv12_to_rgbai, (rgb_out_blocks<4, 0, 1, 2>), 4)
QUOR_NEON_PACKED(yv12_to_argb, yv12_to_argbi, (rgb_out_blocks<4, 1, 2, 3>), 4)
QUOR_NEON_PACKED(yv12_to_bgr, yv12_to_bgri, (rgb_out_blocks<3, 2, 1, 0>), 3)
QUOR_NEON_PACKED(yv12_to_rgb, yv12_to_rgbi, (rgb_out_blocks<3, 0, 1, 2>), 3)
#undef QUOR_NEON_PACKED

}  // namespace quor
