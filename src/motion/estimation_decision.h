// What the P- and S-frame mode decisions share, the distortion one of the search and the
// rate-distortion ones: the macroblock's context, the skip and intra tests, and the writing of
// the outcome into the macroblock record.
#pragma once
#include <cstdint>

#include "image/image.h"
#include "motion/estimation_common.h"
#include "records.h"

namespace quor {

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

// The late skip test (zero-vector measure below 20 x quant, and 100 x measure / (zero-vector
// SAD + 1) below 50, or above it when above is set), the distortion of the global-motion
// prediction, the distortion intra test, and the writing of the outcome (mode, vectors, vector
// differences, costs and pattern; four-vector blocks were written by their search).
bool late_skip_ok(const MbContext& c, const SearchState& d, int32_t zero, int32_t measure, bool above);
int32_t gmc_cost(const MbContext& c, const SearchState& d);
bool sad_intra_wins(const MbContext& c, const SearchState& d, int32_t best, int32_t t);
void write_decision(const MbContext& c, const SearchState& d, int32_t mode, bool mcsel, int32_t cost, int32_t cbp);

// 1 when the chroma of macroblock (x, y) is close enough to the reference to be skipped.
int quor_me_SkipDecisionP(const Image* current, const Image* reference, int x, int y, int chroma_stride,
                          int quant);

// Macroblock record writers: all four vectors (half- and quarter-sample forms), all costs, and
// the global-motion prediction from the warped reference (mode inter, mcsel, the average vector).
inline void set_all_vectors(Macroblock* mb, Vector half, Vector quarter) {
  for (int i = 0; i < 4; ++i) {
    mb->vectors[i] = half;
    mb->qvectors[i] = quarter;
  }
}
inline void set_costs(Macroblock* mb, int32_t cost) {
  for (int i = 0; i < 4; ++i) mb->block_costs[i] = cost;
  mb->mb_cost = cost;
}
inline void set_gmc(Macroblock* mb, bool qpel) {
  mb->mode = QUOR_MODE_INTER;
  mb->mcsel = 1;
  const Vector g = mb->gmc_vector;
  set_all_vectors(mb, qpel ? Vector{g.x / 2, g.y / 2} : g, g);
}

}  // namespace quor
