// The I-, P- and S-VOP macroblock loops, and what every loop shares: concealment, row
// delivery, edge extension, the warp and vector reconstruction.
#include <algorithm>
#include <cstring>

#include "bitstream/mbcoding.h"
#include "decoder/conceal.h"
#include "decoder/decoder_loops.h"
#include "decoder/decoder_rvlc.h"
#include "prediction/mbprediction.h"

namespace quor {

// Does nothing unless this call asked for slice output and the run holds at least one macroblock,
// so loops may call it without testing either.
void output_rows(Decoder* dec, int mb_x, int mb_y, int count) {
  if (dec->slice_target && count > 0)
    output_slice(&dec->cur, dec->edged_width, dec->width, dec->height, dec->slice_target, mb_x, mb_y, count);
}

namespace {

// A lost macroblock of the first picture, which has nothing to take it from: the last row of
// the macroblock above, repeated (mid grey in the top row).
void fill_from_above(Decoder* dec, int x, int y) {
  const int stride = dec->edged_width, cstride = stride / 2;
  uint8_t* py = dec->cur.y + 16 * y * stride + 16 * x;
  uint8_t* pu = dec->cur.u + 8 * y * cstride + 8 * x;
  uint8_t* pv = dec->cur.v + 8 * y * cstride + 8 * x;
  for (int r = 0; r < 16; r++) {
    if (y > 0) std::memcpy(py + r * stride, py - stride, 16);
    else std::memset(py + r * stride, 128, 16);
  }
  for (int r = 0; r < 8; r++) {
    if (y > 0) {
      std::memcpy(pu + r * cstride, pu - cstride, 8);
      std::memcpy(pv + r * cstride, pv - cstride, 8);
    } else {
      std::memset(pu + r * cstride, 128, 8);
      std::memset(pv + r * cstride, 128, 8);
    }
  }
}

// A lost macroblock of a predicted picture: the motion of the macroblock above, when it has
// a frame vector, predicts it better than the reference at the same place.
bool conceal_with_motion(Decoder* dec, Macroblock* mb, int i, int quant) {
  const int mbw = dec->mb_width;
  if (i < mbw) return false;
  const Macroblock* above = &dec->mbs[i - mbw];
  const int m = above->mode;
  if ((m != QUOR_MODE_INTER && m != QUOR_MODE_INTER_Q && m != QUOR_MODE_INTER4V) || above->field_prediction)
    return false;
  const Vector v = above->vectors[m == QUOR_MODE_INTER4V ? 2 : 0];
  mb->mode = QUOR_MODE_INTER;
  mb->quant = quant;
  mb->cbp = 0;
  mb->mcsel = 0;
  mb->field_prediction = 0;
  for (int k = 0; k < 4; k++) {
    mb->vectors[k] = v;
    mb->b_vectors[k] = Vector{0, 0};
  }
  Bitstream none{};
  decoder_mbinter(dec, mb, i % mbw, i / mbw, 0, &none, dec->vop.rounding_type, 0, true, mb->vectors);
  return true;
}

}  // namespace

namespace {

// The first guess of macroblocks [from, to), until conceal_lost has the whole picture.
void conceal_range(Decoder* dec, int from, int to, int quant) {
  const int mbw = dec->mb_width;
  mark_macroblocks(dec, from, to, kMbLost);
  const int type = dec->vop.coding_type;
  const bool predicted = type == VOP_TYPE_P || type == VOP_TYPE_S;
  const bool first_picture = type == VOP_TYPE_I && dec->frames == 0;
  for (int i = from; i < to; i++) {
    Macroblock* mb = &dec->mbs[i];
    if (type == VOP_TYPE_B && dec->colocated[i].mode == QUOR_MODE_NOT_CODED) {
      // Nothing of it is transmitted: the forward copy the stream means.
      mb->mode = QUOR_MODE_FORWARD;
      mb->cbp = 0;
      zero_vectors(mb);
      Bitstream none{};
      decoder_mbinter(dec, mb, i % mbw, i / mbw, 0, &none, 0, 1, true, mb->vectors);
      mark_macroblocks(dec, i, i + 1, kMbDecoded);
      continue;
    }
    if (predicted && conceal_with_motion(dec, mb, i, quant)) continue;
    if (first_picture)
      fill_from_above(dec, i % mbw, i / mbw);
    else
      decoder_mb_copy(dec, i % mbw, i / mbw);
    mb->mode = QUOR_MODE_NOT_CODED;
    mb->quant = quant;
    dec->quant_store[i] = quant;  // B-VOPs deliver their quantizers from there
    mb->cbp = 0;
    mb->mcsel = 0;
    mb->field_prediction = 0;
    for (int k = 0; k < 4; k++) mb->vectors[k] = mb->b_vectors[k] = Vector{0, 0};
  }
}

}  // namespace

void conceal_from(Decoder* dec, int index, int quant) {
  const int mbw = dec->mb_width, count = mbw * dec->mb_height;
  index = std::max(index, 0);
  dec->damaged_from = index;
  dec->cur_concealed += std::max(count - index, 0);
  conceal_range(dec, index, count, quant);
  for (int y = index / mbw; y < dec->mb_height; y++) output_rows(dec, 0, y, mbw);
}

void conceal_missing(Decoder* dec, int from, int to, int quant) {
  const int count = dec->mb_width * dec->mb_height;
  conceal_range(dec, std::clamp(from, 0, count), std::clamp(to, 0, count), quant);
}

bool at_data_end(const Bitstream* bs) {
  const uint64_t pos = BitstreamPos(bs), end = BitstreamLengthBits(bs);
  // Stuffing takes at most 8 bits: earlier than that the data cannot end here (the common case,
  // asked for every macroblock, answered without reading the last byte's bits).
  if (pos + 8 < end) return false;
  return pos >= end || stuffing_start(bs, end, pos) == pos;
}

void conceal_packet(Decoder* dec, int start, int index, int quant) {
  // The macroblocks read before the damage showed are often damaged already: with a reference
  // to conceal from, none of the packet is kept; the first picture keeps all but the last few.
  conceal_from(dec, dec->frames > 0 ? start : std::max(start, index - 4), quant);
  // The damaged data may have been read on past the next packet's marker: decoding resumes at
  // the first packet after this one's start.
  dec->damaged_from = start + 1;
}

void prepare_warp(Decoder* dec) {
  // The clamp keeps the copy inside pts; points beyond n stay zero.
  const int n = std::clamp(dec->vop.warp_point_count, 0, 3);
  Vector pts[3] = {};
  for (int i = 0; i < n; i++) pts[i] = dec->vop.warp_points[i];
  generate_GMCparameters(n, dec->hdr.sprite_warping_accuracy, pts, dec->width, dec->height, &dec->gmc);
}

void extend_reference_edges(Decoder* dec, int r) {
  // The flag travels with its picture when references rotate, so a picture used by several VOPs is
  // extended once.
  if (dec->edges_done[r]) return;
  image_setedges(&dec->refs[r], uint32_t(dec->edged_width), uint32_t(dec->edged_height), uint32_t(dec->width),
                 uint32_t(dec->height), dec->hdr.encoder_build);
  dec->edges_done[r] = 1;
}

// ---- I-VOP ----------------------------------------------------------------------------------

void decode_ivop(Decoder* dec, Bitstream* bs) {
  const int mbw = dec->mb_width, count = mbw * dec->mb_height;
  int quant = dec->vop.quant, dc_thr = dec->vop.intra_dc_threshold, bound = 0;
  const MBLayerParams params = layer_params(dec, VOP_TYPE_I, 1, 1);
  for (int i = 0; i < count;) {
    skip_mcbpc_stuffing(bs, 9);
    if (check_resync_marker(bs, 0)) {
      const int n = read_video_packet_header(bs, &dec->hdr, 0, &quant, nullptr, nullptr, &dc_thr);
      if (n < 0) return conceal_packet(dec, bound, i, quant);
      // A packet that did not end where the next one starts: with more macroblocks it was
      // damaged; with fewer, whole packets between were lost (as links drop them).
      if (n != i && i > 0) {
        if (n < i || n >= count) return conceal_packet(dec, bound, i, quant);
        conceal_missing(dec, i, n, quant);
      }
      bound = i = std::min(n, count - 1);
    } else if (at_data_end(bs)) {
      return conceal_missing(dec, i, count, quant);
    }
    const int x = i % mbw, y = i / mbw;
    Macroblock* mb = &dec->mbs[i];
    mb->quant = quant;
    int ac_pred = 0;
    if (MBReadHeader(bs, params, mb, &ac_pred) < 0) return conceal_packet(dec, bound, i, quant);
    quant = mb->quant;
    mb->mode = mb->mode == QUOR_MODE_INTRA_Q ? QUOR_MODE_INTRA_Q : QUOR_MODE_INTRA;
    mb->mcsel = 0;
    mb->field_prediction = 0;
    zero_vectors(mb);
    if (decoder_mbintra(dec, mb, x, y, ac_pred, mb->cbp, bs, quant, dc_thr, bound) < 0 || BitstreamOverread(bs))
      return conceal_packet(dec, bound, i, quant);
    i++;
    if (x == mbw - 1) output_rows(dec, 0, y, mbw);
  }
}

// ---- P- and S-VOPs --------------------------------------------------------------------------

void reconstruct_vectors(Decoder* dec, Macroblock* mb, int x, int y, int fcode, int bound) {
  const int mbw = dec->mb_width;
  if (mb->mode == QUOR_MODE_INTER4V) {
    for (int k = 0; k < 4; k++) {
      const Vector p = dec->hdr.interlaced ? get_pmv2_interlaced(dec->mbs, mbw, bound, x, y, k)
                                           : get_pmv2(dec->mbs, mbw, bound, x, y, k);
      // Stored at once because the predictor of a later block can use the earlier blocks of this
      // same macroblock.
      mb->vectors[k] = Vector{wrap(p.x + mb->vector_diffs[k].x, fcode), wrap(p.y + mb->vector_diffs[k].y, fcode)};
    }
    return;
  }
  if (mb->field_prediction) {
    const Vector p = get_pmv2_interlaced(dec->mbs, mbw, bound, x, y);
    const Vector& dt = mb->vector_diffs[0];
    const Vector& db = mb->vector_diffs[1];
    // The predictor is in frame units and the difference in field units: p.y = 7 halves to 3, a
    // difference of 2 gives 5, and 10 is stored if no wrap occurs.
    const Vector top{wrap(p.x + dt.x, fcode), wrap(p.y / 2 + dt.y, fcode) * 2};
    const Vector bot{wrap(p.x + db.x, fcode), wrap(p.y / 2 + db.y, fcode) * 2};
    mb->vectors[0] = top;
    mb->vectors[1] = bot;
    mb->vectors[2] = mb->vectors[3] = Vector{0, 0};
    const int sx = top.x + bot.x;
    // A horizontal half rounds to the odd neighbour: sums 3 and 5 give 1 and 3. The vertical sum
    // is exact because both parts are even.
    mb->field_avg_vector = Vector{(sx & 1) | (sx >> 1), (top.y + bot.y) >> 1};
    return;
  }
  const Vector p = dec->hdr.interlaced ? get_pmv2_interlaced(dec->mbs, mbw, bound, x, y)
                                       : get_pmv2(dec->mbs, mbw, bound, x, y, 0);
  const Vector v{wrap(p.x + mb->vector_diffs[0].x, fcode), wrap(p.y + mb->vector_diffs[0].y, fcode)};
  // All four entries are filled so that readers working per block, such as direct mode, need no
  // special case.
  for (int k = 0; k < 4; k++) mb->vectors[k] = v;
}

void decoder_pframe(Decoder* dec, Bitstream* bs, bool gmc) {
  const int mbw = dec->mb_width, count = mbw * dec->mb_height;
  extend_reference_edges(dec, 0);
  if (gmc) prepare_warp(dec);
  const int rounding = dec->vop.rounding_type;
  int quant = dec->vop.quant, dc_thr = dec->vop.intra_dc_threshold, fcode = dec->vop.fcode_forward, bound = 0;
  const int type = gmc ? VOP_TYPE_S : VOP_TYPE_P;
  int run_start = -1;
  for (int i = 0; i < count;) {
    skip_mcbpc_stuffing(bs, 10);
    if (check_resync_marker(bs, fcode - 1)) {
      const int n = read_video_packet_header(bs, &dec->hdr, fcode - 1, &quant, &fcode, nullptr, &dc_thr);
      if (n < 0) return conceal_packet(dec, bound, i, quant);
      if (n != i && i > 0) {
        if (n < i || n >= count) return conceal_packet(dec, bound, i, quant);
        conceal_missing(dec, i, n, quant);
      }
      if (run_start >= 0) {
        output_rows(dec, run_start, i / mbw, i % mbw - run_start);
        run_start = -1;
      }
      bound = i = std::min(n, count - 1);
    } else if (at_data_end(bs)) {
      return conceal_missing(dec, i, count, quant);
    }
    const int x = i % mbw, y = i / mbw;
    Macroblock* mb = &dec->mbs[i];
    mb->quant = quant;
    int ac_pred = 0;
    if (MBReadHeader(bs, layer_params(dec, type, fcode, 1), mb, &ac_pred) < 0)
      return conceal_packet(dec, bound, i, quant);
    quant = mb->quant;
    int r = 0;
    bool coded = true;
    switch (mb->mode) {
      case QUOR_MODE_NOT_CODED:
      case QUOR_MODE_NOT_CODED_GMC:
        mb->cbp = 0;
        mb->field_prediction = 0;
        if (gmc) {
          mb->mode = QUOR_MODE_NOT_CODED_GMC;
          r = decoder_mbgmc(dec, mb, x, y, fcode, 0, bs, rounding);
        } else {
          mb->mode = QUOR_MODE_NOT_CODED;
          mb->mcsel = 0;
          zero_vectors(mb);
          decoder_mb_copy(dec, x, y);
          coded = false;
        }
        break;
      case QUOR_MODE_INTRA:
      case QUOR_MODE_INTRA_Q:
        mb->mcsel = 0;
        mb->field_prediction = 0;
        zero_vectors(mb);
        r = decoder_mbintra(dec, mb, x, y, ac_pred, mb->cbp, bs, quant, dc_thr, bound);
        break;
      case QUOR_MODE_INTER:
      case QUOR_MODE_INTER_Q:
      case QUOR_MODE_INTER4V:
        if (gmc && mb->mcsel) {
          mb->field_prediction = 0;
          r = decoder_mbgmc(dec, mb, x, y, fcode, mb->cbp, bs, rounding);
          break;
        }
        mb->mcsel = 0;
        reconstruct_vectors(dec, mb, x, y, fcode, bound);
        if (mb->field_prediction && mb->mode != QUOR_MODE_INTER4V)
          r = decoder_mbinter_field(dec, mb, x, y, mb->cbp, bs, rounding);
        else
          r = decoder_mbinter(dec, mb, x, y, mb->cbp, bs, rounding, 0, false, mb->vectors);
        break;
      default:
        r = -1;
        break;
    }
    if (r < 0 || BitstreamOverread(bs)) return conceal_packet(dec, bound, i, quant);
    if (coded) {
      if (run_start < 0) run_start = x;
    } else if (run_start >= 0) {
      output_rows(dec, run_start, y, x - run_start);
      run_start = -1;
    }
    i++;
    if (x == mbw - 1 && run_start >= 0) {
      output_rows(dec, run_start, y, mbw - run_start);
      run_start = -1;
    }
  }
}

}  // namespace quor
