// Writers of data-partitioned I-, P- and S-VOP macroblocks. A video packet carries, for all its
// macroblocks in turn: partition A (I: MCBPC, dquant, intra DC; P/S: not_coded, MCBPC, mcsel,
// then the vectors, written by MBCodingVectors), the marker, partition B (ac_pred, CBPY; in
// P/S-VOPs also dquant and the intra DC), then the texture (AC levels of intra blocks, all
// levels of inter blocks), in ordinary or reversible codes.
#pragma once
#include <cstdint>

#include "bitstream/bitstream.h"
#include "records.h"

namespace quor {

inline constexpr uint32_t kDcMarkerCode = 0x6B001;      // 19 bits, I-VOPs
inline constexpr int kDcMarkerBits = 19;
inline constexpr uint32_t kMotionMarkerCode = 0x1F001;  // 17 bits, P- and S-VOPs
inline constexpr int kMotionMarkerBits = 17;

// Partition A of a coded macroblock (not the vectors). Under QUOR_VOP_LUMA_ONLY clears the
// chroma bits of mb->cbp and the chroma DC levels first, like MBCodingHeader.
void MBCodingPartitionA(const FrameState* frame, Macroblock* mb, int16_t qcoeff[6 * 64], Bitstream* bs);
// Partition B of a coded macroblock.
void MBCodingPartitionB(const FrameState* frame, const Macroblock* mb, const int16_t qcoeff[6 * 64], Bitstream* bs);
// The texture of a coded macroblock; adds its bits to stats->texture_bits (stats may be null).
void MBCodingTexture(const FrameState* frame, const Macroblock* mb, const int16_t qcoeff[6 * 64], bool reversible,
                     Bitstream* bs, FrameState* stats);
// The marker that ends partition A.
void put_partition_marker(Bitstream* bs, int coding_type);

}  // namespace quor
