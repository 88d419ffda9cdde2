// The frame-type decision and the quantizer rules: the type of each picture, the quantizer its
// header carries and the quantizer of each of its macroblocks.
#include "encoder/frame_decision.h"

#include <utility>

#include "motion/vop_type_decision.h"

namespace quor {
namespace {

// A frame decided as B is coded as P when the B-frame store is full or when its references
// would not enclose it in time: the reference before it at the same time, or the next frame
// (its own increment is 0). Direct-mode scaling needs both distances positive.
bool bframe_possible(const Encoder* enc, const FrameState* f) {
  return enc->bframes.stored < enc->params.max_bframes && f->time_increment > 0 &&
         f->stamp > enc->reference->stamp;
}

// Forced intra after a lost output or at the start, then the caller's (or before call's) type,
// then the key interval, then the analysis of the picture against the reference.
CodingType decide_type(Encoder* enc, FrameState* f, const encoder_frame_params& rec, int type) {
  const CodecParams& p = enc->params;
  RunState& run = enc->run;
  if (run.force_intra) {
    run.frames_since_key = 0;
    return VOP_TYPE_I;
  }
  if (type >= QUOR_TYPE_IVOP && type <= QUOR_TYPE_SVOP) return CodingType(type - 1);
  if (run.frames_since_key == 0 || (p.max_key_interval > 0 && run.frames_since_key >= p.max_key_interval)) {
    run.frames_since_key = 0;
    return VOP_TYPE_I;
  }
  const BFrameStore& store = enc->bframes;
  const Macroblock* prev = p.max_bframes > 0 ? store.slots[store.next]->macroblocks : nullptr;
  const int qpel = (run.vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0;
  return MEanalysis(&enc->reference->image, f, &p, qpel, p.max_key_interval, run.frames_since_key, store.stored,
                    rec.bframe_threshold, prev, enc->pool, enc->analysis_scratch);
}

}  // namespace

CodingType decide_frame(Encoder* enc, FrameState* f, const encoder_frame_params& rec) {
  const CodecParams& p = enc->params;
  int type = rec.type;
  int quant = rec.quant;
  f->reported_quant = quant;
  call_plugins(enc, f, nullptr, QUOR_PLUGIN_BEFORE, &type, &quant, nullptr);
  f->reported_quant = quant > 0 ? quant : 2;  // a quantizer of 0 or less from the before call: 2

  CodingType coding = decide_type(enc, f, rec, type);
  if (coding != VOP_TYPE_I) f->vol_flags = enc->run.vol_flags;
  // A progressive VOP header carries no field flags: alternate scan would go unsignalled.
  if (!(f->vol_flags & QUOR_VOL_INTERLACED)) f->vop_flags &= ~(QUOR_VOP_TOP_FIELD_FIRST | QUOR_VOP_ALT_SCAN);
  if (coding == VOP_TYPE_B && !bframe_possible(enc, f)) coding = VOP_TYPE_P;
  enc->run.frames_since_key++;
  // A B-frame takes the caller's quantizer, else the scale from its own and the reference's.
  if (coding == VOP_TYPE_B)
    f->reported_quant = rec.quant > 0 ? clamp_quant(rec.quant)
                                      : bframe_quant(f->reported_quant, enc->reference->reported_quant,
                                                     p.bquant_ratio, p.bquant_offset);
  return coding;
}

bool intra_waits_for_bframes(const Encoder* enc, CodingType coding) {
  return coding == VOP_TYPE_I && (enc->params.global_flags & QUOR_GLOBAL_CLOSED_GOP) && enc->bframes.stored > 0;
}

FrameState* last_bframe_as_pframe(Encoder* enc) {
  const CodecParams& p = enc->params;
  BFrameStore& store = enc->bframes;
  store.stored--;
  std::swap(enc->current, store.slots[store.stored]);
  FrameState* f = enc->current;
  f->reported_quant = quant_from_bframe_scale(f->reported_quant, p.bquant_ratio, p.bquant_offset);
  return f;
}

void plan_quantizers(Encoder* enc, FrameState* frame) {
  const CodecParams& p = enc->params;
  const int32_t mb_count = p.mb_width * p.mb_height;
  int quant = frame->reported_quant;
  call_plugins(enc, frame, nullptr, QUOR_PLUGIN_FRAME, nullptr, &quant, nullptr);
  frame->vop_quant = clamp_quant(quant);
  // A frame call's quantizer in range codes the frame but leaves the reported one alone.
  if (quant != frame->vop_quant) frame->reported_quant = frame->vop_quant;
  const int32_t* changes = (p.plugin_requests & QUOR_PLUGIN_WANTS_QUANT_CHANGES) ? enc->quant_change_buffer : nullptr;
  const bool bframe = frame->coding_type == VOP_TYPE_B;
  frame->bquant_plan = false;
  if (changes && bframe) {
    bool any = false;
    for (int32_t i = 0; i < mb_count && !any; ++i) any = changes[i] != 0;
    if (!any) changes = nullptr;
  }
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
    // A B-frame macroblock changes the quantizer only by 2 and only when it is coded with its
    // own vectors: the plan is a target the coding approaches (see the B-frame slice loop), kept
    // in the change buffer for a frame coded twice.
    if (bframe) {
      mb.quant_change = 0;
      enc->quant_change_buffer[i] = q;
    }
  }
  frame->bquant_plan = bframe;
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
