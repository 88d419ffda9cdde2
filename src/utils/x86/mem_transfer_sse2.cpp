// SSE2 block transfers. Rows are 8 bytes, loaded and stored with 64-bit moves.
#include <emmintrin.h>

#include "utils/mem_transfer.h"

namespace quor {

namespace {
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline __m128i load16(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
}  // namespace

void transfer_8to16copy_sse2(int16_t* dst, const uint8_t* src, int stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; r += 2) {
    __m128i a = load8(src + r * stride), b = load8(src + (r + 1) * stride);
    store16(dst + 8 * r, _mm_unpacklo_epi8(a, zero));
    store16(dst + 8 * r + 8, _mm_unpacklo_epi8(b, zero));
  }
}

void transfer_16to8copy_sse2(uint8_t* dst, const int16_t* src, int stride) {
  for (int r = 0; r < 8; r += 2) {
    __m128i p = _mm_packus_epi16(load16(src + 8 * r), load16(src + 8 * r + 8));
    store8(dst + r * stride, p);
    store8(dst + (r + 1) * stride, _mm_srli_si128(p, 8));
  }
}

void transfer_8to16sub_sse2(int16_t* dct, uint8_t* cur, const uint8_t* ref, int stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r) {
    __m128i c = load8(cur + r * stride), p = load8(ref + r * stride);
    store16(dct + 8 * r, _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(p, zero)));
    store8(cur + r * stride, p);
  }
}

void transfer_8to16subro_sse2(int16_t* dct, const uint8_t* cur, const uint8_t* ref, int stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r) {
    __m128i c = load8(cur + r * stride), p = load8(ref + r * stride);
    store16(dct + 8 * r, _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(p, zero)));
  }
}

namespace {
// Residual of two rows against the rounded-up average of the references; returns the prediction.
inline __m128i sub2_rows(int16_t* dct, const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i c = _mm_unpacklo_epi64(load8(cur), load8(cur + stride));
  __m128i p = _mm_avg_epu8(_mm_unpacklo_epi64(load8(ref1), load8(ref1 + stride)),
                           _mm_unpacklo_epi64(load8(ref2), load8(ref2 + stride)));  // (a + b + 1) >> 1
  store16(dct, _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(p, zero)));
  store16(dct + 8, _mm_sub_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(p, zero)));
  return p;
}
}  // namespace

void transfer_8to16sub2_sse2(int16_t* dct, uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  for (int r = 0; r < 8; r += 2) {
    const int o = r * stride;
    __m128i p = sub2_rows(dct + 8 * r, cur + o, ref1 + o, ref2 + o, stride);
    store8(cur + o, p);
    store8(cur + o + stride, _mm_srli_si128(p, 8));
  }
}

void transfer_8to16sub2ro_sse2(int16_t* dct, const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2,
                               int stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r) {
    const int o = r * stride;
    __m128i p = _mm_avg_epu8(load8(ref1 + o), load8(ref2 + o));
    store16(dct + 8 * r, _mm_sub_epi16(_mm_unpacklo_epi8(load8(cur + o), zero), _mm_unpacklo_epi8(p, zero)));
  }
}

void transfer_16to8add_sse2(uint8_t* dst, const int16_t* src, int stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; r += 2) {
    uint8_t* d0 = dst + r * stride;
    uint8_t* d1 = d0 + stride;
    // Wrapping 16-bit add, then clip: the same as the reference's 16-bit sum.
    __m128i a = _mm_add_epi16(_mm_unpacklo_epi8(load8(d0), zero), load16(src + 8 * r));
    __m128i b = _mm_add_epi16(_mm_unpacklo_epi8(load8(d1), zero), load16(src + 8 * r + 8));
    __m128i p = _mm_packus_epi16(a, b);
    store8(d0, p);
    store8(d1, _mm_srli_si128(p, 8));
  }
}

void transfer8x8_copy_sse2(uint8_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 8; ++r) store8(dst + r * stride, load8(src + r * stride));
}

void transfer8x4_copy_sse2(uint8_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 4; ++r) store8(dst + r * stride, load8(src + r * stride));
}

}  // namespace quor
