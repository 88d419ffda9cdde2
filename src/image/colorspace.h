// Colour-space conversion between the caller's layouts and the internal 4:2:0 picture.
#pragma once
#include <cstdint>

#include "image/image.h"
#include "kernel_module.h"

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

PlanarCopyFn yv12_to_yv12_c;

// X(name, PackedConvFn, name_c): every packed layout, input and output, progressive and interlaced.
#define QUOR_PACKED_KERNELS(X)                        \
  X(yuyv_to_yv12, PackedConvFn, yuyv_to_yv12_c)       \
  X(yuyvi_to_yv12, PackedConvFn, yuyvi_to_yv12_c)     \
  X(uyvy_to_yv12, PackedConvFn, uyvy_to_yv12_c)       \
  X(uyvyi_to_yv12, PackedConvFn, uyvyi_to_yv12_c)     \
  X(bgra_to_yv12, PackedConvFn, bgra_to_yv12_c)       \
  X(bgrai_to_yv12, PackedConvFn, bgrai_to_yv12_c)     \
  X(abgr_to_yv12, PackedConvFn, abgr_to_yv12_c)       \
  X(abgri_to_yv12, PackedConvFn, abgri_to_yv12_c)     \
  X(rgba_to_yv12, PackedConvFn, rgba_to_yv12_c)       \
  X(rgbai_to_yv12, PackedConvFn, rgbai_to_yv12_c)     \
  X(argb_to_yv12, PackedConvFn, argb_to_yv12_c)       \
  X(argbi_to_yv12, PackedConvFn, argbi_to_yv12_c)     \
  X(bgr_to_yv12, PackedConvFn, bgr_to_yv12_c)         \
  X(bgri_to_yv12, PackedConvFn, bgri_to_yv12_c)       \
  X(rgb_to_yv12, PackedConvFn, rgb_to_yv12_c)         \
  X(rgbi_to_yv12, PackedConvFn, rgbi_to_yv12_c)       \
  X(rgb555_to_yv12, PackedConvFn, rgb555_to_yv12_c)   \
  X(rgb555i_to_yv12, PackedConvFn, rgb555i_to_yv12_c) \
  X(rgb565_to_yv12, PackedConvFn, rgb565_to_yv12_c)   \
  X(rgb565i_to_yv12, PackedConvFn, rgb565i_to_yv12_c) \
  X(yv12_to_yuyv, PackedConvFn, yv12_to_yuyv_c)       \
  X(yv12_to_yuyvi, PackedConvFn, yv12_to_yuyvi_c)     \
  X(yv12_to_uyvy, PackedConvFn, yv12_to_uyvy_c)       \
  X(yv12_to_uyvyi, PackedConvFn, yv12_to_uyvyi_c)     \
  X(yv12_to_bgra, PackedConvFn, yv12_to_bgra_c)       \
  X(yv12_to_bgrai, PackedConvFn, yv12_to_bgrai_c)     \
  X(yv12_to_abgr, PackedConvFn, yv12_to_abgr_c)       \
  X(yv12_to_abgri, PackedConvFn, yv12_to_abgri_c)     \
  X(yv12_to_rgba, PackedConvFn, yv12_to_rgba_c)       \
  X(yv12_to_rgbai, PackedConvFn, yv12_to_rgbai_c)     \
  X(yv12_to_argb, PackedConvFn, yv12_to_argb_c)       \
  X(yv12_to_argbi, PackedConvFn, yv12_to_argbi_c)     \
  X(yv12_to_bgr, PackedConvFn, yv12_to_bgr_c)         \
  X(yv12_to_bgri, PackedConvFn, yv12_to_bgri_c)       \
  X(yv12_to_rgb, PackedConvFn, yv12_to_rgb_c)         \
  X(yv12_to_rgbi, PackedConvFn, yv12_to_rgbi_c)       \
  X(yv12_to_rgb555, PackedConvFn, yv12_to_rgb555_c)   \
  X(yv12_to_rgb555i, PackedConvFn, yv12_to_rgb555i_c) \
  X(yv12_to_rgb565, PackedConvFn, yv12_to_rgb565_c)   \
  X(yv12_to_rgb565i, PackedConvFn, yv12_to_rgb565i_c)

#define QUOR_DECLARE_PACKED(name, Fn, reference) Fn reference;
QUOR_PACKED_KERNELS(QUOR_DECLARE_PACKED)
#undef QUOR_DECLARE_PACKED

#define QUOR_COLORSPACE_KERNELS(X)              \
  X(yv12_to_yv12, PlanarCopyFn, yv12_to_yv12_c) \
  QUOR_PACKED_KERNELS(X)
QUOR_KERNEL_MODULE(colorspace, QUOR_COLORSPACE_KERNELS)

#if QUOR_X86_SIMD
PlanarCopyFn yv12_to_yv12_sse2, yv12_to_yv12_avx2;
PackedConvFn yuyv_to_yv12_sse2, uyvy_to_yv12_sse2, yv12_to_yuyv_sse2, yv12_to_uyvy_sse2;
PackedConvFn bgra_to_yv12_sse2, rgba_to_yv12_sse2, yv12_to_bgra_sse2, yv12_to_rgba_sse2;
PackedConvFn bgr_to_yv12_ssse3, yv12_to_bgr_ssse3;
PackedConvFn yuyv_to_yv12_avx2, uyvy_to_yv12_avx2, yv12_to_yuyv_avx2, yv12_to_uyvy_avx2;
PackedConvFn bgra_to_yv12_avx2, rgba_to_yv12_avx2, yv12_to_bgra_avx2, yv12_to_rgba_avx2;
PackedConvFn bgr_to_yv12_avx2, yv12_to_bgr_avx2;
#endif
#if QUOR_ARM_SIMD
// The planar copy keeps its reference: the C library's memcpy moves rows in fewer instructions.
PackedConvFn yuyv_to_yv12_neon, yuyvi_to_yv12_neon, uyvy_to_yv12_neon, uyvyi_to_yv12_neon;
PackedConvFn bgra_to_yv12_neon, bgrai_to_yv12_neon, abgr_to_yv12_neon, abgri_to_yv12_neon;
PackedConvFn rgba_to_yv12_neon, rgbai_to_yv12_neon, argb_to_yv12_neon, argbi_to_yv12_neon;
PackedConvFn bgr_to_yv12_neon, bgri_to_yv12_neon, rgb_to_yv12_neon, rgbi_to_yv12_neon;
PackedConvFn yv12_to_yuyv_neon, yv12_to_yuyvi_neon, yv12_to_uyvy_neon, yv12_to_uyvyi_neon;
PackedConvFn yv12_to_bgra_neon, yv12_to_bgrai_neon, yv12_to_abgr_neon, yv12_to_abgri_neon;
PackedConvFn yv12_to_rgba_neon, yv12_to_rgbai_neon, yv12_to_argb_neon, yv12_to_argbi_neon;
PackedConvFn yv12_to_bgr_neon, yv12_to_bgri_neon, yv12_to_rgb_neon, yv12_to_rgbi_neon;
#endif

// Fixed-point BT.601 studio-range coefficients in units of 1/8192, indexed by the 8-bit sample.
extern int32_t RGB_Y_tab[256];
extern int32_t B_U_tab[256];
extern int32_t G_U_tab[256];
extern int32_t G_V_tab[256];
extern int32_t R_V_tab[256];

// Fills the five lookup tables.
void colorspace_init();
// Assigns the conversion variants the flag word allows (the references are in place).
void colorspace_select(uint32_t flags);

// Runs kernel on the part of the width it can take without stepping past the packed rows and
// ref on the rest. Nothing happens for width 1, negative width or height 1.
void safe_packed_conv(uint8_t* x_ptr, int x_stride, uint8_t* y_ptr, uint8_t* u_ptr, uint8_t* v_ptr, int y_stride,
                      int uv_stride, int width, int height, int vflip, PackedConvFn* kernel, PackedConvFn* ref,
                      int bytes_per_pixel, int interlacing);

// Caller's picture (csp with QUOR_CSP_VFLIP for bottom-up) into the image; pads the image to whole
// macroblocks. 0, or -1 for a layout that cannot be read.
int image_input(Image* image, int width, int height, int edged_width, void* const planes[4],
                const int32_t strides[4], int csp, int interlacing);
// Whether image_input of the layout can be split into bands of rows: image_input_band for bands
// whose first rows are even and that tile 0 .. height, then image_input_finish, write the same.
bool image_input_in_bands(int csp);
void image_input_band(Image* image, int width, int height, int edged_width, void* const planes[4],
                      const int32_t strides[4], int csp, int first, int end);
void image_input_finish(Image* image, int width, int height, int edged_width);
// The image into the caller's picture; for QUOR_CSP_INTERNAL the image's own planes and strides
// are written into planes and strides. 0, or -1 for a layout that cannot be written.
int image_output(Image* image, int width, int height, int edged_width, void* planes[4], int32_t strides[4],
                 int csp, int interlacing);

// Bytes per pixel of a packed or RGB layout (flip bit ignored); 0 for planar and special codes.
int csp_bytes_per_pixel(int csp);
// Checks that everything an output layout writes through is present and wide enough for a
// picture `width` samples wide: 0, QUOR_E_FAILED (missing plane, negative or narrow stride) or
// QUOR_E_BAD_FORMAT (unknown layout).
int check_output_planes(const picture_planes& out, int width);

}  // namespace quor
