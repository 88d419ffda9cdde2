// P-frame motion search and frame-type analysis, as the encoder calls them.
#pragma once
#include "records.h"

namespace quor {

// Chooses mode, vectors and cbp of every macroblock of a P- or S-frame against the reference
// (edge-extended, and interpolated into inter_h/v/hv with half-sample motion); writes the
// frame's fcode, mv_sum_squares and mv_count.
void MotionEstimation(const CodecParams* params, FrameState* current, const FrameState* reference,
                      const Image* inter_h, const Image* inter_v, const Image* inter_hv, const Image* gmc_image,
                      int slice_count);

// Coding type of a picture the caller left to the encoder: 0 I, 1 P, 2 B.
int MEanalysis(const Image* reference, FrameState* current, const CodecParams* params, int max_key_interval,
               int frames_since_key, int bframe_count, int bframe_threshold, const Macroblock* prev_mbs);

}  // namespace quor
