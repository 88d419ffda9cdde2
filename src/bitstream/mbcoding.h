// Macroblock layer: headers, motion vector differences, intra DC and run/level coding of the
// 8x8 blocks, in both directions, plus the bit counts used by rate-distortion decisions.
//
// Readers return 0 on success and VLC_ERROR when the input holds a code that no table has or
// an event outside the block; the caller abandons the macroblock (and its video packet).
#pragma once
#include <cstdint>

#include "bitstream/bitstream.h"
#include "bitstream/vlc_codes.h"
#include "quor.h"
#include "records.h"

// Frame flags read by the macroblock writers (the public header may define them already).
#ifndef QUOR_VOL_INTERLACED
#define QUOR_VOL_INTERLACED 0x20
#endif
#ifndef QUOR_VOP_LUMA_ONLY
#define QUOR_VOP_LUMA_ONLY 0x40
#endif
#ifndef QUOR_VOP_ACPRED_BITS
#define QUOR_VOP_ACPRED_BITS 0x80
#endif
#ifndef QUOR_VOP_ALT_SCAN
#define QUOR_VOP_ALT_SCAN 0x400
#endif

namespace quor {

inline constexpr int VLC_ERROR = -1;

// Scan numbers of scan_tables.
enum ScanOrder : int { SCAN_ZIGZAG = 0, SCAN_ALT_HORIZONTAL = 1, SCAN_ALT_VERTICAL = 2 };

// ---- writers ------------------------------------------------------------------------------

// One I-, P- or S-VOP macroblock (not for skipped ones: the slice coder writes their bit).
// Reads frame->coding_type, fcode, vol_flags (interlacing) and vop_flags (greyscale, alternate
// scan); adds the vector and coefficient bits to stats->vector_bits and stats->texture_bits.
// Under QUOR_VOP_LUMA_ONLY clears the chroma bits of mb->cbp and the chroma DC levels first.
void MBCoding(const FrameState* frame, Macroblock* mb, int16_t qcoeff[6 * 64], Bitstream* bs,
              FrameState* stats);
// Vectors a P- or S-VOP macroblock carries: four, two field vectors, one, or none.
int MBVectorCount(const FrameState* frame, const Macroblock* mb);
// MBCoding in its three parts, one after the other: the macroblock header (with the greyscale
// changes), the vectors (the only part that reads frame->fcode) and the blocks. stats may be null.
void MBCodingHeader(const FrameState* frame, Macroblock* mb, int16_t qcoeff[6 * 64], Bitstream* bs);
void MBCodingVectors(const FrameState* frame, const Macroblock* mb, Bitstream* bs, FrameState* stats);
void MBCodingBlocks(const FrameState* frame, const Macroblock* mb, const int16_t qcoeff[6 * 64], Bitstream* bs,
                    FrameState* stats);
// One B-VOP macroblock (mode 16, not transmitted, writes nothing).
void MBCodingBVOP(const FrameState* frame, const Macroblock* mb, const int16_t qcoeff[6 * 64],
                  int32_t fcode, int32_t bcode, Bitstream* bs, FrameState* stats);

// One vector component difference.
void CodeVector(Bitstream* bs, int32_t value, int32_t f_code);
// Coefficient events of one block: intra from position 1, inter from 0; scan a scan_tables row.
void CodeCoeffIntra(Bitstream* bs, const int16_t qcoeff[64], const uint16_t* scan);
void CodeCoeffInter(Bitstream* bs, const int16_t qcoeff[64], const uint16_t* scan);
// Intra DC differential (clamped to -255..255) of block 0..5.
void CodeIntraDC(Bitstream* bs, int block, int32_t dc);

// Bits the events of one block take (intra: AC only, 0 without AC levels).
int CodeCoeffIntra_CalcBits(const int16_t qcoeff[64], const uint16_t* scan);
int CodeCoeffInter_CalcBits(const int16_t qcoeff[64], const uint16_t* scan);
// Bits of one vector component difference.
int CodeVector_CalcBits(int32_t value, int32_t f_code);

// ---- readers ------------------------------------------------------------------------------

// MCBPC: mode in bits 0..2, cbpc in bits 4..5; VLC_ERROR for no code.
int get_mcbpc_intra(Bitstream* bs);
int get_mcbpc_inter(Bitstream* bs);
// cbpy (inverted back for inter macroblocks); VLC_ERROR for no code.
int get_cbpy(Bitstream* bs, int intra);
// One vector component difference; VLC_ERROR for no code.
int get_mv(Bitstream* bs, int f_code, int32_t* diff);
// Brings a reconstructed component into -32*s .. 32*s-1, s = 2^(f_code-1).
inline int32_t wrap_vector_component(int32_t v, int f_code) {
  const int scale = 1 << (f_code - 1);
  if (v < -32 * scale) v += 64 * scale;
  if (v > 32 * scale - 1) v -= 64 * scale;
  return v;
}

// dct_dc_size 0..12, VLC_ERROR for no code.
int get_dc_size_lum(Bitstream* bs);
int get_dc_size_chrom(Bitstream* bs);
int32_t get_dc_dif(Bitstream* bs, int size);
// Size, differential and (for sizes above 8) the marker of block 0..5's intra DC.
int get_intra_dc(Bitstream* bs, int block, int32_t* dc);

// One event: the signed level; run and last through the pointers. An invalid code gives
// level 0 and run 64.
int get_coeff(Bitstream* bs, int* run, int* last, int intra);
// AC levels of an intra block, not dequantized, starting at scan position first.
// stored, when given, receives a bit per block position written (bit k for position k).
int get_intra_block(Bitstream* bs, int16_t block[64], int scan, int first, uint64_t* stored = nullptr);
// Inter blocks, dequantized while read (H.263; MPEG with the inter matrix and mismatch control).
int get_inter_block_h263(Bitstream* bs, int16_t block[64], int scan, int quant, uint64_t* stored = nullptr);
int get_inter_block_mpeg(Bitstream* bs, int16_t block[64], int scan, int quant, const uint16_t* inter_matrix,
                         uint64_t* stored = nullptr);

// Skips MCBPC stuffing codes of the given length (9 bits in I-VOPs, 10 in P/S-VOPs).
inline void skip_mcbpc_stuffing(Bitstream* bs, int bits) {
  while (BitstreamShowBits(bs, bits) == 1 && !BitstreamOverread(bs)) BitstreamSkip(bs, bits);
}

// 1 when a resync marker (with 16 + extra zeros) starts at the next byte boundary; consumes nothing.
// Inline: asked before every macroblock.
inline int check_resync_marker(const Bitstream* bs, int extra) {
  int k = BitstreamBitsToByteAlign(bs);
  if (!k) k = 8;
  const int total = k + 17 + extra;
  if (extra < 0 || total > 32) return 0;
  const uint32_t bits = BitstreamShowBits(bs, total);
  if ((bits >> (17 + extra)) != stuffing_codes[k - 1]) return 0;
  return (bits & ((1u << (17 + extra)) - 1)) == 1;
}

// What the VOP header fixes for the macroblock header readers.
struct MBLayerParams {
  int32_t coding_type;  // CodingType
  int32_t fcode, bcode;
  int32_t interlacing;
};

// Reads one I/P/S-VOP macroblock header including its vector differences: sets mb->mode
// (QUOR_MODE_NOT_CODED[_GMC] for a not-coded one, nothing else is read then), cbp, quant
// (updated by dquant, clipped to 1..31), mcsel, dct_type, field_prediction, top_field_ref,
// bottom_field_ref and vector_diffs ([0] the vector, [0..3] with four vectors, [0] top and [1]
// bottom with field prediction); *ac_pred gets the ac_pred_flag of intra macroblocks.
// MCBPC stuffing is skipped. Returns 0 or VLC_ERROR.
int MBReadHeader(Bitstream* bs, const MBLayerParams& p, Macroblock* mb, int* ac_pred);

// Reads one B-VOP macroblock header (modb onward) with its vector differences: mb->mode,
// cbp, quant, dct_type, field_prediction and vector_diffs: [0] the forward or backward
// difference (the backward one when interpolated), [1] the forward one of an interpolated
// macroblock, [3] the direct delta. With field prediction the bottom-field differences follow
// in [2] (of [0]) and [3] (of [1]), and top_field_ref / bottom_field_ref are the forward
// reference fields (the backward ones for backward macroblocks); b_top_field_ref /
// b_bottom_field_ref are the backward ones whenever they are coded.
int MBReadHeaderBVOP(Bitstream* bs, const MBLayerParams& p, Macroblock* mb);

// ---- data partitioning --------------------------------------------------------------------
// A video packet of a partitioned I-, P- or S-VOP carries its macroblocks in three partitions:
// A (headers and DC, or headers and vectors) up to a marker, B (ac_pred, CBPY, dquant, and in
// P/S-VOPs the intra DC), then the texture of every macroblock.

// What partitions A and B carry ahead of a macroblock's texture.
struct DpInfo {
  int16_t dc[6];  // intra DC differentials, when the quantizer is below the threshold
  int32_t ac_pred;
  int32_t packet;  // the first macroblock of its packet (set by the partitioned loop)
};

// Returned by MBReadPartitionA when the partition's marker follows (nothing consumed but stuffing).
inline constexpr int kPartitionEnd = 1;

// Partition A of one macroblock. I-VOPs: MCBPC, dquant (updating *quant) and, with *quant below
// dc_threshold, the DC differentials. P/S-VOPs: not_coded, MCBPC, mcsel and the vector
// differences (none for intra, not-coded or mcsel macroblocks); mb->quant = *quant. Sets mode,
// the chroma bits of cbp and mcsel; clears field_prediction, dct_type and info->ac_pred first.
// Returns 0, kPartitionEnd or VLC_ERROR.
int MBReadPartitionA(Bitstream* bs, const MBLayerParams& p, int dc_threshold, int* quant, Macroblock* mb,
                     DpInfo* info);
// The marker between partitions A and B: 0, or VLC_ERROR when it is not there.
int MBReadPartitionMarker(Bitstream* bs, const MBLayerParams& p);
// Partition B of one macroblock read by MBReadPartitionA: ac_pred (intra), CBPY added to
// mb->cbp; in P/S-VOPs dquant (updating *quant), mb->quant, and the DC differentials of intra
// macroblocks below dc_threshold. Not-coded macroblocks only take *quant. Returns 0 or VLC_ERROR.
int MBReadPartitionB(Bitstream* bs, const MBLayerParams& p, int dc_threshold, int* quant, Macroblock* mb,
                     DpInfo* info);

}  // namespace quor
