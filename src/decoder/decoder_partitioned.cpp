// Data-partitioned I-, P- and S-VOPs: per video packet, partitions A and B (read in the
// macroblock layer) for every macroblock, then the texture and reconstruction of each.
#include <algorithm>

#include "bitstream/mbcoding.h"
#include "decoder/conceal.h"
#include "decoder/decoder_loops.h"
#include "decoder/decoder_rvlc.h"
#include "mc/gmc.h"

namespace quor {

namespace {

// Macroblocks [from, to) of a packet whose later partitions are lost, from what partition A
// (and B when with_b) gave: vectors, not-coded ones, and the intra DC levels where they came
// ahead of the texture. Intra macroblocks without their DC levels keep the reference.
void rebuild_without_texture(Decoder* dec, Bitstream* bs, int from, int to, bool with_b, int dc_thr, int bound,
                             int fcode, int rounding) {
  const int mbw = dec->mb_width;
  const bool intra_vop = dec->vop.coding_type == VOP_TYPE_I;
  for (int j = from; j < to; j++) {
    Macroblock* mb = &dec->mbs[j];
    DpInfo* info = &dec->dp_info[j];
    const int x = j % mbw, y = j / mbw;
    mb->cbp = 0;
    if (!with_b) info->ac_pred = 0;
    switch (mb->mode) {
      case QUOR_MODE_NOT_CODED: decoder_mb_copy(dec, x, y); break;
      case QUOR_MODE_NOT_CODED_GMC: decoder_mbgmc(dec, mb, x, y, fcode, 0, bs, rounding); break;
      case QUOR_MODE_INTRA:
      case QUOR_MODE_INTRA_Q:
        if ((intra_vop || with_b) && mb->quant < dc_thr) {
          decoder_mbintra(dec, mb, x, y, info->ac_pred, 0, bs, mb->quant, dc_thr, bound, info->dc);
        } else {
          decoder_mb_copy(dec, x, y);
          mb->mode = QUOR_MODE_NOT_CODED;
          zero_vectors(mb);
          mark_macroblocks(dec, j, j + 1, kMbLost);
          continue;
        }
        break;
      default:
        if (mb->mcsel)
          decoder_mbgmc(dec, mb, x, y, fcode, 0, bs, rounding);
        else
          decoder_mbinter(dec, mb, x, y, 0, bs, rounding, 0, false, mb->vectors);
        break;
    }
    mark_macroblocks(dec, j, j + 1, kMbTextureLost);
  }
  if (to > from) {
    dec->cur_concealed += to - from;
    for (int yy = from / mbw; yy <= (to - 1) / mbw; yy++) output_rows(dec, 0, yy, mbw);
  }
}

}  // namespace

void decode_partitioned(Decoder* dec, Bitstream* bs, int type) {
  const int mbw = dec->mb_width, count = mbw * dec->mb_height;
  const bool intra_vop = type == VOP_TYPE_I, gmc = type == VOP_TYPE_S;
  if (!intra_vop) {
    extend_reference_edges(dec, 0);
    if (gmc) prepare_warp(dec);
  }
  const int rounding = dec->vop.rounding_type;
  int quant = dec->vop.quant, dc_thr = dec->vop.intra_dc_threshold, fcode = dec->vop.fcode_forward, bound = 0;
  const int extra = intra_vop ? 0 : fcode - 1;
  int i = 0;
  RvlcTexture rvlc;
  while (i < count) {
    if (check_resync_marker(bs, extra)) {
      const int n = read_video_packet_header(bs, &dec->hdr, extra, &quant, intra_vop ? nullptr : &fcode, nullptr,
                                             &dc_thr);
      if (n < 0) return conceal_from(dec, i, quant);
      bound = i = std::min(n, count - 1);
    }
    const int start = i;
    // The packet ends at the next marker: its reading stops there, and the macroblock number
    // of the next packet says how many this one holds (a damaged partition A could otherwise
    // run into the next packet).
    const uint64_t packet_end = find_packet_end(bs, extra);
    int next = count;
    if (packet_end + 24 <= BitstreamLengthBits(bs)) {
      const uint8_t* at = bs->rstart + packet_end / 8;
      if (!(at[0] == 0 && at[1] == 0 && at[2] == 1)) {
        Bitstream header = *bs;
        BitstreamSeekBit(&header, packet_end - 8);
        int q = 0, f = 1, t = 0;
        next = read_video_packet_header(&header, &dec->hdr, extra, &q, intra_vop ? nullptr : &f, nullptr, &t);
      }
    }
    const uint8_t* const input_end = bs->rend;
    struct Unlimit {
      Bitstream* bs;
      const uint8_t* end;
      ~Unlimit() { BitstreamLimit(bs, end); }
    } unlimit{bs, input_end};
    BitstreamLimit(bs, bs->rstart + (packet_end + 7) / 8);
    // Partition A.
    const MBLayerParams params = layer_params(dec, type, fcode, 1);
    const int limit = next > start && next <= count ? next : count;
    bool ended = false;  // at the partition's marker
    for (; i < limit; i++) {
      Macroblock* mb = &dec->mbs[i];
      const int r = MBReadPartitionA(bs, params, dc_thr, &quant, mb, &dec->dp_info[i]);
      dec->dp_info[i].packet = start;
      if (r == kPartitionEnd) {
        ended = true;
        break;
      }
      // What partition A gave before the damage showed is not trusted either.
      if (r < 0) return conceal_from(dec, start, quant);
      if (mb->mode >= QUOR_MODE_INTRA && mb->mode != QUOR_MODE_NOT_CODED_GMC) {  // intra or not coded
        zero_vectors(mb);
      } else if (mb->mcsel || mb->mode == QUOR_MODE_NOT_CODED_GMC) {
        // Global motion (skipped macroblocks of S-VOPs too): the average vector is set at
        // reconstruction; zero meanwhile would mislead the predictors of the following ones.
        Vector avg;
        dec->gmc.get_average_mv(&dec->gmc, &avg, i % mbw, i / mbw, dec->hdr.quarter_sample ? 1 : 0);
        avg.x = gmc_sanitize(avg.x, fcode);
        avg.y = gmc_sanitize(avg.y, fcode);
        for (int k = 0; k < 4; k++) mb->vectors[k] = avg;
      } else {
        reconstruct_vectors(dec, mb, i % mbw, i / mbw, fcode, bound);
      }
      if (BitstreamOverread(bs)) return conceal_from(dec, start, quant);
    }
    if (next > start && next <= count && i != next) {
      if (ended && i > start && i < next) {
        // A whole partition, but fewer macroblocks than the next packet's number: the packets
        // between were lost.
        conceal_missing(dec, i, next, quant);
      } else {
        // Not the count the next packet announces: partition A is damaged somewhere.
        conceal_from(dec, start, quant);
        dec->damaged_from = next;
        return;
      }
    }
    if (MBReadPartitionMarker(bs, params) < 0) {
      // The last macroblock read may hold the damage that hid the marker.
      rebuild_without_texture(dec, bs, start, std::max(start, i - 1), false, dc_thr, bound, fcode, rounding);
      return conceal_from(dec, std::max(start, i - 1), quant);
    }
    // Partition B.
    if (!intra_vop) quant = dec->mbs[start].quant;
    for (int j = start; j < i; j++)
      if (MBReadPartitionB(bs, params, dc_thr, &quant, &dec->mbs[j], &dec->dp_info[j]) < 0 || BitstreamOverread(bs)) {
        rebuild_without_texture(dec, bs, start, j, true, dc_thr, bound, fcode, rounding);
        rebuild_without_texture(dec, bs, j + 1 > i ? i : j, i, false, dc_thr, bound, fcode, rounding);
        return conceal_from(dec, i, quant);
      }
    // Partition C: texture, and the reconstruction. Reversible texture is read ahead (backward
    // too after damage) and rewritten in ordinary codes.
    Bitstream* tb = bs;
    if (dec->hdr.reversible_vlc) {
      if (!rvlc.read(dec, bs, start, i, extra, dc_thr)) return conceal_from(dec, start, quant);
      tb = rvlc.plain();
    }
    // From a texture that fails to read on, the macroblocks keep what partitions A and B
    // carry (vectors, DC levels); the next packet starts after the next marker.
    bool salvage = false;
    for (int j = start; j < i; j++) {
      Macroblock* mb = &dec->mbs[j];
      const DpInfo* info = &dec->dp_info[j];
      const int x = j % mbw, y = j / mbw;
      if (salvage) mb->cbp = 0;
      int r = 0;
      switch (mb->mode) {
        case QUOR_MODE_NOT_CODED: decoder_mb_copy(dec, x, y); break;
        case QUOR_MODE_NOT_CODED_GMC: r = decoder_mbgmc(dec, mb, x, y, fcode, 0, bs, rounding); break;
        case QUOR_MODE_INTRA:
        case QUOR_MODE_INTRA_Q:
          r = decoder_mbintra(dec, mb, x, y, info->ac_pred, mb->cbp, tb, mb->quant, dc_thr, bound, info->dc);
          break;
        default:
          if (mb->mcsel)
            r = decoder_mbgmc(dec, mb, x, y, fcode, mb->cbp, tb, rounding);
          else
            r = decoder_mbinter(dec, mb, x, y, mb->cbp, tb, rounding, 0, false, mb->vectors);
          break;
      }
      if ((r < 0 || BitstreamOverread(tb)) && !salvage && mb->cbp) {
        salvage = true;
        dec->cur_concealed += i - j;
        mark_macroblocks(dec, j, i, kMbTextureLost);
        j--;  // again, without its texture
        continue;
      }
      if (r < 0) return conceal_from(dec, j, mb->quant);
    }
    // The next packet's marker follows this one's stuffing; a texture that ends elsewhere was
    // damaged somewhere (its macroblocks keep what partitions A and B gave), and reading goes on
    // at the marker.
    if (next >= 0 && next < count && packet_end < uint64_t(input_end - bs->rstart) * 8) {
      const uint64_t stuffing = stuffing_start(bs, packet_end, 0);
      if (BitstreamPos(bs) != stuffing && !salvage) {
        dec->cur_concealed += 1;
        mark_macroblocks(dec, start, i, kMbSuspect);
      }
      BitstreamSeekBit(bs, stuffing);
    }
    for (int yy = start / mbw; yy <= (i - 1) / mbw && i > start; yy++) output_rows(dec, 0, yy, mbw);
    if (i == start) {
      // A packet without macroblocks cannot advance: the rest is damaged.
      if (i < count) return conceal_from(dec, i, quant);
    }
  }
}

}  // namespace quor
