// Motion compensation of one macroblock of a P- or S-frame.
#pragma once
#include <cstdint>

#include "records.h"

namespace quor {

// Forms the six residual blocks in coefficients and leaves the prediction in cur; a not-coded
// macroblock is copied from ref and gets no residual. scratch: 16 rows at the luma stride.
void MBMotionCompensation(Macroblock* mb, int x, int y, const Image* ref, const Image* ref_h, const Image* ref_v,
                          const Image* ref_hv, const Image* ref_gmc, Image* cur, int16_t* coefficients, int width,
                          int height, int edged_width, int qpel, int rounding, uint8_t* scratch);

}  // namespace quor
