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
#include "api/dispatch.h"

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

// A frame decided as B is coded as P when the B-frame store is full or when its references
// would not enclose it in time: the reference before it at the same time, or the next frame
// (its own increment is 0). Direct-mode scaling needs both distances positive.
bool bframe_possible(const Encoder* enc, const FrameState* f) {
  return enc->bframes.stored < enc->params.max_bframes && f->time_increment > 0 &&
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
  BFrameStore& store = enc->bframes;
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
    // Taking the length writes out the last bits, which may be the ones that do not fit.
    const int length = int(BitstreamLength(&bs));
    if (bs.overflow) {
      // The output is lost to the caller: whatever comes next must not predict from it, and
      // no stored B-frame can be coded against it.
      enc->force_intra = 1;
      store.flush_pending = store.next = store.stored = store.report_held = 0;
      return int(QUOR_E_FAILED);
    }
    return length;
  };
  auto failed = [&]() {
    bs.overflow = true;
    return finish();
  };
  // The after call of the last reference frame, when it is still held back.
  auto report_held = [&](FrameState* last_reference) {
    if (!store.report_held) return false;
    store.report_held = 0;
    report(enc, last_reference, &enc->source, stats);
    return true;
  };

  for (;;) {
    // Stored B-frames whose future reference is coded.
    if (store.flush_pending) {
      if (store.next < store.stored) {
        FrameState* b = store.slots[store.next];
        if (!code_bframe(enc, b, &bs)) return failed();
        report(enc, b, &store.source, stats);
        store.next++;
        return finish();
      }
      if (packed && store.stored > 0) {
        if (!write_packed_placeholder(enc, &bs)) return failed();
        report(enc, enc->current, &enc->source, stats);
        store.flush_pending = store.next = store.stored = 0;
        return finish();
      }
      store.flush_pending = store.next = store.stored = 0;
    }

    // Nothing queued.
    if (enc->queue_size == 0) {
      if (has_picture) return finish();  // the encoder's delay
      if (!packed) report_held(enc->current);
      if (store.stored == 0) {
        return QUOR_E_END_OF_STREAM;
      }
      // The last stored B-frame has no future reference: it becomes a P-frame.
      FrameState* spare = enc->reference;
      enc->reference = enc->current;
      store.stored--;
      enc->current = store.slots[store.stored];
      store.slots[store.stored] = spare;
      FrameState* f = enc->current;
      f->quant = quant_from_bframe_scale(f->quant, p.bquant_ratio, p.bquant_offset);
      if (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) copy_picture(enc, &enc->source, &f->image, uint32_t(p.height));
      p.frame_drop_ratio = -1;  // every frame from now on is coded
      if (code_predicted(enc, &bs) == PResult::kFailed) return failed();
      enc->force_intra = 0;
      if (!packed || store.stored > 0) {
        store.flush_pending = 1;
        store.report_held = packed ? 0 : 1;
        // Packed, the first B-frame joins this output as after any reference: a reference
        // alone in its output is shown at once by a low-delay decoder, before that B-frame.
        if (packed) continue;
        return finish();
      }
      report(enc, f, &enc->source, stats);
      return finish();
    }

    // Take the next picture.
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
      const Macroblock* prev = have_bframes ? store.slots[store.next]->macroblocks : nullptr;
      coding = MEanalysis(&enc->reference->image, f, &p, p.max_key_interval, enc->frames_since_key, store.stored,
                          rec.bframe_threshold, prev, enc->pool, enc->analysis_scratch);
    }
    if (coding != VOP_TYPE_I) f->vol_flags = p.vol_flags;
    // A progressive VOP header carries no field flags: alternate scan would go unsignalled.
    if (!(f->vol_flags & QUOR_VOL_INTERLACED)) f->vop_flags &= ~(QUOR_VOP_TOP_FIELD_FIRST | QUOR_VOP_ALT_SCAN);
    if (coding == VOP_TYPE_B && !bframe_possible(enc, f)) coding = VOP_TYPE_P;
    enc->frames_since_key++;
    const bool debug = (f->vop_flags & QUOR_VOP_DEBUG) != 0;
    if (debug)
      image_printf(&f->image, p.edged_width, p.width, p.height, 5, 5, "%d  st:%lld  if:%d", f->frame_number,
                   static_cast<long long>(f->stamp), enc->frames_since_key);

    if (coding == VOP_TYPE_B) {
      if (debug) image_printf(&f->image, p.edged_width, p.width, p.height, 5, 200, "BVOP");
      f->quant = rec.quant > 0 ? clamp_quant(rec.quant)
                               : bframe_quant(f->quant, enc->reference->quant, p.bquant_ratio, p.bquant_offset);
      // The frame takes the slot, the slot's record becomes the spare; current and reference
      // swap back so that the next picture's swap leaves the reference in place.
      std::swap(enc->current, store.slots[store.stored]);
      store.stored++;
      std::swap(enc->current, enc->reference);
      continue;
    }

    // The previous reference is reported now that every B-frame before it was.
    if (!packed && have_bframes && !report_held(enc->reference) && stats) stats->type = 0;

    if (coding == VOP_TYPE_I && closed_gop && store.stored > 0) {
      // No B-frame may wait across an intra frame: the picture goes back to the queue and the
      // last stored B-frame is coded as P instead.
      p.stamp -= f->time_increment;
      enc->frame_number--;
      enc->frames_since_key--;
      enc->queue_head = (enc->queue_head + p.max_bframes) % slots;
      image_swap(&f->image, &enc->queue[enc->queue_head].image);
      enc->queue_size++;
      store.stored--;
      std::swap(enc->current, store.slots[store.stored]);
      f = enc->current;
      coding = VOP_TYPE_P;
      if (f->vop_flags & QUOR_VOP_DEBUG)
        image_printf(&f->image, p.edged_width, p.width, p.height, 5, 100, "CLOSED GOP BVOP->PVOP");
      f->quant = quant_from_bframe_scale(f->quant, p.bquant_ratio, p.bquant_offset);
    }

    if (coding == VOP_TYPE_I) {
      if (!code_intra(enc, entry, &bs, &frame->out_flags)) return failed();
    } else {
      if (f->vop_flags & QUOR_VOP_DEBUG) image_printf(&f->image, p.edged_width, p.width, p.height, 5, 200, "PVOP");
      if (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) copy_picture(enc, &enc->source, &f->image, uint32_t(p.height));
      const PResult r = code_predicted(enc, &bs);
      if (r == PResult::kFailed) return failed();
      if (r == PResult::kDropped) {
        enc->force_intra = 0;
        if (packed || !have_bframes) {
          report(enc, f, &enc->source, stats);
        } else {
          store.report_held = 1;
        }
        return finish();
      }
    }
    enc->force_intra = 0;

    store.flush_pending = 1;
    if (packed) {
      if (store.stored > 0) continue;  // the first B-frame joins this output
    } else if (have_bframes) {
      store.report_held = 1;  // reported after the B-frames before it in display order
      return finish();
    }
    report(enc, f, &enc->source, stats);
    return finish();
  }
}

}  // namespace quor
