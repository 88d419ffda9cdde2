/*
 * Computes half-sample, six-tap and averaged predictions and selects processor-specific variants
 * of them. Source and destination share one stride throughout. Where a rounding argument is used,
 * 1 lowers the bias so that exact halves go down instead of up. The add forms average their result
 * into dst, so a first prediction must already be there; the others overwrite it.
 * interpolate8x8_select replaces function pointers by processor flag and leaves the rest as they
 * were.
 */
#include "mc/interpolate8x8.h"

#include <cstddef>

#include "quor.h"

namespace quor {

namespace {
inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline void halfpel_h(uint8_t* dst, const uint8_t* src, int stride, int rounding, int rows, int cols = 8) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // s[1] reaches one column past the block, so cols + 1 source columns must be readable.
      // Samples 3 and 4 give 4 with rounding 0 and 3 with rounding 1.
      const uint8_t* s = src + y * stride + x;
      dst[y * stride + x] = static_cast<uint8_t>((s[0] + s[1] + 1 - rounding) >> 1);
    }
}

inline void halfpel_v(uint8_t* dst, const uint8_t* src, int stride, int rounding, int rows, int cols = 8) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Here the extra samples are the row below the block, so rows + 1 source rows are read.
      const uint8_t* s = src + y * stride + x;
      dst[y * stride + x] = static_cast<uint8_t>((s[0] + s[stride] + 1 - rounding) >> 1);
    }
}

inline void halfpel_hv(uint8_t* dst, const uint8_t* src, int stride, int rounding, int rows, int cols = 8) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const uint8_t* s = src + y * stride + x;
      // The four samples are rounded once. With rounding 0, samples 0, 1, 0, 0 give 3 >> 2 = 0,
      // while averaging the two row averages 1 and 0 would give 1.
      dst[y * stride + x] = static_cast<uint8_t>((s[0] + s[1] + s[stride] + s[stride + 1] + 2 - rounding) >> 2);
    }
}
}  // namespace

void interpolate8x8_halfpel_h_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_h(dst, src, stride, rounding, 8);
}
void interpolate8x8_halfpel_v_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_v(dst, src, stride, rounding, 8);
}
void interpolate8x8_halfpel_hv_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_hv(dst, src, stride, rounding, 8);
}
void interpolate16x16_halfpel_h_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_h(dst, src, stride, rounding, 16, 16);
}
void interpolate16x16_halfpel_v_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_v(dst, src, stride, rounding, 16, 16);
}
void interpolate16x16_halfpel_hv_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_hv(dst, src, stride, rounding, 16, 16);
}
void interpolate8x4_halfpel_h_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_h(dst, src, stride, rounding, 4);
}
void interpolate8x4_halfpel_v_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_v(dst, src, stride, rounding, 4);
}
void interpolate8x4_halfpel_hv_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  halfpel_hv(dst, src, stride, rounding, 4);
}

// Rounds up whatever the rounding argument says: 3 and 4 give 4.
void interpolate8x8_halfpel_add_c(uint8_t* dst, const uint8_t* src, int stride, int /*rounding*/) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      uint8_t& d = dst[y * stride + x];
      d = static_cast<uint8_t>((d + src[y * stride + x] + 1) >> 1);
    }
}

void interpolate8x8_halfpel_h_add_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint8_t* s = src + y * stride + x;
      uint8_t& d = dst[y * stride + x];
      // rounding reaches only the inner average; the outer one rounds up. With d = 10, samples 3
      // and 4 and rounding 1, the inner value is 3 and the result 14 >> 1 = 7.
      d = static_cast<uint8_t>((d + ((s[0] + s[1] + 1 - rounding) >> 1) + 1) >> 1);
    }
}

void interpolate8x8_halfpel_v_add_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint8_t* s = src + y * stride + x;
      uint8_t& d = dst[y * stride + x];
      d = static_cast<uint8_t>((d + ((s[0] + s[stride] + 1 - rounding) >> 1) + 1) >> 1);
    }
}

void interpolate8x8_halfpel_hv_add_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint8_t* s = src + y * stride + x;
      uint8_t& d = dst[y * stride + x];
      // For d = 10 and sum = 6, rounding 1 gives 7 >> 2 = 1, then 11 >> 1 = 5; rounding 0 gives 2,
      // then 13 >> 1 = 6.
      const int sum = s[0] + s[1] + s[stride] + s[stride + 1];
      // With rounding 1 the outer average has no +1, unlike the h and v forms.
      if (rounding)
        d = static_cast<uint8_t>((d + ((sum + 1) >> 2)) >> 1);
      else
        d = static_cast<uint8_t>((d + ((sum + 2) >> 2) + 1) >> 1);
    }
}

void interpolate8x8_6tap_lowpass_h_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint8_t* s = src + y * stride + x;
      // The taps 1, -5, 20, 20, -5, 1 total 32, so a flat area keeps its value, but results can
      // run from -80 to 335 before clipping. Source columns -2 to 10 are read. dst must be
      // separate from src, or s[-1] and s[-2] would already be overwritten.
      const int sum = 20 * (s[0] + s[1]) - 5 * (s[-1] + s[2]) + s[-2] + s[3] + 16 - rounding;
      dst[y * stride + x] = clip255(sum >> 5);
    }
}

void interpolate8x8_6tap_lowpass_v_c(uint8_t* dst, const uint8_t* src, int stride, int rounding) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint8_t* s = src + y * stride + x;
      // The same taps down a column: source rows -2 to 10 are read, so two rows above and three
      // below the block must be valid.
      const int sum = 20 * (s[0] + s[stride]) - 5 * (s[-stride] + s[2 * stride]) + s[-2 * stride] +
                      s[3 * stride] + 16 - rounding;
      dst[y * stride + x] = clip255(sum >> 5);
    }
}

void interpolate8x8_avg2_c(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, int stride, int rounding,
                           int height) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < 8; ++x) {
      const int i = y * stride + x;
      // One index serves both sources and dst, so all three must be laid out with the same stride.
      dst[i] = static_cast<uint8_t>((src1[i] + src2[i] + 1 - rounding) >> 1);
    }
}

void interpolate8x8_avg4_c(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                           const uint8_t* src4, int stride, int rounding) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int i = y * stride + x;
      // Summing before the single shift avoids a second rounding: 1, 2, 2, 1 sum to 6 and give 2
      // with rounding 0, 1 with rounding 1.
      dst[i] = static_cast<uint8_t>((src1[i] + src2[i] + src3[i] + src4[i] + 2 - rounding) >> 2);
    }
}

// Uses the formulas of the block forms, so its planes match them sample for sample. One column and
// one row past width x rows are read from src, and the outputs are written at the same offsets as
// the source.
void halfpel_planes_c(uint8_t* h, uint8_t* v, uint8_t* hv, const uint8_t* src, int stride, int width, int rows,
                      int rounding) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x) {
      const ptrdiff_t i = ptrdiff_t{y} * stride + x;
      const uint8_t* s = src + i;
      h[i] = static_cast<uint8_t>((s[0] + s[1] + 1 - rounding) >> 1);
      v[i] = static_cast<uint8_t>((s[0] + s[stride] + 1 - rounding) >> 1);
      hv[i] = static_cast<uint8_t>((s[0] + s[1] + s[stride] + s[stride + 1] + 2 - rounding) >> 2);
    }
}

namespace {
// One sample of the half-sample prediction with rounding type 0 at phase (see InterpolateBidirFn).
inline int halfpel_sample(const uint8_t* s, int stride, int phase) {
  // Bit 0 of phase selects the vertical half step and bit 1 the horizontal one; 3 takes the
  // default and averages all four samples.
  switch (phase) {
    case 0: return s[0];
    case 1: return (s[0] + s[stride] + 1) >> 1;
    case 2: return (s[0] + s[1] + 1) >> 1;
    default: return (s[0] + s[1] + s[stride] + s[stride + 1] + 2) >> 2;
  }
}

inline void bidir(uint8_t* dst, const uint8_t* fwd, const uint8_t* bwd, int stride, int phases, int size) {
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const int i = y * stride + x;
      // phases packs both directions, bits 0-1 for fwd and bits 2-3 for bwd: 6 means horizontal
      // for fwd and vertical for bwd.
      const int f = halfpel_sample(fwd + i, stride, phases & 3), b = halfpel_sample(bwd + i, stride, phases >> 2 & 3);
      // Both inputs are already rounded: fwd 3 and 4 give 4, bwd 5 and 6 give 6, and the result is
      // 11 >> 1 = 5.
      dst[i] = static_cast<uint8_t>((f + b + 1) >> 1);
    }
}
}  // namespace

void interpolate8x8_bidir_c(uint8_t* dst, const uint8_t* fwd, const uint8_t* bwd, int stride, int phases) {
  bidir(dst, fwd, bwd, stride, phases, 8);
}
void interpolate16x16_bidir_c(uint8_t* dst, const uint8_t* fwd, const uint8_t* bwd, int stride, int phases) {
  bidir(dst, fwd, bwd, stride, phases, 16);
}

void interpolate8x8_select(uint32_t flags) {
#if QUOR_X86_SIMD
  if (flags & QUOR_PROC_SSE2) {
    interpolate8x8_halfpel_h = interpolate8x8_halfpel_h_sse2;
    interpolate8x8_halfpel_v = interpolate8x8_halfpel_v_sse2;
    interpolate8x8_halfpel_hv = interpolate8x8_halfpel_hv_sse2;
    interpolate8x4_halfpel_h = interpolate8x4_halfpel_h_sse2;
    interpolate8x4_halfpel_v = interpolate8x4_halfpel_v_sse2;
    interpolate8x4_halfpel_hv = interpolate8x4_halfpel_hv_sse2;
    interpolate16x16_halfpel_h = interpolate16x16_halfpel_h_sse2;
    interpolate16x16_halfpel_v = interpolate16x16_halfpel_v_sse2;
    interpolate16x16_halfpel_hv = interpolate16x16_halfpel_hv_sse2;
    interpolate8x8_halfpel_add = interpolate8x8_halfpel_add_sse2;
    interpolate8x8_halfpel_h_add = interpolate8x8_halfpel_h_add_sse2;
    interpolate8x8_halfpel_v_add = interpolate8x8_halfpel_v_add_sse2;
    interpolate8x8_halfpel_hv_add = interpolate8x8_halfpel_hv_add_sse2;
    interpolate8x8_6tap_lowpass_h = interpolate8x8_6tap_lowpass_h_sse2;
    interpolate8x8_6tap_lowpass_v = interpolate8x8_6tap_lowpass_v_sse2;
    interpolate8x8_avg2 = interpolate8x8_avg2_sse2;
    interpolate8x8_avg4 = interpolate8x8_avg4_sse2;
    interpolate8x8_bidir = interpolate8x8_bidir_sse2;
    interpolate16x16_bidir = interpolate16x16_bidir_sse2;
    halfpel_planes = halfpel_planes_sse2;
  }
  // Must follow the SSE2 block, so that these two replace its choices when both flags are set.
  if (flags & QUOR_PROC_AVX2) {
    interpolate16x16_bidir = interpolate16x16_bidir_avx2;
    halfpel_planes = halfpel_planes_avx2;
  }
#elif QUOR_ARM_SIMD
  // This branch assigns neither the bidir pointers nor halfpel_planes, so those keep their earlier
  // values.
  if (flags & QUOR_PROC_NEON) {
    interpolate8x8_halfpel_h = interpolate8x8_halfpel_h_neon;
    interpolate8x8_halfpel_v = interpolate8x8_halfpel_v_neon;
    interpolate8x8_halfpel_hv = interpolate8x8_halfpel_hv_neon;
    interpolate8x4_halfpel_h = interpolate8x4_halfpel_h_neon;
    interpolate8x4_halfpel_v = interpolate8x4_halfpel_v_neon;
    interpolate8x4_halfpel_hv = interpolate8x4_halfpel_hv_neon;
    interpolate16x16_halfpel_h = interpolate16x16_halfpel_h_neon;
    interpolate16x16_halfpel_v = interpolate16x16_halfpel_v_neon;
    interpolate16x16_halfpel_hv = interpolate16x16_halfpel_hv_neon;
    interpolate8x8_halfpel_add = interpolate8x8_halfpel_add_neon;
    interpolate8x8_halfpel_h_add = interpolate8x8_halfpel_h_add_neon;
    interpolate8x8_halfpel_v_add = interpolate8x8_halfpel_v_add_neon;
    interpolate8x8_halfpel_hv_add = interpolate8x8_halfpel_hv_add_neon;
    interpolate8x8_6tap_lowpass_h = interpolate8x8_6tap_lowpass_h_neon;
    interpolate8x8_6tap_lowpass_v = interpolate8x8_6tap_lowpass_v_neon;
    interpolate8x8_avg2 = interpolate8x8_avg2_neon;
    interpolate8x8_avg4 = interpolate8x8_avg4_neon;
  }
#else
  (void)flags;
#endif
}

}  // namespace quor
