// Data-partitioned I-, P- and S-VOPs: per video packet, partitions A and B (read in the
// macroblock layer) for every macroblock, then the texture and reconstruction of each.
#include <algorithm>

#include "bitstream/mbcoding.h"
#include "decoder/decoder_loops.h"
#include "decoder/decoder_rvlc.h"
#include "mc/gmc.h"

namespace quor {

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
    // Partition A.
    const MBLayerParams params = layer_params(dec, type, fcode, 1);
    for (; i < count; i++) {
      Macroblock* mb = &dec->mbs[i];
      const int r = MBReadPartitionA(bs, params, dc_thr, &quant, mb, &dec->dp_info[i]);
      if (r == kPartitionEnd) break;
      if (r < 0) return conceal_from(dec, start, quant);
      if (mb->mode >= QUOR_MODE_INTRA) {  // intra or not coded
        zero_vectors(mb);
      } else if (mb->mcsel) {
        // Global motion: the average vector is set at reconstruction; zero meanwhile would
        // mislead the predictors of the following macroblocks.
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
    if (MBReadPartitionMarker(bs, params) < 0) return conceal_from(dec, start, quant);
    // Partition B.
    if (!intra_vop) quant = dec->mbs[start].quant;
    for (int j = start; j < i; j++)
      if (MBReadPartitionB(bs, params, dc_thr, &quant, &dec->mbs[j], &dec->dp_info[j]) < 0)
        return conceal_from(dec, start, quant);
    if (BitstreamOverread(bs)) return conceal_from(dec, start, quant);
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
        j--;  // again, without its texture
        continue;
      }
      if (r < 0) return conceal_from(dec, j, mb->quant);
    }
    if (salvage) {
      // The rest keeps the reference until the packets after the next marker replace it.
      for (int yy = start / mbw; yy <= (i - 1) / mbw; yy++) output_rows(dec, 0, yy, mbw);
      conceal_from(dec, i, quant);
      BitstreamSeekBit(bs, stuffing_start(bs, find_packet_end(bs, extra), BitstreamPos(bs)));
      if (!check_resync_marker(bs, extra)) return;
      continue;
    }
    for (int yy = start / mbw; yy <= (i - 1) / mbw && i > start; yy++) output_rows(dec, 0, yy, mbw);
    if (i == start) {
      // A packet without macroblocks cannot advance: the rest is damaged.
      if (i < count) return conceal_from(dec, i, quant);
    }
  }
}

}  // namespace quor
