// Frame-type decision: a coarse whole-sample search of 32x32 areas against the last reference
// and an intra test per macroblock, summarised into one measure against two thresholds.
#pragma once
#include <cstddef>
#include <cstdint>

#include "motion/estimation_common.h"
#include "records.h"

namespace quor {

class ThreadPool;

// Rows of 32x32 areas in the largest picture.
inline constexpr int kMaxAnalysisRows = (QUOR_ENC_MAX_SIZE + 15) / 32 + 1;

// Coding type for current: VOP_TYPE_I, VOP_TYPE_P or VOP_TYPE_B. qpel: the sequence's quarter
// samples in force (current's own flags are the caller's, not yet the sequence's). Writes
// analysis vectors (whole samples), modes and costs into current's macroblocks; prev_mbs (read
// only when bframe_count > 0, may be null) holds the analysis vectors of an earlier picture.
// With a pool that has workers and a scratch of analysis_scratch_bytes, the rows of areas run
// side by side, with the same result and the same macroblocks written.
CodingType MEanalysis(const Image* reference, FrameState* current, const CodecParams* params, int qpel,
                      int max_key_interval, int frames_since_key, int bframe_count, int bframe_threshold,
                      const Macroblock* prev_mbs, ThreadPool* pool = nullptr, void* scratch = nullptr);
size_t analysis_scratch_bytes(const CodecParams& p);

// Check function for a 32x32 area at whole-sample vector (x, y).
void CheckCandidate32I(int x, int y, SearchState* data, uint32_t dir);

// 1 when entry n of list equals one of entries 0 .. n-1.
int vector_repeats(const Vector* list, int n);

}  // namespace quor
