// AVX2 block transfers. A row pair of pixels (movq + movhps) widens with one vpmovzxbw into a
// 256-bit register that holds the same two rows of the coefficient block, so the coefficient side
// moves 32 bytes per access.
#include <immintrin.h>

#include "utils/mem_transfer.h"

namespace quor {

namespace {
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load8x2(const uint8_t* p0, const uint8_t* p1) {
  return _mm_castps_si128(_mm_loadh_pi(_mm_castsi128_ps(load8(p0)), reinterpret_cast<const __m64*>(p1)));
}
inline void store8x2(uint8_t* p0, uint8_t* p1, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p0), v);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p1), _mm_castsi128_ps(v));
}
// Rows p and p + stride as 16 unsigned 16-bit values.
inline __m256i widen2(const uint8_t* p, int stride) { return _mm256_cvtepu8_epi16(load8x2(p, p + stride)); }
inline __m256i load32(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store32(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
}  // namespace

void transfer_8to16copy_avx2(int16_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 8; r += 2, src += 2 * stride, dst += 16) store32(dst, widen2(src, stride));
}

void transfer_16to8copy_avx2(uint8_t* dst, const int16_t* src, int stride) {
  for (int r = 0; r < 8; r += 4, dst += 4 * stride, src += 32) {
    // Rows 0 1 | 2 3 packed per 128-bit lane: low lane holds rows 0 and 2, high lane 1 and 3.
    __m256i p = _mm256_packus_epi16(load32(src), load32(src + 16));
    __m128i lo = _mm256_castsi256_si128(p), hi = _mm256_extracti128_si256(p, 1);
    store8x2(dst, dst + 2 * stride, lo);
    store8x2(dst + stride, dst + 3 * stride, hi);
  }
}

void transfer_8to16sub_avx2(int16_t* dct, uint8_t* cur, const uint8_t* ref, int stride) {
  for (int r = 0; r < 8; r += 2, cur += 2 * stride, ref += 2 * stride, dct += 16) {
    __m128i c = load8x2(cur, cur + stride), p = load8x2(ref, ref + stride);
    store32(dct, _mm256_sub_epi16(_mm256_cvtepu8_epi16(c), _mm256_cvtepu8_epi16(p)));
    store8x2(cur, cur + stride, p);
  }
}

void transfer_8to16subro_avx2(int16_t* dct, const uint8_t* cur, const uint8_t* ref, int stride) {
  for (int r = 0; r < 8; r += 2, cur += 2 * stride, ref += 2 * stride, dct += 16)
    store32(dct, _mm256_sub_epi16(widen2(cur, stride), widen2(ref, stride)));
}

void transfer_8to16sub2_avx2(int16_t* dct, uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  for (int r = 0; r < 8; r += 2, cur += 2 * stride, ref1 += 2 * stride, ref2 += 2 * stride, dct += 16) {
    // pavgb is (a + b + 1) >> 1, the two-reference prediction.
    __m128i p = _mm_avg_epu8(load8x2(ref1, ref1 + stride), load8x2(ref2, ref2 + stride));
    store32(dct, _mm256_sub_epi16(widen2(cur, stride), _mm256_cvtepu8_epi16(p)));
    store8x2(cur, cur + stride, p);
  }
}

void transfer_8to16sub2ro_avx2(int16_t* dct, const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2,
                               int stride) {
  for (int r = 0; r < 8; r += 2, cur += 2 * stride, ref1 += 2 * stride, ref2 += 2 * stride, dct += 16) {
    __m128i p = _mm_avg_epu8(load8x2(ref1, ref1 + stride), load8x2(ref2, ref2 + stride));
    store32(dct, _mm256_sub_epi16(widen2(cur, stride), _mm256_cvtepu8_epi16(p)));
  }
}

void transfer_16to8add_avx2(uint8_t* dst, const int16_t* src, int stride) {
  for (int r = 0; r < 8; r += 4, dst += 4 * stride, src += 32) {
    // Wrapping 16-bit add, then clip with packus: the same as the reference's 16-bit sum.
    __m256i a = _mm256_add_epi16(widen2(dst, stride), load32(src));
    __m256i b = _mm256_add_epi16(widen2(dst + 2 * stride, stride), load32(src + 16));
    __m256i p = _mm256_packus_epi16(a, b);  // low lane rows 0 and 2, high lane rows 1 and 3
    store8x2(dst, dst + 2 * stride, _mm256_castsi256_si128(p));
    store8x2(dst + stride, dst + 3 * stride, _mm256_extracti128_si256(p, 1));
  }
}

}  // namespace quor
