// Private records shared by the encoder, transform, bitstream, motion and decoder units.
#pragma once
#include <cstdint>

#include "mc/gmc.h"
#include "image/image.h"
#include "records_coding.h"
#include "records_vector.h"

namespace quor {

// Ordered by use: what decoding and coding read of every macroblock (its own and its
// neighbours', the co-located one of B-frames) comes first, on the first two cache lines of a
// 64-byte aligned record; the AC/DC prediction memory next, then what only the encoder keeps.
struct alignas(64) Macroblock {
  Vector vectors[4];           // per luma block; forward vectors in B-frames
  Vector b_vectors[4];
  int32_t mode;
  int32_t quant;
  int32_t cbp;                 // bit 5 luma block 0 ... bit 2 luma block 3, bit 1 U, bit 0 V
  int32_t dct_type;
  int32_t field_prediction;
  int32_t mcsel;
  int32_t top_field_ref, bottom_field_ref;
  Vector vector_diffs[4];
  int32_t ac_direction[6];     // 0 none, 1 from above, 2 from the left
  int32_t b_top_field_ref, b_bottom_field_ref;  // backward reference fields (interlaced B, decoder)
  Vector qvectors[4];
  Vector b_qvectors[4];
  int16_t dc_ac_values[6][15]; // AC/DC prediction memory per block
  int32_t block_costs[4];
  int32_t mb_cost;
  int32_t rd_cost;             // cost kept by the rate-distortion and B-frame searches
  int32_t block_variances[6];  // 64 = flat
  int32_t quant_change;
  int32_t lambda[6];           // 1/64 units
  Vector gmc_vector;
  Vector field_avg_vector;
};

struct QuantMatrices;

// The encoder's settings, fixed when it is created; what changes from frame to frame is in the
// encoder's run state and in each frame's record.
struct CodecParams {
  int32_t width, height;
  int32_t edged_width, edged_height;
  int32_t mb_width, mb_height;
  int32_t plugin_requests;
  // B-frames are rebuilt whole: a plug-in's after call is handed the picture as the
  // reconstruction (no frame predicts from a B-frame, so without plug-ins nobody sees it).
  bool rebuild_bframes;
  int32_t time_increment, time_resolution;
  int32_t profile;
  int32_t level_bitrate, level_vbv_size;  // what the stream keeps to, for its level; 0: not known
  int32_t global_flags;
  int32_t bquant_ratio, bquant_offset;
  int32_t frame_drop_ratio;
  int32_t quant_floor[3], quant_ceiling[3];
  int32_t max_key_interval;
  int32_t max_bframes;
  // The matrices in force. The encoder's block is set by each intra frame; a slice job's copy
  // of these settings points at the job's own block.
  QuantMatrices* quant_matrices;
  VideoSignal signal;  // written into the visual object header
};

struct FrameState {
  int32_t frame_number;
  int32_t time_increment;
  int32_t vol_flags, vop_flags, motion_flags;
  int32_t coding_type;  // CodingType
  // The frame's quantizer as asked (caller, before call, B-frame scale) and reported (frame
  // call, statistics); the next B-frame's scale starts from it.
  int32_t reported_quant;
  int32_t vop_quant;  // as coded: the frame header's, in force before the first macroblock
  int32_t rounding_type;
  int32_t fcode, bcode;
  int32_t seconds, ticks;
  int64_t stamp;
  Image image;
  Macroblock* macroblocks;
  Vector warp_points[3];
  GmcParameters gmc_params;
  int32_t length;
  // B-frames: direct macroblocks each slice job codes in full although they could be skipped.
  int32_t spelled_skips;
  // B-frames: the planned macroblock quantizers differ, so the quantizer in force runs through
  // the frame in coding order (one job; each macroblock's quant is its target until coded).
  bool bquant_plan;
  // Statistics block accumulated by slice jobs.
  int32_t texture_bits;
  int32_t mv_sum_squares, mv_count;
  int32_t intra_mbs, inter_mbs, skipped_mbs;
  int32_t vector_bits;
  int32_t edges_filled;
  int32_t interp_rounding;  // rounding of the current half-sample planes, -1 when stale
  // Drift refresh of a P- or S-frame: the coded macroblocks (x, y) with (x + 7 y + phase) mod
  // period = 0 become intra; period 0: none.
  int32_t refresh_period, refresh_phase;
};

}  // namespace quor
