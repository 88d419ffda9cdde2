// SSE2 block transfers. Two 8-byte rows share one register (movq + movhps), so every vector
// operation works on 16 bytes; the coefficient side is always a full 16-byte row pair.
#include <emmintrin.h>

#include <cstring>

#include "utils/mem_transfer.h"

namespace quor {

namespace {
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// Row p0 in the low half, row p1 in the high half.
inline __m128i load8x2(const uint8_t* p0, const uint8_t* p1) {
  return _mm_castps_si128(_mm_loadh_pi(_mm_castsi128_ps(load8(p0)), reinterpret_cast<const __m64*>(p1)));
}
inline void store8x2(uint8_t* p0, uint8_t* p1, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p0), v);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p1), _mm_castsi128_ps(v));
}
inline __m128i load16(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Residual rows cur - pred of a row pair, as two rows of 16-bit values.
inline void sub_rows(int16_t* dct, __m128i c, __m128i p) {
  const __m128i zero = _mm_setzero_si128();
  store16(dct, _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(p, zero)));
  store16(dct + 8, _mm_sub_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(p, zero)));
}
}  // namespace

void transfer_8to16copy_sse2(int16_t* dst, const uint8_t* src, int stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; r += 2, src += 2 * stride, dst += 16) {
    __m128i v = load8x2(src, src + stride);
    store16(dst, _mm_unpacklo_epi8(v, zero));
    store16(dst + 8, _mm_unpackhi_epi8(v, zero));
  }
}

void transfer_16to8copy_sse2(uint8_t* dst, const int16_t* src, int stride) {
  for (int r = 0; r < 8; r += 2, dst += 2 * stride, src += 16)
    store8x2(dst, dst + stride, _mm_packus_epi16(load16(src), load16(src + 8)));  // packus clips
}

void transfer_8to16sub_sse2(int16_t* dct, uint8_t* cur, const uint8_t* ref, int stride) {
  for (int r = 0; r < 8; r += 2, cur += 2 * stride, ref += 2 * stride, dct += 16) {
    __m128i c = load8x2(cur, cur + stride), p = load8x2(ref, ref + stride);
    sub_rows(dct, c, p);
    store8x2(cur, cur + stride, p);
  }
}

void transfer_8to16subro_sse2(int16_t* dct, const uint8_t* cur, const uint8_t* ref, int stride) {
  for (int r = 0; r < 8; r += 2, cur += 2 * stride, ref += 2 * stride, dct += 16)
    sub_rows(dct, load8x2(cur, cur + stride), load8x2(ref, ref + stride));
}

void transfer_8to16sub2_sse2(int16_t* dct, uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  for (int r = 0; r < 8; r += 2, cur += 2 * stride, ref1 += 2 * stride, ref2 += 2 * stride, dct += 16) {
    // pavgb is (a + b + 1) >> 1, the two-reference prediction.
    __m128i p = _mm_avg_epu8(load8x2(ref1, ref1 + stride), load8x2(ref2, ref2 + stride));
    sub_rows(dct, load8x2(cur, cur + stride), p);
    store8x2(cur, cur + stride, p);
  }
}

void transfer_8to16sub2ro_sse2(int16_t* dct, const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2,
                               int stride) {
  for (int r = 0; r < 8; r += 2, cur += 2 * stride, ref1 += 2 * stride, ref2 += 2 * stride, dct += 16)
    sub_rows(dct, load8x2(cur, cur + stride),
             _mm_avg_epu8(load8x2(ref1, ref1 + stride), load8x2(ref2, ref2 + stride)));
}

void transfer_16to8add_sse2(uint8_t* dst, const int16_t* src, int stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; r += 2, dst += 2 * stride, src += 16) {
    __m128i d = load8x2(dst, dst + stride);
    // Wrapping 16-bit add, then clip: the same as the reference's 16-bit sum.
    __m128i a = _mm_add_epi16(_mm_unpacklo_epi8(d, zero), load16(src));
    __m128i b = _mm_add_epi16(_mm_unpackhi_epi8(d, zero), load16(src + 8));
    store8x2(dst, dst + stride, _mm_packus_epi16(a, b));
  }
}

// Plain copies are bound by one load and one store per row; 64-bit integer moves need no
// vector unit at all.
void transfer8x8_copy_sse2(uint8_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 8; ++r, dst += stride, src += stride) {
    uint64_t v;
    std::memcpy(&v, src, 8);
    std::memcpy(dst, &v, 8);
  }
}

void transfer16x16_copy_sse2(uint8_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 16; ++r, dst += stride, src += stride)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

void transfer8x4_copy_sse2(uint8_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 4; ++r, dst += stride, src += stride) {
    uint64_t v;
    std::memcpy(&v, src, 8);
    std::memcpy(dst, &v, 8);
  }
}

}  // namespace quor
