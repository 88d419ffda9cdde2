// Colour-space conversion between the caller's layouts and the internal 4:2:0 picture.
#pragma once
#include <cstdint>

#include "image/image.h"

namespace quor {

// Packed kernels: the packed picture (x_ptr, x_stride in bytes), the three planes with their
// luma and chroma strides, the size and the bottom-up flag of the packed side. Input kernels
// read the packed picture and write the planes, output kernels the other way round. Widths are
// rounded up to even; rows are taken in pairs (progressive) or in fours (interlaced).
using PackedConvFn = void(uint8_t* x_ptr, int x_stride, uint8_t* y_ptr, uint8_t* u_ptr, uint8_t* v_ptr,
                          int y_stride, int uv_stride, int width, int height, int vflip);

// Planar 4:2:0 copy; null source chroma gives grey chroma. The flag reads the source bottom-up.
using PlanarCopyFn = void(uint8_t* y_dst, uint8_t* u_dst, uint8_t* v_dst, int y_dst_stride, int uv_dst_stride,
                          const uint8_t* y_src, const uint8_t* u_src, const uint8_t* v_src, int y_src_stride,
                          int uv_src_stride, int width, int height, int vflip);

extern PlanarCopyFn* yv12_to_yv12;
PlanarCopyFn yv12_to_yv12_c;

// X(name): every packed layout, input and output, progressive and interlaced.
#define QUOR_PACKED_KERNELS(X)                                                                       \
  X(yuyv_to_yv12) X(yuyvi_to_yv12) X(uyvy_to_yv12) X(uyvyi_to_yv12) X(bgra_to_yv12) X(bgrai_to_yv12) \
  X(abgr_to_yv12) X(abgri_to_yv12) X(rgba_to_yv12) X(rgbai_to_yv12) X(argb_to_yv12) X(argbi_to_yv12) \
  X(bgr_to_yv12) X(bgri_to_yv12) X(rgb_to_yv12) X(rgbi_to_yv12) X(rgb555_to_yv12) X(rgb555i_to_yv12)  \
  X(rgb565_to_yv12) X(rgb565i_to_yv12)                                                               \
  X(yv12_to_yuyv) X(yv12_to_yuyvi) X(yv12_to_uyvy) X(yv12_to_uyvyi) X(yv12_to_bgra) X(yv12_to_bgrai) \
  X(yv12_to_abgr) X(yv12_to_abgri) X(yv12_to_rgba) X(yv12_to_rgbai) X(yv12_to_argb) X(yv12_to_argbi) \
  X(yv12_to_bgr) X(yv12_to_bgri) X(yv12_to_rgb) X(yv12_to_rgbi) X(yv12_to_rgb555) X(yv12_to_rgb555i)  \
  X(yv12_to_rgb565) X(yv12_to_rgb565i)

#define QUOR_DECLARE_PACKED(name) \
  extern PackedConvFn* name;      \
  PackedConvFn name##_c;
QUOR_PACKED_KERNELS(QUOR_DECLARE_PACKED)
#undef QUOR_DECLARE_PACKED

#if QUOR_X86_SIMD
PlanarCopyFn yv12_to_yv12_sse2, yv12_to_yv12_avx2;
PackedConvFn yuyv_to_yv12_sse2, uyvy_to_yv12_sse2, yv12_to_yuyv_sse2, yv12_to_uyvy_sse2;
PackedConvFn bgra_to_yv12_sse2, rgba_to_yv12_sse2, yv12_to_bgra_sse2, yv12_to_rgba_sse2;
PackedConvFn bgr_to_yv12_ssse3, yv12_to_bgr_ssse3;
PackedConvFn yuyv_to_yv12_avx2, uyvy_to_yv12_avx2, yv12_to_yuyv_avx2, yv12_to_uyvy_avx2;
PackedConvFn bgra_to_yv12_avx2, rgba_to_yv12_avx2, yv12_to_bgra_avx2, yv12_to_rgba_avx2;
PackedConvFn bgr_to_yv12_avx2, yv12_to_bgr_avx2;
#endif

// Fixed-point BT.601 studio-range coefficients in units of 1/8192, indexed by the 8-bit sample.
extern int32_t RGB_Y_tab[256];
extern int32_t B_U_tab[256];
extern int32_t G_U_tab[256];
extern int32_t G_V_tab[256];
extern int32_t R_V_tab[256];

// Fills the five lookup tables.
void colorspace_init();
// Fills the conversion kernel pointers for the flag word and builds the lookup tables.
void colorspace_init_kernels(uint32_t flags);

// Runs kernel on the part of the width it can take without stepping past the packed rows and
// ref on the rest. Nothing happens for width 1, negative width or height 1.
void safe_packed_conv(uint8_t* x_ptr, int x_stride, uint8_t* y_ptr, uint8_t* u_ptr, uint8_t* v_ptr, int y_stride,
                      int uv_stride, int width, int height, int vflip, PackedConvFn* kernel, PackedConvFn* ref,
                      int bytes_per_pixel, int interlacing);

// Caller's picture (csp with QUOR_CSP_VFLIP for bottom-up) into the image; pads the image to whole
// macroblocks. 0, or -1 for a layout that cannot be read.
int image_input(Image* image, int width, int height, int edged_width, void* const planes[4],
                const int32_t strides[4], int csp, int interlacing);
// The image into the caller's picture; for QUOR_CSP_INTERNAL the image's own planes and strides
// are written into planes and strides. 0, or -1 for a layout that cannot be written.
int image_output(Image* image, int width, int height, int edged_width, void* planes[4], int32_t strides[4],
                 int csp, int interlacing);

// Bytes per pixel of a packed or RGB layout (flip bit ignored); 0 for planar and special codes.
int csp_bytes_per_pixel(int csp);

}  // namespace quor
