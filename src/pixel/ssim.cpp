/*
 * Computes the window statistics behind structural similarity and combines them into a score. A
 * window's sums come first, because the moment kernels need them to remove the mean; calc_ssim
 * then takes sums and moments. The integer path weights all samples equally, while the Gaussian
 * path applies mask8 along rows and then columns.
 */
#include "pixel/ssim.h"

#include "quor.h"

namespace quor {

const float mask8[8] = {0.0069815f, 0.14022639f, 1.0361408f, 2.8165226f,
                        2.8165226f, 1.0361408f, 0.14022639f, 0.0069815f};

int lum_8x8_c(const uint8_t* p, int stride) {
  int sum = 0;
  for (int r = 0; r < 8; ++r, p += stride)
    for (int c = 0; c < 8; ++c) sum += p[c];
  return sum;
}

int lum_2x8_c(const uint8_t* p, int stride) {
  int change = 0;
  // Adds the column that entered and subtracts the one that left, so p[-1] must be readable: a
  // row's first window needs the full sum from lum_8x8.
  for (int r = 0; r < 8; ++r, p += stride) change += p[7] - p[-1];
  return change;
}

float lum_8x8_gaussian(const uint8_t* p, int stride) {
  float sum = 0.0f;
  for (int r = 0; r < 8; ++r, p += stride) {
    float row = 0.0f;
    for (int c = 0; c < 8; ++c) row += mask8[c] * float(p[c]);
    sum += mask8[r] * row;
  }
  return sum;
}

// Subtracts the rounded product of sums over 64 from each sum of products. A flat window of 10s
// has lo 640 and oo 6400, and (409600 + 32) >> 6 is 6400, so its variance is 0.
void consim_c(const uint8_t* o, const uint8_t* c, int stride, int lo, int lc, int* vo, int* vc, int* cov) {
  int oo = 0, cc = 0, oc = 0;
  for (int r = 0; r < 8; ++r, o += stride, c += stride)
    for (int k = 0; k < 8; ++k) {
      oo += o[k] * o[k];
      cc += c[k] * c[k];
      oc += o[k] * c[k];
    }
  *vo = oo - ((lo * lo + 32) >> 6);
  *vc = cc - ((lc * lc + 32) >> 6);
  *cov = oc - ((lo * lc + 32) >> 6);
}

void consim_gaussian(const uint8_t* o, const uint8_t* c, int stride, float lo, float lc, float* vo, float* vc,
                     float* cov) {
  float oo = 0.0f, cc = 0.0f, oc = 0.0f;
  for (int r = 0; r < 8; ++r, o += stride, c += stride) {
    float roo = 0.0f, rcc = 0.0f, roc = 0.0f;
    for (int k = 0; k < 8; ++k) {
      const float a = float(o[k]), b = float(c[k]);
      roo += mask8[k] * a * a;
      rcc += mask8[k] * b * b;
      roc += mask8[k] * a * b;
    }
    oo += mask8[r] * roo;
    cc += mask8[r] * rcc;
    oc += mask8[r] * roc;
  }
  *vo = oo - lo * lo * 0.015625f;
  *vc = cc - lc * lc * 0.015625f;
  *cov = oc - lo * lc * 0.015625f;
}

// The factors 0.03125 and 0.015625 are 2/64 and 1/64, undoing the 64-fold scale of the moments.
// The added constants keep the division defined for two black windows, which score 1.
float calc_ssim(float lo, float lc, float vo, float vc, float cov) {
  const float num = (0.03125f * cov + 58.5224953f) * (2.0f * lo * lc + 6.50249958f);
  const float den = (0.015625f * (vo + vc) + 58.5224953f) * (lo * lo + lc * lc + 6.50249958f);
  return num / den;
}

SsimKernels ssim_kernels_for(uint32_t flags) {
  SsimKernels k;
#if QUOR_X86_SIMD
  if (flags & QUOR_PROC_SSE2) {
    k.lum_8x8 = lum_8x8_sse2;
    k.consim = consim_sse2;
  }
  // Comes after SSE2 so that it wins for consim; lum_8x8 keeps its SSE2 form.
  if (flags & QUOR_PROC_AVX2) k.consim = consim_avx2;
#else
  (void)flags;
#endif
  return k;
}

void ssim_select(uint32_t flags) { ssim_kernels = ssim_kernels_for(flags); }

}  // namespace quor
