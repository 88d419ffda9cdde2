// SSE2 colour conversion: 16 pixels per step; remaining columns go to the reference kernels.
#include <emmintrin.h>

#include <cstddef>

#include "image/colorspace.h"

// Builds SSE2 versions of the planar YUV conversions by giving shared kernel text a 128-bit
// vocabulary. The macros and the load and store helpers come before the include so that its text
// can use them, with one 128-bit lane per register. The exported functions then only select a
// layout through constant arguments and hand over the matching reference kernel.
#define QV __m128i
#define QL(op) _mm_##op
#define QLANES 1
#define QZERO() _mm_setzero_si128()
#define QAND _mm_and_si128
#define QOR _mm_or_si128
#define QCASTPS _mm_castsi128_ps
#define QCASTSI _mm_castps_si128
#define QLOADU(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#define QSTOREU(p, v) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v)
#define QBSRLI _mm_srli_si128
#define QBSLLI _mm_slli_si128

namespace quor {
namespace {
inline __m128i load16(const uint8_t* p, ptrdiff_t) { return QLOADU(p); }
inline void store16(uint8_t* p, ptrdiff_t, __m128i v) { QSTOREU(p, v); }
inline __m128i load_y(const uint8_t* p) { return QLOADU(p); }
inline void store_y(uint8_t* p, __m128i v) { QSTOREU(p, v); }
// Eight chroma samples go with sixteen luma samples, so only 8 bytes are read; the upper half of
// the register becomes zero.
inline __m128i load_c(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store_c(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
}  // namespace
}  // namespace quor

#include "image/x86/colorspace_simd.inc"

namespace quor {

// Both lists must keep the same order, since QUOR_PASS forwards the names that QUOR_ARGS declares.
#define QUOR_ARGS uint8_t *x, int xs, uint8_t *y, uint8_t *u, uint8_t *v, int ys, int uvs, int w, int h, int f
#define QUOR_PASS x, xs, y, u, v, ys, uvs, w, h, f

void yuyv_to_yv12_sse2(QUOR_ARGS) { yuv422_in(QUOR_PASS, false, yuyv_to_yv12_c); }
void uyvy_to_yv12_sse2(QUOR_ARGS) { yuv422_in(QUOR_PASS, true, uyvy_to_yv12_c); }
void yv12_to_yuyv_sse2(QUOR_ARGS) { yuv422_out(QUOR_PASS, false, yv12_to_yuyv_c); }
void yv12_to_uyvy_sse2(QUOR_ARGS) { yuv422_out(QUOR_PASS, true, yv12_to_uyvy_c); }
// Four bytes per pixel; the flag separates the two channel orders, true for bgra and false for
// rgba.
void bgra_to_yv12_sse2(QUOR_ARGS) { rgb_in(QUOR_PASS, 4, true, bgra_to_yv12_c); }
void rgba_to_yv12_sse2(QUOR_ARGS) { rgb_in(QUOR_PASS, 4, false, rgba_to_yv12_c); }
void yv12_to_bgra_sse2(QUOR_ARGS) { rgb_out(QUOR_PASS, 4, true, yv12_to_bgra_c); }
void yv12_to_rgba_sse2(QUOR_ARGS) { rgb_out(QUOR_PASS, 4, false, yv12_to_rgba_c); }

void yv12_to_yv12_sse2(uint8_t* y_dst, uint8_t* u_dst, uint8_t* v_dst, int y_dst_stride, int uv_dst_stride,
                       const uint8_t* y_src, const uint8_t* u_src, const uint8_t* v_src, int y_src_stride,
                       int uv_src_stride, int width, int height, int vflip) {
  planar_copy(y_dst, u_dst, v_dst, y_dst_stride, uv_dst_stride, y_src, u_src, v_src, y_src_stride, uv_src_stride,
              width, height, vflip);
}

}  // namespace quor
