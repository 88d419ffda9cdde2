// Decoder instance: creation, sizing, the frame call (headers, reference rotation, reordering
// around B-VOPs, packed B-VOPs) and delivery. The macroblock loops are in decoder_loops.h.
#include "decoder/decoder.h"

#include <algorithm>
#include <cstring>

#include "decoder/conceal.h"
#include "decoder/decoder_loops.h"
#include "decoder/decoder_quant.h"
#include "decoder/decoder_rvlc.h"
#include "image/colorspace.h"
#include "image/font.h"
#include "api/dispatch.h"
#include "utils/emms.h"
#include "utils/mem_align.h"

namespace quor {
namespace {

// Runs a VOP's macroblock loop and, when it ends in damage, again from each later resync
// marker of the VOP (a loop reads the packet header at its start): the packets after a
// damaged one are decoded instead of concealed.
template <typename Loop>
void decode_with_resync(Decoder* dec, Bitstream* bs, int extra, Loop loop) {
  // Each pass starts at a later marker; the bound keeps inputs full of markers cheap.
  const int64_t passes = std::min<int64_t>(int64_t(dec->mb_width) * dec->mb_height + 1, 256);
  const uint64_t length = BitstreamLengthBits(bs);
  const int type = dec->vop.coding_type;
  // A damaged packet may have been read past the markers after it: they are looked for from
  // where the pass began, and the first whose packet lies after the damage is taken.
  uint64_t search = BitstreamPos(bs);
  for (int64_t pass = 0; pass < passes; ++pass) {
    const int32_t before = dec->cur_concealed;
    loop();
    if (dec->cur_concealed == before) return;
    uint64_t from = search;
    for (;;) {
      if (from >= length) return;
      Bitstream probe = *bs;
      BitstreamSeekBit(&probe, from);
      const uint64_t end = find_packet_end(&probe, extra);
      if (end + 24 > length) return;
      const uint8_t* at = bs->rstart + end / 8;
      if (at[0] == 0 && at[1] == 0 && at[2] == 1) return;  // the next start code ends the VOP
      const uint64_t s = stuffing_start(bs, end, from);
      BitstreamSeekBit(bs, s != end ? s : end - 8);
      from = end + 8;
      if (!check_resync_marker(bs, extra)) continue;
      Bitstream header = *bs;
      int q = 0, f = 1, b = 1, t = 0;
      const int n = read_video_packet_header(&header, &dec->hdr, extra, &q, type == VOP_TYPE_I ? nullptr : &f,
                                             type == VOP_TYPE_B ? &b : nullptr, &t);
      if (n >= 0 && n >= dec->damaged_from) {
        mark_macroblocks(dec, n, dec->mb_width * dec->mb_height, kMbDecoded);
        break;
      }
    }
    search = from;
  }
}

constexpr int32_t kFourccQuor = QUOR_FOURCC_QUOR;
// The most a sequence header can hold.
constexpr int32_t kMaxSide = 8191;

void release_pictures(Decoder* dec) {
  const uint32_t ew = uint32_t(dec->edged_width);
  Image* all[6] = {&dec->cur, &dec->refs[0], &dec->refs[1], &dec->pp_copy, &dec->qtmp, &dec->gmc_image};
  for (Image* im : all) image_destroy(im, ew);
  quor_free(dec->mbs);
  quor_free(dec->last_mbs);
  quor_free(dec->colocated);
  quor_free(dec->quant_store);
  quor_free(dec->dp_info);
  quor_free(dec->mb_state);
  dec->mbs = dec->last_mbs = nullptr;
  dec->colocated = nullptr;
  dec->colocated_ready = 0;
  dec->quant_store = nullptr;
  dec->dp_info = nullptr;
  dec->mb_state = nullptr;
  dec->width = dec->height = 0;
  dec->mb_width = dec->mb_height = 0;
  dec->edged_width = dec->edged_height = 0;
}

template <class T>
T* zeroed_array(size_t count) {
  void* p = quor_malloc(count * sizeof(T), 64);
  if (p) std::memset(p, 0, count * sizeof(T));
  return static_cast<T*>(p);
}

// (Re)allocates everything that depends on the picture size. On failure everything is released
// and the size becomes 0, so that VOPs are skipped until a VOL header sets a size again.
int decoder_resize(Decoder* dec) {
  release_pictures(dec);
  const int w = dec->hdr.width, h = dec->hdr.height;
  if (w <= 0 || h <= 0) return 0;
  const int mbw = (w + 15) >> 4, mbh = (h + 15) >> 4;
  dec->edged_width = 16 * mbw + 2 * kEdgeSize;
  dec->edged_height = 16 * mbh + 2 * kEdgeSize;
  Image* all[6] = {&dec->cur, &dec->refs[0], &dec->refs[1], &dec->pp_copy, &dec->qtmp, &dec->gmc_image};
  bool ok = true;
  for (Image* im : all) ok = ok && image_create(im, uint32_t(dec->edged_width), uint32_t(dec->edged_height)) == 0;
  const size_t count = size_t(mbw) * size_t(mbh);
  if (ok) {
    dec->mbs = zeroed_array<Macroblock>(count);
    dec->last_mbs = zeroed_array<Macroblock>(count);
    dec->colocated = zeroed_array<ColocatedMb>(count);
    dec->quant_store = zeroed_array<int32_t>(count);
    dec->dp_info = zeroed_array<DpInfo>(count);
    dec->mb_state = zeroed_array<uint8_t>(count);
    ok = dec->mbs && dec->last_mbs && dec->colocated && dec->quant_store && dec->dp_info && dec->mb_state;
  }
  if (!ok) {
    release_pictures(dec);
    dec->hdr.width = dec->hdr.height = 0;
    return -1;
  }
  dec->width = w;
  dec->height = h;
  dec->mb_width = mbw;
  dec->mb_height = mbh;
  dec->edges_done[0] = dec->edges_done[1] = 0;
  dec->frames = 0;
  dec->t_frame = 0;
  return 0;
}

// Loads the matrices of a VOL that asks for MPEG quantization.
void load_matrices(Decoder* dec) {
  if (!dec->hdr.quant_type) return;
  set_intra_matrix(dec->qm, dec->hdr.intra_matrix_custom ? dec->hdr.intra_matrix : get_default_intra_matrix());
  set_inter_matrix(dec->qm, dec->hdr.inter_matrix_custom ? dec->hdr.inter_matrix : get_default_inter_matrix());
}

bool can_decode_vops(const Decoder* dec) {
  return dec->width > 0 && dec->cur.y && dec->hdr.layer_shape != SHAPE_BINARY_ONLY && !dec->unsupported;
}

// ---- delivery -------------------------------------------------------------------------------

void report_nothing(dec_stats* stats) {
  if (stats) stats->type = QUOR_TYPE_NOTHING;
}

// Coding type of a picture shown without being delivered: no post-processing, type 0.
constexpr int kNoPicture = -1;

// The one way a picture reaches the caller's output: post-processing (with the quantizers of
// the macroblock array), conversion, and the statistics.
// quants_stored: the loop wrote the quantizers into quant_store itself (B-VOPs).
void decoder_output(Decoder* dec, Image* picture, const Macroblock* mbs, dec_frame* frame, dec_stats* stats,
                    int coding_type, bool quants_stored = false) {
  const int brightness = QUOR_VERSION_MINOR(frame->version) >= 1 ? frame->brightness : 0;
  const int32_t concealed = picture == &dec->cur ? dec->cur_concealed : picture == &dec->refs[0] ? dec->ref_concealed : 0;
  const int64_t time = picture == &dec->cur ? dec->cur_time : picture == &dec->refs[0] ? dec->ref_time : 0;
  uint32_t pp_flags = uint32_t(frame->decode_flags);
  if (dec->hdr.build_suffix_c) pp_flags &= ~uint32_t(QUOR_DEC_FILM_GRAIN);
  // The picture's quantizers, read by post-processing and handed out with the statistics.
  const bool have_quants = (mbs || quants_stored) && dec->quant_store;
  if (have_quants && !quants_stored) {
    const int count = dec->mb_width * dec->mb_height;
    for (int i = 0; i < count; i++) dec->quant_store[i] = mbs[i].quant;
  }
  if ((brightness != 0 || (pp_flags & (QUOR_DEC_DEBLOCK_LUMA | QUOR_DEC_DEBLOCK_CHROMA | QUOR_DEC_FILM_GRAIN))) &&
      have_quants && picture->y && dec->pp_copy.y) {
    // The whole macroblock area: the filters of the last rows read below the visible height.
    image_copy(&dec->pp_copy, picture, uint32_t(dec->edged_width), uint32_t(16 * dec->mb_height));
    image_postproc(&dec->postproc, &dec->pp_copy, dec->edged_width, dec->quant_store, dec->mb_width, dec->mb_height,
                   dec->mb_width, pp_flags, brightness, dec->frames, coding_type == VOP_TYPE_B);
    picture = &dec->pp_copy;
  }
  if (check_output_planes(frame->output, dec->width) != 0) {
    dec->output_failed = 1;
    report_nothing(stats);
    return;
  }
  if (picture->y && dec->width > 0)
    image_output(picture, dec->width, dec->height, dec->edged_width, frame->output.plane, frame->output.stride,
                 frame->output.csp, dec->hdr.interlaced);
  if (!stats) return;
  if (coding_type == kNoPicture) {
    stats->type = QUOR_TYPE_NOTHING;
    return;
  }
  stats->type = coding_type + 1;
  stats->data.vop.time_base = int32_t(dec->hdr.time_base);
  stats->data.vop.time_increment = 0;
  stats->data.vop.quant_store_stride = dec->mb_width;
  stats->data.vop.concealed = concealed;
  if (dec->more_stats && dec->hdr.time_increment_resolution > 0 && time >= 0) {
    const int64_t res = dec->hdr.time_increment_resolution;
    stats->time_seconds = int32_t(time / res);
    stats->time_ticks = int32_t(time % res);
  }
  stats->data.vop.quant_store = have_quants ? dec->quant_store : nullptr;
}

int bytes_used(const Bitstream* bs, int32_t length, bool round_up) {
  const uint64_t pos = BitstreamPos(bs);
  const uint64_t bytes = round_up ? (pos + 7) / 8 : pos / 8;
  return int(std::min<uint64_t>(bytes, uint64_t(length)));
}

// A reference is held back that no call has delivered yet (a flush would deliver it).
bool holds_reference(const Decoder* dec) { return dec->frames >= 1 && !dec->ref_delivered; }

// Delivers the held reference; each reference reaches the caller once, whatever calls ask.
void deliver_reference(Decoder* dec, dec_frame* frame, dec_stats* stats) {
  decoder_output(dec, &dec->refs[0], dec->last_mbs, frame, stats, dec->previous_coding_type);
  dec->ref_delivered = 1;
}

// A picture size the caller has not been told of.
bool size_untold(const Decoder* dec) {
  return dec->width > 0 && dec->told_width > 0 && (dec->width != dec->told_width || dec->height != dec->told_height);
}

void report_vol(Decoder* dec, dec_stats* stats) {
  stats->type = QUOR_TYPE_VOL;
  stats->data.vol.decode_flags = 0;
  stats->data.vol.width = dec->hdr.width;
  stats->data.vol.height = dec->hdr.height;
  stats->data.vol.aspect_ratio = dec->hdr.aspect_ratio_info;
  stats->data.vol.par_width = dec->hdr.par_width;
  stats->data.vol.par_height = dec->hdr.par_height;
  stats->data.vol.time_resolution = dec->hdr.time_increment_resolution;
  stats->data.vol.frame_ticks = dec->hdr.fixed_vop_rate ? dec->hdr.fixed_vop_time_increment : 0;
  if (dec->more_stats) {
    const VideoSignal& vs = dec->hdr.signal;
    stats->video_signal_type = vs.present;
    stats->video_format = vs.video_format;
    stats->video_range = vs.video_range;
    stats->colour_primaries = vs.colour_description ? vs.colour_primaries : 0;
    stats->transfer_characteristics = vs.colour_description ? vs.transfer_characteristics : 0;
    stats->matrix_coefficients = vs.colour_description ? vs.matrix_coefficients : 0;
  }
  dec->told_width = dec->hdr.width;
  dec->told_height = dec->hdr.height;
}

// cur becomes refs[0]; delivered: cur has already gone to the caller.
void rotate_references(Decoder* dec, int coding_type, bool delivered) {
  image_swap(&dec->refs[0], &dec->refs[1]);
  std::swap(dec->edges_done[0], dec->edges_done[1]);
  image_swap(&dec->cur, &dec->refs[0]);
  dec->edges_done[0] = 0;
  std::swap(dec->mbs, dec->last_mbs);
  dec->colocated_ready = 0;
  std::swap(dec->cur_concealed, dec->ref_concealed);
  dec->ref_time = dec->cur_time;
  dec->previous_coding_type = coding_type;
  dec->ref_delivered = delivered ? 1 : 0;
  dec->frames++;
}

}  // namespace

IdctKind decoder_idct_kind(int32_t request, const StreamHeaders& hdr) {
  if (request == QUOR_IDCT_SPEC) return IdctKind::spec;
  if (request == QUOR_IDCT_ACCURATE) return IdctKind::accurate;
  // Ours: the container said so, or our build number came in user data.
  const bool ours = hdr.encoder_build != kForeignBuild;
  return !ours || hdr.accurate_idct_mark ? IdctKind::accurate : IdctKind::spec;
}

int decoder_create(void* record) {
  auto* p = static_cast<dec_create_params*>(record);
  if (!p) return QUOR_E_FAILED;
  if (!version_ok(p->version)) return QUOR_E_BAD_VERSION;
  p->handle = nullptr;
  auto* dec = static_cast<Decoder*>(quor_malloc(sizeof(Decoder), 64));
  if (!dec) return QUOR_E_NO_MEMORY;
  std::memset(static_cast<void*>(dec), 0, sizeof(Decoder));
  init_postproc(&dec->postproc);
  dec->qm = static_cast<QuantMatrices*>(quor_malloc(sizeof(QuantMatrices), 64));
  if (!dec->qm) {
    quor_free(dec);
    return QUOR_E_NO_MEMORY;
  }
  std::memset(static_cast<void*>(dec->qm), 0, sizeof(QuantMatrices));
  init_mpeg_matrix(dec->qm);
  const bool fixed = p->width > 0 && p->height > 0;
  if (fixed && (p->width > kMaxSide || p->height > kMaxSide || int64_t(p->width) * p->height > kDefaultMaxPictureArea)) {
    quor_free(dec->qm);
    quor_free(dec);
    return QUOR_E_FAILED;
  }
  StreamHeadersInit(&dec->hdr, fixed ? p->width : 0, fixed ? p->height : 0, p->fourcc == kFourccQuor);
  dec->dimensions_fixed = fixed;
  dec->told_width = dec->hdr.width;
  dec->told_height = dec->hdr.height;
  dec->thread_count = std::max(p->thread_count, 0);
  // A record of an earlier header ends before idct: read it only when the caller says it is there.
  dec->idct_request = (p->version & QUOR_DEC_CREATE_IDCT_FLAG) ? p->idct : QUOR_IDCT_AUTO;
  if (fixed && decoder_resize(dec) < 0) {
    quor_free(dec->qm);
    quor_free(dec);
    return QUOR_E_NO_MEMORY;
  }
  p->handle = dec;
  return 0;
}

int decoder_destroy(void* handle) {
  auto* dec = static_cast<Decoder*>(handle);
  if (!dec) return 0;
  release_pictures(dec);
  quor_free(dec->qm);
  quor_free(dec);
  return 0;
}

namespace {

// One decode call on checked records.
int decode_call(Decoder* dec, dec_frame* frame, dec_stats* stats) {

  const bool low_delay_call = frame->decode_flags & QUOR_DEC_LOW_DELAY;
  dec->hdr.assumed_low_delay = low_delay_call ? 1 : 0;
  if (frame->decode_flags & QUOR_DEC_DISCONTINUITY) dec->frames = 0;
  dec->slice_target = (frame->output.csp & ~int32_t(QUOR_CSP_VFLIP)) == QUOR_CSP_SLICE ? &frame->output : nullptr;
  dec->output_failed = 0;
  report_nothing(stats);
  dec->more_stats = stats && (frame->decode_flags & QUOR_DEC_MORE_STATS) ? 1 : 0;
  if (dec->more_stats) {
    stats->placeholders = stats->time_seconds = stats->time_ticks = 0;
    stats->video_signal_type = stats->video_format = stats->video_range = 0;
    stats->colour_primaries = stats->transfer_characteristics = stats->matrix_coefficients = 0;
  }

  if (frame->length < 0 && !holds_reference(dec)) return QUOR_E_END_OF_STREAM;
  if (dec->resize_pending) {
    dec->resize_pending = 0;
    if (decoder_resize(dec) < 0) return QUOR_E_NO_MEMORY;
  }
  if (size_untold(dec)) {
    if (!stats) return QUOR_E_SIZE_CHANGED;
    report_vol(dec, stats);
    return 0;
  }
  // Before any size is known the planes may still be missing: delivery checks them again.
  if (const int r = check_output_planes(frame->output, dec->width); r == QUOR_E_BAD_FORMAT || (r && dec->width > 0))
    return r;

  if (frame->length < 0) {  // flush the held reference
    deliver_reference(dec, frame, stats);
    dec->frames = 0;
    return 0;
  }

  Bitstream bs;
  BitstreamInit(&bs, frame->bitstream, size_t(frame->length));
  if (low_delay_call && frame->length == 1 && frame->bitstream &&
      *static_cast<const uint8_t*>(frame->bitstream) == 0x7F) {
    // Placeholder of a packed stream: show the held reference again.
    decoder_output(dec, &dec->refs[0], nullptr, frame, stats, kNoPicture);
    return 1;
  }

  bool restarted = false, delivered = false, decoded_reference = false, shown = false;
  for (;;) {
    const StreamHeaders before = dec->hdr;
    const int type = BitstreamReadHeaders(&bs, &dec->hdr, &dec->vop);
    if (type == HEADERS_ERROR) {
      if (restarted) break;
      report_nothing(stats);
      return bytes_used(&bs, frame->length, false);
    }
    if (type == HEADERS_VOL_TOO_LARGE) {
      if (stats) {
        stats->type = QUOR_TYPE_VOL;
        stats->data.vol = {};
        stats->data.vol.width = dec->hdr.refused_width;
        stats->data.vol.height = dec->hdr.refused_height;
      }
      return QUOR_E_FAILED;
    }
    if (type == HEADERS_VOL || type == HEADERS_VOL_RESIZED) {
      load_matrices(dec);
      // Interlaced partitioned data is not decoded: refuse the layer rather than show garbage.
      dec->unsupported = dec->hdr.data_partitioned && dec->hdr.interlaced;
      if (type == HEADERS_VOL_RESIZED && holds_reference(dec)) {
        // The reference of the old size held back for reordering is delivered first, as the
        // stream's parameters had it; the new pictures are made at the next call.
        const StreamHeaders now = dec->hdr;
        dec->hdr = before;
        deliver_reference(dec, frame, stats);
        dec->hdr = now;
        dec->frames = 0;
        dec->resize_pending = 1;
        return dec->output_failed ? QUOR_E_FAILED : bytes_used(&bs, frame->length, false);
      }
      if (type == HEADERS_VOL_RESIZED && decoder_resize(dec) < 0) return QUOR_E_NO_MEMORY;
      if (dec->unsupported) {
        if (stats) {
          stats->type = QUOR_TYPE_VOL;
          stats->data.vol = {};
          stats->data.vol.decode_flags = QUOR_LAYER_PARTITIONED_INTERLACED;
          stats->data.vol.width = dec->width;
          stats->data.vol.height = dec->height;
        }
        return QUOR_E_FAILED;
      }
      if (stats) {
        report_vol(dec, stats);
        return bytes_used(&bs, frame->length, false);
      }
      if (!dec->told_width) {  // the first size: the caller knows it from elsewhere
        dec->told_width = dec->hdr.width;
        dec->told_height = dec->hdr.height;
      }
      if (size_untold(dec)) return QUOR_E_SIZE_CHANGED;
      continue;
    }
    // No picture to decode into (no VOL yet, no size, shape only): the VOP is skipped.
    if (!can_decode_vops(dec)) continue;
    if (dec->frames == 0 && type != VOP_TYPE_I) continue;
    dec->p_fmv[0] = dec->p_fmv[1] = dec->p_bmv[0] = dec->p_bmv[1] = Vector{0, 0};
    dec->idct_kind = decoder_idct_kind(dec->idct_request, dec->hdr);
    dec->interlacing = dec->hdr.interlaced;
    dec->alt_scan = dec->hdr.alternate_vertical_scan;
    // The VOP's data ends at the next start code: damaged data that would run on into it is
    // concealed, and the next header is read from there all the same, so that its VOP is not lost.
    const uint8_t* const input_end = bs.rend;
    BitstreamLimit(&bs, bs.rstart + BitstreamNextStartCode(&bs, size_t(BitstreamPos(&bs) / 8)));
    dec->cur_concealed = 0;
    mark_macroblocks(dec, 0, dec->mb_width * dec->mb_height, kMbDecoded);
    dec->cur_time = dec->hdr.vop_time;

    if (type == VOP_TYPE_N && dec->hdr.packed_stream) {
      // The placeholder of the reference held behind packed B-VOPs.
      if (dec->more_stats) stats->placeholders++;
      if (low_delay_call && holds_reference(dec)) {
        deliver_reference(dec, frame, stats);
        delivered = true;
      } else if (low_delay_call && dec->frames > 0) {
        // Already delivered: shown again, but not as a new picture.
        decoder_output(dec, &dec->refs[0], nullptr, frame, stats, kNoPicture);
        shown = true;
      }
    } else if (type == VOP_TYPE_B) {
      if (dec->hdr.low_delay) dec->hdr.low_delay = 0;
      if (dec->frames < 2) {
        image_printf(&dec->cur, dec->edged_width, dec->width, dec->height, 16, 16, "broken b-frame, mising ref frames");
      } else if (dec->hdr.b_distance < dec->hdr.reference_distance) {
        decode_with_resync(dec, &bs,
                           std::max(std::max(dec->vop.fcode_forward, dec->vop.fcode_backward) - 1, 1),
                           [&] { decode_bframe(dec, &bs); });
        conceal_lost(dec);
        decoder_output(dec, &dec->cur, nullptr, frame, stats, VOP_TYPE_B, true);
        delivered = true;
      } else {
        image_printf(&dec->cur, dec->edged_width, dec->width, dec->height, 16, 16, "broken b-frame, tpp=%i tbp=%i",
                     dec->hdr.reference_distance, dec->hdr.b_distance);
      }
      dec->frames++;
    } else {
      switch (type) {
        case VOP_TYPE_I:
          decode_with_resync(dec, &bs, 0, [&] {
            if (dec->hdr.data_partitioned)
              decode_partitioned(dec, &bs, type);
            else
              decode_ivop(dec, &bs);
          });
          conceal_lost(dec);
          break;
        case VOP_TYPE_P:
        case VOP_TYPE_S:
          decode_with_resync(dec, &bs, dec->vop.fcode_forward - 1, [&] {
            if (dec->hdr.data_partitioned)
              decode_partitioned(dec, &bs, type);
            else
              decoder_pframe(dec, &bs, type == VOP_TYPE_S);
          });
          conceal_lost(dec);
          break;
        default:  // not coded: the reference again, with the rows below the picture that later
                  // predictions read when edges extend whole macroblocks
          image_copy(&dec->cur, &dec->refs[0], uint32_t(dec->edged_width), uint32_t(16 * dec->mb_height));
          std::swap(dec->mbs, dec->last_mbs);
          break;
      }
      decoded_reference = true;
      bool cur_delivered = false;
      if (holds_reference(dec)) {
        // The reference before it comes first, also when a low-delay call follows plain
        // ones; a B-VOP packed behind this one is left to the next call.
        deliver_reference(dec, frame, stats);
        delivered = true;
      } else if (low_delay_call && dec->hdr.packed_stream) {
        // held back: the B-VOP packed behind it comes first
      } else if (dec->hdr.low_delay) {
        decoder_output(dec, &dec->cur, dec->mbs, frame, stats, type);
        delivered = cur_delivered = true;
      }
      rotate_references(dec, type, cur_delivered);
    }
    const uint64_t vop_end_bits = uint64_t(bs.rend - bs.rstart) * 8;
    const uint64_t read = std::min(BitstreamPos(&bs), vop_end_bits);
    bs.rend = input_end;
    BitstreamSeekBit(&bs, read);
    if (low_delay_call && dec->hdr.packed_stream && !delivered && !shown && !restarted) {
      restarted = true;
      continue;
    }
    break;
  }
  if (low_delay_call && !delivered && !shown) {
    if (decoded_reference && dec->hdr.packed_stream && holds_reference(dec)) {
      deliver_reference(dec, frame, stats);
    } else if (dec->cur.y && dec->width > 0) {
      image_clear(&dec->cur, dec->width, dec->height, dec->edged_width, 0, 128, 128);
      decoder_output(dec, &dec->cur, nullptr, frame, stats, kNoPicture);
    }
  }
  if (dec->output_failed) return QUOR_E_FAILED;
  return bytes_used(&bs, frame->length, true);
}

}  // namespace

int decoder_decode(void* handle, void* frame_record, void* stats_record) {
  auto* dec = static_cast<Decoder*>(handle);
  auto* frame = static_cast<dec_frame*>(frame_record);
  auto* stats = static_cast<dec_stats*>(stats_record);
  if (!dec || !frame) return QUOR_E_FAILED;
  if (!version_ok(frame->version)) return QUOR_E_BAD_VERSION;
  if (stats && !version_ok(stats->version)) return QUOR_E_BAD_VERSION;
  const int r = decode_call(dec, frame, stats);
  emms();
  return r;
}

}  // namespace quor
