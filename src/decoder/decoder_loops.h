// The macroblock loops of one VOP (I/P/S, data-partitioned I/P/S, B) and what they share:
// concealment, row delivery to a slice target, edge extension of the references.
// Each loop decodes into dec->cur; damaged data conceals the rest of the picture.
#pragma once
#include "bitstream/bitstream.h"
#include "bitstream/mbcoding.h"
#include "decoder/decoder.h"

namespace quor {

void decode_ivop(Decoder* dec, Bitstream* bs);
// P-VOPs, and S-VOPs when gmc is set.
void decoder_pframe(Decoder* dec, Bitstream* bs, bool gmc);
// Data-partitioned I-, P- and S-VOPs; type is VOP_TYPE_I, _P or _S.
void decode_partitioned(Decoder* dec, Bitstream* bs, int type);
void decode_bframe(Decoder* dec, Bitstream* bs);

// Copies count macroblocks of row mb_y from column mb_x to the slice target, when there is one.
void output_rows(Decoder* dec, int mb_x, int mb_y, int count);
// Damaged data from macroblock index on: the rest of the picture keeps the reference's pixels.
void conceal_from(Decoder* dec, int index, int quant);
// Macroblocks [from, to) are missing from the picture (the packets that held them were lost).
void conceal_missing(Decoder* dec, int from, int to, int quant);
// Only stuffing is left of the picture's data: the packets of its remaining macroblocks were lost.
bool at_data_end(const Bitstream* bs);
// Damage found at macroblock index of the packet that starts at macroblock start: what the
// packet gave before is not trusted either; decoding resumes at a later packet.
void conceal_packet(Decoder* dec, int start, int index, int quant);
// Extends the edges of refs[r] unless they are extended already.
void extend_reference_edges(Decoder* dec, int r);
// The warp of an S-VOP: points the header did not send are zero.
void prepare_warp(Decoder* dec);
// Vectors of a coded inter macroblock from the differences in vector_diffs.
void reconstruct_vectors(Decoder* dec, Macroblock* mb, int x, int y, int fcode, int bound);

inline MBLayerParams layer_params(const Decoder* dec, int coding_type, int fcode, int bcode) {
  MBLayerParams p;
  p.coding_type = coding_type;
  p.fcode = fcode;
  p.bcode = bcode;
  p.interlacing = dec->hdr.interlaced;
  return p;
}

inline void zero_vectors(Macroblock* mb) {
  for (int k = 0; k < 4; k++) mb->vectors[k] = Vector{0, 0};
}

inline int32_t wrap(int32_t v, int fcode) { return wrap_vector_component(v, fcode); }

}  // namespace quor
