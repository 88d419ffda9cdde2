// Transform, quantization and reconstruction of one macroblock.
#pragma once
#include <cstdint>

#include "records.h"

namespace quor {

// Intra: samples from the current picture; levels out; the picture gets the reconstruction.
void MBTransQuantIntra(const CodecParams* params, FrameState* frame, Macroblock* mb, int x, int y, int16_t* samples,
                       int16_t* levels);
// Inter: samples hold the residual, the picture the prediction. Returns the coded block
// pattern (bit 5 block 0 ... bit 0 Cr) and adds the decoded residual to the picture.
int MBTransQuantInter(const CodecParams* params, FrameState* frame, Macroblock* mb, int x, int y, int16_t* samples,
                      int16_t* levels);

}  // namespace quor
