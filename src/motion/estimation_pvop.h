// P- and S-frame motion estimation: per macroblock skip, one vector, four vectors, global
// motion or intra, with the vectors, costs and coded-block hints the coding loop reads.
#pragma once
#include <atomic>
#include <cstdint>

#include "image/image.h"

#include "motion/estimation_common.h"
#include "motion/estimation_decision.h"
#include "records.h"

namespace quor {

// Searches every macroblock of current (coding_type 1 P or 3 S) against reference. inter_h,
// inter_v and inter_hv are the reference's half-sample planes; gmc_image the warped reference
// (S-frames only, may be null otherwise). The first chroma plane of inter_v serves as scratch.
// Rewrites current->motion_flags to the normalised word, current->fcode to the smallest code
// of the vectors found, and current->mv_sum_squares / mv_count.
void MotionEstimation(const CodecParams* params, FrameState* current, const FrameState* reference,
                      const Image* inter_h, const Image* inter_v, const Image* inter_hv, const Image* gmc_image,
                      int slice_count);

// The same in pieces, for rows searched side by side: Start once, then Rows for ranges of rows
// (ranges of whole slices side by side on any threads, each with its own scratch of 17 rows at
// edged_width and its own matrix block in params; the rows of one slice in order, top first),
// then Finish with every range's counts. Rows adds to the counts, which start at zero.
struct MotionRows {
  int32_t first_row, end_row;
  uint8_t* scratch;
  int32_t max_component;  // in/out: largest vector component found (for the fcode)
  int32_t mv_sum_squares, mv_count;  // in/out
  // A single row searched beside the others (a wavefront): the macroblocks of the row above
  // searched so far, which must run two ahead of this row's, and this row's count, published
  // as it goes. Null: the rows above are done.
  const std::atomic<int32_t>* above = nullptr;
  std::atomic<int32_t>* searched = nullptr;
  // Called with the macroblocks of the row searched so far, before each one and at the end.
  void (*hook)(void* context, int searched) = nullptr;
  void* hook_context = nullptr;
};
void MotionEstimationStart(FrameState* current);
void MotionEstimationRows(const CodecParams* params, FrameState* current, const FrameState* reference,
                          const Image* inter_h, const Image* inter_v, const Image* inter_hv, const Image* gmc_image,
                          int slice_count, MotionRows* rows);
void MotionEstimationFinish(FrameState* current, const MotionRows* rows, int count);

// The motion-flag word with the bits the frame's vop and vol flags cannot use cleared and the
// implied ones set.
uint32_t MakeGoodMotionFlags(uint32_t motion_flags, uint32_t vop_flags, uint32_t vol_flags);

// Check functions of the P-frame search (16x16 with and without the 8x8 bookkeeping, 8x8).
CheckFunc CheckCandidate16, CheckCandidate16no4v, CheckCandidate8;

}  // namespace quor
