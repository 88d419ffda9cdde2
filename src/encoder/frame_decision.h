// Which type each picture is coded as, and with which quantizer: the frame-type decision and
// every quantizer rule of the encoder (the before call's quantizer, the B-frame scale and its
// inverse, the frame call and the quantizer plan).
#pragma once
#include <cstdint>

#include "encoder/encoder.h"

namespace quor {

// The type of the picture just taken into current, f, from the caller's record and the before
// call (which may change the type, the quantizer and the flags): intra when the encoder starts
// again or the key interval says so, else the caller's type, else the analysis; a B-frame that
// could not be coded between its references becomes a P-frame. Sets f's quantizer (a B-frame's
// from the B-frame scale) and its flags for the type, and counts the picture since the key frame.
CodingType decide_frame(Encoder* enc, FrameState* f, const encoder_frame_params& rec);

// An intra frame of a closed GOP while B-frames wait: none may wait across it, so the picture
// goes back to the queue and the last stored B-frame is coded as a P-frame first.
bool intra_waits_for_bframes(const Encoder* enc, CodingType coding);

// The last stored B-frame, coded as a P-frame after all (it has no future reference, or an
// intra frame of a closed GOP follows): it becomes current, its quantizer taken back from the
// B-frame scale, and current's record becomes the spare slot. The reference stays.
FrameState* last_bframe_as_pframe(Encoder* enc);

// The frame call, then the frame's quantizer plan from its answers, once before motion search
// and slicing: vop_quant is the quantizer clamped to 1..31 (the reported one follows only when
// clamping changed it), and each macroblock's quant and quant_change, the plug-ins' changes
// (with QUOR_PLUGIN_WANTS_QUANT_CHANGES) limited to -2..2 and the quantizer to 1..31. A
// B-frame's macroblocks all take vop_quant. The slice loops only read it, but for each
// macroblock's quant_change, which they set to the change its header carries.
void plan_quantizers(Encoder* enc, FrameState* frame);

// B-frame quantizer from the quantizers of the frame and its reference (ratio in percent,
// offset in hundredths); a ratio of 0 keeps the frame's quantizer. Always 1..31.
int32_t bframe_quant(int32_t current_quant, int32_t reference_quant, int32_t ratio, int32_t offset);
// The quantizer of a frame decided as a B-frame that is coded as a P-frame after all, taken
// back from the B scale. Always 1..31.
int32_t quant_from_bframe_scale(int32_t quant, int32_t ratio, int32_t offset);

}  // namespace quor
