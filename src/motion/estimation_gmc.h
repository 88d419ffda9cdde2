// Global-motion estimation of the encoder: a local half-sample analysis of every macroblock, a
// similarity-model fit to the reliable local vectors, its evaluation against local motion and a
// greedy refinement of the warp points.
#pragma once
#include <cstdint>

#include "mc/gmc.h"
#include "records.h"

namespace quor {

// Warp-point components the sprite trajectory can code.
inline constexpr int32_t kWarpLimit = 16383;

// Luma search of every macroblock of current against reference in half samples (no vector cost,
// no fcode limit). Writes mode INTER, all four vectors and mb_cost (SAD plus ten times the bits
// of the vector difference) of every macroblock of current.
void GMEanalysis(const CodecParams* params, FrameState* current, const FrameState* reference, const Image* inter_h,
                 const Image* inter_v, const Image* inter_hv, int slice_count);

// Runs the analysis, marks (mcsel = 1) the coherent, textured inner macroblocks that fit one
// similarity model and writes its warp (three points, half samples, within kWarpLimit). Falls
// back to a translation (QUOR_ME_GME_REFINE in current's motion flags) or to no motion.
void GlobalMotionEst(Vector warp_points[3], const CodecParams* params, FrameState* current,
                     const FrameState* reference, const Image* inter_h, const Image* inter_v, const Image* inter_hv,
                     int slice_count);

// How much the warp beats the analysis cost over the marked macroblocks (0 or negative), the
// warped prediction with the frame's rounding. scratch: 16 rows of edged_width bytes.
int32_t globalSAD(const Vector warp_points[3], const CodecParams* params, const Macroblock* macroblocks, int rounding,
                  const Image* reference_picture, const Image* current_picture, uint8_t* scratch);

// Greedy single-step refinement of the six warp components (from the reference's own warp when
// it is an S-frame and does better); returns the globalSAD of the warp it leaves.
int32_t GlobalMotionEstRefine(Vector warp_points[3], const CodecParams* params, const Macroblock* macroblocks,
                              int rounding, const FrameState* reference, const Image* current_picture,
                              const Image* reference_picture, uint8_t* scratch);

// Warps the whole reference into `target` (when given) and sets every macroblock's
// gmc_vector (sanitized average vector) and clears its mcsel.
void generate_GMCimage(const GmcParameters* gmc, const Image* reference, int mb_width, int mb_height, int stride,
                       int chroma_stride, int fcode, int qpel, int rounding, Macroblock* macroblocks,
                       Image* target);

}  // namespace quor
