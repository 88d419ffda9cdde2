// Writers of data-partitioned macroblocks.
#include "bitstream/mbcoding.h"
#include "bitstream/mbcoding_partitioned.h"
#include "bitstream/rvlc.h"

namespace quor {

namespace {

inline void put_vlc(Bitstream* bs, const VLC& v) { BitstreamPutBits(bs, v.code, v.len); }

inline bool is_intra(const Macroblock* mb) { return mb->mode == QUOR_MODE_INTRA || mb->mode == QUOR_MODE_INTRA_Q; }

// Writes nothing for modes without a quantizer change. The change is limited to -2..2, so the
// table index stays in 0..4: a change of 5 uses entry 4.
inline void put_dquant(Bitstream* bs, const Macroblock* mb) {
  if (mb->mode != QUOR_MODE_INTER_Q && mb->mode != QUOR_MODE_INTRA_Q) return;
  int dq = mb->quant_change;
  dq = dq < -2 ? -2 : dq > 2 ? 2 : dq;
  BitstreamPutBits(bs, iDQtab[dq + 2], 2);
}

// DC goes out for all six blocks whatever cbp says, since cbp governs only the texture.
inline void put_dcs(Bitstream* bs, const int16_t* qcoeff) {
  for (int i = 0; i < 6; ++i) CodeIntraDC(bs, i, qcoeff[i * 64]);
}

// Alternate scan overrides the prediction direction; a direction outside 0..2 falls back to
// zigzag.
inline const uint16_t* intra_scan(const FrameState* frame, const Macroblock* mb, int block) {
  if (frame->vop_flags & QUOR_VOP_ALT_SCAN) return scan_tables[SCAN_ALT_VERTICAL];
  const int dir = mb->ac_direction[block];
  return scan_tables[dir >= 0 && dir <= 2 ? dir : 0];
}

}  // namespace

// Must run before the other two parts: the greyscale clearing changes mb and qcoeff, and they have
// to see the same cbp and DC levels.
void MBCodingPartitionA(const FrameState* frame, Macroblock* mb, int16_t qcoeff[6 * 64], Bitstream* bs) {
  if (frame->vop_flags & QUOR_VOP_LUMA_ONLY) {
    mb->cbp &= ~3;
    qcoeff[4 * 64] = 0;
    qcoeff[5 * 64] = 0;
  }
  const int mode = mb->mode;
  const int cbpc = mb->cbp & 3;
  if (frame->coding_type == VOP_TYPE_I) {
    put_vlc(bs, mcbpc_intra_tab[mode == QUOR_MODE_INTRA_Q ? 4 : 3][cbpc]);
    // In I-VOPs dquant precedes the DC because MBReadPartitionA updates the quantizer before
    // comparing it with the DC threshold.
    put_dquant(bs, mb);
    put_dcs(bs, qcoeff);
    return;
  }
  BitstreamPutBit(bs, 0);  // coded
  put_vlc(bs, mcbpc_inter_tab[mode >= 0 && mode <= 4 ? mode : 0][cbpc]);
  if (frame->coding_type == VOP_TYPE_S && (mode == QUOR_MODE_INTER || mode == QUOR_MODE_INTER_Q))
    BitstreamPutBit(bs, mb->mcsel ? 1 : 0);
}

// Inter macroblocks store the luminance pattern inverted, and get_cbpy turns it back: cbp 60 has
// pattern 15 and uses entry 0.
void MBCodingPartitionB(const FrameState* frame, const Macroblock* mb, const int16_t qcoeff[6 * 64], Bitstream* bs) {
  const bool intra = is_intra(mb);
  const int cbpy = (mb->cbp & 63) >> 2;
  // One flag serves the whole macroblock, taken from the direction of block 0.
  if (intra) BitstreamPutBit(bs, mb->ac_direction[0] != 0);
  put_vlc(bs, quor_cbpy_tab[intra ? cbpy : 15 - cbpy]);
  // Partition A already carried dquant and DC here.
  if (frame->coding_type == VOP_TYPE_I) return;
  put_dquant(bs, mb);
  if (intra) put_dcs(bs, qcoeff);
}

void MBCodingTexture(const FrameState* frame, const Macroblock* mb, const int16_t qcoeff[6 * 64], bool reversible,
                     Bitstream* bs, FrameState* stats) {
  const uint64_t start = BitstreamWritePos(bs);
  const int cbp = mb->cbp & 63;
  const bool intra = is_intra(mb);
  const uint16_t* inter_scan = scan_tables[(frame->vop_flags & QUOR_VOP_ALT_SCAN) ? SCAN_ALT_VERTICAL : SCAN_ZIGZAG];
  for (int i = 0; i < 6; ++i) {
    // Block 0 is bit 32 and block 5 is bit 1.
    if (!(cbp & (32 >> i))) continue;
    const uint16_t* scan = intra ? intra_scan(frame, mb, i) : inter_scan;
    // The choice must match the reversible_vlc bit of the VOL header, which tells the reader which
    // codes to expect.
    if (reversible)
      CodeCoeffReversible(bs, qcoeff + i * 64, scan, intra);
    else if (intra)
      CodeCoeffIntra(bs, qcoeff + i * 64, scan);
    else
      CodeCoeffInter(bs, qcoeff + i * 64, scan);
  }
  if (stats) stats->texture_bits += static_cast<int32_t>(BitstreamWritePos(bs) - start);
}

// Goes out once per packet, after the last macroblock's partition A; MBReadPartitionMarker expects
// these same values.
void put_partition_marker(Bitstream* bs, int coding_type) {
  if (coding_type == VOP_TYPE_I)
    BitstreamPutBits(bs, kDcMarkerCode, kDcMarkerBits);
  else
    BitstreamPutBits(bs, kMotionMarkerCode, kMotionMarkerBits);
}

}  // namespace quor
