// The per-call driver: input queue, frame type, frame coding, reporting, flushing.
#include <cmath>
#include <cstring>
#include <utility>

#include "bitstream/headers.h"
#include "encoder/encoder.h"
#include "image/colorspace.h"
#include "image/image.h"
#include "motion/estimation.h"
#include "motion/estimation_bvop.h"
#include "quant/quant_matrix.h"
#include "quor/dispatch.h"
#include "utils/emms.h"

namespace quor {
namespace {

enum CodingType : int32_t { I_VOP = 0, P_VOP = 1, B_VOP = 2, S_VOP = 3 };

constexpr int32_t kMaxFrameSeconds = 3600;

size_t output_capacity(const CodecParams& p, const encoder_frame_params& f) {
  if (f.length > 0) return size_t(f.length);
  // Packed mode returns a reference frame and a B-frame together.
  const size_t frames = (p.global_flags & QUOR_GLOBAL_PACKED) ? 2 : 1;
  return frames * size_t(QUOR_ENC_MAX_FRAME_BYTES(int64_t(p.width), int64_t(p.height)));
}

void set_time_fields(const Encoder* enc, FrameState* f) {
  const int64_t res = enc->params.time_resolution;
  f->seconds = int32_t(f->stamp / res - enc->reference->stamp / res);
  f->ticks = int32_t(f->stamp % res);
}

void reset_picture_state(FrameState* f) {
  f->edges_filled = 0;
  f->interp_rounding = -1;
}

// After a reference frame is coded, the half-sample planes of the frame before it (computed
// for its search, or as the future reference of earlier B-frames) become the past planes of the
// B-frames that follow.
void hand_planes_forward(Encoder* enc) {
  std::swap(enc->inter_h, enc->fwd_inter_h);
  std::swap(enc->inter_v, enc->fwd_inter_v);
  std::swap(enc->inter_hv, enc->fwd_inter_hv);
}

void clear_counters(FrameState* f) {
  f->texture_bits = f->mv_sum_squares = f->mv_count = 0;
  f->intra_mbs = f->inter_mbs = f->skipped_mbs = f->vector_bits = 0;
}

// Aspect ratio of the sequence header from an entry's record.
void latch_aspect(CodecParams* p, const encoder_frame_params& f) {
  const int32_t a = f.aspect_ratio_info;
  p->aspect_ratio_info = (a >= 1 && a <= 5) || a == 15 ? a : 1;
  if (p->aspect_ratio_info != 15) return;
  uint32_t w = uint32_t(f.par_width < 0 ? -int64_t(f.par_width) : f.par_width);
  uint32_t h = uint32_t(f.par_height < 0 ? -int64_t(f.par_height) : f.par_height);
  const uint32_t d = gcd(w ? w : 1, h ? h : 1);
  int32_t pw = int32_t(int64_t(f.par_width) / d), ph = int32_t(int64_t(f.par_height) / d);
  if (pw > 255 || ph > 255) {
    const float fct = float(pw > ph ? pw : ph) * 0.00392156886f;
    pw = int32_t(float(pw) / fct);
    ph = int32_t(float(ph) / fct);
  }
  p->par_width = pw;
  p->par_height = ph;
}

VopWriteParams vop_params(const Encoder* enc, const FrameState* f, int32_t quant) {
  VopWriteParams v{};
  v.coding_type = f->coding_type;
  v.seconds = f->seconds;
  v.ticks = f->ticks;
  v.time_resolution = enc->params.time_resolution;
  v.rounding_type = f->rounding_type;
  v.interlaced = (f->vol_flags & QUOR_VOL_INTERLACED) ? 1 : 0;
  v.top_field_first = (f->vop_flags & QUOR_VOP_TOP_FIELD_FIRST) ? 1 : 0;
  v.alternate_vertical_scan = (f->vop_flags & QUOR_VOP_ALT_SCAN) ? 1 : 0;
  for (int i = 0; i < 3; ++i) v.warp_points[i] = f->warp_points[i];
  v.quant = quant;
  v.fcode = f->fcode;
  v.bcode = f->bcode;
  return v;
}

bool write_vol(Encoder* enc, const FrameState* f, Bitstream* bs) {
  const CodecParams& p = enc->params;
  VolWriteParams v{};
  v.width = p.width;
  v.height = p.height;
  v.time_resolution = p.time_resolution;
  v.frame_duration = p.time_increment;
  v.profile = p.profile;
  v.aspect_ratio_info = p.aspect_ratio_info;
  v.par_width = p.par_width;
  v.par_height = p.par_height;
  v.interlaced = (p.vol_flags & QUOR_VOL_INTERLACED) ? 1 : 0;
  v.quarter_sample = (p.vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0;
  v.gmc = (p.vol_flags & QUOR_VOL_GMC) ? 1 : 0;
  v.mpeg_quant = (p.vol_flags & QUOR_VOL_MPEG_QUANT) ? 1 : 0;
  v.max_bframes = p.max_bframes;
  v.slice_count = enc->slice_count;
  uint8_t intra[64], inter[64];
  if (v.mpeg_quant) {
    const uint16_t* mi = get_intra_matrix(p.quant_matrices);
    const uint16_t* mp = get_inter_matrix(p.quant_matrices);
    for (int i = 0; i < 64; ++i) {
      intra[i] = uint8_t(mi[i]);
      inter[i] = uint8_t(mp[i]);
    }
    if (is_custom_intra_matrix(p.quant_matrices)) v.intra_matrix = intra;
    if (is_custom_inter_matrix(p.quant_matrices)) v.inter_matrix = inter;
  }
  v.divx_userdata = (p.global_flags & QUOR_GLOBAL_DIVX_USERDATA) ? 1 : 0;
  v.packed = (p.global_flags & QUOR_GLOBAL_PACKED) ? 1 : 0;
  v.static_bias = (f->vop_flags & QUOR_VOP_STATIC_BIAS) ? 1 : 0;
  return BitstreamWriteVolHeader(bs, &v) == 0;
}

// Frame bytes since start_bits (the writer is byte aligned at frame ends).
int32_t frame_length(Bitstream* bs, uint64_t start_bits) {
  return int32_t((BitstreamWritePos(bs) - start_bits) / 8);
}

bool code_intra(Encoder* enc, QueueEntry* entry, Bitstream* bs, int32_t* out_flags) {
  CodecParams& p = enc->params;
  FrameState* f = enc->current;
  const uint64_t start = BitstreamWritePos(bs);
  enc->frames_since_key = 1;
  p.vol_flags = f->vol_flags;
  latch_aspect(&p, entry->frame);
  if (p.vol_flags & QUOR_VOL_MPEG_QUANT) {
    if (entry->frame.quant_intra_matrix) set_intra_matrix(p.quant_matrices, entry->intra_matrix);
    if (entry->frame.quant_inter_matrix) set_inter_matrix(p.quant_matrices, entry->inter_matrix);
  }
  if (!(f->vol_flags & QUOR_VOL_INTERLACED)) f->vop_flags &= ~(QUOR_VOP_TOP_FIELD_FIRST | QUOR_VOP_ALT_SCAN);
  if (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) image_copy(&enc->source, &f->image, p.edged_width, p.height);

  p.rounding_type = 1;
  f->rounding_type = 1;
  f->coding_type = I_VOP;
  clear_counters(f);
  call_plugins(enc, f, nullptr, QUOR_PLUGIN_FRAME, nullptr, nullptr, nullptr);
  SetMacroblockQuants(enc, f);

  if (!write_vol(enc, f, bs)) return false;
  set_time_fields(enc, f);
  BitstreamPad(bs);
  VopWriteParams v = vop_params(enc, f, f->macroblocks[0].quant);
  if (BitstreamWriteVopHeader(bs, &v, 1) != 0) return false;
  if (!code_slices(enc, f, bs, SliceCodeI)) return false;
  f->length = frame_length(bs, start);

  f->intra_mbs = p.mb_width * p.mb_height;
  f->inter_mbs = f->skipped_mbs = 0;
  enc->last_mv_spread = -1.0f;
  p.fcode = 2;
  reset_picture_state(f);
  hand_planes_forward(enc);
  *out_flags |= QUOR_OUT_KEYFRAME;
  return true;
}

enum class PResult { kCoded, kDropped, kFailed };

PResult code_predicted(Encoder* enc, Bitstream* bs) {
  CodecParams& p = enc->params;
  FrameState* f = enc->current;
  FrameState* ref = enc->reference;
  const uint64_t start = BitstreamWritePos(bs);

  if (!ref->edges_filled) {
    image_setedges(&ref->image, p.edged_width, p.edged_height, p.width, p.height, kQuorBuildNumber);
    ref->edges_filled = 1;
  }
  p.rounding_type = 1 - p.rounding_type;
  f->rounding_type = p.rounding_type;
  f->fcode = p.fcode;
  if ((f->vop_flags & QUOR_VOP_HALF_SAMPLE) && ref->interp_rounding != p.rounding_type) {
    image_interpolate(ref->image.y, enc->inter_h.y, enc->inter_v.y, enc->inter_hv.y, p.edged_width, p.edged_height,
                      (p.vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0, p.rounding_type);
    ref->interp_rounding = p.rounding_type;
  }

  clear_counters(f);
  f->coding_type = P_VOP;
  if (f->vop_flags & QUOR_VOP_HVS_METRIC)
    image_block_variance(&f->image, uint16_t(p.edged_width), f->macroblocks, uint16_t(p.mb_width),
                         uint16_t(p.mb_height));
  call_plugins(enc, f, nullptr, QUOR_PLUGIN_FRAME, nullptr, nullptr, nullptr);
  SetMacroblockQuants(enc, f);

  // Global motion is not estimated yet: every frame stays a P-frame.
  MotionEstimation(&p, f, ref, &enc->inter_h, &enc->inter_v, &enc->inter_hv, &enc->gmc_image, enc->slice_count);

  set_time_fields(enc, f);
  VopWriteParams v = vop_params(enc, f, f->macroblocks[0].quant);
  if (BitstreamWriteVopHeader(bs, &v, 1) != 0) return PResult::kFailed;
  if (!code_slices(enc, f, bs, SliceCodeP)) return PResult::kFailed;
  f->length = frame_length(bs, start);

  // Vector range of the next frame from the spread of this one's vectors.
  const int32_t count = f->mv_count ? f->mv_count : 1;
  const float spread = std::sqrt(float(f->mv_sum_squares) / float(count));
  const float range = float(16 << p.fcode);
  if (3.0f * spread > range && p.fcode <= 5) {
    p.fcode++;
  } else if (range > 5.0f * spread && range > 4.0f * enc->last_mv_spread && p.fcode > 1) {
    p.fcode--;
  }
  enc->last_mv_spread = spread;

  const int32_t mb_count = p.mb_width * p.mb_height;
  // Stored B-frames predict from this frame, so it stays coded even when it would be dropped.
  // In a packed stream a not-coded frame reads as the placeholder after packed B-frames, so
  // nothing is dropped there.
  const bool keep = f->intra_mbs + f->inter_mbs >= int64_t(p.frame_drop_ratio) * mb_count / 100 ||
                    enc->next_bframe < enc->stored_bframes || f->coding_type == S_VOP ||
                    (p.global_flags & QUOR_GLOBAL_PACKED);
  if (keep) {
    reset_picture_state(f);
    hand_planes_forward(enc);
    return PResult::kCoded;
  }

  f->skipped_mbs = mb_count;
  f->intra_mbs = f->inter_mbs = f->texture_bits = f->vector_bits = 0;
  BitstreamReset(bs);
  set_time_fields(enc, f);
  v = vop_params(enc, f, f->macroblocks[0].quant);
  if (BitstreamWriteVopHeader(bs, &v, 0) != 0) return PResult::kFailed;
  f->quant = ref->quant;
  f->motion_flags = ref->motion_flags;
  f->rounding_type = ref->rounding_type;
  f->fcode = ref->fcode;
  f->bcode = ref->bcode;
  // With B-frames the decoder takes the not-coded frame's own time as the reference time of
  // the B-frames after it.
  if (p.max_bframes == 0) f->stamp = ref->stamp;
  // Whole macroblocks: the rows below the picture would otherwise keep this frame's input,
  // which no decoder has.
  image_copy(&f->image, &ref->image, p.edged_width, 16 * p.mb_height);
  std::memcpy(f->macroblocks, ref->macroblocks, sizeof(Macroblock) * size_t(mb_count));
  reset_picture_state(f);  // the copy leaves the margins behind
  BitstreamPadAlways(bs);
  f->length = frame_length(bs, start);
  return PResult::kDropped;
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

int32_t clamp_quant(int64_t q) { return q < 1 ? 1 : (q > 31 ? 31 : int32_t(q)); }

}  // namespace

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

namespace {

// Edges and rounding-0 half-sample planes of a B-frame reference.
void prepare_bframe_reference(Encoder* enc, FrameState* ref, Image* h, Image* v, Image* hv) {
  const CodecParams& p = enc->params;
  if (!ref->edges_filled) {
    image_setedges(&ref->image, p.edged_width, p.edged_height, p.width, p.height, kQuorBuildNumber);
    ref->edges_filled = 1;
  }
  if (ref->interp_rounding != 0) {
    image_interpolate(ref->image.y, h->y, v->y, hv->y, p.edged_width, p.edged_height,
                      (p.vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0, 0);
    ref->interp_rounding = 0;
  }
}

// A stored B-frame between reference (past) and current (future, just coded).
bool code_bframe(Encoder* enc, FrameState* b, Bitstream* bs) {
  CodecParams& p = enc->params;
  FrameState* past = enc->reference;
  FrameState* future = enc->current;
  const uint64_t start = BitstreamWritePos(bs);
  if (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) image_copy(&enc->source_b, &b->image, p.edged_width, p.height);
  prepare_bframe_reference(enc, past, &enc->fwd_inter_h, &enc->fwd_inter_v, &enc->fwd_inter_hv);
  prepare_bframe_reference(enc, future, &enc->inter_h, &enc->inter_v, &enc->inter_hv);

  clear_counters(b);
  b->coding_type = B_VOP;
  if ((b->vop_flags & QUOR_VOP_BFRAME_RD) && (b->vop_flags & QUOR_VOP_HVS_METRIC))
    image_block_variance(&b->image, uint16_t(p.edged_width), b->macroblocks, uint16_t(p.mb_width),
                         uint16_t(p.mb_height));
  call_plugins(enc, b, nullptr, QUOR_PLUGIN_FRAME, nullptr, nullptr, nullptr);

  MotionEstimationBVOP(&p, b, int32_t(future->stamp - b->stamp), int32_t(future->stamp - past->stamp), &past->image,
                       &enc->fwd_inter_h, &enc->fwd_inter_v, &enc->fwd_inter_hv, future, &future->image,
                       &enc->inter_h, &enc->inter_v, &enc->inter_hv, enc->slice_count);

  set_time_fields(enc, b);
  VopWriteParams v = vop_params(enc, b, b->quant);
  if (BitstreamWriteVopHeader(bs, &v, 1) != 0) return false;
  b->inter_mbs = p.mb_width * p.mb_height;
  if (!code_bframe_slices(enc, b, bs)) return false;
  b->length = frame_length(bs, start);
  return true;
}

// The not-coded frame that follows the B-frames of a packed reference frame, so that a decoder
// gets one frame per call.
bool write_packed_placeholder(Encoder* enc, Bitstream* bs) {
  FrameState* f = enc->current;
  const uint64_t start = BitstreamWritePos(bs);
  const int32_t seconds = f->seconds;
  f->seconds = 0;
  VopWriteParams v = vop_params(enc, f, f->quant);
  f->seconds = seconds;
  if (BitstreamWriteVopHeader(bs, &v, 0) != 0) return false;
  BitstreamPad(bs);
  f->length += frame_length(bs, start);
  return true;
}

// A frame decided as B is coded as P when the B-frame store is full or when its references
// would not enclose it in time: the one before it at the same time, or the next one (its own
// increment is 0). Direct-mode scaling needs both distances positive.
bool bframe_possible(const Encoder* enc, const FrameState* f) {
  return enc->stored_bframes < enc->params.max_bframes && f->time_increment > 0 &&
         f->stamp > enc->reference->stamp;
}

void report(Encoder* enc, FrameState* f, const Image* source, encoder_frame_stats* stats) {
  call_plugins(enc, f, source, QUOR_PLUGIN_AFTER, nullptr, nullptr, stats);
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
  const bool packed = (p.global_flags & QUOR_GLOBAL_PACKED) != 0;
  const bool closed_gop = (p.global_flags & QUOR_GLOBAL_CLOSED_GOP) != 0;
  const bool have_bframes = p.max_bframes > 0;
  const int32_t slots = p.max_bframes + 1;

  Bitstream bs;
  BitstreamInitWriter(&bs, frame->bitstream, frame->bitstream ? output_capacity(p, *frame) : 0);
  frame->out_flags = 0;

  const bool has_picture = (frame->input.csp & ~int32_t(QUOR_CSP_VFLIP)) != QUOR_CSP_NULL;
  if (has_picture) {
    const int r = queue_picture(enc, *frame);
    if (r < 0) return r;
  }

  auto finish = [&]() {
    emms();
    if (bs.overflow) {
      // The output is lost to the caller; whatever comes next must not predict from it, and
      // no stored B-frame can be coded against it.
      enc->force_intra = 1;
      enc->flush_pending = enc->next_bframe = enc->stored_bframes = 0;
      enc->report_held = 0;
      return int(QUOR_E_FAILED);
    }
    return int(BitstreamLength(&bs));
  };
  auto failed = [&]() {
    bs.overflow = true;
    return finish();
  };
  // The after call of the last reference frame, when it is still held back.
  auto report_held = [&](FrameState* last_reference) {
    if (!enc->report_held) return false;
    enc->report_held = 0;
    report(enc, last_reference, &enc->source, stats);
    return true;
  };

  for (;;) {
    // 1. Stored B-frames whose future reference is coded.
    if (enc->flush_pending) {
      if (enc->next_bframe < enc->stored_bframes) {
        FrameState* b = enc->bframe_slots[enc->next_bframe];
        if (!code_bframe(enc, b, &bs)) return failed();
        report(enc, b, &enc->source_b, stats);
        enc->next_bframe++;
        return finish();
      }
      if (packed && enc->stored_bframes > 0) {
        if (!write_packed_placeholder(enc, &bs)) return failed();
        report(enc, enc->current, &enc->source, stats);
        enc->flush_pending = enc->next_bframe = enc->stored_bframes = 0;
        return finish();
      }
      enc->flush_pending = enc->next_bframe = enc->stored_bframes = 0;
    }

    // 2. Nothing queued.
    if (enc->queue_size == 0) {
      if (has_picture) return finish();  // the encoder's delay
      if (!packed) report_held(enc->current);
      if (enc->stored_bframes == 0) {
        emms();
        return QUOR_E_END_OF_STREAM;
      }
      // The last stored B-frame has no future reference: it becomes a P-frame.
      FrameState* old_reference = enc->reference;
      enc->reference = enc->current;
      enc->stored_bframes--;
      enc->current = enc->bframe_slots[enc->stored_bframes];
      enc->bframe_slots[enc->stored_bframes] = old_reference;
      FrameState* f = enc->current;
      f->quant = quant_from_bframe_scale(f->quant, p.bquant_ratio, p.bquant_offset);
      if (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) image_copy(&enc->source, &f->image, p.edged_width, p.height);
      p.frame_drop_ratio = -1;  // every frame from now on is coded
      if (code_predicted(enc, &bs) == PResult::kFailed) return failed();
      if (!packed || enc->stored_bframes > 0) {
        enc->flush_pending = 1;
        enc->report_held = packed ? 0 : 1;
        return finish();
      }
      report(enc, f, &enc->source, stats);
      return finish();
    }

    // 3. Take the next picture.
    std::swap(enc->current, enc->reference);
    FrameState* f = enc->current;
    QueueEntry* entry = &enc->queue[enc->queue_head];
    image_swap(&f->image, &entry->image);
    enc->queue_head = (enc->queue_head + 1) % slots;
    enc->queue_size--;

    const encoder_frame_params& rec = entry->frame;
    f->frame_number = enc->frame_number++;
    f->time_increment = p.time_increment > 0 ? p.time_increment : rec.time_increment;
    if (f->time_increment < 0) f->time_increment = 0;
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

    int32_t coding;
    if (enc->force_intra) {
      coding = I_VOP;
      enc->frames_since_key = 0;
    } else if (type >= QUOR_TYPE_IVOP && type <= QUOR_TYPE_SVOP) {
      coding = type - 1;
    } else if (enc->frames_since_key == 0 ||
               (p.max_key_interval > 0 && enc->frames_since_key >= p.max_key_interval)) {
      coding = I_VOP;
      enc->frames_since_key = 0;
    } else {
      const Macroblock* prev = have_bframes ? enc->bframe_slots[enc->next_bframe]->macroblocks : nullptr;
      coding = MEanalysis(&enc->reference->image, f, &p, p.max_key_interval, enc->frames_since_key,
                          enc->stored_bframes, rec.bframe_threshold, prev);
    }
    if (coding != I_VOP) f->vol_flags = p.vol_flags;
    // A progressive VOP header carries no field flags: alternate scan would go unsignalled.
    if (!(f->vol_flags & QUOR_VOL_INTERLACED)) f->vop_flags &= ~(QUOR_VOP_TOP_FIELD_FIRST | QUOR_VOP_ALT_SCAN);
    if (coding == B_VOP && !bframe_possible(enc, f)) coding = P_VOP;
    enc->frames_since_key++;

    if (coding == B_VOP) {
      f->quant = rec.quant > 0 ? clamp_quant(rec.quant)
                               : bframe_quant(f->quant, enc->reference->quant, p.bquant_ratio, p.bquant_offset);
      // The stored frame takes the slot; the slot's record becomes the spare. current and
      // reference are swapped back so that the next picture's swap leaves reference in place.
      std::swap(enc->current, enc->bframe_slots[enc->stored_bframes]);
      enc->stored_bframes++;
      std::swap(enc->current, enc->reference);
      continue;
    }

    // The previous reference is reported now that every B-frame before it was.
    if (!packed && have_bframes && !report_held(enc->reference) && stats) stats->type = 0;

    if (coding == I_VOP && closed_gop && enc->stored_bframes > 0) {
      // No B-frame may wait across an intra frame: the picture goes back to the queue and the
      // last stored B-frame is coded as P instead.
      p.stamp -= f->time_increment;
      enc->frame_number--;
      enc->frames_since_key--;
      enc->queue_head = (enc->queue_head + p.max_bframes) % slots;
      image_swap(&f->image, &enc->queue[enc->queue_head].image);
      enc->queue_size++;
      enc->stored_bframes--;
      std::swap(enc->current, enc->bframe_slots[enc->stored_bframes]);
      f = enc->current;
      coding = P_VOP;
      f->quant = quant_from_bframe_scale(f->quant, p.bquant_ratio, p.bquant_offset);
    }

    if (coding == I_VOP) {
      if (!code_intra(enc, entry, &bs, &frame->out_flags)) return failed();
    } else {
      if (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) image_copy(&enc->source, &f->image, p.edged_width, p.height);
      const PResult r = code_predicted(enc, &bs);
      if (r == PResult::kFailed) return failed();
      if (r == PResult::kDropped) {
        enc->force_intra = 0;
        if (packed || !have_bframes) {
          report(enc, f, &enc->source, stats);
        } else {
          enc->report_held = 1;
        }
        return finish();
      }
    }
    enc->force_intra = 0;

    enc->flush_pending = 1;
    if (packed) {
      if (enc->stored_bframes > 0) continue;  // the first B-frame joins this output
      report(enc, f, &enc->source, stats);
      return finish();
    }
    if (have_bframes) {
      enc->report_held = 1;
      return finish();
    }
    report(enc, f, &enc->source, stats);
    return finish();
  }
}

}  // namespace quor
