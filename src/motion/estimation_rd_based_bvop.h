// Rate-distortion mode decision of B-frames: the candidate modes of the B-frame search are coded
// trially and costed like the P-frame ones (sixteenths of a bit plus weighted distortion).
#pragma once
#include <cstdint>

#include "motion/estimation_common.h"
#include "records.h"

namespace quor {

// What the B-frame search found for one macroblock. Vectors are in the frame's units (quarter
// samples in quarter-sample frames).
struct BvopCandidates {
  int32_t sad[4];  // search costs of direct, forward, backward, interpolated
  int32_t best_sad;
  Vector forward, backward;          // one-direction vectors
  Vector int_forward, int_backward;  // the interpolated pair
  Vector forward_pred, backward_pred;
  Vector direct_f[4], direct_b[4];  // direct vectors of the chosen delta, as the decoder uses them
  Vector delta;
  bool direct_one;  // one vector pair serves the whole direct macroblock
  bool first_in_slice;
};

// Chooses QUOR_MODE_DIRECT, _FORWARD, _BACKWARD or _INTERPOLATE and the coded-block pattern
// (63 when decided without rate-distortion costs). record: the interpolated search's record
// (past planes in ref, future ones in bref, the current block, scratch, fcode and bcode); mb
// the B-frame macroblock (quantizer, lambdas), colocated the future reference's one; the
// frame's volume and frame flags choose quantizer type, scan and distortion measure.
int32_t ModeDecision_BVOP_RD(const BvopCandidates& c, const SearchState& record, const Macroblock* mb,
                             const Macroblock* colocated, const CodecParams* params, uint32_t vol_flags,
                             uint32_t vop_flags, int32_t* cbp);

}  // namespace quor
