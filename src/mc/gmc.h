// Global-motion warp shared by encoder and decoder.
#pragma once
#include <cstdint>

#include "image/image.h"
#include "kernel_module.h"
#include "records_vector.h"

namespace quor {

struct GmcParameters;
using GmcPredict16x16Fn = void(const GmcParameters* gmc, uint8_t* dst, const uint8_t* src, int dst_stride,
                               int src_stride, int x, int y, int rounding);
using GmcPredict8x8Fn = void(const GmcParameters* gmc, uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v,
                             const uint8_t* src_v, int dst_stride, int src_stride, int x, int y, int rounding);
using GmcAverageMvFn = void(const GmcParameters* gmc, Vector* out, int x, int y, int qpel);

// A prepared warp. Positions of the general form are 16.16 fixed point in units of
// 1/2^(accuracy + 1) sample; the one-point form keeps its origins in sixteenths of a sample.
// Position arithmetic wraps modulo 2^32 (pictures wider or taller than 2048 samples at
// accuracy 3 wrap), identically wherever the warp is evaluated.
struct GmcParameters {
  int32_t num_points;
  int32_t accuracy;
  int32_t limit_u, limit_v;  // 16 x picture width / height
  int32_t du_dx, du_dy, dv_dx, dv_dy;
  int32_t origin_u, origin_v;
  int32_t chroma_origin_u, chroma_origin_v;
  GmcPredict16x16Fn* predict_16x16;
  GmcPredict8x8Fn* predict_8x8;
  GmcAverageMvFn* get_average_mv;
};

// Prepares `gmc` from `num_points` warp points (pts always holds three, unused ones zero), in
// half luma samples, at warp accuracy 0..3 for a width x height picture.
void generate_GMCparameters(int num_points, int accuracy, const Vector pts[3], int width, int height,
                            GmcParameters* gmc);

// Predictors: dst is the block itself, src sample (0, 0) of the reference plane, which must
// carry the picture margins (luma reads stay within 16 samples, chroma within 8, of the
// picture; the SIMD forms may read up to 3 samples past the last column they use).
GmcPredict16x16Fn Predict_16x16_C, Predict_1pt_16x16_C;
GmcPredict8x8Fn Predict_8x8_C, Predict_1pt_8x8_C;
GmcAverageMvFn get_average_mv_C, get_average_mv_1pt_C;

#if QUOR_X86_SIMD
GmcPredict16x16Fn Predict_16x16_sse41, Predict_16x16_avx2;
GmcPredict8x8Fn Predict_8x8_sse41, Predict_8x8_avx2;
#endif
// The general-form predictors.
#define QUOR_GMC_KERNELS(X)                                 \
  X(Predict_16x16_func, GmcPredict16x16Fn, Predict_16x16_C) \
  X(Predict_8x8_func, GmcPredict8x8Fn, Predict_8x8_C)
QUOR_KERNEL_MODULE(gmc, QUOR_GMC_KERNELS)
// Assigns the variants the flag word allows (the references are in place).
void init_GMC(uint32_t flags);

// Where the warp of a block starts: the 16.16 position of its first sample, the position
// limits and the last column and row of the reference plane; luma for the 16x16 block of
// macroblock (x, y), chroma for its two 8x8 blocks. Every predictor, reference and variant,
// starts from these.
struct GmcBlockStart {
  uint32_t u0, v0;
  int limit_u, limit_v, col_clamp, row_clamp;
};
GmcBlockStart gmc_luma_start(const GmcParameters* gmc, int x, int y);
GmcBlockStart gmc_chroma_start(const GmcParameters* gmc, int x, int y);

// Limits one average-vector component to -2^(fcode+4) .. 2^(fcode+4) - 1.
int gmc_sanitize(int value, int fcode);

}  // namespace quor
