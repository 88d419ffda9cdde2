// PLACEHOLDER until the motion search lands: every macroblock is predicted with the zero
// vector and every picture left to the encoder becomes a P-frame. Replace this file with the
// real MotionEstimation / MEanalysis.
#include "motion/estimation.h"

namespace quor {

void MotionEstimation(const CodecParams* params, FrameState* current, const FrameState*, const Image*,
                      const Image*, const Image*, const Image*, int) {
  const int count = params->mb_width * params->mb_height;
  for (int i = 0; i < count; ++i) {
    Macroblock& mb = current->macroblocks[i];
    mb.mode = QUOR_MODE_INTER;
    for (int k = 0; k < 4; ++k) {
      mb.vectors[k] = mb.qvectors[k] = mb.vector_diffs[k] = Vector{0, 0};
      mb.block_costs[k] = 0;
    }
    mb.mb_cost = 0;
    mb.mcsel = 0;
    mb.cbp = 63;
  }
  current->fcode = 1;
  current->mv_sum_squares = 0;
  current->mv_count = 0;
}

int MEanalysis(const Image*, FrameState*, const CodecParams*, int, int, int, int, const Macroblock*) { return 1; }

}  // namespace quor
