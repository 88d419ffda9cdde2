// Macroblock transform, quantization and reconstruction; field DCT decision; trellis.
#include "quant/mbtransquant.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "bitstream/vlc_codes.h"
#include "dct/fdct.h"
#include "dct/idct.h"
#include "pixel/sad.h"
#include "quant/quant_h263.h"
#include "quant/quant_matrix.h"
#include "quant/quant_mpeg.h"
#include "quor.h"
#include "utils/mem_transfer.h"

namespace quor {

// Each entry is 2032 / q² rounded down, read at index q - 1: q = 5 gives 2032 / 25 = 81. The
// trellis multiplies squared errors by it, which keeps the price of a bit the same constant at
// every quantizer.
const uint16_t Trellis_Lambda_Tabs[31] = {2032, 508, 225, 127, 81, 56, 41, 31, 25, 20, 16, 14, 12, 10, 9, 7,
                                          7,    6,   5,   5,   4,  4,  3,  3,  3,  3,  2,  2,  2,  2,  2};

// Flat weights for the H.263 quantizer. The trellis computes weight * q >> 4, and 16 * q >> 4 is q
// itself, so one formula serves both quantizer types.
const uint16_t h263matrix[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// Bits of a level after a run of 0..63 zeros (sign and escapes included), not the last one;
// magnitudes 1..24.
const uint8_t B16_17_Code_Len[24][64] = {
    {3, 4, 5, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 9, 9, 10, 10, 10, 10, 10, 10, 10, 10, 12, 12, 13, 13, 12, 13, 14, 15, 15, 15, 16, 16, 16, 16, 17, 17, 17, 18, 18, 19, 19, 19, 19, 19, 19, 19, 19, 21, 21, 22, 22, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {5, 7, 9, 10, 10, 11, 11, 11, 11, 11, 13, 14, 16, 17, 17, 18, 18, 18, 18, 18, 18, 18, 18, 20, 20, 21, 21, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {7, 9, 11, 11, 13, 13, 13, 15, 15, 15, 16, 22, 22, 22, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {8, 11, 13, 14, 14, 14, 15, 19, 19, 19, 21, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {9, 12, 13, 18, 18, 19, 19, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {10, 13, 17, 19, 21, 21, 21, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {10, 12, 19, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {11, 15, 21, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {11, 17, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {12, 19, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {12, 20, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {12, 21, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {11, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {13, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {15, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {16, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {17, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {18, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {18, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {19, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {19, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {20, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {20, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {20, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
};
// The same for the last level of the block; magnitudes 1..6.
const uint8_t B16_17_Code_Len_Last[6][64] = {
    {5, 7, 7, 7, 7, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 10, 10, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 14, 16, 16, 16, 16, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 18, 18, 19, 19, 19, 19, 19, 19},
    {10, 12, 15, 15, 15, 16, 16, 16, 16, 17, 17, 17, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 18, 18, 19, 19, 19, 19, 20, 20, 20, 20, 21, 21, 21, 21, 21, 21, 21, 21, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {12, 15, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {13, 20, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {18, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {20, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
};

namespace {

// Both direct modes count, whether the macroblock carries four vectors or one; MBQuantInter uses
// this to drop a lone DC of -1.
inline bool is_direct(int32_t mode) { return mode == QUOR_MODE_DIRECT || mode == QUOR_MODE_DIRECT_16; }

// Line r (0..15), column c (0..15) of the luminance area held in four blocks.
inline int luma_index(int r, int c) { return ((r >> 3) * 2 + (c >> 3)) * 64 + (r & 7) * 8 + (c & 7); }

// Magnitudes outside the table cost 30 bits, the same figure the table holds for its longest
// entries. run is the number of zeros before the level and must be 0..63, as it is not checked.
inline uint32_t len_not_last(int magnitude, int run) {
  return magnitude >= 1 && magnitude <= 24 ? B16_17_Code_Len[magnitude - 1][run] : 30;
}
// Only magnitudes 1..6 are listed for a closing level, so 7 already costs 30 bits here while
// len_not_last still finds it in its table.
inline uint32_t len_last(int magnitude, int run) {
  return magnitude >= 1 && magnitude <= 6 ? B16_17_Code_Len_Last[magnitude - 1][run] : 30;
}

// Largest 16-bit integer whose square does not exceed v.
uint32_t isqrt16(uint64_t v) {
  // Builds the root from bit 15 down and keeps a bit when the square still fits. For v = 10, bits
  // 8 and 4 fail (64 and 16), bit 2 stays (4), bit 1 stays (3 * 3 = 9), giving 3. Values of v
  // beyond 65535² give 65535.
  uint32_t r = 0;
  for (uint32_t bit = 1u << 15; bit; bit >>= 1) {
    const uint32_t t = r | bit;
    if (uint64_t{t} * t <= v) r = t;
  }
  return r;
}

}  // namespace

// ---- field decision ------------------------------------------------------------------------

int MBFieldTest_c(const int16_t* data) {
  // Compares the vertical roughness of neighbouring lines with that of lines two apart, which
  // belong to the same field. A smaller field sum means the two fields differ, as with motion
  // between them.
  int32_t frame = 0, field = 0;
  for (int c = 0; c < 16; ++c) {
    for (int r = 0; r < 15; ++r) {
      if (r != 7) frame += std::abs(data[luma_index(r + 1, c)] - data[luma_index(r, c)]);
      if (r < 14) field += std::abs(data[luma_index(r + 2, c)] - data[luma_index(r, c)]);
    }
  }
  // The margin of 349 favours frame DCT: field order has to win clearly, and a tie or a flat block
  // returns 0.
  return field + 349 < frame ? 1 : 0;
}

// Switches the function pointer only when the flag is set; otherwise MBFieldTest keeps the value
// it had. It has to run before macroblocks are coded for the faster version to be used.
void mbtransquant_select(uint32_t flags) {
#if QUOR_X86_SIMD
  if (flags & QUOR_PROC_SSE2) MBFieldTest = MBFieldTest_sse2;
#else
  (void)flags;
#endif
}

// Sorts the luminance lines by field: even lines go to blocks 0 and 1, odd lines to blocks 2 and
// 3. MBTrans16to8 undoes this order through its strides when field is set.
void MBFrameToField(int16_t* data) {
  int16_t lines[16][16];
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) lines[r][c] = data[luma_index(r, c)];
  for (int r = 0; r < 16; ++r) {
    const int from = r < 8 ? 2 * r : 2 * (r - 8) + 1;
    for (int c = 0; c < 16; ++c) data[luma_index(r, c)] = lines[from][c];
  }
}

// ---- transform and placement -----------------------------------------------------------------

void MBfDCT(const CodecParams* params, const FrameState* frame, Macroblock* mb, int x, int y, int16_t* data,
            int skip) {
  // Reset first, so a macroblock that does not reach the field test below cannot keep a value from
  // an earlier use. MBTrans16to8 later relies on dct_type to place the lines.
  mb->dct_type = 0;
  // Border macroblocks always use frame DCT.
  if ((frame->vol_flags & QUOR_VOL_INTERLACED) && x > 0 && x < params->mb_width - 1 && y > 0 &&
      y < params->mb_height - 1) {
    // The test and the reordering both work on pixel values, so they must come before the
    // transform.
    mb->dct_type = MBFieldTest(data);
    if (mb->dct_type) MBFrameToField(data);
  }
  // The blocks to transform, two at a time.
  int16_t* todo[6];
  // Block i is bit 32 >> i of the mask, so block 0 is bit 5 and block 5 is bit 0. Skipped blocks
  // keep their pixel values in data and must therefore be skipped by MBQuantInter too.
  int n = 0;
  for (int i = 0; i < 6; ++i)
    if (!(skip & (32 >> i))) todo[n++] = data + 64 * i;
  // With an odd number of blocks, such as 5, two calls of fdct2 cover four of them and the last
  // goes through fdct alone.
  int k = 0;
  for (; k + 1 < n; k += 2) fdct2(todo[k], todo[k + 1]);
  if (k < n) fdct(todo[k]);
}

int quiet_blocks(const FrameState* frame, const Macroblock* mb, const int16_t* data) {
  // The bound below holds for the H.263 quantizer only. With interlacing, MBfDCT may move lines
  // between blocks after this test, so the energies measured here would belong to other blocks.
  if (frame->vol_flags & (QUOR_VOL_MPEG_QUANT | QUOR_VOL_INTERLACED)) return 0;
  // A coefficient is quantized to a level only from 2q + q/2 on. No coefficient of an
  // orthonormal transform exceeds the root of the block's energy, and the integer transform
  // stays within 1 of the exact one: energies up to (2q + q/2 - 2)^2 leave every level 0.
  const int q = clamp_quant(mb->quant);
  // q = 4 gives t = 8 + 2 - 2 = 8 and a bound of 64. q = 1 gives t = 0, so only a block that is
  // entirely zero counts as quiet.
  const int t = 2 * q + q / 2 - 2;
  const uint32_t bound = static_cast<uint32_t>(t * t);
  int quiet = 0;
  for (int i = 0; i < 6; ++i)
    if (square_sum8(data + 64 * i) <= bound) quiet |= 32 >> i;
  return quiet;
}

// Blocks outside cbp are left as they are, so the same cbp has to be passed on to MBTrans16to8 to
// keep them out of the picture.
void MBiDCT(const CodecParams* params, int16_t* data, int cbp) {
  IdctFn* const fn = (params->global_flags & QUOR_GLOBAL_SPEC_IDCT) ? idct : idct_accurate;
  for (int i = 0; i < 6; ++i)
    if (cbp & (32 >> i)) fn(data + 64 * i);
}

void MBTrans16to8(int stride, FrameState* frame, int field, int x, int y, const int16_t* data, int add, int cbp) {
  const ptrdiff_t s = stride, cs = stride / 2;
  // Macroblock (x, y) starts 16 * y lines down and 16 * x pixels across. Chroma uses 8 and half
  // the stride, and its placement is the same for frame and field DCT.
  uint8_t* luma = frame->image.y + 16 * (y * s + x);
  const ptrdiff_t luma_stride = field ? 2 * s : s;
  const ptrdiff_t second_row = field ? s : 8 * s;
  uint8_t* dst[6] = {luma, luma + 8, luma + second_row, luma + second_row + 8, frame->image.u + 8 * (y * cs + x),
                     frame->image.v + 8 * (y * cs + x)};
  for (int i = 0; i < 6; ++i) {
    if (!(cbp & (32 >> i))) continue;
    const int st = static_cast<int>(i < 4 ? luma_stride : cs);
    // With add the residual is summed onto the pixels already in the image, so the prediction must
    // be there beforehand. Without it the block replaces them.
    if (add)
      transfer_16to8add(dst[i], data + 64 * i, st);
    else
      transfer_16to8copy(dst[i], data + 64 * i, st);
  }
}

// ---- quantization -----------------------------------------------------------------------------

void limit_levels(int16_t* levels, int first) {
  // first = 1 spares the DC level of intra blocks, and first = 0 covers the whole block.
  for (int i = first; i < 64; ++i) levels[i] = static_cast<int16_t>(std::clamp<int>(levels[i], -kMaxLevel, kMaxLevel));
}

int MBQuantInter(const CodecParams* params, const FrameState* frame, const Macroblock* mb, int16_t* data,
                 int16_t* qcoeff, int bvop, int limit, int skip) {
  // Quantizes each block, optionally refines it with the trellis, and decides whether it is worth
  // coding. skip must be the mask given to MBfDCT, and limit must be at least 1, because a limit
  // of 0 would mark empty blocks as coded.
  const int q = clamp_quant(mb->quant);
  const bool mpeg = frame->vol_flags & QUOR_VOL_MPEG_QUANT;
  // Quantizers 1 and 2 bypass the trellis and keep the plain quantizer result.
  const bool trellis = (frame->vop_flags & QUOR_VOP_TRELLIS) && q > 2;
  const int hvs = (frame->vop_flags & QUOR_VOP_HVS_METRIC) ? 1 : 0;
  const QuantMatrices* m = params->quant_matrices;
  const uint16_t* weights = mpeg ? get_inter_matrix(m) : h263matrix;
  QuantInterFn* quant = mpeg ? quant_mpeg_inter : quant_h263_inter;
  const bool direct = bvop && is_direct(mb->mode);
  int cbp = 0;
  for (int i = 0; i < 6; ++i) {
    const int16_t* d = data + 64 * i;
    int16_t* l = qcoeff + 64 * i;
    if (skip & (32 >> i)) {
      // qcoeff may hold the levels of an earlier macroblock, so a skipped block is cleared
      // explicitly. Its cbp bit stays 0.
      std::fill_n(l, 64, int16_t{0});
      continue;
    }
    // The trellis rewrites the levels and returns a new sum, so the coded decision below sees the
    // refined block. An empty block has nothing to refine.
    uint32_t sum = quant(l, d, q, m);
    if (sum && trellis)
      sum = dct_quantize_trellis_c(l, d, q, scan_tables[0], weights, sum, mb->lambda[i], mb->block_variances[i],
                                   hvs);
    if (sum) limit_levels(l, 0);  // sum 0: every level is 0
    // A small sum is still enough when one of the two lowest AC levels, right of or below the DC,
    // is set. With limit 3, two levels of 1 at high frequencies (sum 2) leave the block uncoded.
    // Its levels are not cleared then, so cbp and not qcoeff tells what is coded.
    bool coded = sum >= static_cast<uint32_t>(limit) || l[1] || l[8];
    // A lone DC of -1 in a direct macroblock is not worth its bits.
    if (!coded && l[0]) coded = !(direct && l[0] == -1);
    if (coded) cbp |= 32 >> i;
  }
  return cbp;
}

void MBDeQuantInter(const CodecParams* params, const FrameState* frame, const Macroblock* mb, int16_t* data,
                    const int16_t* qcoeff, int cbp) {
  // Writes the rebuilt coefficients over those in data. Blocks outside cbp keep their old
  // coefficients, which is harmless only while the later steps use the same cbp.
  const int q = clamp_quant(mb->quant);
  QuantInterFn* dequant = (frame->vol_flags & QUOR_VOL_MPEG_QUANT) ? dequant_mpeg_inter : dequant_h263_inter;
  for (int i = 0; i < 6; ++i)
    if (cbp & (32 >> i)) dequant(data + 64 * i, qcoeff + 64 * i, q, params->quant_matrices);
}

// ---- macroblock entry points ----------------------------------------------------------------------

void MBTransQuantIntra(const CodecParams* params, FrameState* frame, Macroblock* mb, int x, int y, int16_t* samples,
                       int16_t* levels) {
  // The source pixels are read from the frame image, the same place the reconstruction is written
  // to at the end. After this call the source of the macroblock is gone from there.
  const ptrdiff_t s = params->edged_width, cs = s / 2;
  const uint8_t* luma = frame->image.y + 16 * (y * s + x);
  transfer_8to16copy(samples, luma, static_cast<int>(s));
  transfer_8to16copy(samples + 64, luma + 8, static_cast<int>(s));
  transfer_8to16copy(samples + 128, luma + 8 * s, static_cast<int>(s));
  transfer_8to16copy(samples + 192, luma + 8 * s + 8, static_cast<int>(s));
  transfer_8to16copy(samples + 256, frame->image.u + 8 * (y * cs + x), static_cast<int>(cs));
  transfer_8to16copy(samples + 320, frame->image.v + 8 * (y * cs + x), static_cast<int>(cs));

  MBfDCT(params, frame, mb, x, y, samples);

  const int q = clamp_quant(mb->quant);
  QuantMatrices* m = params->quant_matrices;
  QuantIntraFn* quant = quant_h263_intra;
  QuantIntraFn* dequant = dequant_h263_intra;
  if (frame->vol_flags & QUOR_VOL_MPEG_QUANT) {
    // The matrices are prepared with the macroblock's own q, which can differ from the previous
    // one, so this precedes both quant and dequant.
    init_intra_matrix(m, q);
    quant = quant_mpeg_intra;
    dequant = dequant_mpeg_intra;
  }
  for (int i = 0; i < 6; ++i) {
    // Blocks 0..3 are luminance and 4 and 5 chrominance, which have separate DC scalers. quant and
    // dequant must be given the same one.
    const int32_t scaler = get_dc_scaler(q, i < 4);
    quant(levels + 64 * i, samples + 64 * i, q, scaler, m);
    // Clipping comes before dequant so that the reconstruction is built from the levels that are
    // kept, as a decoder would see them. Otherwise encoder and decoder pictures would drift apart.
    limit_levels(levels + 64 * i, 1);
    dequant(samples + 64 * i, levels + 64 * i, q, scaler, m);
  }
  // 63 sets all six bits: intra blocks are all rebuilt and copied, even those whose levels are
  // zero.
  MBiDCT(params, samples, 63);
  MBTrans16to8(params->edged_width, frame, mb->dct_type, x, y, samples, 0, 63);
}

int MBTransQuantInter(const CodecParams* params, FrameState* frame, Macroblock* mb, int x, int y, int16_t* samples,
                      int16_t* levels) {
  const bool bias = frame->vop_flags & QUOR_VOP_STATIC_BIAS;
  // Smallest level sum that makes a block coded by itself. Quantizer 1 asks for twice as much,
  // since its levels stand for very small differences. A limit of 1 accepts any level that is not
  // zero.
  const int limit = bias ? (mb->quant == 1 ? 6 : 3) : (mb->quant == 1 ? 2 : 1);
  // Must be measured before MBfDCT overwrites the samples with coefficients. The one mask then
  // goes to both the transform and the quantizer.
  const int quiet = quiet_blocks(frame, mb, samples);
  MBfDCT(params, frame, mb, x, y, samples, quiet);
  const int cbp = MBQuantInter(params, frame, mb, samples, levels, 0, limit, quiet);
  MBDeQuantInter(params, frame, mb, samples, levels, cbp);
  MBiDCT(params, samples, cbp);
  // The residual is added for coded blocks only; with cbp 0 the picture remains as it was.
  MBTrans16to8(params->edged_width, frame, mb->dct_type, x, y, samples, 1, cbp);
  return cbp;
}

int MBTransQuantInterBVOP(const CodecParams* params, FrameState* frame, Macroblock* mb, int x, int y,
                          int16_t* samples, int16_t* levels) {
  // The limits are higher than for other inter macroblocks and do not depend on the quantizer. The
  // 1 passed as bvop below enables the direct mode rule.
  const int limit = (frame->vop_flags & QUOR_VOP_STATIC_BIAS) ? 6 : 3;
  const int quiet = quiet_blocks(frame, mb, samples);
  MBfDCT(params, frame, mb, x, y, samples, quiet);
  const int cbp = MBQuantInter(params, frame, mb, samples, levels, 1, limit, quiet);
  // Without rebuilding, the image does not receive the residual and samples still holds the
  // transform coefficients on return.
  if (params->rebuild_bframes) {
    MBDeQuantInter(params, frame, mb, samples, levels, cbp);
    MBiDCT(params, samples, cbp);
    MBTrans16to8(params->edged_width, frame, mb->dct_type, x, y, samples, 1, cbp);
  }
  return cbp;
}

// ---- trellis ------------------------------------------------------------------------------------

// Costs are kept in 64 bits: a squared error times the weight exceeds 32 bits for large
// coefficients, and a wrapped cost would make dropping them look cheap.
uint64_t calc_mseh(int32_t e, uint32_t mask, int pos, uint32_t lambda) {
  // The threshold t scales the block's masking value for this coefficient position and is held to
  // 16 bits, the range of the error it is compared with.
  uint32_t t = (mask * Inv_iMask_Coeff[pos] + 32) >> 7;
  if (t > 65535) t = 65535;
  const uint32_t a = static_cast<uint32_t>(e < 0 ? -e : e);
  const uint32_t u = static_cast<uint16_t>(a << 4);
  // Only the part of the error above the threshold is weighted, so errors hidden by the block's
  // texture add little here.
  const uint32_t w = (((u > t) ? u - t : 0) + iCSF_Round[pos]) * iCSF_Coeff[pos] >> 16;
  const uint64_t e2 = uint64_t{a} * a;
  // Blends four parts plain squared error with one part weighted error. The plain part keeps a
  // masked error from becoming free.
  return (4 * e2 * lambda + ((uint64_t{w} * w * lambda) >> 4)) / 5;
}

uint32_t dct_quantize_trellis_c(int16_t* qcoeff, const int16_t* data, int quant, const uint16_t* scan,
                                const uint16_t* weights, uint32_t non_zero, int32_t lambda, int32_t rel_var8,
                                int metric) {
  constexpr uint64_t kBit = 2048;  // one bit of rate
  // Searches the scan order for the levels with the lowest sum of distortion and rate, and
  // rewrites qcoeff in place. Each position may be zeroed, kept or, for magnitudes 2..25, lowered
  // by one.
  const int q = clamp_quant(quant);
  // A lambda of 64 leaves the table value unchanged. At q = 4 that is 127, so an error of 4 costs
  // 16 * 127 = 2032, close to the 2048 of one bit.
  const uint32_t lam = (static_cast<uint32_t>(lambda) * Trellis_Lambda_Tabs[q - 1]) >> 6;
  uint32_t mask = 0;
  if (metric) {
    const uint64_t energy = coeff8_energy(data);
    // The root of activity times energy raises the masking value for busy blocks. isqrt16 stops at
    // 65535, so mask is at most 1024.
    mask = (isqrt16(2 * uint64_t{static_cast<uint32_t>(rel_var8)} * energy) + 48) >> 6;
  }
  auto dist = [&](int32_t e, int pos) -> uint64_t {
    if (metric) return calc_mseh(e, mask, pos, lam);
    const uint64_t a = static_cast<uint64_t>(e < 0 ? -int64_t{e} : e);
    return a * a * lam;
  };

  int last_nz = -1;
  for (int j = 0; j < 64; ++j)
    if (qcoeff[scan[j]]) last_nz = j;
  // At least the first four scan positions are examined, even if the quantizer left them zero.
  // Positions after n are zero on each path, so their distortion would not change the choice and
  // is left out.
  const int n = last_nz < 3 ? 3 : last_nz;

  // cost[k + 1] is the best cost of a path whose last coded position is k (k = -1: none).
  uint64_t cost_store[65];
  // The shift by one makes cost[-1] a valid entry for the path with nothing coded yet.
  uint64_t* cost = cost_store + 1;
  int node_run[64], node_level[64];
  // A path that codes something starts two bits behind the empty block, whose end_cost starts at
  // 0.
  cost[-1] = 2 * kBit;
  uint64_t prev = 2 * kBit;
  int start = -1;
  uint64_t end_cost = 0;
  int end_node = -1, end_run = 0, end_level = 0;

  for (int j = 0; j <= n; ++j) {
    const int pos = scan[j];
    // A level l is rebuilt as 2 * m * |l| + b with the sign of l. For m = 4, b is 3 and level 2
    // becomes 19; for m = 5, b is 5 and level 1 becomes 15.
    const int32_t m = (weights[pos] * q) >> 4;
    const int32_t b = (m - 1) | 1;
    const int32_t x = data[pos];
    const int32_t l = qcoeff[pos];
    const int32_t al = l < 0 ? -l : l;
    const uint64_t d0 = dist(x, pos);
    // end_cost is the best block that ended earlier, so this position is zero in it and adds its
    // full distortion.
    end_cost += d0;
    uint64_t best;
    // Levels 0 and ±1 share this case: the candidates are a magnitude of 1 and zero. A coefficient
    // quantized to 0 can therefore be raised to ±1 when that gives a cheaper path.
    if (al <= 1) {
      const int s = x >= 0 ? 1 : -1;
      const uint64_t d1 = dist(2 * m + b - (x < 0 ? -x : x), pos);
      node_run[j] = 1;
      node_level[j] = s;
      // Starts from the direct neighbour j - 1: a 1 without zeros before it takes 3 bits. The loop
      // then tries the longer runs, where r - 1 zeros lie between k and j.
      best = d1 + cost[j - 1] + 3 * kBit;
      for (int k = start; k < j; ++k) {
        const int r = j - k;
        const uint64_t c0 = cost[k] + d1;
        const uint64_t c = c0 + kBit * len_not_last(1, r - 1);
        if (c < best) {
          best = c;
          node_run[j] = r;
        }
        const uint64_t ce = c0 + kBit * len_last(1, r - 1);
        if (ce < end_cost) {
          end_cost = ce;
          end_run = r;
          end_node = j;
        }
      }
      // Set after the loop, and only if some path ending here became the best end.
      if (end_node == j) end_level = s;
    } else if (al <= 25) {
      const int32_t l2 = l > 0 ? l - 1 : l + 1;
      int32_t e1, e2;
      // Signed errors of the level and of the one nearer to zero. With m = 4, b = 3, l = 2 and x =
      // 17, e1 is 19 - 17 = 2 and e2 is 11 - 17 = -6.
      if (l > 0) {
        e1 = 2 * m * l + b - x;
        e2 = e1 - 2 * m;
      } else {
        e1 = 2 * m * l - x - b;
        e2 = e1 + 2 * m;
      }
      const uint64_t d1 = dist(e1, pos), d2 = dist(e2, pos);
      best = UINT64_MAX;
      node_run[j] = 1;
      node_level[j] = l;
      for (int k = start; k < j; ++k) {
        const int r = j - k;
        uint64_t c1 = cost[k] + d1 + kBit * len_not_last(al, r - 1);
        uint64_t c2 = cost[k] + d2 + kBit * len_not_last(al - 1, r - 1);
        // The level and its predecessor are chosen together, since the shorter code of the lowered
        // level may only pay off with a certain run.
        if (c2 < c1 ? c2 < best : c1 < best) {
          best = c2 < c1 ? c2 : c1;
          node_run[j] = r;
          node_level[j] = c2 < c1 ? l2 : l;
        }
        // The closing level has its own code lengths, so its choice is made separately and may
        // differ from node_level[j].
        c1 = cost[k] + d1 + kBit * len_last(al, r - 1);
        c2 = cost[k] + d2 + kBit * len_last(al - 1, r - 1);
        if (c2 < c1 ? c2 < end_cost : c1 < end_cost) {
          end_cost = c2 < c1 ? c2 : c1;
          end_run = r;
          end_node = j;
          end_level = c2 < c1 ? l2 : l;
        }
      }
    } else {
      // From magnitude 26 on, the level and the one below it both take 30 bits, so lowering saves
      // nothing. The level stays as it is and only its predecessor is chosen.
      best = UINT64_MAX;
      node_run[j] = 1;
      node_level[j] = l;
      for (int k = start; k < j; ++k) {
        const int r = j - k;
        const uint64_t c = cost[k] + 30 * kBit;
        if (c < best) {
          best = c;
          node_run[j] = r;
        }
        if (c < end_cost) {
          end_cost = c;
          end_run = r;
          end_node = j;
          end_level = l;
        }
      }
    }
    cost[j] = best;
    // prev is the cheapest cost among the open starts. If coding j beats leaving it zero on that
    // path, later runs start from j and the older starts are dropped.
    if (best < d0 + prev) {
      start = j;
      prev = best;
    } else {
      while (start < j && cost[start] > prev + kBit) ++start;
      // Each open start now has one more zero behind it, so cost[k] takes over the distortion of
      // j. This is why the loops above need not add up the skipped positions. The pruning compares
      // costs before this step; its slack of one bit matters because a longer run can be shorter
      // to code, as 27 zeros (12 bits) against 26 (13 bits) for magnitude 1.
      for (int k = start; k < j; ++k) cost[k] += d0;
      prev += d0;
    }
  }

  if (end_node < 0) return non_zero;

  // Clears first, so that only positions on the chosen path hold a level, including those after
  // the new end.
  for (int i = 0; i < 64; ++i) qcoeff[i] = 0;
  // The end uses end_level and end_run, which were chosen with the code lengths of a last level;
  // the node tables hold the choice for levels that are followed by others.
  qcoeff[scan[end_node]] = static_cast<int16_t>(end_level);
  uint32_t sum = static_cast<uint32_t>(end_level < 0 ? -end_level : end_level);
  // Walks back by the distance to the previous coded position and stops at -1. With end_node 5,
  // end_run 3 and node_run[2] = 3, the positions are 5, 2 and then -1.
  for (int j = end_node - end_run; j >= 0; j -= node_run[j]) {
    qcoeff[scan[j]] = static_cast<int16_t>(node_level[j]);
    sum += static_cast<uint32_t>(node_level[j] < 0 ? -node_level[j] : node_level[j]);
  }
  return sum;
}

}  // namespace quor
