// AVX2 colour conversion: each 128-bit lane carries its own 16-pixel block, so one step
// converts 32 pixels with the same in-lane arithmetic as the 128-bit variants.
#include <immintrin.h>

#include <cstddef>

#include "image/colorspace.h"

// These macros must stand before the include of colorspace_simd.inc, since included text can use
// only macros defined by then.
#define QV __m256i
#define QL(op) _mm256_##op
#define QLANES 2
#define QZERO() _mm256_setzero_si256()
#define QAND _mm256_and_si256
#define QOR _mm256_or_si256
#define QCASTPS _mm256_castsi256_ps
#define QCASTSI _mm256_castps_si256
#define QLOADU(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
#define QSTOREU(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v)
// Both byte shifts work within each 128-bit lane, so no byte crosses from one block into the
// other.
#define QBSRLI _mm256_srli_si256
#define QBSLLI _mm256_slli_si256
#define QUOR_HAVE_PSHUFB 1

namespace quor {
namespace {
inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store128(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Lane 0 from p, lane 1 from p + lane_step (the same place in the second block).
inline __m256i load16(const uint8_t* p, ptrdiff_t lane_step) {
  // The cast leaves the upper lane undefined; the insert then fills it.
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(p)), load128(p + lane_step), 1);
}
// Lane 1 is stored second, so with a lane_step below 16 it overwrites the tail of lane 0.
inline void store16(uint8_t* p, ptrdiff_t lane_step, __m256i v) {
  store128(p, _mm256_castsi256_si128(v));
  store128(p + lane_step, _mm256_extracti128_si256(v, 1));
}
// Luma of the two blocks is contiguous, so one plain load puts bytes 0-15 in lane 0 and 16-31 in
// lane 1.
inline __m256i load_y(const uint8_t* p) { return QLOADU(p); }
inline void store_y(uint8_t* p, __m256i v) { QSTOREU(p, v); }
// Chroma bytes 0-7 to the low half of lane 0, 8-15 to the low half of lane 1.
inline __m256i load_c(const uint8_t* p) {
  // The selector uses only the two loaded quadwords, never the undefined upper half. Each lane
  // ends up with its eight bytes twice.
  return _mm256_permute4x64_epi64(_mm256_castsi128_si256(load128(p)), _MM_SHUFFLE(1, 1, 0, 0));
}
inline void store_c(uint8_t* p, __m256i v) {
  // Reverses load_c: the low halves of both lanes are joined into 16 contiguous bytes, and the
  // high halves are not stored.
  store128(p, _mm256_castsi256_si128(_mm256_permute4x64_epi64(v, _MM_SHUFFLE(3, 1, 2, 0))));
}
}  // namespace
}  // namespace quor

#include "image/x86/colorspace_simd.inc"

namespace quor {

// The two lists must keep the same names and order, because QUOR_PASS forwards the parameters that
// QUOR_ARGS declares.
#define QUOR_ARGS uint8_t *x, int xs, uint8_t *y, uint8_t *u, uint8_t *v, int ys, int uvs, int w, int h, int f
#define QUOR_PASS x, xs, y, u, v, ys, uvs, w, h, f

void yuyv_to_yv12_avx2(QUOR_ARGS) { yuv422_in(QUOR_PASS, false, yuyv_to_yv12_c); }
void uyvy_to_yv12_avx2(QUOR_ARGS) { yuv422_in(QUOR_PASS, true, uyvy_to_yv12_c); }
void yv12_to_yuyv_avx2(QUOR_ARGS) { yuv422_out(QUOR_PASS, false, yv12_to_yuyv_c); }
void yv12_to_uyvy_avx2(QUOR_ARGS) { yuv422_out(QUOR_PASS, true, yv12_to_uyvy_c); }
// The number is the bytes per pixel, and the flag is true for the forms with blue first.
void bgra_to_yv12_avx2(QUOR_ARGS) { rgb_in(QUOR_PASS, 4, true, bgra_to_yv12_c); }
void rgba_to_yv12_avx2(QUOR_ARGS) { rgb_in(QUOR_PASS, 4, false, rgba_to_yv12_c); }
void bgr_to_yv12_avx2(QUOR_ARGS) { rgb_in(QUOR_PASS, 3, true, bgr_to_yv12_c); }
void yv12_to_bgra_avx2(QUOR_ARGS) { rgb_out(QUOR_PASS, 4, true, yv12_to_bgra_c); }
void yv12_to_rgba_avx2(QUOR_ARGS) { rgb_out(QUOR_PASS, 4, false, yv12_to_rgba_c); }
void yv12_to_bgr_avx2(QUOR_ARGS) { rgb_out(QUOR_PASS, 3, true, yv12_to_bgr_c); }

void yv12_to_yv12_avx2(uint8_t* y_dst, uint8_t* u_dst, uint8_t* v_dst, int y_dst_stride, int uv_dst_stride,
                       const uint8_t* y_src, const uint8_t* u_src, const uint8_t* v_src, int y_src_stride,
                       int uv_src_stride, int width, int height, int vflip) {
  planar_copy(y_dst, u_dst, v_dst, y_dst_stride, uv_dst_stride, y_src, u_src, v_src, y_src_stride, uv_src_stride,
              width, height, vflip);
}

}  // namespace quor
