// Coding one frame of a given type: quantizer plan, motion search, headers, slices, and what
// the frame leaves behind for the next one (fcode, frame drop, the planes the B-frames
// predict from).
#include "encoder/frame_coding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "bitstream/headers.h"
#include "encoder/levels.h"
#include "encoder/block_variance.h"
#include "encoder/frame_decision.h"
#include "image/font.h"
#include "image/image.h"
#include "motion/estimation.h"
#include "motion/estimation_bvop.h"
#include "pixel/psnr.h"
#include "utils/mem_align.h"
#include "quant/quant_matrix.h"
#include "api/dispatch.h"

namespace quor {
namespace {

void set_time_fields(const Encoder* enc, FrameState* f) {
  const int64_t res = enc->params.time_resolution;
  f->seconds = int32_t(f->stamp / res - enc->reference->stamp / res);
  f->ticks = int32_t(f->stamp % res);
}

}  // namespace

void reset_picture_state(FrameState* f) {
  f->edges_filled = 0;
  f->interp_rounding = -1;
}

namespace {

// After a reference frame is coded, the half-sample planes of the frame before it (computed
// for its search, or as the future reference of earlier B-frames) become the past planes of the
// B-frames that follow.
void hand_planes_forward(Encoder* enc) {
  std::swap(enc->inter_h, enc->bframes.past_h);
  std::swap(enc->inter_v, enc->bframes.past_v);
  std::swap(enc->inter_hv, enc->bframes.past_hv);
}

// Edges and rounding-0 half-sample planes of a B-frame reference.
void prepare_bframe_reference(Encoder* enc, FrameState* ref, Image* h, Image* v, Image* hv) {
  if (!ref->edges_filled) {
    set_edges(enc, &ref->image);
    ref->edges_filled = 1;
  }
  if (ref->interp_rounding != 0) {
    interpolate_reference(enc, &ref->image, h, v, hv, 0);
    ref->interp_rounding = 0;
  }
}

void clear_counters(FrameState* f) {
  f->texture_bits = f->mv_sum_squares = f->mv_count = 0;
  f->intra_mbs = f->inter_mbs = f->skipped_mbs = f->vector_bits = 0;
}

// Aspect ratio of the sequence header from an entry's record.
void latch_aspect(RunState* run, const encoder_frame_params& f) {
  const int32_t a = f.aspect_ratio_info;
  run->aspect_ratio_info = (a >= 1 && a <= 5) || a == 15 ? a : 1;
  if (run->aspect_ratio_info != 15) return;
  uint32_t w = uint32_t(f.par_width < 0 ? -int64_t(f.par_width) : f.par_width);
  uint32_t h = uint32_t(f.par_height < 0 ? -int64_t(f.par_height) : f.par_height);
  const uint32_t d = gcd(w ? w : 1, h ? h : 1);
  int32_t pw = int32_t(int64_t(f.par_width) / d), ph = int32_t(int64_t(f.par_height) / d);
  if (pw > 255 || ph > 255) {
    const float fct = float(pw > ph ? pw : ph) * 0.00392156886f;
    pw = int32_t(float(pw) / fct);
    ph = int32_t(float(ph) / fct);
  }
  run->par_width = pw;
  run->par_height = ph;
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
  const RunState& run = enc->run;
  VolWriteParams v{};
  v.width = p.width;
  v.height = p.height;
  v.time_resolution = p.time_resolution;
  v.frame_duration = p.time_increment;
  v.profile = p.profile;
  v.aspect_ratio_info = run.aspect_ratio_info;
  v.par_width = run.par_width;
  v.par_height = run.par_height;
  v.interlaced = (run.vol_flags & QUOR_VOL_INTERLACED) ? 1 : 0;
  v.quarter_sample = (run.vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0;
  v.gmc = (run.vol_flags & QUOR_VOL_GMC) ? 1 : 0;
  v.mpeg_quant = (run.vol_flags & QUOR_VOL_MPEG_QUANT) ? 1 : 0;
  v.max_bframes = p.max_bframes;
  v.slice_count = enc->slice_count;
  v.data_partitioned = (p.global_flags & QUOR_GLOBAL_DATA_PARTITIONED) && !v.interlaced ? 1 : 0;
  v.reversible_vlc = v.data_partitioned && (p.global_flags & QUOR_GLOBAL_REVERSIBLE_VLC) ? 1 : 0;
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
  v.accurate_idct = (p.global_flags & QUOR_GLOBAL_SPEC_IDCT) ? 0 : 1;
  v.signal = p.signal;
  if (!v.profile) v.profile = choose_level(level_needs(p, vol_object_type(v) == 17)).indication;
  return BitstreamWriteVolHeader(bs, &v) == 0;
}

// Frame bytes since start_bits (the writer is byte aligned at frame ends).
int32_t frame_length(Bitstream* bs, uint64_t start_bits) {
  return int32_t((BitstreamWritePos(bs) - start_bits) / 8);
}

}  // namespace

bool code_intra(Encoder* enc, QueueEntry* entry, Bitstream* bs, int32_t* out_flags) {
  const CodecParams& p = enc->params;
  RunState& run = enc->run;
  FrameState* f = enc->current;
  const uint64_t start = BitstreamWritePos(bs);
  if (f->vop_flags & QUOR_VOP_DEBUG) image_printf(&f->image, p.edged_width, p.width, p.height, 5, 200, "IVOP");
  run.frames_since_key = 1;
  run.predicted_since_key = 0;
  // Global motion is not coded in partitioned streams: other decoders do not read them there.
  if ((p.global_flags & QUOR_GLOBAL_DATA_PARTITIONED) && !(f->vol_flags & QUOR_VOL_INTERLACED))
    f->vol_flags &= ~QUOR_VOL_GMC;
  run.vol_flags = f->vol_flags;
  latch_aspect(&run, entry->frame);
  if (run.vol_flags & QUOR_VOL_MPEG_QUANT) {
    if (entry->frame.quant_intra_matrix) set_intra_matrix(p.quant_matrices, entry->intra_matrix);
    if (entry->frame.quant_inter_matrix) set_inter_matrix(p.quant_matrices, entry->inter_matrix);
  }
  if (!(f->vol_flags & QUOR_VOL_INTERLACED)) f->vop_flags &= ~(QUOR_VOP_TOP_FIELD_FIRST | QUOR_VOP_ALT_SCAN);
  if (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) copy_picture(enc, &enc->source, &f->image, uint32_t(p.height));

  run.rounding_type = 1;
  f->rounding_type = 1;
  f->coding_type = VOP_TYPE_I;
  clear_counters(f);
  plan_quantizers(enc, f);

  if (!write_vol(enc, f, bs)) return false;
  set_time_fields(enc, f);
  BitstreamPad(bs);
  VopWriteParams v = vop_params(enc, f, f->vop_quant);
  if (BitstreamWriteVopHeader(bs, &v, 1) != 0) return false;
  if (!code_slices(enc, f, bs, SliceCodeI)) return false;
  f->length = frame_length(bs, start);

  f->intra_mbs = p.mb_width * p.mb_height;
  f->inter_mbs = f->skipped_mbs = 0;
  run.last_mv_spread = -1.0f;
  run.fcode = 2;
  reset_picture_state(f);
  hand_planes_forward(enc);
  *out_flags |= QUOR_OUT_KEYFRAME;
  return true;
}

namespace {

// Period of the drift refresh (see FrameState). Decoders whose inverse DCT is not ours drift
// from our pictures over long runs of P-frames, most at low quantizers and with quarter-sample
// vectors, whose filter amplifies the difference instead of smoothing it; intra macroblocks in
// turn bound it. Measured on 300 frames of 720p at quantizer 3 against m4vdec: half-sample
// -0.12 dB mean without, -0.06 with a period of 60 (2.7 % more bytes); quarter-sample -1.09 dB
// without, -0.26 with 20 (16 % more bytes); at quantizer 4 half-sample drifts -0.07 dB unaided,
// quarter-sample -0.64.
int32_t drift_refresh_period(const CodecParams& p, const FrameState* f) {
  if (!(p.global_flags & QUOR_GLOBAL_DRIFT_REFRESH)) return 0;
  if (f->vol_flags & QUOR_VOL_QUARTER_SAMPLE) return f->vop_quant <= 4 ? 20 : 0;
  return f->vop_quant <= 3 ? 60 : 0;
}

// Estimates the warp of a P-frame; the frame becomes an S-frame when the warp beats local
// motion by more than two per macroblock and is more than a translation.
void estimate_global_motion(Encoder* enc, FrameState* f, const FrameState* ref) {
  const CodecParams& p = enc->params;
  Vector pts[3];
  GlobalMotionEst(pts, &p, f, ref, &enc->inter_h, &enc->inter_v, &enc->inter_hv, enc->slice_count);
  const int32_t gain =
      (f->motion_flags & QUOR_ME_GME_REFINE)
          ? GlobalMotionEstRefine(pts, &p, f->macroblocks, f->rounding_type, ref, &f->image, &ref->image,
                                  enc->gme_scratch)
          : globalSAD(pts, &p, f->macroblocks, f->rounding_type, &ref->image, &f->image, enc->gme_scratch);
  for (int i = 0; i < 3; ++i) f->warp_points[i] = pts[i];
  generate_GMCparameters(3, 3, pts, p.width, p.height, &f->gmc_params);
  const bool warped = pts[1].x || pts[1].y || pts[2].x || pts[2].y;
  const bool sframe = int64_t(gain) + 2 * int64_t(p.mb_width) * p.mb_height < 0 && warped;
  if (sframe) f->coding_type = VOP_TYPE_S;
  const int qpel = (enc->run.vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0;
  generate_GMCimage(&f->gmc_params, &ref->image, p.mb_width, p.mb_height, p.edged_width, p.edged_width / 2,
                    enc->run.fcode, qpel, f->rounding_type, f->macroblocks, sframe ? &enc->gmc_image : nullptr);
}

// The search sizes the frame's fcode from its own vectors; macroblocks that take the global
// motion (whether decided early or by the search) predict with their average vector, which the
// decoder clamps to the frame's fcode, so that fcode must cover every one of them.
void cover_gmc_vectors(const CodecParams& p, FrameState* f) {
  int32_t max_component = 0;
  for (int i = 0; i < p.mb_width * p.mb_height; ++i) {
    const Vector v = f->macroblocks[i].gmc_vector;
    max_component = std::max({max_component, v.x, -v.x - 1, v.y, -v.y - 1});
  }
  f->fcode = std::max(f->fcode, getMinFcode(max_component));
}

// The search, rebuild and bits of a P- or S-frame (its kind set).
bool code_predicted_once(Encoder* enc, FrameState* f, const FrameState* ref, Bitstream* bs, uint64_t start,
                         bool build_planes) {
  search_and_rebuild(enc, f, ref, build_planes);
  if (f->coding_type == VOP_TYPE_S) cover_gmc_vectors(enc->params, f);
  set_time_fields(enc, f);
  VopWriteParams v = vop_params(enc, f, f->vop_quant);
  if (BitstreamWriteVopHeader(bs, &v, 1) != 0) return false;
  if (!write_predicted_slices(enc, f, bs)) return false;
  f->length = frame_length(bs, start);
  return true;
}

// The trial's buffers, made on first use; false when they cannot be had (no trial then).
bool trial_ready(Encoder* enc) {
  const CodecParams& p = enc->params;
  if (!enc->trial_changes) {
    enc->trial_changes = static_cast<int32_t*>(quor_malloc(sizeof(int32_t) * 2 * size_t(p.mb_width) * p.mb_height, 64));
    if (!enc->trial_changes) return false;
  }
  if (!enc->trial_macroblocks) {
    enc->trial_macroblocks =
        static_cast<Macroblock*>(quor_malloc(sizeof(Macroblock) * size_t(p.mb_width) * p.mb_height, 64));
    if (!enc->trial_macroblocks) return false;
  }
  if (!enc->trial_source.y && image_create(&enc->trial_source, p.edged_width, p.edged_height) < 0) return false;
  if (!enc->trial_kept.y && image_create(&enc->trial_kept, p.edged_width, p.edged_height) < 0) return false;
  return true;
}

void save_trial(Encoder* enc, FrameState* f) {
  const CodecParams& p = enc->params;
  copy_picture(enc, &enc->trial_source, &f->image, uint32_t(16 * p.mb_height));
  for (int32_t i = 0; i < p.mb_width * p.mb_height; ++i) {
    enc->trial_changes[2 * i] = f->macroblocks[i].quant;
    enc->trial_changes[2 * i + 1] = f->macroblocks[i].quant_change;
  }
}

// The frame as it was before the first coding, as a P-frame, its bits taken back.
void restore_trial(Encoder* enc, FrameState* f, Bitstream* bs, const Bitstream& mark) {
  const CodecParams& p = enc->params;
  *bs = mark;
  copy_picture(enc, &f->image, &enc->trial_source, uint32_t(16 * p.mb_height));
  for (int32_t i = 0; i < p.mb_width * p.mb_height; ++i) {
    f->macroblocks[i].quant = enc->trial_changes[2 * i];
    f->macroblocks[i].quant_change = enc->trial_changes[2 * i + 1];
  }
  clear_counters(f);
  f->coding_type = VOP_TYPE_P;
  f->fcode = enc->run.fcode;
}

// Bits plus the squared error of the picture (all planes), a squared error of quant^2 weighing
// one bit as in the macroblock decisions.
int64_t trial_cost(Encoder* enc, const FrameState* f) {
  const CodecParams& p = enc->params;
  const Image& a = enc->trial_source;
  const Image& b = f->image;
  const uint16_t ew = uint16_t(p.edged_width), cs = uint16_t(p.edged_width / 2);
  const int64_t sse = plane_sse(a.y, b.y, ew, uint16_t(p.width), uint16_t(p.height)) +
                      plane_sse(a.u, b.u, cs, uint16_t(p.width / 2), uint16_t(p.height / 2)) +
                      plane_sse(a.v, b.v, cs, uint16_t(p.width / 2), uint16_t(p.height / 2));
  const int64_t q = f->vop_quant;
  return int64_t(f->length) * 8 + sse / (q * q);
}

}  // namespace

PResult code_predicted(Encoder* enc, Bitstream* bs) {
  const CodecParams& p = enc->params;
  RunState& run = enc->run;
  FrameState* f = enc->current;
  FrameState* ref = enc->reference;
  const uint64_t start = BitstreamWritePos(bs);
  if (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) copy_picture(enc, &enc->source, &f->image, uint32_t(p.height));

  if (!ref->edges_filled) {
    set_edges(enc, &ref->image);
    ref->edges_filled = 1;
  }
  run.rounding_type = 1 - run.rounding_type;
  f->rounding_type = run.rounding_type;
  f->fcode = run.fcode;
  // The global-motion analysis searches in half samples even when the frame does not; the
  // search alone builds them as it goes.
  const bool gmc = (run.vol_flags & QUOR_VOL_GMC) != 0;
  const bool build_planes = (gmc || (f->vop_flags & QUOR_VOP_HALF_SAMPLE)) && ref->interp_rounding != f->rounding_type;
  if (build_planes && gmc)
    interpolate_reference(enc, &ref->image, &enc->inter_h, &enc->inter_v, &enc->inter_hv, f->rounding_type);
  if (build_planes) ref->interp_rounding = f->rounding_type;

  clear_counters(f);
  f->coding_type = VOP_TYPE_P;
  if (f->vop_flags & QUOR_VOP_HVS_METRIC)
    image_block_variance(&f->image, uint16_t(p.edged_width), f->macroblocks, uint16_t(p.mb_width),
                         uint16_t(p.mb_height));
  plan_quantizers(enc, f);
  f->refresh_period = drift_refresh_period(p, f);
  f->refresh_phase = run.predicted_since_key++;

  if (gmc) estimate_global_motion(enc, f, ref);
  // A candidate S-frame is coded both ways, a threshold on prediction errors telling too little
  // of the bits: the kind with the lower rate-distortion cost is kept. Where S wins it mostly
  // goes on winning (steady camera motion): the next three candidates are then taken as S.
  bool trial = f->coding_type == VOP_TYPE_S && trial_ready(enc);
  if (trial && enc->trial_rest > 0) {
    enc->trial_rest--;
    trial = false;
  }
  const Bitstream mark = *bs;
  if (trial) save_trial(enc, f);
  if (!code_predicted_once(enc, f, ref, bs, start, build_planes && !gmc)) return PResult::kFailed;
  if (trial) {
    const int64_t s_cost = trial_cost(enc, f);
    const Bitstream s_end = *bs;
    const size_t s_bytes = size_t(s_end.wptr - mark.wptr);
    uint8_t* s_bits = static_cast<uint8_t*>(quor_malloc(s_bytes ? s_bytes : 1, 64));
    if (s_bits) {
      std::memcpy(s_bits, mark.wptr, s_bytes);
      const FrameState s_frame = *f;
      const int32_t mb_count = p.mb_width * p.mb_height;
      copy_picture(enc, &enc->trial_kept, &f->image, uint32_t(16 * p.mb_height));
      std::memcpy(enc->trial_macroblocks, f->macroblocks, sizeof(Macroblock) * size_t(mb_count));
      restore_trial(enc, f, bs, mark);
      if (!code_predicted_once(enc, f, ref, bs, start, false)) {
        quor_free(s_bits);
        return PResult::kFailed;
      }
      if (s_cost < trial_cost(enc, f)) {
        enc->trial_rest = 3;
        *f = s_frame;  // the same planes and macroblock storage
        copy_picture(enc, &f->image, &enc->trial_kept, uint32_t(16 * p.mb_height));
        std::memcpy(f->macroblocks, enc->trial_macroblocks, sizeof(Macroblock) * size_t(mb_count));
        std::memcpy(mark.wptr, s_bits, s_bytes);
        *bs = s_end;
      }
      quor_free(s_bits);
    }
  }

  // Vector range of the next frame from the spread of this one's vectors.
  const int32_t count = f->mv_count ? f->mv_count : 1;
  const float spread = std::sqrt(float(f->mv_sum_squares) / float(count));
  const float range = float(16 << run.fcode);
  if (3.0f * spread > range && run.fcode <= 5) {
    run.fcode++;
  } else if (range > 5.0f * spread && range > 4.0f * run.last_mv_spread && run.fcode > 1) {
    run.fcode--;
  }
  run.last_mv_spread = spread;

  const int32_t mb_count = p.mb_width * p.mb_height;
  // Stored B-frames predict from this frame, so it stays coded even when it would be dropped.
  // In a packed stream a not-coded frame reads as the placeholder after packed B-frames, so
  // nothing is dropped there.
  const bool keep = run.drops_over || f->intra_mbs + f->inter_mbs >= int64_t(p.frame_drop_ratio) * mb_count / 100 ||
                    enc->bframes.next < enc->bframes.stored || f->coding_type == VOP_TYPE_S ||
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
  VopWriteParams v = vop_params(enc, f, f->vop_quant);
  if (BitstreamWriteVopHeader(bs, &v, 0) != 0) return PResult::kFailed;
  f->reported_quant = ref->reported_quant;
  f->motion_flags = ref->motion_flags;
  f->rounding_type = ref->rounding_type;
  f->fcode = ref->fcode;
  f->bcode = ref->bcode;
  // With B-frames the decoder takes the not-coded frame's own time as the reference time of
  // the B-frames after it.
  if (p.max_bframes == 0) f->stamp = ref->stamp;
  // Whole macroblocks: the rows below the picture would otherwise keep this frame's input,
  // which no decoder has.
  copy_picture(enc, &f->image, &ref->image, uint32_t(16 * p.mb_height));
  std::memcpy(f->macroblocks, ref->macroblocks, sizeof(Macroblock) * size_t(mb_count));
  reset_picture_state(f);  // the copy leaves the margins behind
  BitstreamPadAlways(bs);
  f->length = frame_length(bs, start);
  return PResult::kDropped;
}

bool code_bframe(Encoder* enc, FrameState* b, Bitstream* bs) {
  const CodecParams& p = enc->params;
  FrameState* past = enc->reference;
  FrameState* future = enc->current;
  BFrameStore& store = enc->bframes;
  const uint64_t start = BitstreamWritePos(bs);
  if (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) copy_picture(enc, &store.source, &b->image, uint32_t(p.height));
  prepare_bframe_reference(enc, past, &store.past_h, &store.past_v, &store.past_hv);
  prepare_bframe_reference(enc, future, &enc->inter_h, &enc->inter_v, &enc->inter_hv);

  // An intra frame coded since may have written a sequence header with other tools: the
  // B-frame is read under that one, so it is coded with it.
  b->vol_flags = enc->run.vol_flags;
  if (!(b->vol_flags & QUOR_VOL_INTERLACED)) b->vop_flags &= ~(QUOR_VOP_TOP_FIELD_FIRST | QUOR_VOP_ALT_SCAN);
  clear_counters(b);
  b->coding_type = VOP_TYPE_B;
  if ((b->vop_flags & QUOR_VOP_BFRAME_RD) && (b->vop_flags & QUOR_VOP_HVS_METRIC))
    image_block_variance(&b->image, uint16_t(p.edged_width), b->macroblocks, uint16_t(p.mb_width),
                         uint16_t(p.mb_height));
  plan_quantizers(enc, b);

  search_bframe_motion(enc, b, int32_t(future->stamp - b->stamp), int32_t(future->stamp - past->stamp));

  // A packed B-frame of 8 bytes or less reads as the placeholder after packed B-frames and is
  // left out of elementary streams: such a frame is coded again with some skippable direct
  // macroblocks coded in full (the same picture, half a byte more each).
  constexpr int32_t kShortestPacked = 9;
  const FrameState counters = *b;
  const Bitstream mark = *bs;
  b->spelled_skips = 0;
  for (;;) {
    set_time_fields(enc, b);
    VopWriteParams v = vop_params(enc, b, b->vop_quant);
    if (BitstreamWriteVopHeader(bs, &v, 1) != 0) return false;
    b->inter_mbs = p.mb_width * p.mb_height;
    if (!code_bframe_slices(enc, b, bs)) return false;
    b->length = frame_length(bs, start);
    if (!(p.global_flags & QUOR_GLOBAL_PACKED) || b->length >= kShortestPacked || b->spelled_skips > 0) break;
    *bs = mark;
    b->texture_bits = counters.texture_bits;
    b->mv_sum_squares = counters.mv_sum_squares;
    b->mv_count = counters.mv_count;
    b->intra_mbs = counters.intra_mbs;
    b->skipped_mbs = counters.skipped_mbs;
    b->vector_bits = counters.vector_bits;
    b->spelled_skips = 2 * (kShortestPacked - b->length) + 2;
  }
  b->spelled_skips = 0;
  return true;
}

bool write_packed_placeholder(Encoder* enc, Bitstream* bs) {
  FrameState* f = enc->current;
  const uint64_t start = BitstreamWritePos(bs);
  const int32_t seconds = f->seconds;
  f->seconds = 0;
  VopWriteParams v = vop_params(enc, f, f->vop_quant);
  f->seconds = seconds;
  if (BitstreamWriteVopHeader(bs, &v, 0) != 0) return false;
  BitstreamPad(bs);
  f->length += frame_length(bs, start);
  return true;
}

}  // namespace quor
