/*
 * Moves pixels between 8-bit rows and 8x8 blocks of 16-bit values with plain loops, and switches
 * the kernel pointers to SIMD versions at run time. Towards the coefficients a block is widened or
 * has a prediction subtracted; on the way back values are clipped to a byte, either alone or after
 * being added to the pixels already in dst. The sub forms leave the prediction in the pixel block,
 * which is what transfer_16to8add needs there later. mem_transfer_select must run before callers
 * can get a SIMD variant through those pointers.
 */
#include "utils/mem_transfer.h"

#include "quor.h"

namespace quor {

namespace {
// Takes int so that out-of-range values are still visible here; a bare cast to uint8_t would turn
// 256 into 0 and -1 into 255.
inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
}  // namespace

void transfer_8to16copy_c(int16_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) dst[8 * r + c] = src[r * stride + c];
}

void transfer_16to8copy_c(uint8_t* dst, const int16_t* src, int stride) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) dst[r * stride + c] = clip255(src[8 * r + c]);
}

// With cur 100 and ref 130, dct gets -30 and cur becomes 130; transfer_16to8add on that pair gives
// 100 again.
void transfer_8to16sub_c(int16_t* dct, uint8_t* cur, const uint8_t* ref, int stride) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const int i = r * stride + c;
      dct[8 * r + c] = static_cast<int16_t>(cur[i] - ref[i]);
      // Must follow the subtraction, which still needs the source pixel.
      cur[i] = ref[i];
    }
}

// Leaves cur untouched, for callers that still need the source pixels.
void transfer_8to16subro_c(int16_t* dct, const uint8_t* cur, const uint8_t* ref, int stride) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const int i = r * stride + c;
      dct[8 * r + c] = static_cast<int16_t>(cur[i] - ref[i]);
    }
}

void transfer_8to16sub2_c(int16_t* dct, uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const int i = r * stride + c;
      // The operands promote to int, so a sum of up to 511 cannot overflow; halves round up, so 10
      // and 13 give 12.
      const int p = (ref1[i] + ref2[i] + 1) >> 1;
      dct[8 * r + c] = static_cast<int16_t>(cur[i] - p);
      cur[i] = static_cast<uint8_t>(p);
    }
}

void transfer_8to16sub2ro_c(int16_t* dct, const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2,
                            int stride) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const int i = r * stride + c;
      dct[8 * r + c] = static_cast<int16_t>(cur[i] - ((ref1[i] + ref2[i] + 1) >> 1));
    }
}

void transfer_16to8add_c(uint8_t* dst, const int16_t* src, int stride) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const int i = r * stride + c;
      // The decoder's reconstruction is defined with a 16-bit sum (wrapping on extreme residuals).
      const int16_t sum = static_cast<int16_t>(dst[i] + src[8 * r + c]);
      // 200 + 100 clips to 255, but 255 + 32767 has already wrapped to -32514 and gives 0, as it
      // does in the SIMD versions.
      dst[i] = clip255(sum);
    }
}

void transfer8x8_copy_c(uint8_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) dst[r * stride + c] = src[r * stride + c];
}

void transfer8x4_copy_c(uint8_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 8; ++c) dst[r * stride + c] = src[r * stride + c];
}

void transfer16x16_copy_c(uint8_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) dst[r * stride + c] = src[r * stride + c];
}

void mem_transfer_select(uint32_t flags) {
#if QUOR_X86_SIMD
  // The blocks run from older to newer sets: with both flags the AVX2 assignments below replace
  // seven of these ten.
  if (flags & QUOR_PROC_SSE2) {
    transfer_8to16copy = transfer_8to16copy_sse2;
    transfer_16to8copy = transfer_16to8copy_sse2;
    transfer_8to16sub = transfer_8to16sub_sse2;
    transfer_8to16subro = transfer_8to16subro_sse2;
    transfer_8to16sub2 = transfer_8to16sub2_sse2;
    transfer_8to16sub2ro = transfer_8to16sub2ro_sse2;
    transfer_16to8add = transfer_16to8add_sse2;
    transfer8x8_copy = transfer8x8_copy_sse2;
    transfer8x4_copy = transfer8x4_copy_sse2;
    transfer16x16_copy = transfer16x16_copy_sse2;
  }
  // The plain copies keep their SSE2 form: one load and one store per row either way.
  if (flags & QUOR_PROC_AVX2) {
    transfer_8to16copy = transfer_8to16copy_avx2;
    transfer_16to8copy = transfer_16to8copy_avx2;
    transfer_8to16sub = transfer_8to16sub_avx2;
    transfer_8to16subro = transfer_8to16subro_avx2;
    transfer_8to16sub2 = transfer_8to16sub2_avx2;
    transfer_8to16sub2ro = transfer_8to16sub2ro_avx2;
    transfer_16to8add = transfer_16to8add_avx2;
  }
#elif QUOR_ARM_SIMD
  // Without the flag nothing is assigned, so the pointers keep their current functions.
  if (flags & QUOR_PROC_NEON) {
    transfer_8to16copy = transfer_8to16copy_neon;
    transfer_16to8copy = transfer_16to8copy_neon;
    transfer_8to16sub = transfer_8to16sub_neon;
    transfer_8to16subro = transfer_8to16subro_neon;
    transfer_8to16sub2 = transfer_8to16sub2_neon;
    transfer_8to16sub2ro = transfer_8to16sub2ro_neon;
    transfer_16to8add = transfer_16to8add_neon;
    transfer8x8_copy = transfer8x8_copy_neon;
    transfer8x4_copy = transfer8x4_copy_neon;
    transfer16x16_copy = transfer16x16_copy_neon;
  }
#else
  (void)flags;
#endif
}

}  // namespace quor
