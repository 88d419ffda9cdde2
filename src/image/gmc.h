// Global-motion warp shared by encoder and decoder.
#pragma once
#include <cstdint>

#include "records_vector.h"

namespace quor {

// Bundles the state of one global-motion warp with the functions that work on it; each signature
// takes the record itself first, so the type must be declared before the aliases.
struct GmcParameters;
using GmcPredict16x16Fn = void(const GmcParameters* gmc, uint8_t* dst, const uint8_t* src, int dst_stride,
                               int src_stride, int x, int y, int rounding);
using GmcPredict8x8Fn = void(const GmcParameters* gmc, uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v,
                             const uint8_t* src_v, int dst_stride, int src_stride, int x, int y, int rounding);
using GmcAverageMvFn = void(const GmcParameters* gmc, Vector* out, int x, int y, int qpel);

struct GmcParameters {
  int32_t num_points;
  int32_t accuracy;
  int32_t limit_u, limit_v;
  int32_t du_dx, du_dy, dv_dx, dv_dy;
  int32_t origin_u, origin_v;
  int32_t chroma_origin_u, chroma_origin_v;
  // No member has a default value, so a slot must be filled before it is called through.
  GmcPredict16x16Fn* predict_16x16;
  GmcPredict8x8Fn* predict_8x8;
  GmcAverageMvFn* get_average_mv;
};

}  // namespace quor
