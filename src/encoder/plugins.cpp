// The per-frame plug-in calls and how their answers are applied to the frame.
#include <climits>
#include <cstdint>
#include <cstring>

#include "encoder/encoder.h"
#include "image/image.h"
#include "pixel/psnr.h"
#include "utils/emms.h"

namespace quor {
namespace {

// The planes are borrowed, not copied: a plug-in gets pointers into the encoder's own picture, and
// the strides include the edges around it.
picture_planes describe(const Image& img, int32_t edged_width) {
  picture_planes p{};
  p.csp = QUOR_CSP_PLANAR;
  p.plane[0] = img.y;
  p.plane[1] = img.u;
  p.plane[2] = img.v;
  p.stride[0] = edged_width;
  p.stride[1] = p.stride[2] = edged_width / 2;
  return p;
}

// The last zone that starts at or before the frame, or null before the first one. The scan stops
// at the first later start, so the zones must be sorted by frame: with starts 0, 100 and 250,
// frame 120 gets the zone of 100.
zone_entry* zone_for(Encoder* enc, int32_t frame_number) {
  zone_entry* z = nullptr;
  for (int32_t i = 0; i < enc->zone_count && enc->zones[i].frame <= frame_number; ++i) z = &enc->zones[i];
  return z;
}

// The records carry 32 bits; a huge picture with large errors saturates.
int32_t saturate(int64_t v) { return v > INT32_MAX ? INT32_MAX : int32_t(v); }

// The sums of squared errors in bands of rows on the workers, added in band order.
void fill_sse(Encoder* enc, const Image& src, const Image& rec, PluginData* d) {
  const CodecParams& p = enc->params;
  const int32_t ew = p.edged_width, cs = ew / 2;
  const int32_t n = band_count(enc);
  // One row per band, so the workers share no counter; band_count must not exceed kMaxJobs.
  int64_t sums[kMaxJobs][3];
  parallel_for(enc, n, [&](int i) {
    const int32_t r0 = band_first_row(enc, i, n, p.height), r1 = band_first_row(enc, i + 1, n, p.height);
    // Chroma bounds are the luma bounds halved, here and in the row counts below, so neighbouring
    // bands meet without a gap or an overlap even where a bound is odd.
    const ptrdiff_t y = ptrdiff_t{r0} * ew, c = ptrdiff_t{r0 / 2} * cs;
    sums[i][0] = plane_sse(src.y + y, rec.y + y, uint16_t(ew), uint16_t(p.width), uint16_t(r1 - r0));
    sums[i][1] = plane_sse(src.u + c, rec.u + c, uint16_t(cs), uint16_t(p.width / 2), uint16_t(r1 / 2 - r0 / 2));
    sums[i][2] = plane_sse(src.v + c, rec.v + c, uint16_t(cs), uint16_t(p.width / 2), uint16_t(r1 / 2 - r0 / 2));
  });
  int64_t total[3] = {0, 0, 0};
  for (int32_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) total[k] += sums[i][k];
  d->sse_y = saturate(total[0]);
  d->sse_u = saturate(total[1]);
  d->sse_v = saturate(total[2]);
}

// A plug-in's weight as 1/64 units; out-of-range floats must not reach the conversion.
int32_t lambda_weight(float l) {
  const float w = l * 64.0f;
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // as 0. In range, 1.5 becomes 96.
  if (!(w > -1e9f)) return 0;
  return w < 1e9f ? int32_t(w) : 1000000000;
}

}  // namespace

// One record is filled for the call, passed through the plug-ins in slot order and then read back,
// so a later plug-in sees what an earlier one changed. type_inout and quant_inout must be set for
// the before call and quant_inout for the frame call; the after call reads neither and returns
// nothing from the record to the frame.
void call_plugins(Encoder* enc, FrameState* frame, const Image* source, int op, int* type_inout,
                  int* quant_inout, encoder_frame_stats* stats_out) {
  const CodecParams& p = enc->params;
  const int32_t mb_count = p.mb_width * p.mb_height;
  PluginData d;
  // Fields that this kind of call does not fill reach the plug-ins as zero or null.
  std::memset(&d, 0, sizeof d);
  d.version = QUOR_VERSION;
  d.zone = zone_for(enc, frame->frame_number);
  d.width = p.width;
  d.height = p.height;
  d.mb_width = p.mb_width;
  d.mb_height = p.mb_height;
  d.time_increment = frame->time_increment;
  d.time_resolution = p.time_resolution;
  for (int i = 0; i < 3; ++i) {
    d.quant_floor[i] = p.quant_floor[i];
    d.quant_ceiling[i] = p.quant_ceiling[i];
  }
  d.reference = describe(enc->reference->image, p.edged_width);
  d.current = describe(frame->image, p.edged_width);
  d.frame_number = frame->frame_number;
  d.bquant_ratio = p.bquant_ratio;
  d.bquant_offset = p.bquant_offset;

  if (op == QUOR_PLUGIN_BEFORE) {
    d.type = *type_inout;
    d.quant = *quant_inout;
    d.vol_flags = frame->vol_flags;
    d.vop_flags = frame->vop_flags;
    d.motion_flags = frame->motion_flags;
  } else if (op == QUOR_PLUGIN_FRAME) {
    // The records number types one above the coding type, which leaves 0 free; code_next_picture
    // reports 0 when no held report was delivered.
    d.type = frame->coding_type + 1;
    d.quant = frame->reported_quant;
    if (p.plugin_requests & QUOR_PLUGIN_WANTS_QUANT_CHANGES) {
      // Cleared for each frame call, so that macroblocks a plug-in leaves alone ask for no change
      // instead of repeating an earlier frame's.
      std::memset(enc->quant_change_buffer, 0, sizeof(int32_t) * size_t(mb_count));
      d.quant_changes = enc->quant_change_buffer;
      d.quant_changes_stride = p.mb_width;
    }
    if (p.plugin_requests & QUOR_PLUGIN_WANTS_LAMBDA) {
      // Six weights per macroblock, starting at the neutral 1.0, which lambda_weight turns into
      // 64.
      for (int32_t i = 0; i < mb_count * 6; ++i) enc->lambda_buffer[i] = 1.0f;
      d.lambda = enc->lambda_buffer;
    }
  } else if (op == QUOR_PLUGIN_AFTER) {
    if ((p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) && source) d.source = describe(*source, p.edged_width);
    // Without the source request or a source picture the error sums stay 0.
    if (((p.plugin_requests & QUOR_PLUGIN_WANTS_SSE) || (frame->vol_flags & QUOR_VOL_EXTRA_STATS)) &&
        (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) && source)
      fill_sse(enc, *source, frame->image, &d);
    d.type = frame->coding_type + 1;
    d.quant = frame->reported_quant;
    d.vol_flags = frame->vol_flags;
    d.vop_flags = frame->vop_flags;
    d.motion_flags = frame->motion_flags;
    d.length = frame->length;
    d.intra_mbs = frame->intra_mbs;
    d.inter_mbs = frame->inter_mbs;
    d.skipped_mbs = frame->skipped_mbs;
    if (p.plugin_requests & QUOR_PLUGIN_WANTS_QUANT_CHANGES) {
      // The buffer is reused for the changes the macroblocks ended up with, which can differ from
      // those asked for, as the slice loops may move a change to the next macroblock.
      for (int32_t i = 0; i < mb_count; ++i) enc->quant_change_buffer[i] = frame->macroblocks[i].quant_change;
      d.quant_changes = enc->quant_change_buffer;
      d.quant_changes_stride = p.mb_width;
    }
    encoder_frame_stats& s = d.stats;
    s.version = QUOR_VERSION;
    s.type = d.type;
    s.quant = d.quant;
    s.vol_flags = d.vol_flags;
    s.vop_flags = d.vop_flags;
    s.length = d.length;
    // Whole bytes of texture are taken off, so leftover bits count as header: 1000 bytes with 6405
    // texture bits give 1000 - 800 = 200.
    s.header_length = d.length - frame->texture_bits / 8;
    s.intra_mbs = d.intra_mbs;
    s.inter_mbs = d.inter_mbs;
    s.skipped_mbs = d.skipped_mbs;
    s.sse_y = d.sse_y;
    s.sse_u = d.sse_u;
    s.sse_v = d.sse_v;
    // Copied before the plug-ins run, so their edits to the record do not reach the caller. The
    // caller's own version is put back after the copy.
    if (stats_out) {
      const int32_t version = stats_out->version;
      *stats_out = s;
      stats_out->version = version;
    }
  }

  for (int32_t i = 0; i < enc->plugin_count; ++i) {
    // MMX code leaves the x87 registers marked as in use, which would spoil floating-point work in
    // a plug-in; the state is cleared before each one and again after the last.
    emms();
    const PluginSlot& slot = enc->plugins[i];
    if (slot.func) slot.func(slot.handle, op, &d, nullptr);
  }
  emms();

  if (op == QUOR_PLUGIN_BEFORE) {
    *type_inout = d.type;
    *quant_inout = d.quant;
    frame->vol_flags = d.vol_flags;
    frame->vop_flags = d.vop_flags;
    frame->motion_flags = d.motion_flags;
  } else if (op == QUOR_PLUGIN_FRAME) {
    // The quantizer changes stay in the buffer for the frame's quantizer plan.
    const bool lambda = p.plugin_requests & QUOR_PLUGIN_WANTS_LAMBDA;
    const int32_t n = band_count(enc);
    // Weights are written even when none were requested, so that no macroblock keeps those of an
    // earlier frame. Each band writes only its own macroblocks.
    parallel_for(enc, n, [&](int band) {
      for (int32_t i = band_first_macroblock(enc, band, n); i < band_first_macroblock(enc, band + 1, n); ++i) {
        Macroblock& mb = frame->macroblocks[i];
        for (int k = 0; k < 6; ++k) mb.lambda[k] = lambda ? lambda_weight(enc->lambda_buffer[i * 6 + k]) : 64;
      }
    });
    *quant_inout = d.quant;
  }
}

}  // namespace quor
