// AC/DC prediction of intra blocks and median prediction of motion vectors.
#pragma once
#include <cstdint>

#include "records.h"

namespace quor {

// Prediction values of a block that is not available: DC 1024, no AC.
inline constexpr int16_t default_acdc_values[15] = {1024, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Level of a neighbour quantized with qp, brought to the current quantizer qc.
int rescale(int qp, int qc, int level);

// Chooses the predicting neighbour of block 0..5 of the macroblock at (x, y), sets its
// ac_direction (1 above, 2 left) and returns the DC predictor (predictors[0], a level) and the
// seven AC predictors rescaled to current_quant (zero when ac is false: a decoder without AC
// prediction needs only the direction and the DC). bound: first macroblock of the video packet.
void predict_acdc(Macroblock* mbs, int x, int y, int mb_width, int block, const int16_t qcoeff[64],
                  int current_quant, int dc_scaler, int16_t predictors[8], int bound, bool ac = true);

// Decoder: adds the predictors to the block's levels and stores its prediction memory.
// encoder_build above 34 saturates the DC memory to -2048..2047.
void add_acdc(Macroblock* mb, int block, int16_t qcoeff[64], int dc_scaler, const int16_t predictors[8],
              int encoder_build);

// Encoder, intra macroblocks after quantization: DC prediction, the AC prediction decision over
// the six blocks (frame->vop_flags QUOR_VOP_ACPRED_BITS counts bits), and mb->cbp.
// dc_scaler_luma / dc_scaler_chroma: the DC scalers of the macroblock's quantizer.
void MBPrediction(FrameState* frame, int x, int y, int mb_width, int16_t qcoeff[6 * 64], int bound,
                  int dc_scaler_luma, int dc_scaler_chroma);

// Median vector predictor of block 0..3 of the macroblock at (x, y) (block 0 for one-vector
// macroblocks), from `vectors`; get_qpmv2 reads `qvectors`.
Vector get_pmv2(const Macroblock* mbs, int mb_width, int bound, int x, int y, int block);
Vector get_qpmv2(const Macroblock* mbs, int mb_width, int bound, int x, int y, int block);
// Predictor of interlaced streams: field-predicted neighbours give field_avg_vector. Block 0
// for one-vector macroblocks, 0..3 for the blocks of four-vector ones.
Vector get_pmv2_interlaced(const Macroblock* mbs, int mb_width, int bound, int x, int y, int block = 0);

}  // namespace quor
