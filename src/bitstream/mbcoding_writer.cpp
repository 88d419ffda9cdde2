// Macroblock-layer writers and their bit counts.
#include "bitstream/mbcoding.h"

#include <bit>

#include "bitstream/cbp.h"
#include "bitstream/mbcoding_tables.h"
#include "bitstream/vlc_codes.h"

namespace quor {

namespace {

// The coeff_VLC entry, direct code or short escape, goes out with the sign appended as its lowest
// bit. Magnitudes of 64 and more must skip the lookup because that table dimension ends at 63;
// they take the fixed-length form, as do events whose entry holds 128.
inline void put_event(Bitstream* bs, int intra, int last, int run, int level) {
  const int a = level < 0 ? -level : level;
  if (a < 64) {
    const CoeffVLC& e = coeff_VLC[intra][last][a][run];
    if (e.len != 128) {
      BitstreamPutBits(bs, (e.code << 1) | (level < 0 ? 1u : 0u), e.len + 1);
      return;
    }
  }
  // Fixed-length escape: 0000011 11 last run(6) 1 level(12) 1.
  const uint32_t head = (kCoeffEscape.code << 2) | 3;
  // Two calls make up the 30 bits: 9 of head, 1 of last and 6 of run here, then 14 with a marker
  // bit on either side of the level. The level is kept as 12-bit two's complement, so -70 becomes
  // 4026 and needs no separate sign bit.
  BitstreamPutBits(bs, (head << 7) | (uint32_t(last) << 6) | uint32_t(run), 16);
  BitstreamPutBits(bs, (1u << 13) | ((uint32_t(level) & 0xfff) << 1) | 1u, 14);
}

// Must take the same branches as put_event: code_block adds up these lengths even while writing,
// and the counting functions have nothing else to go by.
inline int event_bits(int intra, int last, int run, int level) {
  const int a = level < 0 ? -level : level;
  if (a < 64) {
    const CoeffVLC& e = coeff_VLC[intra][last][a][run];
    if (e.len != 128) return e.len + 1;
  }
  return 30;
}

// Each scan's position of every storage index.
struct InverseScans {
  // Indexed by scan table, then by storage index.
  uint8_t at[3][64];
};
constexpr InverseScans make_inverse_scans() {
  InverseScans r{};
  // Inverts each scan: where scan_tables[k][i] is s, at[k][s] becomes i. This relies on each scan
  // visiting every index exactly once.
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 64; ++i) r.at[k][scan_tables[k][i]] = static_cast<uint8_t>(i);
  return r;
}
inline constexpr InverseScans kInverseScans = make_inverse_scans();

// Bit i is set where the level at scan position i is not 0.
inline uint64_t scan_mask(const int16_t* qcoeff, const uint16_t* scan) {
  uint64_t m = 0;
  // The scan is recognised by its address, not its contents. For a known table the loop runs once
  // per non-zero level, mapping the storage index to its scan position; r &= r - 1 drops the
  // lowest set bit.
  for (int k = 0; k < 3; ++k) {
    if (scan != scan_tables[k]) continue;
    for (uint64_t r = nonzero_mask(qcoeff); r; r &= r - 1) m |= uint64_t{1} << kInverseScans.at[k][std::countr_zero(r)];
    return m;
  }
  // A scan passed from elsewhere has no inverse, so all 64 positions are tested, giving the same
  // kind of mask.
  for (int i = 0; i < 64; ++i)
    if (qcoeff[scan[i]]) m |= uint64_t{1} << i;
  return m;
}

// The events of a block in scan order (from position 1 for intra blocks), visited through the
// mask of its levels, so that only the levels are looked at.
template <bool kWrite>
int code_block(Bitstream* bs, const int16_t* qcoeff, const uint16_t* scan, int intra) {
  uint64_t m = scan_mask(qcoeff, scan);
  // The DC level of an intra block is sent by CodeIntraDC, so it must not appear as an event.
  if (intra) m &= ~uint64_t{1};
  int bits = 0;
  // Set to the position just before the first one that may be coded, so that the first run comes
  // out right. For an inter block with levels at scan positions 0 and 3, the runs are 0 - (-1) - 1
  // = 0 and 3 - 0 - 1 = 2.
  int last_pos = intra ? 0 : -1;
  // With an empty mask nothing is written, not even an event flagged as last, so a block should be
  // marked in cbp only if it has a level to code here.
  while (m) {
    const int pos = std::countr_zero(m);
    m &= m - 1;
    const int level = qcoeff[scan[pos]];
    const int run = pos - last_pos - 1;
    // The current bit is already cleared from m, so an empty mask means that no level follows.
    const int last = m == 0 ? 1 : 0;
    if constexpr (kWrite) put_event(bs, intra, last, run, level);
    bits += event_bits(intra, last, run, level);
    last_pos = pos;
  }
  return bits;
}

// The alternate-scan flag overrides the block's own direction, and a direction outside 0..2 falls
// back to table 0.
inline const uint16_t* intra_scan(const FrameState* frame, const Macroblock* mb, int block) {
  if (frame->vop_flags & QUOR_VOP_ALT_SCAN) return scan_tables[SCAN_ALT_VERTICAL];
  const int dir = mb->ac_direction[block];
  return scan_tables[dir >= 0 && dir <= 2 ? dir : 0];
}

inline const uint16_t* inter_scan(const FrameState* frame) {
  return scan_tables[(frame->vop_flags & QUOR_VOP_ALT_SCAN) ? SCAN_ALT_VERTICAL : SCAN_ZIGZAG];
}

inline void put_vlc(Bitstream* bs, const VLC& v) { BitstreamPutBits(bs, v.code, v.len); }

// The coefficients of the inter blocks that cbp marks as coded.
inline void code_inter_blocks(Bitstream* bs, const FrameState* frame, const int16_t* qcoeff, int cbp) {
  const uint16_t* scan = inter_scan(frame);
  // Block 0 belongs to bit 5 of cbp and block 5 to bit 0.
  for (int i = 0; i < 6; ++i)
    if (cbp & (32 >> i)) CodeCoeffInter(bs, qcoeff + i * 64, scan);
}

// The bits of a macroblock's vectors (mv_start to tex_start) and of its texture (to the
// current write position).
inline void count_bits(FrameState* stats, const Bitstream* bs, uint64_t mv_start, uint64_t tex_start) {
  if (!stats) return;
  stats->vector_bits += static_cast<int32_t>(tex_start - mv_start);
  stats->texture_bits += static_cast<int32_t>(BitstreamWritePos(bs) - tex_start);
}

}  // namespace

// Wraps the difference once into the range of f_code, then splits its magnitude less one into a
// motion code and f_code - 1 residual bits. With f_code 2 the range is -64..63: 70 wraps to -58, a
// is 57, the code is -29 and the residual bit is 1. One wrap suffices only if the value is less
// than a full range outside.
void CodeVector(Bitstream* bs, int32_t value, int32_t f_code) {
  const int scale = 1 << (f_code - 1);
  const int high = 32 * scale - 1, low = -32 * scale, range = 64 * scale;
  if (value < low) value += range;
  if (value > high) value -= range;
  // Tested after wrapping, since a difference of exactly one range also becomes zero. Zero has no
  // residual bits.
  if (value == 0) {
    BitstreamPutBit(bs, 1);
    return;
  }
  const int a = (value < 0 ? -value : value) - 1;
  const int r = a & (scale - 1);
  int code = (a >> (f_code - 1)) + 1;
  if (value < 0) code = -code;
  put_vlc(bs, mb_motion_table[code + 32]);
  if (f_code > 1) BitstreamPutBits(bs, uint32_t(r), f_code - 1);
}

// Follows the arithmetic of CodeVector without applying the sign to the code, which relies on both
// signs of a motion code having the same length. A change to the wrapping must be made in both.
int CodeVector_CalcBits(int32_t value, int32_t f_code) {
  const int scale = 1 << (f_code - 1);
  const int high = 32 * scale - 1, low = -32 * scale, range = 64 * scale;
  if (value < low) value += range;
  if (value > high) value -= range;
  if (value == 0) return 1;
  const int a = (value < 0 ? -value : value) - 1;
  const int code = (a >> (f_code - 1)) + 1;
  return mb_motion_table[code + 32].len + f_code - 1;
}

void CodeCoeffIntra(Bitstream* bs, const int16_t qcoeff[64], const uint16_t* scan) {
  code_block<true>(bs, qcoeff, scan, 1);
}
void CodeCoeffInter(Bitstream* bs, const int16_t qcoeff[64], const uint16_t* scan) {
  code_block<true>(bs, qcoeff, scan, 0);
}
int CodeCoeffIntra_CalcBits(const int16_t qcoeff[64], const uint16_t* scan) {
  // The null stream is never used: with kWrite false the put_event call is discarded at compile
  // time.
  return code_block<false>(nullptr, qcoeff, scan, 1);
}
int CodeCoeffInter_CalcBits(const int16_t qcoeff[64], const uint16_t* scan) {
  return code_block<false>(nullptr, qcoeff, scan, 0);
}

void CodeIntraDC(Bitstream* bs, int block, int32_t dc) {
  // The clamp keeps the index dc + 255 within 0..510.
  if (dc < -255) dc = -255;
  if (dc > 255) dc = 255;
  put_vlc(bs, block < 4 ? dcy_tab[dc + 255] : dcc_tab[dc + 255]);
}

// The conditions repeat those in MBCodingHeader and must stay in step with them, or the number of
// vectors written would contradict the flags in the header. Intra and mcsel macroblocks yield 0.
int MBVectorCount(const FrameState* frame, const Macroblock* mb) {
  const int mode = mb->mode;
  const bool mcsel = frame->coding_type == VOP_TYPE_S && (mode == QUOR_MODE_INTER || mode == QUOR_MODE_INTER_Q) &&
                     mb->mcsel;
  const bool one_vector = (mode == QUOR_MODE_INTER || mode == QUOR_MODE_INTER_Q) && !mcsel;
  const bool field_pred = (frame->vol_flags & QUOR_VOL_INTERLACED) && one_vector && mb->field_prediction;
  return mode == QUOR_MODE_INTER4V ? 4 : field_pred ? 2 : one_vector ? 1 : 0;
}

void MBCodingHeader(const FrameState* frame, Macroblock* mb, int16_t qcoeff[6 * 64], Bitstream* bs) {
  // Clearing the cbp bits alone is not enough: MBCodingBlocks sends the DC of all six intra blocks
  // whatever cbp says, so both chroma DC levels are zeroed too.
  if (frame->vop_flags & QUOR_VOP_LUMA_ONLY) {
    mb->cbp &= ~3;
    qcoeff[4 * 64] = 0;
    qcoeff[5 * 64] = 0;
  }
  const int mode = mb->mode;
  const bool intra = mode == QUOR_MODE_INTRA || mode == QUOR_MODE_INTRA_Q;
  const bool interlaced = (frame->vol_flags & QUOR_VOL_INTERLACED) != 0;
  const int cbp = mb->cbp & 63;
  const int cbpc = cbp & 3;

  if (frame->coding_type == VOP_TYPE_I) {
    put_vlc(bs, mcbpc_intra_tab[mode == QUOR_MODE_INTRA_Q ? 4 : 3][cbpc]);
  } else {
    BitstreamPutBit(bs, 0);  // coded
    put_vlc(bs, mcbpc_inter_tab[mode >= 0 && mode <= 4 ? mode : 0][cbpc]);
  }
  const bool has_mcsel = frame->coding_type == VOP_TYPE_S && (mode == QUOR_MODE_INTER || mode == QUOR_MODE_INTER_Q);
  const bool mcsel = has_mcsel && mb->mcsel;
  if (has_mcsel) BitstreamPutBit(bs, mcsel);
  if (intra) BitstreamPutBit(bs, mb->ac_direction[0] != 0);
  // Inter macroblocks use the complemented luma pattern: with all four luma blocks coded, cbp >> 2
  // is 15 and entry 0 is taken, where intra would take entry 15.
  put_vlc(bs, quor_cbpy_tab[intra ? cbp >> 2 : 15 - (cbp >> 2)]);
  if (mode == QUOR_MODE_INTER_Q || mode == QUOR_MODE_INTRA_Q) {
    int dq = mb->quant_change;
    // Limits the index into iDQtab to 0..4.
    dq = dq < -2 ? -2 : dq > 2 ? 2 : dq;
    BitstreamPutBits(bs, iDQtab[dq + 2], 2);
  }
  const bool one_vector = (mode == QUOR_MODE_INTER || mode == QUOR_MODE_INTER_Q) && !mcsel;
  const bool field_pred = interlaced && one_vector && mb->field_prediction;
  if (interlaced) {
    // The transform type is sent only if there can be texture: intra blocks have at least their
    // DC, inter blocks need a non-zero cbp.
    if (intra || cbp) BitstreamPutBit(bs, mb->dct_type);
    if (one_vector) {
      BitstreamPutBit(bs, field_pred);
      if (field_pred) {
        BitstreamPutBit(bs, mb->top_field_ref);
        BitstreamPutBit(bs, mb->bottom_field_ref);
      }
    }
  }
}

void MBCodingVectors(const FrameState* frame, const Macroblock* mb, Bitstream* bs, FrameState* stats) {
  const uint64_t start = BitstreamWritePos(bs);
  const int nvec = MBVectorCount(frame, mb);
  for (int k = 0; k < nvec; ++k) {
    CodeVector(bs, mb->vector_diffs[k].x, frame->fcode);
    CodeVector(bs, mb->vector_diffs[k].y, frame->fcode);
  }
  if (stats) stats->vector_bits += static_cast<int32_t>(BitstreamWritePos(bs) - start);
}

void MBCodingBlocks(const FrameState* frame, const Macroblock* mb, const int16_t qcoeff[6 * 64], Bitstream* bs,
                    FrameState* stats) {
  const uint64_t start = BitstreamWritePos(bs);
  const int cbp = mb->cbp & 63;
  if (mb->mode == QUOR_MODE_INTRA || mb->mode == QUOR_MODE_INTRA_Q) {
    for (int i = 0; i < 6; ++i) {
      // Sent before the block's events and regardless of its cbp bit, which covers only the
      // remaining levels.
      CodeIntraDC(bs, i, qcoeff[i * 64]);
      if (cbp & (32 >> i)) CodeCoeffIntra(bs, qcoeff + i * 64, intra_scan(frame, mb, i));
    }
  } else {
    code_inter_blocks(bs, frame, qcoeff, cbp);
  }
  if (stats) stats->texture_bits += static_cast<int32_t>(BitstreamWritePos(bs) - start);
}

// The header must come first, not just for the stream order: it may change cbp and the chroma DC
// levels that MBCodingBlocks then reads.
void MBCoding(const FrameState* frame, Macroblock* mb, int16_t qcoeff[6 * 64], Bitstream* bs, FrameState* stats) {
  MBCodingHeader(frame, mb, qcoeff, bs);
  MBCodingVectors(frame, mb, bs, stats);
  MBCodingBlocks(frame, mb, qcoeff, bs, stats);
}

void MBCodingBVOP(const FrameState* frame, const Macroblock* mb, const int16_t qcoeff[6 * 64], int32_t fcode,
                  int32_t bcode, Bitstream* bs, FrameState* stats) {
  const int mode = mb->mode;
  // Neither early return touches stats; this one also leaves the stream unchanged, while a skipped
  // direct macroblock costs one bit.
  if (mode == QUOR_MODE_NOT_CODED) return;
  if (mode == QUOR_MODE_DIRECT_SKIPPED) {
    BitstreamPutBit(bs, 1);
    return;
  }
  const int cbp = mb->cbp & 63;
  const bool interlaced = (frame->vol_flags & QUOR_VOL_INTERLACED) != 0;
  // Modes outside 0..3 are coded as direct, and everything below tests m rather than mode.
  const int m = mode >= 0 && mode <= 3 ? mode : QUOR_MODE_DIRECT;
  BitstreamPutBit(bs, 0);
  // A 1 here announces that no block pattern follows, so it must agree with the test on cbp below.
  BitstreamPutBit(bs, cbp == 0);
  put_vlc(bs, bvop_mb_type_tab[m]);
  if (cbp) BitstreamPutBits(bs, uint32_t(cbp), 6);
  if (m != QUOR_MODE_DIRECT && cbp) {
    // The change: 0 none, 10 minus 2, 11 plus 2.
    if (mb->quant_change == 0)
      BitstreamPutBit(bs, 0);
    else
      BitstreamPutBits(bs, mb->quant_change > 0 ? 3u : 2u, 2);
  }
  if (interlaced) {
    if (cbp) BitstreamPutBit(bs, mb->dct_type);
    if (m != QUOR_MODE_DIRECT) BitstreamPutBit(bs, 0);  // frame prediction
  }

  const uint64_t mv_start = BitstreamWritePos(bs);
  // Forward differences use fcode and backward ones bcode. Interpolated macroblocks send the
  // forward vector first although it is in slot 1, with the backward one in slot 0. The
  // direct-mode difference comes from slot 3 with a fixed f_code of 1, so it wraps to -32..31 and
  // has no residual bits.
  switch (m) {
    case QUOR_MODE_DIRECT:
      CodeVector(bs, mb->vector_diffs[3].x, 1);
      CodeVector(bs, mb->vector_diffs[3].y, 1);
      break;
    case QUOR_MODE_INTERPOLATE:
      CodeVector(bs, mb->vector_diffs[1].x, fcode);
      CodeVector(bs, mb->vector_diffs[1].y, fcode);
      CodeVector(bs, mb->vector_diffs[0].x, bcode);
      CodeVector(bs, mb->vector_diffs[0].y, bcode);
      break;
    case QUOR_MODE_BACKWARD:
      CodeVector(bs, mb->vector_diffs[0].x, bcode);
      CodeVector(bs, mb->vector_diffs[0].y, bcode);
      break;
    default:
      CodeVector(bs, mb->vector_diffs[0].x, fcode);
      CodeVector(bs, mb->vector_diffs[0].y, fcode);
      break;
  }
  // Taken between vectors and coefficients, this position ends the vector count and starts the
  // texture count.
  const uint64_t tex_start = BitstreamWritePos(bs);
  code_inter_blocks(bs, frame, qcoeff, cbp);
  count_bits(stats, bs, mv_start, tex_start);
}

}  // namespace quor
