// The quantizer plan of a frame and the B-frame quantizer scale.
#include "encoder/encoder.h"

namespace quor {

void plan_quantizers(Encoder* enc, FrameState* frame, int32_t quant) {
  const CodecParams& p = enc->params;
  const int32_t mb_count = p.mb_width * p.mb_height;
  frame->vop_quant = clamp_quant(quant);
  // A frame call's quantizer in range codes the frame but leaves the reported one alone.
  if (quant != frame->vop_quant) frame->quant = frame->vop_quant;
  const int32_t* changes =
      frame->coding_type != VOP_TYPE_B && (p.plugin_requests & QUOR_PLUGIN_WANTS_QUANT_CHANGES)
          ? enc->quant_change_buffer
          : nullptr;
  int32_t q = frame->vop_quant;
  if (!changes) {
    // Every macroblock at the frame's quantizer: bands of rows side by side.
    const int32_t n = band_count(enc);
    parallel_for(enc, n, [&](int band) {
      for (int32_t i = band_first_macroblock(enc, band, n); i < band_first_macroblock(enc, band + 1, n); ++i) {
        frame->macroblocks[i].quant_change = 0;
        frame->macroblocks[i].quant = q;
      }
    });
    return;
  }
  for (int32_t i = 0; i < mb_count; ++i) {
    Macroblock& mb = frame->macroblocks[i];
    // The stream carries at most +-2 per macroblock: a larger change is limited to it. At the
    // ends of the range the change is kept as asked: decoders clip the sum the same way.
    const int32_t asked = changes ? changes[i] : 0;
    mb.quant_change = asked < -2 ? -2 : asked > 2 ? 2 : asked;
    mb.quant = q = clamp_quant(int64_t(q) + mb.quant_change);
  }
}

int32_t bframe_quant(int32_t current_quant, int32_t reference_quant, int32_t ratio, int32_t offset) {
  if (ratio <= 0) return clamp_quant(current_quant);
  // Signed: a negative offset lowers the quantizer instead of wrapping around.
  const int64_t half = int64_t(current_quant + reference_quant) * ratio / 2;
  return clamp_quant((half + offset) / 100);
}

int32_t quant_from_bframe_scale(int32_t quant, int32_t ratio, int32_t offset) {
  if (ratio <= 0) return clamp_quant(quant);  // the B scale was the identity
  return clamp_quant((int64_t(quant) * 100 + ratio - 1 - offset) / ratio);
}

}  // namespace quor
