// Transform, quantization and reconstruction of one macroblock.
//
// Sample buffers are six blocks of 64 int16 (Y0 Y1 Y2 Y3 Cb Cr); level buffers likewise. The
// reconstruction written into the current picture is exactly what a decoder rebuilds from the
// levels, so the picture can serve as a reference.
#pragma once
#include <cstdint>

#include "kernel_module.h"
#include "records.h"

namespace quor {

// Intra: samples from the current picture; levels out; the picture gets the reconstruction.
void MBTransQuantIntra(const CodecParams* params, FrameState* frame, Macroblock* mb, int x, int y, int16_t* samples,
                       int16_t* levels);
// Inter: samples hold the residual, the picture the prediction. Returns the coded block
// pattern (bit 5 block 0 ... bit 0 Cr) and adds the decoded residual to the picture.
int MBTransQuantInter(const CodecParams* params, FrameState* frame, Macroblock* mb, int x, int y, int16_t* samples,
                      int16_t* levels);
// B-VOP: as MBTransQuantInter, but the picture is rebuilt only when params->rebuild_bframes
// is set (plug-ins see it): a B-VOP is never a reference.
int MBTransQuantInterBVOP(const CodecParams* params, FrameState* frame, Macroblock* mb, int x, int y,
                          int16_t* samples, int16_t* levels);

// ---- building blocks ----------------------------------------------------------------------

// Field test over the four luminance blocks (256 values, lines of the 16x16 area split into
// block rows): 1 when the same-parity line differences undercut the adjacent-line ones by
// more than 349, i.e. when field DCT should be used.
using MBFieldTestFn = int(const int16_t* data);
MBFieldTestFn MBFieldTest_c;
#if QUOR_X86_SIMD
MBFieldTestFn MBFieldTest_sse2;
#endif
#define QUOR_MBTRANSQUANT_KERNELS(X) X(MBFieldTest, MBFieldTestFn, MBFieldTest_c)
QUOR_KERNEL_MODULE(mbtransquant, QUOR_MBTRANSQUANT_KERNELS)
// Assigns the variants the flag word allows (the reference is in place).
void mbtransquant_select(uint32_t flags);

// Luminance lines 0, 2, ..., 14 to blocks 0/1, lines 1, 3, ..., 15 to blocks 2/3.
void MBFrameToField(int16_t* data);
// Sets mb->dct_type (field DCT only for inner macroblocks of interlaced streams), reorders the
// luminance for field DCT and transforms all six blocks.
// Blocks set in skip (cbp bits) are left as they are.
void MBfDCT(const CodecParams* params, const FrameState* frame, Macroblock* mb, int x, int y, int16_t* data,
            int skip = 0);
// Inter quantization (trellis under QUOR_VOP_TRELLIS for quantizers above 2) and the coded
// block decision; returns the pattern. Levels of uncoded blocks stay in qcoeff; blocks set in
// skip are not coded and get zero levels.
int MBQuantInter(const CodecParams* params, const FrameState* frame, const Macroblock* mb, int16_t* data,
                 int16_t* qcoeff, int bvop, int limit, int skip = 0);
// Under H.263 quantization and progressive coding, the blocks (cbp bits) of an inter residual
// whose energy is too small for any level: their transform and quantization can be skipped.
int quiet_blocks(const FrameState* frame, const Macroblock* mb, const int16_t* data);
// Limits the levels from position first on to what the stream can carry (-kMaxLevel..kMaxLevel),
// so that what is reconstructed is what is written. Only small quantizers with small MPEG
// weights reach the limit.
void limit_levels(int16_t* levels, int first);
// Inter dequantization of the blocks set in cbp, into data.
void MBDeQuantInter(const CodecParams* params, const FrameState* frame, const Macroblock* mb, int16_t* data,
                    const int16_t* qcoeff, int cbp);
// Inverse transform of the blocks set in cbp, with the transform the encoder reconstructs with.
void MBiDCT(const CodecParams* params, int16_t* data, int cbp);
// Writes (add = 0) or adds (add = 1, clipped) the blocks set in cbp into the picture at
// macroblock (x, y); stride is the luminance stride. With field set the luminance blocks go to
// alternate lines: blocks 0/1 from the first line, 2/3 from the second.
void MBTrans16to8(int stride, FrameState* frame, int field, int x, int y, const int16_t* data, int add, int cbp);

// Rate-distortion refinement of inter levels (zigzag or other scan, 64 weights in row-major
// order, 16 for H.263). non_zero is the sum the quantizer returned; lambda the block's weight
// (64 = 1.0), rel_var8 its variance ratio (64 = flat), metric 1 for the perceptual error.
// Returns the new sum of absolute levels; leaves qcoeff alone when dropping every coefficient
// would be the cheapest path.
uint32_t dct_quantize_trellis_c(int16_t* qcoeff, const int16_t* data, int quant, const uint16_t* scan,
                                const uint16_t* weights, uint32_t non_zero, int32_t lambda, int32_t rel_var8,
                                int metric);
// Perceptual squared error of error e at raster position pos, masking P, weight lambda.
uint64_t calc_mseh(int32_t e, uint32_t mask, int pos, uint32_t lambda);

// floor(2032 / q^2) for q = 1..31.
extern const uint16_t Trellis_Lambda_Tabs[31];
// Flat weights standing in for a matrix under H.263 quantization.
extern const uint16_t h263matrix[64];
// Bits of a level of magnitude 1..24 after a run of 0..63 zeros, sign and escape forms
// included; the _Last table for the block's last level (magnitudes 1..6). Other magnitudes
// cost 30 (the fixed-length escape).
extern const uint8_t B16_17_Code_Len[24][64];
extern const uint8_t B16_17_Code_Len_Last[6][64];

}  // namespace quor
