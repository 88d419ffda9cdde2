// The per-call driver: input queue, frame type, reporting, flushing; the coding of each type
// is in frame_coding.cpp.
#include <cstring>
#include <utility>

#include "encoder/encoder.h"
#include "encoder/frame_coding.h"
#include "image/colorspace.h"
#include "image/font.h"
#include "image/image.h"
#include "motion/estimation.h"
#include "quor/dispatch.h"
#include "utils/emms.h"

namespace quor {
namespace {

constexpr int32_t kMaxFrameSeconds = 3600;

size_t output_capacity(const CodecParams& p, const encoder_frame_params& f) {
  if (f.length > 0) return size_t(f.length);
  return size_t(QUOR_ENC_MAX_FRAME_BYTES(int64_t(p.width), int64_t(p.height)));
}

bool frame_record_ok(const encoder_frame_params& f) {
  if (f.type < QUOR_TYPE_AUTO || f.type > QUOR_TYPE_SVOP) return false;
  if ((f.input.csp & ~int32_t(QUOR_CSP_VFLIP)) == QUOR_CSP_NULL) return true;
  return f.bitstream != nullptr && f.input.plane[0] != nullptr;
}

// Takes the caller's picture into the queue; QUOR_E_BAD_FORMAT leaves the queue unchanged.
int queue_picture(Encoder* enc, const encoder_frame_params& f) {
  const CodecParams& p = enc->params;
  QueueEntry& e = enc->queue[enc->queue_tail];
  if (image_input(&e.image, p.width, p.height, p.edged_width, f.input.plane, f.input.stride, f.input.csp,
                  (f.vol_flags & QUOR_VOL_INTERLACED) ? 1 : 0) < 0) {
    emms();
    return QUOR_E_BAD_FORMAT;
  }
  if (f.vop_flags & QUOR_VOP_CHROMA_OPT) image_chroma_optimize(&e.image, p.width, p.height, p.edged_width);
  e.frame = f;
  if (f.quant_intra_matrix) {
    std::memcpy(e.intra_matrix, f.quant_intra_matrix, 64);
    e.frame.quant_intra_matrix = e.intra_matrix;
  }
  if (f.quant_inter_matrix) {
    std::memcpy(e.inter_matrix, f.quant_inter_matrix, 64);
    e.frame.quant_inter_matrix = e.inter_matrix;
  }
  enc->queue_tail = (enc->queue_tail + 1) % (p.max_bframes + 1);
  enc->queue_size++;
  return 0;
}

}  // namespace

int enc_encode(void* handle, void* frame_record, void* stats_record) {
  if (!handle || !frame_record) return QUOR_E_FAILED;
  auto* enc = static_cast<Encoder*>(handle);
  auto* frame = static_cast<encoder_frame_params*>(frame_record);
  auto* stats = static_cast<encoder_frame_stats*>(stats_record);
  if (!version_ok(frame->version) || (stats && !version_ok(stats->version))) return QUOR_E_BAD_VERSION;
  if (!frame_record_ok(*frame)) return QUOR_E_FAILED;
  CodecParams& p = enc->params;

  Bitstream bs;
  BitstreamInitWriter(&bs, frame->bitstream, frame->bitstream ? output_capacity(p, *frame) : 0);
  frame->out_flags = 0;

  const bool has_picture = (frame->input.csp & ~int32_t(QUOR_CSP_VFLIP)) != QUOR_CSP_NULL;
  if (has_picture) {
    const int r = queue_picture(enc, *frame);
    if (r < 0) return r;
  }

  // Without a B-frame store nothing is ever pending between calls.
  enc->bframes.flush_pending = 0;
  if (enc->queue_size == 0) {
    emms();
    return QUOR_E_END_OF_STREAM;
  }

  // Take the next picture.
  std::swap(enc->current, enc->reference);
  FrameState* f = enc->current;
  QueueEntry* entry = &enc->queue[enc->queue_head];
  image_swap(&f->image, &entry->image);
  enc->queue_head = (enc->queue_head + 1) % (p.max_bframes + 1);
  enc->queue_size--;

  const encoder_frame_params& rec = entry->frame;
  f->frame_number = enc->frame_number++;
  f->time_increment = p.time_increment > 0 ? p.time_increment : rec.time_increment;
  // Every second between frames costs one header bit: at most an hour per frame keeps the
  // header well inside the frame's worst-case size.
  if (f->time_increment > int64_t(kMaxFrameSeconds) * p.time_resolution)
    f->time_increment = int32_t(int64_t(kMaxFrameSeconds) * p.time_resolution);
  f->stamp = p.stamp;
  p.stamp += f->time_increment;
  f->vol_flags = rec.vol_flags;
  f->vop_flags = rec.vop_flags;
  f->motion_flags = rec.motion_flags;
  f->fcode = f->bcode = p.fcode;
  reset_picture_state(f);
  if (frame->vop_flags & QUOR_VOP_CHROMA_OPT) image_chroma_optimize(&f->image, p.width, p.height, p.edged_width);

  int type = rec.type;
  int quant = rec.quant;
  f->quant = quant;
  call_plugins(enc, f, nullptr, QUOR_PLUGIN_BEFORE, &type, &quant, nullptr);
  f->quant = quant;

  CodingType coding;
  if (enc->force_intra) {
    coding = VOP_TYPE_I;
    enc->frames_since_key = 0;
  } else if (type >= QUOR_TYPE_IVOP && type <= QUOR_TYPE_SVOP) {
    coding = CodingType(type - 1);
  } else if (enc->frames_since_key == 0 ||
             (p.max_key_interval > 0 && enc->frames_since_key >= p.max_key_interval)) {
    coding = VOP_TYPE_I;
    enc->frames_since_key = 0;
  } else {
    coding = MEanalysis(&enc->reference->image, f, &p, p.max_key_interval, enc->frames_since_key,
                        enc->bframes.stored, rec.bframe_threshold, nullptr);
  }
  if (coding != VOP_TYPE_I) f->vol_flags = p.vol_flags;
  // A progressive VOP header carries no field flags: alternate scan would go unsignalled.
  if (!(f->vol_flags & QUOR_VOL_INTERLACED)) f->vop_flags &= ~(QUOR_VOP_TOP_FIELD_FIRST | QUOR_VOP_ALT_SCAN);
  if (coding == VOP_TYPE_B && enc->bframes.stored >= p.max_bframes) coding = VOP_TYPE_P;
  enc->frames_since_key++;
  if (f->vop_flags & QUOR_VOP_DEBUG)
    image_printf(&f->image, p.edged_width, p.width, p.height, 5, 5, "%d  st:%lld  if:%d", f->frame_number,
                 static_cast<long long>(f->stamp), enc->frames_since_key);

  bool ok;
  if (coding == VOP_TYPE_I) {
    ok = code_intra(enc, entry, &bs, &frame->out_flags);
  } else {
    if (f->vop_flags & QUOR_VOP_DEBUG) image_printf(&f->image, p.edged_width, p.width, p.height, 5, 200, "PVOP");
    if (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) image_copy(&enc->source, &f->image, p.edged_width, p.height);
    ok = code_predicted(enc, &bs) != PResult::kFailed;
  }
  const int length = ok ? int(BitstreamLength(&bs)) : 0;
  if (!ok || bs.overflow) {
    // The frame is lost to the caller; whatever comes next must not predict from it.
    enc->force_intra = 1;
    emms();
    return QUOR_E_FAILED;
  }
  enc->force_intra = 0;
  enc->bframes.flush_pending = 1;
  call_plugins(enc, f, &enc->source, QUOR_PLUGIN_AFTER, nullptr, nullptr, stats);
  emms();
  return length;
}

}  // namespace quor
