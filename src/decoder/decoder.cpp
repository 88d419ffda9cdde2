// Decoder instance and the frame loop: headers, the I/P/S/B macroblock loops, reference
// rotation, reordering around B-VOPs, packed B-VOPs and delivery.
#include "decoder/decoder.h"

#include <algorithm>
#include <cstring>

#include "bitstream/mbcoding.h"
#include "decoder/decoder_quant.h"
#include "image/colorspace.h"
#include "image/font.h"
#include "prediction/mbprediction.h"
#include "quor/dispatch.h"
#include "utils/emms.h"
#include "utils/mem_align.h"

namespace quor {
namespace {

constexpr int32_t kFourccQuor = QUOR_FOURCC_QUOR;

void release_pictures(Decoder* dec) {
  const uint32_t ew = uint32_t(dec->edged_width);
  Image* all[6] = {&dec->cur, &dec->refs[0], &dec->refs[1], &dec->pp_copy, &dec->qtmp, &dec->gmc_image};
  for (Image* im : all) image_destroy(im, ew);
  quor_free(dec->mbs);
  quor_free(dec->last_mbs);
  quor_free(dec->quant_store);
  quor_free(dec->dp_info);
  dec->mbs = dec->last_mbs = nullptr;
  dec->quant_store = nullptr;
  dec->dp_info = nullptr;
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
    dec->quant_store = zeroed_array<int32_t>(count);
    dec->dp_info = zeroed_array<DpInfo>(count);
    ok = dec->mbs && dec->last_mbs && dec->quant_store && dec->dp_info;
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

void output_rows(Decoder* dec, int mb_x, int mb_y, int count) {
  if (dec->slice_target && count > 0)
    output_slice(&dec->cur, dec->edged_width, dec->width, dec->height, dec->slice_target, mb_x, mb_y, count);
}

// Damaged data: the rest of the picture keeps the reference's pixels.
void conceal_from(Decoder* dec, int index, int quant) {
  const int mbw = dec->mb_width, count = mbw * dec->mb_height;
  index = std::max(index, 0);
  for (int i = index; i < count; i++) {
    Macroblock* mb = &dec->mbs[i];
    decoder_mb_copy(dec, i % mbw, i / mbw);
    mb->mode = QUOR_MODE_NOT_CODED;
    mb->quant = quant;
    mb->cbp = 0;
    mb->mcsel = 0;
    mb->field_prediction = 0;
    for (int k = 0; k < 4; k++) mb->vectors[k] = mb->b_vectors[k] = Vector{0, 0};
  }
  for (int y = index / mbw; y < dec->mb_height; y++) output_rows(dec, 0, y, mbw);
}

inline void skip_stuffing(Bitstream* bs, int bits) {
  while (BitstreamShowBits(bs, bits) == 1 && !BitstreamOverread(bs)) BitstreamSkip(bs, bits);
}

inline MBLayerParams layer_params(const Decoder* dec, int coding_type, int fcode, int bcode) {
  MBLayerParams p;
  p.coding_type = coding_type;
  p.fcode = fcode;
  p.bcode = bcode;
  p.interlacing = dec->hdr.interlaced;
  return p;
}

void zero_vectors(Macroblock* mb) {
  for (int k = 0; k < 4; k++) mb->vectors[k] = Vector{0, 0};
}

// The warp of an S-VOP: points the header did not send are zero.
void prepare_warp(Decoder* dec) {
  const int n = std::clamp(dec->vop.warp_point_count, 0, 3);
  Vector pts[3] = {};
  for (int i = 0; i < n; i++) pts[i] = dec->vop.warp_points[i];
  generate_GMCparameters(n, dec->hdr.sprite_warping_accuracy, pts, dec->width, dec->height, &dec->gmc);
}

// ---- I-VOP ----------------------------------------------------------------------------------

void decode_ivop(Decoder* dec, Bitstream* bs) {
  const int mbw = dec->mb_width, count = mbw * dec->mb_height;
  int quant = dec->vop.quant, dc_thr = dec->vop.intra_dc_threshold, bound = 0;
  const MBLayerParams params = layer_params(dec, VOP_TYPE_I, 1, 1);
  for (int i = 0; i < count;) {
    skip_stuffing(bs, 9);
    if (check_resync_marker(bs, 0)) {
      const int n = read_video_packet_header(bs, &dec->hdr, 0, &quant, nullptr, nullptr, &dc_thr);
      if (n < 0) return conceal_from(dec, i, quant);
      bound = i = std::min(n, count - 1);
    }
    const int x = i % mbw, y = i / mbw;
    Macroblock* mb = &dec->mbs[i];
    mb->quant = quant;
    int ac_pred = 0;
    if (MBReadHeader(bs, params, mb, &ac_pred) < 0) return conceal_from(dec, i, quant);
    quant = mb->quant;
    mb->mode = mb->mode == QUOR_MODE_INTRA_Q ? QUOR_MODE_INTRA_Q : QUOR_MODE_INTRA;
    mb->mcsel = 0;
    mb->field_prediction = 0;
    zero_vectors(mb);
    if (decoder_mbintra(dec, mb, x, y, ac_pred, mb->cbp, bs, quant, dc_thr, bound) < 0 || BitstreamOverread(bs))
      return conceal_from(dec, i, quant);
    i++;
    if (x == mbw - 1) output_rows(dec, 0, y, mbw);
  }
}

// ---- P- and S-VOPs --------------------------------------------------------------------------

inline int32_t wrap(int32_t v, int fcode) { return wrap_vector_component(v, fcode); }

// Vectors of a coded inter macroblock from the differences MBReadHeader left in vector_diffs.
void reconstruct_vectors(Decoder* dec, Macroblock* mb, int x, int y, int fcode, int bound) {
  const int mbw = dec->mb_width;
  if (mb->mode == QUOR_MODE_INTER4V) {
    for (int k = 0; k < 4; k++) {
      const Vector p = dec->hdr.interlaced ? get_pmv2_interlaced(dec->mbs, mbw, bound, x, y, k)
                                           : get_pmv2(dec->mbs, mbw, bound, x, y, k);
      mb->vectors[k] = Vector{wrap(p.x + mb->vector_diffs[k].x, fcode), wrap(p.y + mb->vector_diffs[k].y, fcode)};
    }
    return;
  }
  if (mb->field_prediction) {
    const Vector p = get_pmv2_interlaced(dec->mbs, mbw, bound, x, y);
    const Vector& dt = mb->vector_diffs[0];
    const Vector& db = mb->vector_diffs[1];
    const Vector top{wrap(p.x + dt.x, fcode), wrap(p.y / 2 + dt.y, fcode) * 2};
    const Vector bot{wrap(p.x + db.x, fcode), wrap(p.y / 2 + db.y, fcode) * 2};
    mb->vectors[0] = top;
    mb->vectors[1] = bot;
    mb->vectors[2] = mb->vectors[3] = Vector{0, 0};
    const int sx = top.x + bot.x;
    mb->field_avg_vector = Vector{(sx & 1) | (sx >> 1), (top.y + bot.y) >> 1};
    return;
  }
  const Vector p = dec->hdr.interlaced ? get_pmv2_interlaced(dec->mbs, mbw, bound, x, y)
                                       : get_pmv2(dec->mbs, mbw, bound, x, y, 0);
  const Vector v{wrap(p.x + mb->vector_diffs[0].x, fcode), wrap(p.y + mb->vector_diffs[0].y, fcode)};
  for (int k = 0; k < 4; k++) mb->vectors[k] = v;
}

void decoder_pframe(Decoder* dec, Bitstream* bs, bool gmc) {
  const int mbw = dec->mb_width, count = mbw * dec->mb_height;
  if (!dec->edges_done[0]) {
    image_setedges(&dec->refs[0], uint32_t(dec->edged_width), uint32_t(dec->edged_height), uint32_t(dec->width),
                   uint32_t(dec->height), dec->hdr.encoder_build);
    dec->edges_done[0] = 1;
  }
  if (gmc) prepare_warp(dec);
  const int rounding = dec->vop.rounding_type;
  int quant = dec->vop.quant, dc_thr = dec->vop.intra_dc_threshold, fcode = dec->vop.fcode_forward, bound = 0;
  const int type = gmc ? VOP_TYPE_S : VOP_TYPE_P;
  int run_start = -1;
  for (int i = 0; i < count;) {
    skip_stuffing(bs, 10);
    if (check_resync_marker(bs, fcode - 1)) {
      const int n = read_video_packet_header(bs, &dec->hdr, fcode - 1, &quant, &fcode, nullptr, &dc_thr);
      if (n < 0) return conceal_from(dec, i, quant);
      if (run_start >= 0) {
        output_rows(dec, run_start, i / mbw, i % mbw - run_start);
        run_start = -1;
      }
      bound = i = std::min(n, count - 1);
    }
    const int x = i % mbw, y = i / mbw;
    Macroblock* mb = &dec->mbs[i];
    mb->quant = quant;
    int ac_pred = 0;
    if (MBReadHeader(bs, layer_params(dec, type, fcode, 1), mb, &ac_pred) < 0) return conceal_from(dec, i, quant);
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
    if (r < 0 || BitstreamOverread(bs)) return conceal_from(dec, i, quant);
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

// ---- data-partitioned I-, P- and S-VOPs -----------------------------------------------------
// Each video packet carries its macroblocks in three partitions: the headers and DC (I) or the
// headers and vectors (P/S) up to a marker, then ac_pred/cbpy/dquant (and DC in P/S), then the
// texture of every macroblock.

constexpr uint32_t kDcMarker = 0x6B001;      // 19 bits
constexpr uint32_t kMotionMarker = 0x1F001;  // 17 bits

inline int clip_quant(int q) { return q < 1 ? 1 : (q > 31 ? 31 : q); }

void decode_partitioned(Decoder* dec, Bitstream* bs, int type) {
  const int mbw = dec->mb_width, count = mbw * dec->mb_height;
  const bool intra_vop = type == VOP_TYPE_I, gmc = type == VOP_TYPE_S;
  if (!intra_vop) {
    if (!dec->edges_done[0]) {
      image_setedges(&dec->refs[0], uint32_t(dec->edged_width), uint32_t(dec->edged_height), uint32_t(dec->width),
                     uint32_t(dec->height), dec->hdr.encoder_build);
      dec->edges_done[0] = 1;
    }
    if (gmc) prepare_warp(dec);
  }
  const int rounding = dec->vop.rounding_type;
  int quant = dec->vop.quant, dc_thr = dec->vop.intra_dc_threshold, fcode = dec->vop.fcode_forward, bound = 0;
  const int extra = intra_vop ? 0 : fcode - 1;
  int i = 0;
  while (i < count) {
    if (check_resync_marker(bs, extra)) {
      const int n = read_video_packet_header(bs, &dec->hdr, extra, &quant, intra_vop ? nullptr : &fcode, nullptr,
                                             &dc_thr);
      if (n < 0) return conceal_from(dec, i, quant);
      bound = i = std::min(n, count - 1);
    }
    const int start = i;
    // Partition A.
    while (i < count) {
      Macroblock* mb = &dec->mbs[i];
      DpInfo* info = &dec->dp_info[i];
      const int x = i % mbw, y = i / mbw;
      mb->mcsel = 0;
      mb->field_prediction = 0;
      mb->dct_type = 0;
      info->ac_pred = 0;
      if (intra_vop) {
        skip_stuffing(bs, 9);
        if (BitstreamShowBits(bs, 19) == kDcMarker) break;
        const int mcbpc = get_mcbpc_intra(bs);
        if (mcbpc < 0) return conceal_from(dec, start, quant);
        mb->mode = (mcbpc & 7) == QUOR_MODE_INTRA_Q ? QUOR_MODE_INTRA_Q : QUOR_MODE_INTRA;
        mb->cbp = (mcbpc >> 4) & 3;
        if (mb->mode == QUOR_MODE_INTRA_Q) quant = clip_quant(quant + dquant_table[BitstreamGetBits(bs, 2)]);
        mb->quant = quant;
        zero_vectors(mb);
        if (quant < dc_thr) {
          for (int b = 0; b < 6; b++) {
            int32_t dc;
            if (get_intra_dc(bs, b, &dc) < 0) return conceal_from(dec, start, quant);
            info->dc[b] = int16_t(dc);
          }
        }
      } else {
        if (BitstreamShowBits(bs, 17) == kMotionMarker) break;
        skip_stuffing(bs, 10);
        if (BitstreamShowBits(bs, 17) == kMotionMarker) break;
        mb->quant = quant;
        if (BitstreamGetBit(bs)) {  // not coded
          mb->mode = gmc ? QUOR_MODE_NOT_CODED_GMC : QUOR_MODE_NOT_CODED;
          mb->cbp = 0;
          zero_vectors(mb);
        } else {
          const int mcbpc = get_mcbpc_inter(bs);
          if (mcbpc < 0 || (mcbpc & 7) > QUOR_MODE_INTRA_Q) return conceal_from(dec, start, quant);
          mb->mode = mcbpc & 7;
          mb->cbp = (mcbpc >> 4) & 3;
          if (mb->mode >= QUOR_MODE_INTRA) {
            zero_vectors(mb);
          } else {
            if (gmc && mb->mode != QUOR_MODE_INTER4V) mb->mcsel = int32_t(BitstreamGetBit(bs));
            if (mb->mcsel) {
              // Global motion: the average vector is set at reconstruction; zero meanwhile
              // would mislead the predictors of the following macroblocks.
              Vector avg;
              dec->gmc.get_average_mv(&dec->gmc, &avg, x, y, dec->hdr.quarter_sample ? 1 : 0);
              avg.x = gmc_sanitize(avg.x, fcode);
              avg.y = gmc_sanitize(avg.y, fcode);
              for (int k = 0; k < 4; k++) mb->vectors[k] = avg;
            } else {
              const int n = mb->mode == QUOR_MODE_INTER4V ? 4 : 1;
              for (int k = 0; k < n; k++) {
                if (get_mv(bs, fcode, &mb->vector_diffs[k].x) < 0 || get_mv(bs, fcode, &mb->vector_diffs[k].y) < 0)
                  return conceal_from(dec, start, quant);
              }
              reconstruct_vectors(dec, mb, x, y, fcode, bound);
            }
          }
        }
      }
      if (BitstreamOverread(bs)) return conceal_from(dec, start, quant);
      i++;
    }
    if (BitstreamGetBits(bs, intra_vop ? 19 : 17) != (intra_vop ? kDcMarker : kMotionMarker))
      return conceal_from(dec, start, quant);
    // Partition B.
    if (!intra_vop) quant = dec->mbs[start].quant;
    for (int j = start; j < i; j++) {
      Macroblock* mb = &dec->mbs[j];
      DpInfo* info = &dec->dp_info[j];
      if (intra_vop) {
        info->ac_pred = int32_t(BitstreamGetBit(bs));
        const int cbpy = get_cbpy(bs, 1);
        if (cbpy < 0) return conceal_from(dec, start, quant);
        mb->cbp |= cbpy << 2;
        continue;
      }
      if (mb->mode == QUOR_MODE_NOT_CODED || mb->mode == QUOR_MODE_NOT_CODED_GMC) {
        mb->quant = quant;
        continue;
      }
      const bool intra = mb->mode >= QUOR_MODE_INTRA;
      if (intra) info->ac_pred = int32_t(BitstreamGetBit(bs));
      const int cbpy = get_cbpy(bs, intra ? 1 : 0);
      if (cbpy < 0) return conceal_from(dec, start, quant);
      mb->cbp |= cbpy << 2;
      if (mb->mode == QUOR_MODE_INTER_Q || mb->mode == QUOR_MODE_INTRA_Q)
        quant = clip_quant(quant + dquant_table[BitstreamGetBits(bs, 2)]);
      mb->quant = quant;
      if (intra && quant < dc_thr) {
        for (int b = 0; b < 6; b++) {
          int32_t dc;
          if (get_intra_dc(bs, b, &dc) < 0) return conceal_from(dec, start, quant);
          info->dc[b] = int16_t(dc);
        }
      }
    }
    if (BitstreamOverread(bs)) return conceal_from(dec, start, quant);
    // Partition C: texture, and the reconstruction.
    for (int j = start; j < i; j++) {
      Macroblock* mb = &dec->mbs[j];
      const DpInfo* info = &dec->dp_info[j];
      const int x = j % mbw, y = j / mbw;
      int r = 0;
      switch (mb->mode) {
        case QUOR_MODE_NOT_CODED: decoder_mb_copy(dec, x, y); break;
        case QUOR_MODE_NOT_CODED_GMC: r = decoder_mbgmc(dec, mb, x, y, fcode, 0, bs, rounding); break;
        case QUOR_MODE_INTRA:
        case QUOR_MODE_INTRA_Q:
          r = decoder_mbintra(dec, mb, x, y, info->ac_pred, mb->cbp, bs, mb->quant, dc_thr, bound, info->dc);
          break;
        default:
          if (mb->mcsel)
            r = decoder_mbgmc(dec, mb, x, y, fcode, mb->cbp, bs, rounding);
          else
            r = decoder_mbinter(dec, mb, x, y, mb->cbp, bs, rounding, 0, false, mb->vectors);
          break;
      }
      if (r < 0 || BitstreamOverread(bs)) return conceal_from(dec, j, mb->quant);
    }
    for (int yy = start / mbw; yy <= (i - 1) / mbw && i > start; yy++) output_rows(dec, 0, yy, mbw);
    if (i == start) {
      // A packet without macroblocks cannot advance: the rest is damaged.
      if (i < count) return conceal_from(dec, i, quant);
    }
  }
}

// ---- B-VOPs ---------------------------------------------------------------------------------

// One direction's vectors from its predictors: a frame vector (both field predictors take it)
// or two field vectors (each from its field's predictor, vertical component in field units and
// kept in frame units).
void b_direction(Vector pred[2], const Vector& top_diff, const Vector& bottom_diff, int code, bool field,
                 Vector out[2]) {
  if (!field) {
    const Vector v{wrap(pred[0].x + top_diff.x, code), wrap(pred[0].y + top_diff.y, code)};
    pred[0] = pred[1] = out[0] = out[1] = v;
    return;
  }
  const Vector* d[2] = {&top_diff, &bottom_diff};
  for (int f = 0; f < 2; f++) {
    const Vector v{wrap(pred[f].x + d[f]->x, code), wrap(pred[f].y / 2 + d[f]->y, code) * 2};
    pred[f] = out[f] = v;
  }
}

inline int64_t rounded_div(int64_t a, int64_t b) { return (a >= 0 ? a + (b >> 1) : a - (b >> 1)) / b; }

// Direct mode from a field-predicted co-located macroblock: per field, the co-located field
// vector scaled by field times, forward from the field it referenced, backward from the same
// field of the future reference.
int direct_fields(Decoder* dec, Macroblock* mb, const Macroblock* col, int x, int y, Bitstream* bs, Vector delta) {
  const StreamHeaders& h = dec->hdr;
  const int64_t t = dec->t_frame;
  const int64_t past = h.last_reference_time - h.reference_distance;
  const int64_t pp_field = (rounded_div(h.last_reference_time, t) - rounded_div(past, t)) * 2;
  const int64_t pb_field = (rounded_div(h.vop_time, t) - rounded_div(past, t)) * 2;
  const int col_ref[2] = {col->top_field_ref, col->bottom_field_ref};
  const int bwd_ref[2] = {0, 1};
  for (int f = 0; f < 2; f++) {
    const int sel = col_ref[f];
    int64_t time_pp = h.top_field_first ? pp_field - sel + f : pp_field + sel - f;
    const int64_t time_pb = h.top_field_first ? pb_field - sel + f : pb_field + sel - f;
    if (time_pp == 0) time_pp = 1;
    const int64_t cx = col->vectors[f].x, cy = col->vectors[f].y / 2;
    const int64_t fx = cx * time_pb / time_pp + delta.x, fy = cy * time_pb / time_pp + delta.y;
    const int64_t bx = delta.x ? fx - cx : cx * (time_pb - time_pp) / time_pp;
    const int64_t by = delta.y ? fy - cy : cy * (time_pb - time_pp) / time_pp;
    mb->vectors[f] = Vector{int32_t(fx), int32_t(fy * 2)};
    mb->b_vectors[f] = Vector{int32_t(bx), int32_t(by * 2)};
  }
  return decoder_bf_field(dec, mb, x, y, bs, true, true, col_ref, bwd_ref);
}

void decode_bframe(Decoder* dec, Bitstream* bs) {
  const int mbw = dec->mb_width, count = mbw * dec->mb_height;
  for (int r = 0; r < 2; r++) {
    if (!dec->edges_done[r]) {
      image_setedges(&dec->refs[r], uint32_t(dec->edged_width), uint32_t(dec->edged_height), uint32_t(dec->width),
                     uint32_t(dec->height), dec->hdr.encoder_build);
      dec->edges_done[r] = 1;
    }
  }
  if (dec->t_frame <= 0) dec->t_frame = dec->hdr.b_distance > 0 ? dec->hdr.b_distance : 1;
  int quant = dec->vop.quant, fcode = dec->vop.fcode_forward, bcode = dec->vop.fcode_backward;
  const int32_t trb = dec->hdr.b_distance, trd = dec->hdr.reference_distance;
  auto reset_predictors = [dec] {
    dec->p_fmv[0] = dec->p_fmv[1] = dec->p_bmv[0] = dec->p_bmv[1] = Vector{0, 0};
  };
  for (int i = 0; i < count;) {
    const int x = i % mbw, y = i / mbw;
    if (x == 0) reset_predictors();
    Macroblock* mb = &dec->mbs[i];
    const Macroblock* col = &dec->last_mbs[i];
    zero_vectors(mb);
    for (int k = 0; k < 4; k++) mb->b_vectors[k] = Vector{0, 0};
    mb->quant = quant;
    mb->mcsel = 0;
    mb->field_prediction = 0;
    if (col->mode == QUOR_MODE_NOT_CODED) {
      // The future reference did not change here: a forward copy, nothing is transmitted.
      mb->mode = QUOR_MODE_FORWARD;
      mb->cbp = 0;
      decoder_mbinter(dec, mb, x, y, 0, bs, 0, 1, true, mb->vectors);
      i++;
      continue;
    }
    const int extra = std::max(std::max(fcode, bcode) - 1, 1);
    if (check_resync_marker(bs, extra)) {
      const int n = read_video_packet_header(bs, &dec->hdr, extra, &quant, &fcode, &bcode, nullptr);
      if (n < 0) return conceal_from(dec, i, quant);
      reset_predictors();
      // Resume at the packet's macroblock, clamped to the picture as in the I/P loops.
      i = std::min(n, count - 1);
      continue;  // the macroblock at the new position starts over
    }
    if (MBReadHeaderBVOP(bs, layer_params(dec, VOP_TYPE_B, fcode, bcode), mb) < 0) return conceal_from(dec, i, quant);
    quant = mb->quant;
    const bool field = mb->field_prediction != 0;
    int r = 0;
    switch (mb->mode) {
      case QUOR_MODE_DIRECT:
      case QUOR_MODE_DIRECT_SKIPPED: {
        const Vector d = mb->mode == QUOR_MODE_DIRECT ? mb->vector_diffs[3] : Vector{0, 0};
        if (mb->mode == QUOR_MODE_DIRECT_SKIPPED) mb->cbp = 0;
        const bool col_field =
            col->field_prediction && (col->mode == QUOR_MODE_INTER || col->mode == QUOR_MODE_INTER_Q);
        if (col_field) {
          r = direct_fields(dec, mb, col, x, y, bs, d);
          break;
        }
        for (int k = 0; k < 4; k++) {
          const Vector c = col->vectors[k];
          Vector& f = mb->vectors[k];
          Vector& b = mb->b_vectors[k];
          f.x = trb * c.x / trd + d.x;
          f.y = trb * c.y / trd + d.y;
          b.x = d.x ? f.x - c.x : (trb - trd) * c.x / trd;
          b.y = d.y ? f.y - c.y : (trb - trd) * c.y / trd;
        }
        r = decoder_bf_interpolate_mbinter(dec, mb, x, y, bs, true);
        break;
      }
      case QUOR_MODE_INTERPOLATE: {
        Vector f[2], b[2];
        b_direction(dec->p_fmv, mb->vector_diffs[1], mb->vector_diffs[3], fcode, field, f);
        b_direction(dec->p_bmv, mb->vector_diffs[0], mb->vector_diffs[2], bcode, field, b);
        for (int k = 0; k < 4; k++) {
          mb->vectors[k] = f[field ? k & 1 : 0];
          mb->b_vectors[k] = b[field ? k & 1 : 0];
        }
        if (field) {
          const int fr[2] = {mb->top_field_ref, mb->bottom_field_ref};
          const int br[2] = {mb->b_top_field_ref, mb->b_bottom_field_ref};
          r = decoder_bf_field(dec, mb, x, y, bs, true, true, fr, br);
        } else {
          r = decoder_bf_interpolate_mbinter(dec, mb, x, y, bs, false);
        }
        break;
      }
      case QUOR_MODE_BACKWARD:
      case QUOR_MODE_FORWARD: {
        const bool fwd = mb->mode == QUOR_MODE_FORWARD;
        Vector v[2];
        b_direction(fwd ? dec->p_fmv : dec->p_bmv, mb->vector_diffs[0], mb->vector_diffs[2], fwd ? fcode : bcode,
                    field, v);
        for (int k = 0; k < 4; k++) mb->vectors[k] = v[field ? k & 1 : 0];
        if (!fwd)
          for (int k = 0; k < 4; k++) mb->b_vectors[k] = mb->vectors[k];
        if (field) {
          const int refsel[2] = {mb->top_field_ref, mb->bottom_field_ref};
          r = decoder_bf_field(dec, mb, x, y, bs, fwd, !fwd, refsel, refsel);
        } else {
          r = decoder_mbinter(dec, mb, x, y, mb->cbp, bs, 0, fwd ? 1 : 0, true, mb->vectors);
        }
        break;
      }
      default:
        r = -1;
        break;
    }
    if (r < 0 || BitstreamOverread(bs)) return conceal_from(dec, i, quant);
    i++;
  }
}

// ---- delivery -------------------------------------------------------------------------------

void decoder_output(Decoder* dec, Image* picture, const Macroblock* mbs, dec_frame* frame, dec_stats* stats,
                    int coding_type) {
  const int brightness = QUOR_VERSION_MINOR(frame->version) >= 1 ? frame->brightness : 0;
  uint32_t pp_flags = uint32_t(frame->decode_flags);
  if (dec->hdr.build_suffix_c) pp_flags &= ~uint32_t(QUOR_DEC_FILM_GRAIN);
  if ((brightness != 0 || (pp_flags & (QUOR_DEC_DEBLOCK_LUMA | QUOR_DEC_DEBLOCK_CHROMA | QUOR_DEC_FILM_GRAIN))) &&
      mbs && picture->y && dec->pp_copy.y) {
    // The whole macroblock area: the filters of the last rows read below the visible height.
    image_copy(&dec->pp_copy, picture, uint32_t(dec->edged_width), uint32_t(16 * dec->mb_height));
    image_postproc(&dec->postproc, &dec->pp_copy, dec->edged_width, mbs, dec->mb_width, dec->mb_height,
                   dec->mb_width, pp_flags, brightness, dec->frames, coding_type == VOP_TYPE_B);
    picture = &dec->pp_copy;
  }
  if (picture->y && dec->width > 0)
    image_output(picture, dec->width, dec->height, dec->edged_width, frame->output.plane, frame->output.stride,
                 frame->output.csp, dec->hdr.interlaced);
  if (!stats) return;
  stats->type = coding_type + 1;
  stats->data.vop.time_base = int32_t(dec->hdr.time_base);
  stats->data.vop.time_increment = 0;
  stats->data.vop.quant_store_stride = dec->mb_width;
  if (mbs && dec->quant_store) {
    const int count = dec->mb_width * dec->mb_height;
    for (int i = 0; i < count; i++) dec->quant_store[i] = mbs[i].quant;
    stats->data.vop.quant_store = dec->quant_store;
  } else {
    stats->data.vop.quant_store = nullptr;
  }
}

void report_nothing(dec_stats* stats) {
  if (stats) stats->type = QUOR_TYPE_NOTHING;
}

int bytes_used(const Bitstream* bs, int32_t length, bool round_up) {
  const uint64_t pos = BitstreamPos(bs);
  const uint64_t bytes = round_up ? (pos + 7) / 8 : pos / 8;
  return int(std::min<uint64_t>(bytes, uint64_t(length)));
}

void rotate_references(Decoder* dec, int coding_type) {
  image_swap(&dec->refs[0], &dec->refs[1]);
  std::swap(dec->edges_done[0], dec->edges_done[1]);
  image_swap(&dec->cur, &dec->refs[0]);
  dec->edges_done[0] = 0;
  std::swap(dec->mbs, dec->last_mbs);
  dec->previous_coding_type = coding_type;
  dec->frames++;
}

}  // namespace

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
  StreamHeadersInit(&dec->hdr, fixed ? p->width : 0, fixed ? p->height : 0, p->fourcc == kFourccQuor);
  dec->dimensions_fixed = fixed;
  dec->thread_count = std::max(p->thread_count, 0);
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

int decoder_decode(void* handle, void* frame_record, void* stats_record) {
  auto* dec = static_cast<Decoder*>(handle);
  auto* frame = static_cast<dec_frame*>(frame_record);
  auto* stats = static_cast<dec_stats*>(stats_record);
  if (!dec || !frame) return QUOR_E_FAILED;
  if (!version_ok(frame->version)) return QUOR_E_BAD_VERSION;
  if (stats && !version_ok(stats->version)) return QUOR_E_BAD_VERSION;

  const bool low_delay_call = frame->decode_flags & QUOR_DEC_LOW_DELAY;
  dec->hdr.assumed_low_delay = low_delay_call ? 1 : 0;
  if (frame->decode_flags & QUOR_DEC_DISCONTINUITY) dec->frames = 0;
  dec->slice_target = (frame->output.csp & ~int32_t(QUOR_CSP_VFLIP)) == QUOR_CSP_SLICE ? &frame->output : nullptr;
  report_nothing(stats);

  if (frame->length < 0) {  // flush the held reference
    if ((low_delay_call && dec->hdr.packed_stream) || dec->hdr.low_delay || dec->frames < 1) {
      emms();
      return QUOR_E_END_OF_STREAM;
    }
    decoder_output(dec, &dec->refs[0], dec->last_mbs, frame, stats, dec->previous_coding_type);
    dec->frames = 0;
    emms();
    return 0;
  }

  Bitstream bs;
  BitstreamInit(&bs, frame->bitstream, size_t(frame->length));
  if (low_delay_call && frame->length == 1 && frame->bitstream &&
      *static_cast<const uint8_t*>(frame->bitstream) == 0x7F) {
    // Placeholder of a packed stream: show the held reference again.
    if (dec->refs[0].y && dec->width > 0)
      image_output(&dec->refs[0], dec->width, dec->height, dec->edged_width, frame->output.plane,
                   frame->output.stride, frame->output.csp, dec->hdr.interlaced);
    emms();
    return 1;
  }

  bool restarted = false, delivered = false, decoded_reference = false;
  for (;;) {
    const int type = BitstreamReadHeaders(&bs, &dec->hdr, &dec->vop);
    if (type == HEADERS_ERROR) {
      if (restarted) break;
      report_nothing(stats);
      emms();
      return bytes_used(&bs, frame->length, false);
    }
    if (type == HEADERS_VOL || type == HEADERS_VOL_RESIZED) {
      if (type == HEADERS_VOL_RESIZED && decoder_resize(dec) < 0) {
        emms();
        return QUOR_E_NO_MEMORY;
      }
      load_matrices(dec);
      // Reversible VLC texture and interlaced partitioned data are not decoded: refuse the
      // layer rather than show garbage.
      dec->unsupported = dec->hdr.data_partitioned && (dec->hdr.reversible_vlc || dec->hdr.interlaced);
      if (dec->unsupported) {
        emms();
        return QUOR_E_FAILED;
      }
      if (stats) {
        stats->type = QUOR_TYPE_VOL;
        stats->data.vol.decode_flags = 0;
        stats->data.vol.width = dec->hdr.width;
        stats->data.vol.height = dec->hdr.height;
        stats->data.vol.aspect_ratio = dec->hdr.aspect_ratio_info;
        stats->data.vol.par_width = dec->hdr.par_width;
        stats->data.vol.par_height = dec->hdr.par_height;
        emms();
        return bytes_used(&bs, frame->length, false);
      }
      continue;
    }
    // No picture to decode into (no VOL yet, no size, shape only): the VOP is skipped.
    if (!can_decode_vops(dec)) continue;
    if (dec->frames == 0 && type != VOP_TYPE_I) continue;
    dec->p_fmv[0] = dec->p_fmv[1] = dec->p_bmv[0] = dec->p_bmv[1] = Vector{0, 0};
    dec->interlacing = dec->hdr.interlaced;
    dec->alt_scan = dec->hdr.alternate_vertical_scan;

    if (type == VOP_TYPE_N && dec->hdr.packed_stream) {
      if (low_delay_call && dec->frames > 0) {
        decoder_output(dec, &dec->refs[0], dec->last_mbs, frame, stats, dec->previous_coding_type);
        delivered = true;
      }
    } else if (type == VOP_TYPE_B) {
      if (dec->hdr.low_delay) dec->hdr.low_delay = 0;
      if (dec->frames < 2) {
        image_printf(&dec->cur, dec->edged_width, dec->width, dec->height, 16, 16, "broken b-frame, mising ref frames");
      } else if (dec->hdr.b_distance < dec->hdr.reference_distance) {
        decode_bframe(dec, &bs);
        decoder_output(dec, &dec->cur, dec->mbs, frame, stats, VOP_TYPE_B);
        delivered = true;
      } else {
        image_printf(&dec->cur, dec->edged_width, dec->width, dec->height, 16, 16, "broken b-frame, tpp=%i tbp=%i",
                     dec->hdr.reference_distance, dec->hdr.b_distance);
      }
      dec->frames++;
    } else {
      switch (type) {
        case VOP_TYPE_I:
          if (dec->hdr.data_partitioned)
            decode_partitioned(dec, &bs, type);
          else
            decode_ivop(dec, &bs);
          break;
        case VOP_TYPE_P:
        case VOP_TYPE_S:
          if (dec->hdr.data_partitioned)
            decode_partitioned(dec, &bs, type);
          else
            decoder_pframe(dec, &bs, type == VOP_TYPE_S);
          break;
        default:  // not coded: the reference again, with the rows below the picture that later
                  // predictions read when edges extend whole macroblocks
          image_copy(&dec->cur, &dec->refs[0], uint32_t(dec->edged_width), uint32_t(16 * dec->mb_height));
          std::swap(dec->mbs, dec->last_mbs);
          break;
      }
      decoded_reference = true;
      if (low_delay_call && dec->hdr.packed_stream) {
        // held back: the B-VOP packed behind it comes first
      } else if (dec->hdr.low_delay) {
        decoder_output(dec, &dec->cur, dec->mbs, frame, stats, type);
        delivered = true;
      } else if (dec->frames >= 1) {
        decoder_output(dec, &dec->refs[0], dec->last_mbs, frame, stats, dec->previous_coding_type);
        delivered = true;
      }
      rotate_references(dec, type);
    }
    if (low_delay_call && dec->hdr.packed_stream && !delivered && !restarted) {
      restarted = true;
      continue;
    }
    break;
  }
  if (low_delay_call && !delivered) {
    if (decoded_reference && dec->hdr.packed_stream) {
      decoder_output(dec, &dec->refs[0], dec->last_mbs, frame, stats, dec->previous_coding_type);
    } else if (dec->cur.y && dec->width > 0) {
      image_clear(&dec->cur, dec->width, dec->height, dec->edged_width, 0, 128, 128);
      image_output(&dec->cur, dec->width, dec->height, dec->edged_width, frame->output.plane, frame->output.stride,
                   frame->output.csp, dec->hdr.interlaced);
      report_nothing(stats);
    }
  }
  emms();
  return bytes_used(&bs, frame->length, true);
}

}  // namespace quor
