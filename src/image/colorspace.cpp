// Colour-space conversion: reference kernels, lookup tables, kernel selection and the two
// converters between the caller's picture and the internal picture.
#include "image/colorspace.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "quor.h"

namespace quor {

// The tables hold the inverse conversion's products scaled by 8192, so their sums are shifted
// right by 13. They are all zero until colorspace_init has run, and the reference RGB outputs
// would then write black. The NEON outputs carry the same factors as constants but still depend on
// the tables for their tail columns.
int32_t RGB_Y_tab[256];
int32_t B_U_tab[256];
int32_t G_U_tab[256];
int32_t G_V_tab[256];
int32_t R_V_tab[256];

void colorspace_init() {
  for (int i = 0; i < 256; ++i) {
    // Luma 16 maps to 0 and luma 235 to 9535 * 219 = 2088165, which is 254 after the shift.
    // Entries below 16 are negative and rely on clip255 later.
    RGB_Y_tab[i] = 9535 * (i - 16);
    B_U_tab[i] = 16531 * (i - 128);
    G_U_tab[i] = 3203 * (i - 128);
    G_V_tab[i] = 6660 * (i - 128);
    R_V_tab[i] = 13074 * (i - 128);
  }
}

namespace {

// Clipping is needed because legal bytes can combine far outside the range: luma 255 with Cb 255
// gives a blue of 534, and luma 0 with Cb 0 gives -277.
inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// A row pair: two packed rows, the two luma rows they belong to and the one chroma row they share.
using PairFn = void(uint8_t* p0, uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int width);

// Progressive: rows 2k and 2k + 1 share chroma row k. Interlaced: rows 4k and 4k + 2 (top
// field) share chroma row 2k, rows 4k + 1 and 4k + 3 (bottom field) chroma row 2k + 1.
template <PairFn pair, bool interlaced>
void run_pairs(uint8_t* x, int xs, uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs, int width, int height,
               int flip) {
  if (width <= 0 || height <= 0) return;
  // An odd width is rounded up, since the pair kernels write two columns at a time. The caller's
  // rows must therefore have room for that extra column.
  width = (width + 1) & ~1;
  ptrdiff_t step = xs;
  // Only the packed side is mirrored: it starts at its last row and walks upwards, while the
  // planes are walked downwards. The start row depends on height, so split calls for one picture
  // must pass the same height.
  if (flip) {
    x += static_cast<ptrdiff_t>(height - 1) * xs;
    step = -step;
  }
  auto X = [&](int r) { return x + r * step; };
  auto Y = [&](int r) { return y + static_cast<ptrdiff_t>(r) * ys; };
  auto C = [&](uint8_t* c, int r) { return c + static_cast<ptrdiff_t>(r) * uvs; };
  if constexpr (interlaced) {
    // Rows left over after the last whole group of four are not touched: a height of 10 converts
    // rows 0 to 7. The progressive loop likewise skips an odd last row.
    for (int r = 0; r + 3 < height; r += 4) {
      pair(X(r), X(r + 2), Y(r), Y(r + 2), C(u, r / 2), C(v, r / 2), width);
      pair(X(r + 1), X(r + 3), Y(r + 1), Y(r + 3), C(u, r / 2 + 1), C(v, r / 2 + 1), width);
    }
  } else {
    for (int r = 0; r + 1 < height; r += 2) pair(X(r), X(r + 1), Y(r), Y(r + 1), C(u, r / 2), C(v, r / 2), width);
  }
}

// ---- packed 4:2:2 -------------------------------------------------------------------------
// Byte positions inside a two-pixel group of four bytes.
template <int Y0, int U, int V>
void yuv422_in(uint8_t* p0, uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int width) {
  // Y0 is the first luma byte of the group and the second lies two bytes on. U and V are the
  // positions of the chroma pair that both pixels share.
  for (int x = 0; x < width; x += 2, p0 += 4, p1 += 4) {
    y0[x] = p0[Y0];
    y0[x + 1] = p0[Y0 + 2];
    y1[x] = p1[Y0];
    y1[x + 1] = p1[Y0 + 2];
    // 4:2:2 chroma already has half the width, so only the two rows are averaged, rounding up: 10
    // and 13 give 12.
    u[x / 2] = static_cast<uint8_t>((p0[U] + p1[U] + 1) >> 1);
    v[x / 2] = static_cast<uint8_t>((p0[V] + p1[V] + 1) >> 1);
  }
}

template <int Y0, int U, int V>
void yuv422_out(uint8_t* p0, uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int width) {
  for (int x = 0; x < width; x += 2, p0 += 4, p1 += 4) {
    p0[Y0] = y0[x];
    p0[Y0 + 2] = y0[x + 1];
    p1[Y0] = y1[x];
    p1[Y0 + 2] = y1[x + 1];
    // The chroma row is repeated in both packed rows without interpolation.
    p0[U] = p1[U] = u[x / 2];
    p0[V] = p1[V] = v[x / 2];
  }
}

// ---- RGB ------------------------------------------------------------------------------------
// 24- and 32-bit pixels: byte positions of the three components.
template <int BPP, int RI, int GI, int BI>
struct Rgb8 {
  static constexpr int bpp = BPP;
  static void get(const uint8_t* p, int& r, int& g, int& b) {
    r = p[RI];
    g = p[GI];
    b = p[BI];
  }
  static void put(uint8_t* p, int r, int g, int b) {
    p[RI] = static_cast<uint8_t>(r);
    p[GI] = static_cast<uint8_t>(g);
    p[BI] = static_cast<uint8_t>(b);
    // The positions 0 to 3 sum to 6, so this index is the byte none of the three components uses.
    // It is written as 0, and get ignores it on input.
    if constexpr (BPP == 4) p[6 - RI - GI - BI] = 0;  // alpha
  }
};

// 16-bit little-endian words widened to 8-bit components.
template <bool k565>
struct Rgb16 {
  static constexpr int bpp = 2;
  static void get(const uint8_t* p, int& r, int& g, int& b) {
    // The word is put together byte by byte, low byte first, so the result does not depend on the
    // host's byte order or on the alignment of p.
    const int w = p[0] | (p[1] << 8);
    // Each field lands in the top bits of its byte and the low bits stay 0, with no replication.
    // The 565 word 0xffff becomes 248, 252, 248, whose luma is 231 and not the 235 of 24-bit
    // white. In 555 the top bit of the word is ignored.
    if (k565) {
      r = (w >> 8) & 0xf8;
      g = (w >> 3) & 0xfc;
      b = (w << 3) & 0xf8;
    } else {
      r = (w >> 7) & 0xf8;
      g = (w >> 2) & 0xf8;
      b = (w << 3) & 0xf8;
    }
  }
};

// The weights are scaled by 8192 and 4096 rounds to nearest. For components of 0 to 255 the result
// stays within 16 to 235, so callers may cast it to a byte without clipping.
inline int rgb_to_y(int r, int g, int b) { return ((2105 * r + 4129 * g + 803 * b + 4096) >> 13) + 16; }

template <class Px>
void rgb_in(uint8_t* p0, uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int width) {
  for (int x = 0; x < width; x += 2) {
    int rs = 0, gs = 0, bs = 0, r, g, b;
    // Each call writes one pixel's luma and adds its components to the sums of the 2x2 square. All
    // four calls must come before the chroma lines below.
    auto one = [&](const uint8_t* p, uint8_t* yout) {
      Px::get(p, r, g, b);
      *yout = static_cast<uint8_t>(rgb_to_y(r, g, b));
      rs += r;
      gs += g;
      bs += b;
    };
    one(p0 + x * Px::bpp, y0 + x);
    one(p0 + (x + 1) * Px::bpp, y0 + x + 1);
    one(p1 + x * Px::bpp, y1 + x);
    one(p1 + (x + 1) * Px::bpp, y1 + x + 1);
    // The shift is 15 and not 13 because the sums cover four pixels, which adds the division by 4.
    // Four blue pixels give bs = 1020, and 3596 * 1020 becomes 112, so Cb is 240; equal components
    // give 128. The results stay within 16 to 240, so no clip is needed.
    u[x / 2] = static_cast<uint8_t>(((-1212 * rs - 2384 * gs + 3596 * bs + 16384) >> 15) + 128);
    v[x / 2] = static_cast<uint8_t>(((3596 * rs - 3015 * gs - 582 * bs + 16384) >> 15) + 128);
  }
}

template <class Px>
void rgb_out(uint8_t* p0, uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int width) {
  for (int x = 0; x < width; x += 2) {
    // One chroma pair serves the whole 2x2 square, so its three terms are looked up once and only
    // luma changes between the four pixels.
    const int rv = R_V_tab[v[x / 2]];
    const int gc = G_U_tab[u[x / 2]] + G_V_tab[v[x / 2]];
    const int bu = B_U_tab[u[x / 2]];
    auto one = [&](uint8_t* p, int luma) {
      const int yy = RGB_Y_tab[luma];
      // Y 82, Cb 90, Cr 240 gives red (629310 + 1464288) >> 13 = 255, green (629310 - 624206) >>
      // 13 = 0 and blue (629310 - 628178) >> 13 = 0. The shift comes before the clip and does not
      // round.
      Px::put(p, clip255((yy + rv) >> 13), clip255((yy - gc) >> 13), clip255((yy + bu) >> 13));
    };
    one(p0 + x * Px::bpp, y0[x]);
    one(p0 + (x + 1) * Px::bpp, y0[x + 1]);
    one(p1 + x * Px::bpp, y1[x]);
    one(p1 + (x + 1) * Px::bpp, y1[x + 1]);
  }
}

// 16-bit output: the low three bits of each component's unclipped value are carried to the next
// pixel of the row, which dithers away the truncation to 5 or 6 bits.
template <bool k565>
void rgb16_out(uint8_t* p0, uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int width) {
  uint8_t* prow[2] = {p0, p1};
  const uint8_t* yrow[2] = {y0, y1};
  for (int k = 0; k < 2; ++k) {
    // The carries start at 0 for each row, so a row's output does not depend on the one above.
    // Within a row they run from left to right, so converting a row in separate pieces would
    // restart them and change the result.
    int rc = 0, gcar = 0, bc = 0;
    uint8_t* p = prow[k];
    for (int x = 0; x < width; ++x, p += 2) {
      const int yy = RGB_Y_tab[yrow[k][x]];
      const int cb = u[x / 2], cr = v[x / 2];
      const int r = ((yy + R_V_tab[cr]) >> 13) + rc;
      const int g = ((yy - G_U_tab[cb] - G_V_tab[cr]) >> 13) + gcar;
      const int b = ((yy + B_U_tab[cb]) >> 13) + bc;
      // The carry comes from the sum that already includes the previous one. A flat red of 100
      // gives 100, 104, 100, 104 and so the 5-bit values 12, 13, 12, 13, which average to 100 / 8
      // = 12.5. The mask keeps the carry within 0 to 7 for negative values too.
      rc = r & 7;
      gcar = g & 7;
      bc = b & 7;
      const int r8 = clip255(r), g8 = clip255(g), b8 = clip255(b);
      // The fields are 5, 6 and 5 bits for 565, and 5 bits each below a zero top bit for 555.
      // Green carries three bits in both layouts, although 565 drops only two.
      const int w = k565 ? ((r8 >> 3) << 11) | ((g8 >> 2) << 5) | (b8 >> 3)
                         : ((r8 >> 3) << 10) | ((g8 >> 3) << 5) | (b8 >> 3);
      p[0] = static_cast<uint8_t>(w);
      p[1] = static_cast<uint8_t>(w >> 8);
    }
  }
}

using BGRA = Rgb8<4, 2, 1, 0>;
using ABGR = Rgb8<4, 3, 2, 1>;
using RGBA = Rgb8<4, 0, 1, 2>;
using ARGB = Rgb8<4, 1, 2, 3>;
using BGR = Rgb8<3, 2, 1, 0>;
using RGB = Rgb8<3, 0, 1, 2>;

}  // namespace

// Each use defines the progressive and the interlaced reference function from the same pair
// kernel, so the two differ only in which rows run_pairs brings together.
#define QUOR_PACKED_PAIR(name, iname, pairfn)                                                                \
  void name##_c(uint8_t* x, int xs, uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs, int w, int h, int f) { \
    run_pairs<pairfn, false>(x, xs, y, u, v, ys, uvs, w, h, f);                                                \
  }                                                                                                           \
  void iname##_c(uint8_t* x, int xs, uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs, int w, int h, int f) { \
    run_pairs<pairfn, true>(x, xs, y, u, v, ys, uvs, w, h, f);                                                 \
  }

// Arguments with commas stand in parentheses, or the preprocessor would split them. The numbers
// must match the byte order in the name: YUYV has luma at 0 and 2 with chroma at 1 and 3.
QUOR_PACKED_PAIR(yuyv_to_yv12, yuyvi_to_yv12, (yuv422_in<0, 1, 3>))
QUOR_PACKED_PAIR(uyvy_to_yv12, uyvyi_to_yv12, (yuv422_in<1, 0, 2>))
QUOR_PACKED_PAIR(yv12_to_yuyv, yv12_to_yuyvi, (yuv422_out<0, 1, 3>))
QUOR_PACKED_PAIR(yv12_to_uyvy, yv12_to_uyvyi, (yuv422_out<1, 0, 2>))
QUOR_PACKED_PAIR(bgra_to_yv12, bgrai_to_yv12, rgb_in<BGRA>)
QUOR_PACKED_PAIR(abgr_to_yv12, abgri_to_yv12, rgb_in<ABGR>)
QUOR_PACKED_PAIR(rgba_to_yv12, rgbai_to_yv12, rgb_in<RGBA>)
QUOR_PACKED_PAIR(argb_to_yv12, argbi_to_yv12, rgb_in<ARGB>)
QUOR_PACKED_PAIR(bgr_to_yv12, bgri_to_yv12, rgb_in<BGR>)
QUOR_PACKED_PAIR(rgb_to_yv12, rgbi_to_yv12, rgb_in<RGB>)
QUOR_PACKED_PAIR(rgb555_to_yv12, rgb555i_to_yv12, rgb_in<Rgb16<false>>)
QUOR_PACKED_PAIR(rgb565_to_yv12, rgb565i_to_yv12, rgb_in<Rgb16<true>>)
QUOR_PACKED_PAIR(yv12_to_bgra, yv12_to_bgrai, rgb_out<BGRA>)
QUOR_PACKED_PAIR(yv12_to_abgr, yv12_to_abgri, rgb_out<ABGR>)
QUOR_PACKED_PAIR(yv12_to_rgba, yv12_to_rgbai, rgb_out<RGBA>)
QUOR_PACKED_PAIR(yv12_to_argb, yv12_to_argbi, rgb_out<ARGB>)
QUOR_PACKED_PAIR(yv12_to_bgr, yv12_to_bgri, rgb_out<BGR>)
QUOR_PACKED_PAIR(yv12_to_rgb, yv12_to_rgbi, rgb_out<RGB>)
QUOR_PACKED_PAIR(yv12_to_rgb555, yv12_to_rgb555i, rgb16_out<false>)
QUOR_PACKED_PAIR(yv12_to_rgb565, yv12_to_rgb565i, rgb16_out<true>)
#undef QUOR_PACKED_PAIR

void yv12_to_yv12_c(uint8_t* y_dst, uint8_t* u_dst, uint8_t* v_dst, int y_dst_stride, int uv_dst_stride,
                    const uint8_t* y_src, const uint8_t* u_src, const uint8_t* v_src, int y_src_stride,
                    int uv_src_stride, int width, int height, int vflip) {
  if (width <= 0 || height <= 0) return;
  ptrdiff_t ys = y_src_stride;
  // Flipping reads the source from its last row upwards, while the destination is filled from the
  // top.
  if (vflip) {
    y_src += static_cast<ptrdiff_t>(height - 1) * y_src_stride;
    ys = -ys;
  }
  for (int r = 0; r < height; ++r) std::memcpy(y_dst + static_cast<ptrdiff_t>(r) * y_dst_stride, y_src + r * ys, width);

  // Chroma dimensions are rounded down, so a 5x5 picture copies 2x2 chroma samples. A picture one
  // pixel wide or high has luma only.
  const int w2 = width / 2, h2 = height / 2;
  if (w2 <= 0 || h2 <= 0) return;
  // If either chroma plane is missing, both are set to 128, the value at which the chroma terms
  // vanish and the picture is grey. The test must come before the flip moves the pointers, since a
  // moved null would no longer be seen as null.
  if (!u_src || !v_src) {
    for (int r = 0; r < h2; ++r) {
      std::memset(u_dst + static_cast<ptrdiff_t>(r) * uv_dst_stride, 128, w2);
      std::memset(v_dst + static_cast<ptrdiff_t>(r) * uv_dst_stride, 128, w2);
    }
    return;
  }
  ptrdiff_t cs = uv_src_stride;
  if (vflip) {
    u_src += static_cast<ptrdiff_t>(h2 - 1) * uv_src_stride;
    v_src += static_cast<ptrdiff_t>(h2 - 1) * uv_src_stride;
    cs = -cs;
  }
  for (int r = 0; r < h2; ++r) {
    std::memcpy(u_dst + static_cast<ptrdiff_t>(r) * uv_dst_stride, u_src + r * cs, w2);
    std::memcpy(v_dst + static_cast<ptrdiff_t>(r) * uv_dst_stride, v_src + r * cs, w2);
  }
}

// Only the function pointers that a set flag covers are assigned; the others keep what they held,
// so a later call with fewer flags does not bring the references back. The blocks run from the
// older instruction set to the newer, and with several flags set the last assignment wins.
void colorspace_select(uint32_t flags) {
#if QUOR_X86_SIMD
  if (flags & QUOR_PROC_SSE2) {
    yv12_to_yv12 = yv12_to_yv12_sse2;
    yuyv_to_yv12 = yuyv_to_yv12_sse2;
    uyvy_to_yv12 = uyvy_to_yv12_sse2;
    yv12_to_yuyv = yv12_to_yuyv_sse2;
    yv12_to_uyvy = yv12_to_uyvy_sse2;
    bgra_to_yv12 = bgra_to_yv12_sse2;
    rgba_to_yv12 = rgba_to_yv12_sse2;
    yv12_to_bgra = yv12_to_bgra_sse2;
    yv12_to_rgba = yv12_to_rgba_sse2;
  }
  if (flags & QUOR_PROC_SSSE3) {
    bgr_to_yv12 = bgr_to_yv12_ssse3;
    yv12_to_bgr = yv12_to_bgr_ssse3;
  }
  if (flags & QUOR_PROC_AVX2) {
    yv12_to_yv12 = yv12_to_yv12_avx2;
    yuyv_to_yv12 = yuyv_to_yv12_avx2;
    uyvy_to_yv12 = uyvy_to_yv12_avx2;
    yv12_to_yuyv = yv12_to_yuyv_avx2;
    yv12_to_uyvy = yv12_to_uyvy_avx2;
    bgra_to_yv12 = bgra_to_yv12_avx2;
    rgba_to_yv12 = rgba_to_yv12_avx2;
    yv12_to_bgra = yv12_to_bgra_avx2;
    yv12_to_rgba = yv12_to_rgba_avx2;
    bgr_to_yv12 = bgr_to_yv12_avx2;
    yv12_to_bgr = yv12_to_bgr_avx2;
  }
#elif QUOR_ARM_SIMD
  // The plane copy and the 16-bit RGB layouts have no assignment here and keep their present
  // kernels. Unlike the x86 branches, this one also covers the interlaced variants.
  if (flags & QUOR_PROC_NEON) {
    yuyv_to_yv12 = yuyv_to_yv12_neon;
    yuyvi_to_yv12 = yuyvi_to_yv12_neon;
    uyvy_to_yv12 = uyvy_to_yv12_neon;
    uyvyi_to_yv12 = uyvyi_to_yv12_neon;
    bgra_to_yv12 = bgra_to_yv12_neon;
    bgrai_to_yv12 = bgrai_to_yv12_neon;
    abgr_to_yv12 = abgr_to_yv12_neon;
    abgri_to_yv12 = abgri_to_yv12_neon;
    rgba_to_yv12 = rgba_to_yv12_neon;
    rgbai_to_yv12 = rgbai_to_yv12_neon;
    argb_to_yv12 = argb_to_yv12_neon;
    argbi_to_yv12 = argbi_to_yv12_neon;
    bgr_to_yv12 = bgr_to_yv12_neon;
    bgri_to_yv12 = bgri_to_yv12_neon;
    rgb_to_yv12 = rgb_to_yv12_neon;
    rgbi_to_yv12 = rgbi_to_yv12_neon;
    yv12_to_yuyv = yv12_to_yuyv_neon;
    yv12_to_yuyvi = yv12_to_yuyvi_neon;
    yv12_to_uyvy = yv12_to_uyvy_neon;
    yv12_to_uyvyi = yv12_to_uyvyi_neon;
    yv12_to_bgra = yv12_to_bgra_neon;
    yv12_to_bgrai = yv12_to_bgrai_neon;
    yv12_to_abgr = yv12_to_abgr_neon;
    yv12_to_abgri = yv12_to_abgri_neon;
    yv12_to_rgba = yv12_to_rgba_neon;
    yv12_to_rgbai = yv12_to_rgbai_neon;
    yv12_to_argb = yv12_to_argb_neon;
    yv12_to_argbi = yv12_to_argbi_neon;
    yv12_to_bgr = yv12_to_bgr_neon;
    yv12_to_bgri = yv12_to_bgri_neon;
    yv12_to_rgb = yv12_to_rgb_neon;
    yv12_to_rgbi = yv12_to_rgbi_neon;
  }
#else
  (void)flags;
#endif
}

void safe_packed_conv(uint8_t* x_ptr, int x_stride, uint8_t* y_ptr, uint8_t* u_ptr, uint8_t* v_ptr, int y_stride,
                      int uv_stride, int width, int height, int vflip, PackedConvFn* kernel, PackedConvFn* ref,
                      int bytes_per_pixel, int interlacing) {
  // Chroma is shared by 2x2 pixels, so a picture one pixel wide or high has no complete square to
  // convert.
  if (width == 1 || width < 0 || height == 1) return;
  int width_opt, width_c;
  if (kernel == ref) {
    // The reference can take the whole even width in one call, so no split is needed.
    width_opt = width & ~1;
    width_c = 0;
  } else if (static_cast<int64_t>(x_stride) < static_cast<int64_t>((width + 15) & ~15) * bytes_per_pixel) {
    // The row has no room for the width rounded up to 16, so the kernel gets whole groups of 16
    // columns and the reference the rest. Width 38 at 4 bytes with stride 152, below the 192
    // needed, splits into 32 and 6; width 10 would leave all its columns to the reference.
    width_opt = width & ~15;
    width_c = (width - width_opt) & ~1;
  } else if (bytes_per_pixel == 3 && !(width & 1)) {
    // For 3-byte pixels the last two columns go to the reference even when the stride has room, so
    // the kernel does not handle the end of the row. Width 64 with stride 192 splits into 62 and
    // 2.
    width_opt = width - 2;
    width_c = 2;
  } else {
    width_opt = width & ~1;
    width_c = 0;
  }
  // Interlaced kernels take rows in fours and progressive ones in twos. Rounding before both calls
  // gives them the same height and so the same start row when flipping.
  height = interlacing ? height & ~3 : height & ~1;
  kernel(x_ptr, x_stride, y_ptr, u_ptr, v_ptr, y_stride, uv_stride, width_opt, height, vflip);
  if (width_c) {
    // width_opt is even wherever a tail exists, so half of it is the exact chroma offset.
    ref(x_ptr + static_cast<ptrdiff_t>(width_opt) * bytes_per_pixel, x_stride, y_ptr + width_opt,
        u_ptr + width_opt / 2, v_ptr + width_opt / 2, y_stride, uv_stride, width_c, height, vflip);
  }
}

// The flip bit is masked off first, so a flipped code gives the same size. 0 stands for planar,
// special and unknown codes alike, and check_output_planes uses it to tell packed layouts from the
// rest.
int csp_bytes_per_pixel(int csp) {
  switch (static_cast<uint32_t>(csp) & ~QUOR_CSP_VFLIP) {
    case QUOR_CSP_YUY2:
    case QUOR_CSP_UYVY:
    case QUOR_CSP_YVYU:
    case QUOR_CSP_RGB555:
    case QUOR_CSP_RGB565: return 2;
    case QUOR_CSP_BGR:
    case QUOR_CSP_RGB: return 3;
    case QUOR_CSP_BGRA:
    case QUOR_CSP_ABGR:
    case QUOR_CSP_RGBA:
    case QUOR_CSP_ARGB: return 4;
    default: return 0;
  }
}

int check_output_planes(const picture_planes& out, int width) {
  const uint32_t code = static_cast<uint32_t>(out.csp) & ~QUOR_CSP_VFLIP;
  const int bpp = csp_bytes_per_pixel(out.csp);
  if (bpp) {
    // The product is formed in 64 bits so that a large width cannot overflow. A negative stride
    // fails this test as well, since flipping is asked for through the csp bit.
    if (!out.plane[0] || out.stride[0] < static_cast<int64_t>(width) * bpp) return QUOR_E_FAILED;
    return 0;
  }
  switch (code) {
    case QUOR_CSP_PLANAR:
      if (!out.plane[0] || !out.plane[1] || !out.plane[2]) return QUOR_E_FAILED;
      // The chroma stride is checked against the half width rounded up, although the plane copy
      // writes only width / 2 samples.
      if (out.stride[0] < width || out.stride[1] < (width + 1) / 2) return QUOR_E_FAILED;
      return 0;
    case QUOR_CSP_I420:
    case QUOR_CSP_YV12:
      // Only the first plane is checked, because image_output derives both chroma pointers and
      // their stride from it.
      if (!out.plane[0] || out.stride[0] < width) return QUOR_E_FAILED;
      return 0;
    case QUOR_CSP_SLICE:  // rows go into three planes with strides 0, 1 and 2
      if (!out.plane[0] || !out.plane[1] || !out.plane[2]) return QUOR_E_FAILED;
      if (out.stride[0] < width || out.stride[1] < width / 2 || out.stride[2] < width / 2) return QUOR_E_FAILED;
      return 0;
    case QUOR_CSP_INTERNAL:  // only the record's pointers and strides are written
    case QUOR_CSP_NULL: return 0;
    default: return QUOR_E_BAD_FORMAT;
  }
}

namespace {

// The first two members point at the global function pointers and not at functions, so run_packed
// picks up whatever colorspace_select installed. ref and iref are the fixed references, which
// safe_packed_conv compares with the kernel and uses for the tail.
struct PackedEntry {
  PackedConvFn** kernel;   // progressive
  PackedConvFn** ikernel;  // interlaced
  PackedConvFn* ref;
  PackedConvFn* iref;
  bool swap_chroma;
};

// The kernel pair of a packed layout, input or output side; false for other codes.
bool packed_entry(uint32_t code, bool input, PackedEntry* e) {
// The macro ends in a return, so each case leaves packed_entry at once. *e is written only for a
// known packed code and must not be read after false.
#define QUOR_ENTRY(in, ini, out, outi, swap)                                   \
  *e = input ? PackedEntry{&in, &ini, in##_c, ini##_c, swap}                   \
             : PackedEntry{&out, &outi, out##_c, outi##_c, swap};              \
  return true
  switch (code) {
    case QUOR_CSP_YUY2: QUOR_ENTRY(yuyv_to_yv12, yuyvi_to_yv12, yv12_to_yuyv, yv12_to_yuyvi, false);
    // YVYU is YUY2 with the chroma bytes exchanged, so it reuses those kernels and has run_packed
    // pass the U and V planes in swapped order.
    case QUOR_CSP_YVYU: QUOR_ENTRY(yuyv_to_yv12, yuyvi_to_yv12, yv12_to_yuyv, yv12_to_yuyvi, true);
    case QUOR_CSP_UYVY: QUOR_ENTRY(uyvy_to_yv12, uyvyi_to_yv12, yv12_to_uyvy, yv12_to_uyvyi, false);
    case QUOR_CSP_BGRA: QUOR_ENTRY(bgra_to_yv12, bgrai_to_yv12, yv12_to_bgra, yv12_to_bgrai, false);
    case QUOR_CSP_ABGR: QUOR_ENTRY(abgr_to_yv12, abgri_to_yv12, yv12_to_abgr, yv12_to_abgri, false);
    case QUOR_CSP_RGBA: QUOR_ENTRY(rgba_to_yv12, rgbai_to_yv12, yv12_to_rgba, yv12_to_rgbai, false);
    case QUOR_CSP_ARGB: QUOR_ENTRY(argb_to_yv12, argbi_to_yv12, yv12_to_argb, yv12_to_argbi, false);
    case QUOR_CSP_BGR: QUOR_ENTRY(bgr_to_yv12, bgri_to_yv12, yv12_to_bgr, yv12_to_bgri, false);
    case QUOR_CSP_RGB: QUOR_ENTRY(rgb_to_yv12, rgbi_to_yv12, yv12_to_rgb, yv12_to_rgbi, false);
    case QUOR_CSP_RGB555: QUOR_ENTRY(rgb555_to_yv12, rgb555i_to_yv12, yv12_to_rgb555, yv12_to_rgb555i, false);
    case QUOR_CSP_RGB565: QUOR_ENTRY(rgb565_to_yv12, rgb565i_to_yv12, yv12_to_rgb565, yv12_to_rgb565i, false);
    default: return false;
  }
#undef QUOR_ENTRY
}

// Either side of a packed layout: its kernel, or the interlaced one, under the safe wrapper.
void run_packed(const PackedEntry& e, Image* image, void* packed, int stride, int width, int height,
                int edged_width, int csp, int flip, int interlacing) {
  // The kernel and the reference must be of the same kind, progressive or interlaced, or the tail
  // columns would pair other rows than the rest.
  PackedConvFn* kernel = interlacing ? *e.ikernel : *e.kernel;
  safe_packed_conv(static_cast<uint8_t*>(packed), stride, image->y, e.swap_chroma ? image->v : image->u,
                   e.swap_chroma ? image->u : image->v, edged_width, edged_width / 2, width, height, flip, kernel,
                   interlacing ? e.iref : e.ref, csp_bytes_per_pixel(csp), interlacing);
}

// Replicates the last column and row into the rest of the last macroblock column and row.
void pad_to_macroblocks(Image* image, int width, int height, int edged_width) {
  if (width <= 0 || height <= 0) return;
  const int w2 = edged_width / 2, cw = width / 2, ch = height / 2;
  if (width & 15) {
    // For width 100, p is 12 and columns 100 to 111 repeat column 99. In chroma, columns 50 to 55
    // repeat column 49. edged_width must be at least the width rounded up to 16.
    const int p = 16 - (width & 15);
    for (int r = 0; r < height; ++r) {
      uint8_t* row = image->y + static_cast<ptrdiff_t>(r) * edged_width;
      std::memset(row + width, row[width - 1], p);
    }
    // Without a chroma column there is nothing to repeat, and ru[cw - 1] would lie before the row.
    if (cw > 0) {
      for (int r = 0; r < ch; ++r) {
        uint8_t* ru = image->u + static_cast<ptrdiff_t>(r) * w2;
        uint8_t* rv = image->v + static_cast<ptrdiff_t>(r) * w2;
        std::memset(ru + cw, ru[cw - 1], p / 2);
        std::memset(rv + cw, rv[cw - 1], p / 2);
      }
    }
  }
  // This has to follow the column step: whole aligned rows are copied, so the bottom right corner
  // gets its values from the columns just padded. Height 1080 has q = 8, filling luma rows 1080 to
  // 1087 and chroma rows 540 to 543.
  if (height & 15) {
    const int q = 16 - (height & 15);
    const int aligned = (width + 15) & ~15;
    const uint8_t* last = image->y + static_cast<ptrdiff_t>(height - 1) * edged_width;
    for (int r = 0; r < q; ++r) std::memcpy(image->y + static_cast<ptrdiff_t>(height + r) * edged_width, last, aligned);
    if (ch > 0) {
      for (uint8_t* plane : {image->u, image->v}) {
        const uint8_t* clast = plane + static_cast<ptrdiff_t>(ch - 1) * w2;
        for (int r = 0; r < q / 2; ++r) std::memcpy(plane + static_cast<ptrdiff_t>(ch + r) * w2, clast, aligned / 2);
      }
    }
  }
}

}  // namespace

namespace {

// The planar layouts' three source planes and their strides.
struct PlanarSource {
  // The pointers refer to the caller's memory. In the fully planar layout u and v can be null,
  // which the plane copy turns into grey.
  const uint8_t *y, *u, *v;
  int y_stride, uv_stride;
};

bool planar_source(uint32_t code, void* const planes[4], const int32_t strides[4], int height, PlanarSource* out) {
  if (code == QUOR_CSP_PLANAR) {
    *out = PlanarSource{static_cast<const uint8_t*>(planes[0]), static_cast<const uint8_t*>(planes[1]),
                        static_cast<const uint8_t*>(planes[2]), strides[0], strides[1]};
    return true;
  }
  if (code != QUOR_CSP_I420 && code != QUOR_CSP_YV12) return false;
  const uint8_t* p = static_cast<const uint8_t*>(planes[0]);
  const int s = strides[0];
  // The chroma planes follow the luma directly: at stride 640 and height 480 they start at bytes
  // 307200 and 384000. height must be that of the whole picture, even when only a band is copied,
  // or both offsets would be wrong.
  const uint8_t* c1 = p + static_cast<ptrdiff_t>(s) * height;
  const uint8_t* c2 = c1 + static_cast<ptrdiff_t>(s / 2) * (height / 2);
  // YV12 stores V before U, so the first chroma plane in memory becomes v.
  if (code == QUOR_CSP_YV12) std::swap(c1, c2);
  *out = PlanarSource{p, c1, c2, s, s / 2};
  return true;
}

}  // namespace

int image_input(Image* image, int width, int height, int edged_width, void* const planes[4],
                const int32_t strides[4], int csp, int interlacing) {
  const uint32_t code = static_cast<uint32_t>(csp) & ~QUOR_CSP_VFLIP;
  const int flip = (static_cast<uint32_t>(csp) & QUOR_CSP_VFLIP) ? 1 : 0;
  PackedEntry e;
  PlanarSource src;
  // Packed layouts are tried first, then planar ones. The null code copies nothing but still
  // reaches the padding, which then works on what the image already holds, while an unknown code
  // returns -1 without changing the image.
  if (packed_entry(code, true, &e)) {
    run_packed(e, image, planes[0], strides[0], width, height, edged_width, csp, flip, interlacing);
  } else if (planar_source(code, planes, strides, height, &src)) {
    yv12_to_yv12(image->y, image->u, image->v, edged_width, edged_width / 2, src.y, src.u, src.v, src.y_stride,
                 src.uv_stride, width, height, flip);
  } else if (code != QUOR_CSP_NULL) {
    return -1;
  }
  pad_to_macroblocks(image, width, height, edged_width);
  return 0;
}

bool image_input_in_bands(int csp) {
  const uint32_t code = static_cast<uint32_t>(csp) & ~QUOR_CSP_VFLIP;
  // These are the codes planar_source accepts. A code that gives false here has to go through
  // image_input, as image_input_band would return without copying.
  return code == QUOR_CSP_PLANAR || code == QUOR_CSP_I420 || code == QUOR_CSP_YV12;
}

void image_input_band(Image* image, int width, int height, int edged_width, void* const planes[4],
                      const int32_t strides[4], int csp, int first, int end) {
  const uint32_t code = static_cast<uint32_t>(csp) & ~QUOR_CSP_VFLIP;
  const int flip = (static_cast<uint32_t>(csp) & QUOR_CSP_VFLIP) ? 1 : 0;
  PlanarSource src;
  // An empty band or a code that is not planar is ignored without an error.
  if (end <= first || !planar_source(code, planes, strides, height, &src)) return;
  const int w2 = edged_width / 2;
  // Destination rows first .. end - 1 come from the same rows, or from the mirrored ones.
  const int sy = flip ? height - end : first;
  // In a flipped picture of height 480, the band 32 to 48 reads luma rows 432 to 447 and chroma
  // rows 216 to 223. The copy reverses the order within the band, so row 32 receives source row
  // 447. first must be even, or the halved chroma bounds would leave rows out between bands.
  const int c_first = first / 2, c_end = end / 2, cy = flip ? height / 2 - c_end : c_first;
  auto at = [](const uint8_t* plane, int row, int stride) {
    // A null plane stays null, so the copy still recognises missing chroma.
    return plane ? plane + static_cast<ptrdiff_t>(row) * stride : nullptr;
  };
  yv12_to_yv12(image->y + static_cast<ptrdiff_t>(first) * edged_width, image->u + static_cast<ptrdiff_t>(c_first) * w2,
               image->v + static_cast<ptrdiff_t>(c_first) * w2, edged_width, w2, at(src.y, sy, src.y_stride),
               at(src.u, cy, src.uv_stride), at(src.v, cy, src.uv_stride), src.y_stride, src.uv_stride, width,
               end - first, flip);
}

void image_input_finish(Image* image, int width, int height, int edged_width) {
  // To be called once, after the last band: the padding repeats the final row and column, and the
  // bands do no padding of their own.
  pad_to_macroblocks(image, width, height, edged_width);
}

int image_output(Image* image, int width, int height, int edged_width, void* planes[4], int32_t strides[4],
                 int csp, int interlacing) {
  const uint32_t code = static_cast<uint32_t>(csp) & ~QUOR_CSP_VFLIP;
  const int flip = (static_cast<uint32_t>(csp) & QUOR_CSP_VFLIP) ? 1 : 0;
  const int w2 = edged_width / 2;
  PackedEntry e;
  // For packed output the image is the source and planes[0] the destination, although the helper
  // is the same as for input. Padding is not needed in this direction.
  if (packed_entry(code, false, &e)) {
    run_packed(e, image, planes[0], strides[0], width, height, edged_width, csp, flip, interlacing);
    return 0;
  }
  switch (code) {
    case QUOR_CSP_PLANAR:
      yv12_to_yv12(static_cast<uint8_t*>(planes[0]), static_cast<uint8_t*>(planes[1]),
                   static_cast<uint8_t*>(planes[2]), strides[0], strides[1], image->y, image->u, image->v,
                   edged_width, w2, width, height, flip);
      return 0;
    case QUOR_CSP_I420:
    case QUOR_CSP_YV12: {
      uint8_t* p = static_cast<uint8_t*>(planes[0]);
      const int s = strides[0];
      uint8_t* c1 = p + static_cast<ptrdiff_t>(s) * height;
      // The layout has to match planar_source, so that a picture written here can be read back
      // with the same code, stride and height.
      uint8_t* c2 = c1 + static_cast<ptrdiff_t>(s / 2) * (height / 2);
      if (code == QUOR_CSP_YV12) std::swap(c1, c2);
      yv12_to_yv12(p, c1, c2, s, s / 2, image->y, image->u, image->v, edged_width, w2, width, height, flip);
      return 0;
    }
    case QUOR_CSP_INTERNAL:
      // Nothing is copied: the caller receives pointers into the image itself, so later changes to
      // the image show through them. The flip bit has no effect here.
      planes[0] = image->y;
      planes[1] = image->u;
      planes[2] = image->v;
      strides[0] = edged_width;
      strides[1] = strides[2] = w2;
      return 0;
    // Both codes succeed without writing a sample or changing planes and strides.
    case QUOR_CSP_SLICE:
    case QUOR_CSP_NULL: return 0;
    default: return -1;
  }
}

}  // namespace quor
