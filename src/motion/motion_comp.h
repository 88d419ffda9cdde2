// Motion compensation: the prediction and residual of one inter macroblock, sample for sample
// as the decoder rebuilds it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "records.h"

namespace quor {

// P- and S-frames. Writes the six residual blocks (luma 0..3, Cb, Cr) to coefficients and
// leaves the prediction in cur; a not-coded macroblock is copied from ref and gets no
// residual. ref_h / ref_v / ref_hv are ref's half-sample planes, ref_gmc the warped reference
// (read only for mcsel macroblocks). qpel: the frame uses quarter-sample vectors (qvectors);
// rounding: the frame's rounding type. scratch: 17 rows at the luma stride, 48 samples wide.
// width and height are not read.
void MBMotionCompensation(Macroblock* mb, int x, int y, const Image* ref, const Image* ref_h, const Image* ref_v,
                          const Image* ref_hv, const Image* ref_gmc, Image* cur, int16_t* coefficients, int width,
                          int height, int edged_width, int qpel, int rounding, uint8_t* scratch);

// B-frames, rounding type 0; stride from params, qpel the sequence's quarter samples.
void MBMotionCompensationBVOP(const CodecParams* params, int qpel, Macroblock* mb, int x, int y, Image* cur,
                              const Image* f_ref, const Image* f_ref_h, const Image* f_ref_v,
                              const Image* f_ref_hv, const Image* b_ref, const Image* b_ref_h,
                              const Image* b_ref_v, const Image* b_ref_hv, int16_t* coefficients,
                              uint8_t* scratch);

// 8x8 chroma prediction at chroma block (x, y) of plane for chroma vector c (half chroma
// samples): read in place at whole positions, else interpolated into dst (same stride).
const uint8_t* interpolate8x8_switch2(uint8_t* dst, const uint8_t* plane, Vector c, int x, int y, int stride,
                                      int rounding);

}  // namespace quor
