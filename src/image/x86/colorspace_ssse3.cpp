// SSSE3 colour conversion of the 24-bit layout: byte shuffles unpack B G R triplets.
#include <tmmintrin.h>

#include <cstddef>

#include "image/colorspace.h"

// Converts between packed 24-bit pixels and planar YUV in both directions, using the include's
// kernels at 128-bit width. Macros and helpers are defined ahead of the include, and each exported
// function passes 3 bytes per pixel and its reference kernel.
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
// Has to stand before the include to affect its text; pshufb is an SSSE3 instruction, hence
// tmmintrin.h above.
#define QUOR_HAVE_PSHUFB 1

namespace quor {
namespace {
inline __m128i load16(const uint8_t* p, ptrdiff_t) { return QLOADU(p); }
inline void store16(uint8_t* p, ptrdiff_t, __m128i v) { QSTOREU(p, v); }
inline __m128i load_y(const uint8_t* p) { return QLOADU(p); }
inline void store_y(uint8_t* p, __m128i v) { QSTOREU(p, v); }
inline __m128i load_c(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// Writes 8 bytes only, so the bytes after them stay untouched.
inline void store_c(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
}  // namespace
}  // namespace quor

#include "image/x86/colorspace_simd.inc"

namespace quor {

void bgr_to_yv12_ssse3(uint8_t* x, int xs, uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs, int w, int h,
                       int f) {
  rgb_in(x, xs, y, u, v, ys, uvs, w, h, f, 3, true, bgr_to_yv12_c);
}
void yv12_to_bgr_ssse3(uint8_t* x, int xs, uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs, int w, int h,
                       int f) {
  rgb_out(x, xs, y, u, v, ys, uvs, w, h, f, 3, true, yv12_to_bgr_c);
}

}  // namespace quor
