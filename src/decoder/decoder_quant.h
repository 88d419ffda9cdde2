// The quantizer calls of the decoder, in one place.
#pragma once
#include <cstdint>

#include "decoder/decoder.h"
#include "quant/quant_h263.h"
#include "quant/quant_matrix.h"
#include "quant/quant_mpeg.h"

namespace quor {

inline void dequant_intra(const Decoder* dec, int16_t* out, const int16_t* levels, int quant, int dc_scaler) {
  if (dec->hdr.quant_type)
    dequant_mpeg_intra(out, levels, quant, dc_scaler, dec->qm);
  else
    dequant_h263_intra(out, levels, quant, dc_scaler, dec->qm);
}

inline const uint16_t* inter_matrix(const Decoder* dec) { return get_inter_matrix(dec->qm); }

}  // namespace quor
