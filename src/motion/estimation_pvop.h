// P- and S-frame motion estimation: per macroblock skip, one vector, four vectors, global
// motion or intra, with the vectors, costs and coded-block hints the coding loop reads.
#pragma once
#include <cstdint>

#include "image/image.h"

#include "motion/estimation_common.h"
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
};
void MotionEstimationStart(FrameState* current);
void MotionEstimationRows(const CodecParams* params, FrameState* current, const FrameState* reference,
                          const Image* inter_h, const Image* inter_v, const Image* inter_hv, const Image* gmc_image,
                          int slice_count, MotionRows* rows);
void MotionEstimationFinish(FrameState* current, const MotionRows* rows, int count);

// 1 when the chroma of macroblock (x, y) is close enough to the reference to be skipped.
int quor_me_SkipDecisionP(const Image* current, const Image* reference, int x, int y, int chroma_stride,
                          int quant);

// The motion-flag word with the bits the frame's vop and vol flags cannot use cleared and the
// implied ones set.
uint32_t MakeGoodMotionFlags(uint32_t motion_flags, uint32_t vop_flags, uint32_t vol_flags);

// Check functions of the P-frame search (16x16 with and without the 8x8 bookkeeping, 8x8).
CheckFunc CheckCandidate16, CheckCandidate16no4v, CheckCandidate8;

// Everything one macroblock's decision needs besides the search record.
struct MbContext {
  const CodecParams* params;
  FrameState* current;
  const FrameState* reference;
  const Image* gmc_image;
  Macroblock* mb;
  const Macroblock* ref_mb;
  int x, y, bound;
  uint32_t motion, vop;
  bool qpel, sframe;
  int32_t sad00;  // skip measure: 4 x the largest zero-vector block SAD (+ chroma)
  Vector median;  // half-sample median of the neighbours
  bool four_ok;   // four vectors allowed
};

// Shared by the mode decisions: the late skip test (zero-vector measure below 20 x quant, and
// 100 x measure / (zero-vector SAD + 1) below 50, or above it when above is set), the distortion of the global-motion
// prediction, the distortion intra test, and the writing of the outcome (mode, vectors,
// vector differences, costs and pattern; four-vector blocks were written by their search).
bool late_skip_ok(const MbContext& c, const SearchState& d, int32_t zero, int32_t measure, bool above);
int32_t gmc_cost(const MbContext& c, const SearchState& d);
bool sad_intra_wins(const MbContext& c, const SearchState& d, int32_t best, int32_t t);
void write_decision(const MbContext& c, const SearchState& d, int32_t mode, bool mcsel, int32_t cost, int32_t cbp);

}  // namespace quor
