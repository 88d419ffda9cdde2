// The per-call driver: the input queue, then for each picture taken its type and quantizer
// (frame_decision.cpp), its coding (frame_coding.cpp) and its report; the stored B-frames
// and the end of the stream are flushed over the calls that follow.
#include <cstring>
#include <optional>
#include <utility>

#include "api/dispatch.h"
#include "encoder/encoder.h"
#include "encoder/frame_coding.h"
#include "encoder/frame_decision.h"
#include "image/colorspace.h"
#include "image/font.h"
#include "image/image.h"

namespace quor {
namespace {

constexpr int32_t kMaxFrameSeconds = 3600;

size_t output_capacity(const CodecParams& p, const encoder_frame_params& f) {
  if (f.length > 0) return size_t(f.length);
  // Packed mode returns a reference frame and a B-frame together.
  const size_t frames = (p.global_flags & QUOR_GLOBAL_PACKED) ? 2 : 1;
  return frames * size_t(QUOR_ENC_MAX_FRAME_BYTES(int64_t(p.width), int64_t(p.height)));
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
  if (enc->pool && image_input_in_bands(f.input.csp)) {
    const int32_t n = band_count(enc);
    parallel_for(enc, n, [&](int i) {
      image_input_band(&e.image, p.width, p.height, p.edged_width, f.input.plane, f.input.stride, f.input.csp,
                       band_first_row(enc, i, n, p.height), band_first_row(enc, i + 1, n, p.height));
    });
    image_input_finish(&e.image, p.width, p.height, p.edged_width);
  } else if (image_input(&e.image, p.width, p.height, p.edged_width, f.input.plane, f.input.stride, f.input.csp,
                         (f.vol_flags & QUOR_VOL_INTERLACED) ? 1 : 0) < 0) {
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

// Takes the next queued picture into current (the former current becomes the reference) and
// fills in its record: number, time, the caller's flags and the run's fcode.
QueueEntry* take_picture(Encoder* enc, const encoder_frame_params& call) {
  const CodecParams& p = enc->params;
  RunState& run = enc->run;
  std::swap(enc->current, enc->reference);
  FrameState* f = enc->current;
  QueueEntry* entry = &enc->queue[enc->queue_head];
  image_swap(&f->image, &entry->image);
  enc->queue_head = (enc->queue_head + 1) % (p.max_bframes + 1);
  enc->queue_size--;

  const encoder_frame_params& rec = entry->frame;
  f->frame_number = run.frame_number++;
  f->time_increment = p.time_increment > 0 ? p.time_increment : rec.time_increment;
  if (f->time_increment < 0) f->time_increment = 0;
  // Every second between frames costs one header bit: at most an hour per frame keeps the
  // header well inside the frame's worst-case size.
  if (f->time_increment > int64_t(kMaxFrameSeconds) * p.time_resolution)
    f->time_increment = int32_t(int64_t(kMaxFrameSeconds) * p.time_resolution);
  f->stamp = run.stamp;
  run.stamp += f->time_increment;
  f->vol_flags = rec.vol_flags;
  f->vop_flags = rec.vop_flags;
  f->motion_flags = rec.motion_flags;
  f->fcode = f->bcode = run.fcode;
  reset_picture_state(f);
  if (call.vop_flags & QUOR_VOP_CHROMA_OPT) image_chroma_optimize(&f->image, p.width, p.height, p.edged_width);
  return entry;
}

// Puts current's picture back at the head of the queue, to be taken again.
void return_picture(Encoder* enc) {
  const CodecParams& p = enc->params;
  RunState& run = enc->run;
  FrameState* f = enc->current;
  run.stamp -= f->time_increment;
  run.frame_number--;
  run.frames_since_key--;
  enc->queue_head = (enc->queue_head + p.max_bframes) % (p.max_bframes + 1);
  image_swap(&f->image, &enc->queue[enc->queue_head].image);
  enc->queue_size++;
}

// Keeps the B-frame in current until the reference after it is coded: the frame takes the
// store's next slot, whose record becomes the spare; current and reference swap back so that
// the next picture's swap leaves the reference in place.
void store_bframe(Encoder* enc) {
  BFrameStore& store = enc->bframes;
  std::swap(enc->current, store.slots[store.stored]);
  store.stored++;
  std::swap(enc->current, enc->reference);
}

// QUOR_VOP_DEBUG: the decision written on the picture.
void debug_text(const Encoder* enc, FrameState* f, int y, const char* text) {
  const CodecParams& p = enc->params;
  if (f->vop_flags & QUOR_VOP_DEBUG) image_printf(&f->image, p.edged_width, p.width, p.height, 5, y, "%s", text);
}

// One call of enc_encode: its output and statistics records.
struct EncodeCall {
  Encoder* enc;
  encoder_frame_params* frame;
  encoder_frame_stats* stats;
  Bitstream bs;

  // The call's result: the output's length, or QUOR_E_FAILED when it did not fit.
  int finish() {
    // Taking the length writes out the last bits, which may be the ones that do not fit.
    const int length = int(BitstreamLength(&bs));
    if (!bs.overflow) return length;
    // The output is lost to the caller: whatever comes next must not predict from it, and no
    // stored B-frame can be coded against it.
    BFrameStore& store = enc->bframes;
    enc->run.force_intra = 1;
    store.flush_pending = store.next = store.stored = store.report_held = 0;
    return QUOR_E_FAILED;
  }
  int failed() {
    bs.overflow = true;
    return finish();
  }
  void report(FrameState* f, const Image* source) {
    call_plugins(enc, f, source, QUOR_PLUGIN_AFTER, nullptr, nullptr, stats);
  }
  // The after call of the last reference frame, when it is still held back.
  bool report_held(FrameState* last_reference) {
    if (!enc->bframes.report_held) return false;
    enc->bframes.report_held = 0;
    report(last_reference, &enc->source);
    return true;
  }
};

bool packed(const Encoder* enc) { return (enc->params.global_flags & QUOR_GLOBAL_PACKED) != 0; }

// The stored B-frames whose future reference is coded, one per call, then (packed) the
// placeholder after them. Empty when nothing is left to flush.
std::optional<int> flush_bframes(EncodeCall& call) {
  Encoder* enc = call.enc;
  BFrameStore& store = enc->bframes;
  if (store.next < store.stored) {
    FrameState* b = store.slots[store.next];
    if (!code_bframe(enc, b, &call.bs)) return call.failed();
    call.report(b, &store.source);
    store.next++;
    return call.finish();
  }
  if (packed(enc) && store.stored > 0) {
    if (!write_packed_placeholder(enc, &call.bs)) return call.failed();
    call.report(enc->current, &enc->source);
    store.flush_pending = store.next = store.stored = 0;
    return call.finish();
  }
  store.flush_pending = store.next = store.stored = 0;
  return std::nullopt;
}

// After reference frame f is coded: the B-frames stored before it are flushed from the next
// pass on, and unpacked its report waits for them, as they come before it in display order.
// Empty when, packed, the first B-frame joins this output as after any reference: a reference
// alone in its output is shown at once by a low-delay decoder, before that B-frame.
std::optional<int> reference_coded(EncodeCall& call, FrameState* f) {
  Encoder* enc = call.enc;
  BFrameStore& store = enc->bframes;
  enc->run.force_intra = 0;
  store.flush_pending = 1;
  if (packed(enc)) {
    if (store.stored > 0) return std::nullopt;
  } else if (enc->params.max_bframes > 0) {
    store.report_held = 1;
    return call.finish();
  }
  call.report(f, &enc->source);
  return call.finish();
}

// A P-frame that came out not coded: there are no B-frames to flush after it.
int frame_dropped(EncodeCall& call, FrameState* f) {
  Encoder* enc = call.enc;
  enc->run.force_intra = 0;
  if (packed(enc) || enc->params.max_bframes == 0) {
    call.report(f, &enc->source);
  } else {
    enc->bframes.report_held = 1;
  }
  return call.finish();
}

// The next queued picture: decided, then stored as a B-frame or coded and reported.
std::optional<int> code_next_picture(EncodeCall& call) {
  Encoder* enc = call.enc;
  QueueEntry* entry = take_picture(enc, *call.frame);
  FrameState* f = enc->current;
  CodingType coding = decide_frame(enc, f, entry->frame);
  if (f->vop_flags & QUOR_VOP_DEBUG) {
    const CodecParams& p = enc->params;
    image_printf(&f->image, p.edged_width, p.width, p.height, 5, 5, "%d  st:%lld  if:%d", f->frame_number,
                 static_cast<long long>(f->stamp), enc->run.frames_since_key);
  }
  if (coding == VOP_TYPE_B) {
    debug_text(enc, f, 200, "BVOP");
    store_bframe(enc);
    return std::nullopt;
  }

  // The previous reference is reported now that every B-frame before it was.
  if (!packed(enc) && enc->params.max_bframes > 0 && !call.report_held(enc->reference) && call.stats)
    call.stats->type = 0;
  if (intra_waits_for_bframes(enc, coding)) {
    return_picture(enc);
    f = last_bframe_as_pframe(enc);
    coding = VOP_TYPE_P;
    debug_text(enc, f, 100, "CLOSED GOP BVOP->PVOP");
  }

  if (coding == VOP_TYPE_I) {
    if (!code_intra(enc, entry, &call.bs, &call.frame->out_flags)) return call.failed();
  } else {
    debug_text(enc, f, 200, "PVOP");
    const PResult r = code_predicted(enc, &call.bs);
    if (r == PResult::kFailed) return call.failed();
    if (r == PResult::kDropped) return frame_dropped(call, f);
  }
  return reference_coded(call, f);
}

// The end of the stream: the last held report, then the last stored B-frame, which has no
// future reference, coded as a P-frame; from then on no frame is dropped.
std::optional<int> code_last_bframe(EncodeCall& call) {
  Encoder* enc = call.enc;
  if (!packed(enc)) call.report_held(enc->current);
  if (enc->bframes.stored == 0) return QUOR_E_END_OF_STREAM;
  // The last reference stays the reference; the record before it becomes the spare.
  std::swap(enc->current, enc->reference);
  FrameState* f = last_bframe_as_pframe(enc);
  enc->run.drops_over = true;
  if (code_predicted(enc, &call.bs) == PResult::kFailed) return call.failed();
  return reference_coded(call, f);
}

}  // namespace

int enc_encode(void* handle, void* frame_record, void* stats_record) {
  if (!handle || !frame_record) return QUOR_E_FAILED;
  auto* enc = static_cast<Encoder*>(handle);
  auto* frame = static_cast<encoder_frame_params*>(frame_record);
  auto* stats = static_cast<encoder_frame_stats*>(stats_record);
  if (!version_ok(frame->version) || (stats && !version_ok(stats->version))) return QUOR_E_BAD_VERSION;
  if (!frame_record_ok(*frame)) return QUOR_E_FAILED;
  EncodeCall call{enc, frame, stats, {}};
  BitstreamInitWriter(&call.bs, frame->bitstream, frame->bitstream ? output_capacity(enc->params, *frame) : 0);
  frame->out_flags = 0;

  const bool has_picture = (frame->input.csp & ~int32_t(QUOR_CSP_VFLIP)) != QUOR_CSP_NULL;
  if (has_picture) {
    const int r = queue_picture(enc, *frame);
    if (r < 0) return r;
  }
  // Pictures are taken, decided and coded until one call's output is complete.
  for (;;) {
    if (enc->bframes.flush_pending) {
      if (const std::optional<int> r = flush_bframes(call)) return *r;
    }
    if (enc->queue_size == 0 && has_picture) return call.finish();  // the encoder's delay
    const std::optional<int> r = enc->queue_size > 0 ? code_next_picture(call) : code_last_bframe(call);
    if (r) return *r;
  }
}

}  // namespace quor
