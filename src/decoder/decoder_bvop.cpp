// The B-VOP macroblock loop: vector predictors per row, direct mode from the newest
// reference's macroblocks, forward, backward and interpolated prediction.
#include <algorithm>
#include <cstdint>

#include "decoder/decoder_loops.h"
#include "mc/reconstruction.h"

namespace quor {
namespace {

// One direction's vectors from its predictors: a frame vector (both field predictors take it)
// or two field vectors (each from its field's predictor, vertical component in field units and
// kept in frame units).
void b_direction(Vector pred[2], const Vector& top_diff, const Vector& bottom_diff, int code, bool field,
                 Vector out[2]) {
  if (!field) {
    const int32_t vx = wrap(pred[0].x + top_diff.x, code), vy = wrap(pred[0].y + top_diff.y, code);
    for (Vector* v : {&pred[0], &pred[1], &out[0], &out[1]}) set_vector(v, vx, vy);
    return;
  }
  const Vector* d[2] = {&top_diff, &bottom_diff};
  for (int f = 0; f < 2; f++) {
    const int32_t vx = wrap(pred[f].x + d[f]->x, code), vy = wrap(pred[f].y / 2 + d[f]->y, code) * 2;
    set_vector(&pred[f], vx, vy);
    set_vector(&out[f], vx, vy);
  }
}

inline int64_t rounded_div(int64_t a, int64_t b) { return (a >= 0 ? a + (b >> 1) : a - (b >> 1)) / b; }

// Direct mode from a field-predicted co-located macroblock: per field, the co-located field
// vector scaled by field times, forward from the field it referenced, backward from the same
// field of the future reference.
int direct_fields(Decoder* dec, Macroblock* mb, const ColocatedMb* col, int x, int y, Bitstream* bs, Vector delta) {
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
    const DirectComponents dx = direct_components(col->vectors[f].x, delta.x, time_pb, time_pp);
    const DirectComponents dy = direct_components(col->vectors[f].y / 2, delta.y, time_pb, time_pp);
    mb->vectors[f] = Vector{int32_t(dx.forward), int32_t(dy.forward * 2)};
    mb->b_vectors[f] = Vector{int32_t(dx.backward), int32_t(dy.backward * 2)};
  }
  return decoder_bf_field(dec, mb, x, y, bs, true, true, col_ref, bwd_ref);
}

// The compact co-located records of refs[0], once for every B-VOP that follows it.
void make_colocated(Decoder* dec) {
  if (dec->colocated_ready) return;
  const int count = dec->mb_width * dec->mb_height;
  for (int i = 0; i < count; i++) {
    // The two cache lines read of each record, some records ahead.
    const char* ahead = reinterpret_cast<const char*>(&dec->last_mbs[std::min(i + 24, count - 1)]);
    __builtin_prefetch(ahead);
    __builtin_prefetch(ahead + 64);
    const Macroblock& m = dec->last_mbs[i];
    ColocatedMb& c = dec->colocated[i];
    for (int k = 0; k < 4; k++) c.vectors[k] = m.vectors[k];
    c.mode = int8_t(m.mode);
    c.field = m.field_prediction && (m.mode == QUOR_MODE_INTER || m.mode == QUOR_MODE_INTER_Q);
    c.top_field_ref = int8_t(m.top_field_ref);
    c.bottom_field_ref = int8_t(m.bottom_field_ref);
    const Vector* v = m.vectors;
    c.one_vector = ((v[0].x ^ v[1].x) | (v[0].x ^ v[2].x) | (v[0].x ^ v[3].x) | (v[0].y ^ v[1].y) |
                    (v[0].y ^ v[2].y) | (v[0].y ^ v[3].y)) == 0;
  }
  dec->colocated_ready = 1;
}

}  // namespace

void decode_bframe(Decoder* dec, Bitstream* bs) {
  const int mbw = dec->mb_width, count = mbw * dec->mb_height;
  for (int r = 0; r < 2; r++) extend_reference_edges(dec, r);
  make_colocated(dec);
  if (dec->t_frame <= 0) dec->t_frame = dec->hdr.b_distance > 0 ? dec->hdr.b_distance : 1;
  int quant = dec->vop.quant, fcode = dec->vop.fcode_forward, bcode = dec->vop.fcode_backward;
  const int32_t trb = dec->hdr.b_distance, trd = dec->hdr.reference_distance;
  auto reset_predictors = [dec] {
    dec->p_fmv[0] = dec->p_fmv[1] = dec->p_bmv[0] = dec->p_bmv[1] = Vector{0, 0};
  };
  // No picture predicts from a B-VOP and none of its macroblocks reads a neighbour's record:
  // every macroblock is decoded in one record that stays in the cache; only its quantizer is
  // kept, for post-processing and the statistics.
  alignas(64) Macroblock record{};
  Macroblock* const mb = &record;
  int32_t* const quants = dec->quant_store;
  int x = 0, y = 0;
  for (int i = 0; i < count;) {
    if (x == 0) reset_predictors();
    const ColocatedMb* col = &dec->colocated[i];
    zero_vectors(mb);
    for (int k = 0; k < 4; k++) mb->b_vectors[k] = Vector{0, 0};
    mb->quant = quant;
    mb->mcsel = 0;
    mb->field_prediction = 0;
    auto next = [&] {
      quants[i] = mb->quant;
      i++;
      if (++x == mbw) x = 0, y++;
    };
    if (col->mode == QUOR_MODE_NOT_CODED) {
      // The future reference did not change here: a forward copy, nothing is transmitted.
      mb->mode = QUOR_MODE_FORWARD;
      mb->cbp = 0;
      decoder_mbinter(dec, mb, x, y, 0, bs, 0, 1, true, mb->vectors);
      next();
      continue;
    }
    const int extra = std::max(std::max(fcode, bcode) - 1, 1);
    if (check_resync_marker(bs, extra)) {
      const int n = read_video_packet_header(bs, &dec->hdr, extra, &quant, &fcode, &bcode, nullptr);
      if (n < 0) return conceal_from(dec, i, quant);
      // A packet further on: the packets between were lost.
      if (n > i && n < count) conceal_missing(dec, i, n, quant);
      reset_predictors();
      // Resume at the packet's macroblock, clamped to the picture as in the I/P loops.
      i = std::min(n, count - 1);
      x = i % mbw;
      y = i / mbw;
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
        if (col->field) {
          r = direct_fields(dec, mb, col, x, y, bs, d);
          break;
        }
        // A co-located macroblock with one vector gives four equal direct vectors: made once.
        DirectVectors v = direct_mode_vectors(col->vectors[0], d, trb, trd);
        for (int k = 0; k < 4; k++) {
          if (k > 0 && !col->one_vector) v = direct_mode_vectors(col->vectors[k], d, trb, trd);
          set_vector(&mb->vectors[k], v.forward.x, v.forward.y);
          set_vector(&mb->b_vectors[k], v.backward.x, v.backward.y);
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
    next();
  }
}

}  // namespace quor
