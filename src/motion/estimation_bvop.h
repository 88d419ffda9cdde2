// B-frame motion estimation: per macroblock direct (with its delta), forward, backward,
// interpolated or skipped, with the vectors, coded differences and vector ranges the B-frame
// coding loop reads.
#pragma once
#include <atomic>
#include <cstdint>

#include "motion/estimation_common.h"
#include "records.h"

namespace quor {

// Searches every macroblock of the B-frame `frame` between the past reference (`past` with
// its half-sample planes) and the future reference (`future_frame`, already coded, with its
// picture `future` and planes). trb_complement is the distance from the B-frame to the future
// reference, trd the distance between the references (both > 0, trb_complement < trd).
// vol_flags: the tools of the sequence in force, which a B-frame's own flags may predate.
// frame->vop_quant and every macroblock's quant (equal in a B-frame) are read as planned.
// The first chroma plane of past_v serves as scratch. Rewrites frame->motion_flags to the
// normalised word and frame->fcode / frame->bcode to the smallest codes of the vectors found.
// Direct vectors are kept as the decoder clamps them, so prediction from them never leaves
// the reference margins.
void MotionEstimationBVOP(const CodecParams* params, uint32_t vol_flags, FrameState* frame, int32_t trb_complement,
                          int32_t trd, const Image* past, const Image* past_h, const Image* past_v,
                          const Image* past_hv, const FrameState* future_frame, const Image* future,
                          const Image* future_h, const Image* future_v, const Image* future_hv, int slice_count);

// The same in pieces, for rows searched side by side: Start once, then Rows for each range of
// whole slices (any order, any thread; each with its own scratch of 17 rows at edged_width),
// then Finish with every range's vector ranges.
struct BMotionRows {
  int32_t first_row, end_row;
  uint8_t* scratch;
  int32_t fmax, bmax;  // out: largest forward and backward vector components
  // A single row searched as a wavefront, as in MotionRows.
  const std::atomic<int32_t>* above = nullptr;
  std::atomic<int32_t>* searched = nullptr;
};
void MotionEstimationBVOPStart(FrameState* frame, const FrameState* future_frame, uint32_t vol_flags);
void MotionEstimationBVOPRows(const CodecParams* params, uint32_t vol_flags, FrameState* frame,
                              int32_t trb_complement, int32_t trd, const Image* past, const Image* past_h,
                              const Image* past_v, const Image* past_hv, const FrameState* future_frame,
                              const Image* future, const Image* future_h, const Image* future_v,
                              const Image* future_hv, int slice_count, BMotionRows* rows);
void MotionEstimationBVOPFinish(FrameState* frame, const BMotionRows* rows, int count);

// Check functions of the B-frame searches: interpolated (dir 1 varies the forward vector
// best_mv[0], dir 2 the backward one best_mv[1]), direct with four block vectors and with one.
// The direct ones take the delta added to direct_mv_f / direct_mv_b.
CheckFunc CheckCandidateInt, CheckCandidateDirect, CheckCandidateDirectno4v;

// Chroma SAD (Cb + Cr) of the average of a forward and a backward prediction, for chroma
// vectors in half chroma samples, through the two-part cache.
int ChromaSAD2(int fx, int fy, int bx, int by, SearchState* data);

// The direct-mode scaling and the decoder's vector range are those of
// mc/reconstruction.h, shared with the decoder.

}  // namespace quor
