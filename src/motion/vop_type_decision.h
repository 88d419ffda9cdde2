// Frame-type decision: a coarse whole-sample search of 32x32 areas against the last reference
// and an intra test per macroblock, summarised into one measure against two thresholds.
#pragma once
#include <cstdint>

#include "motion/estimation_common.h"
#include "records.h"

namespace quor {

// Coding type for current: VOP_TYPE_I, VOP_TYPE_P or VOP_TYPE_B. Writes analysis vectors (whole samples), modes and
// costs into current's macroblocks; prev_mbs (read only when bframe_count > 0, may be null)
// holds the analysis vectors of an earlier picture.
CodingType MEanalysis(const Image* reference, FrameState* current, const CodecParams* params, int max_key_interval,
               int frames_since_key, int bframe_count, int bframe_threshold, const Macroblock* prev_mbs);

// Check function for a 32x32 area at whole-sample vector (x, y).
void CheckCandidate32I(int x, int y, SearchState* data, uint32_t dir);

// 1 when entry n of list equals one of entries 0 .. n-1.
int vector_repeats(const Vector* list, int n);

}  // namespace quor
