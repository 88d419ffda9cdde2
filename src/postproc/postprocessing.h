// Decoder output post-processing: deblocking with optional deringing, film grain, brightness.
//
// Filters work on the macroblock-aligned area of a picture (16 * mb_width by 16 * mb_height
// luma samples) and read and write nothing outside it. Each decoder owns one PostprocState,
// including its own grain generator, so decoders on different threads never share state.
#pragma once
#include <cstdint>

#include "image/image.h"
#include "kernel_module.h"

namespace quor {


// Grain tables cover this many rows; pictures beyond it wrap the row index, and rows wider
// than this wrap the column index.
inline constexpr int kGrainRows = 3072;
inline constexpr int kGrainTable = 4096;

struct PostprocState {
  uint8_t flat_table[511];       // [d + 255]: 1 when |d| <= 1
  uint8_t magnitude_table[511];  // [d + 255]: |d|
  int8_t grain_strong[kGrainTable];
  int8_t grain_weak[kGrainTable];
  // Per row: three pointers into grain_strong, then three into grain_weak (each at most 1023
  // entries in, so a row of kGrainRows samples stays inside the table).
  const int8_t* grain_rows[kGrainRows][6];
  int32_t grain_quant;  // picks the grain table; follows the last non-B picture
  uint32_t rand_state;  // this instance's generator, 0 ... 32767 per draw
};

// One range of 8x8 blocks for the stripe filters (columns and rows in luma blocks).
struct PostprocStripe {
  const PostprocState* tables;
  Image* image;
  const int32_t* quants;  // per macroblock, quant_stride apart from row to row
  int stride;  // luma; chroma uses stride / 2
  int first_col, end_col;
  int first_row, end_row;
  int quant_stride;
  uint32_t flags;  // QUOR_DEC_*
};

// Next value of the instance generator, 0 ... 32767 (the classic 15-bit linear congruential
// generator, seeded as the process-wide one used to be).
int postproc_rand(PostprocState* state);

void init_postproc(PostprocState* state);
void init_deblock(PostprocState* state);
void init_noise(PostprocState* state);

// All post-processing of one picture in place. flags are the QUOR_DEC_* request bits; the
// dering bits act only with the deblocking bit of their plane.
void image_postproc(PostprocState* state, Image* image, int stride, const int32_t* quants, int mb_width,
                    int mb_height, int quant_stride, uint32_t flags, int brightness, int frame_counter, bool is_bvop);

void stripe_deblock_h(const PostprocStripe* stripe);
void stripe_deblock_v(const PostprocStripe* stripe);

// Film grain on one plane (dst may equal src); slot 0...2 is the row pointer renewed.
void add_noise(PostprocState* state, uint8_t* dst, const uint8_t* src, int stride, int width, int height, int slot,
               int quant);

// One block edge, eight lines across it. img addresses the first sample below (h) or right
// of (v) the edge; the lines reach five samples before and four after it. Samples s1...s8 of
// each line are rewritten.
using Deblock8x8Fn = void(const PostprocState* tables, uint8_t* img, int stride, int quant, int dering);
// Two edges of the same quantizer at once (the two blocks of a luma macroblock, or Cb and Cr);
// the edges must not share lines.
using Deblock8x8PairFn = void(const PostprocState* tables, uint8_t* img0, uint8_t* img1, int stride, int quant,
                              int dering);
// Every sample of width x height becomes sample + offset, clipped to 0...255.
using ImageBrightnessFn = void(uint8_t* plane, int stride, int width, int height, int offset);

Deblock8x8Fn deblock8x8_h_c, deblock8x8_v_c;
Deblock8x8PairFn deblock8x8_h2_c, deblock8x8_v2_c;
ImageBrightnessFn image_brightness_c;
#if QUOR_X86_SIMD
Deblock8x8Fn deblock8x8_h_sse2, deblock8x8_v_sse2;
Deblock8x8PairFn deblock8x8_h2_sse2, deblock8x8_v2_sse2, deblock8x8_h2_avx2, deblock8x8_v2_avx2;
ImageBrightnessFn image_brightness_sse2, image_brightness_avx2;
#endif

#define QUOR_POSTPROCESSING_KERNELS(X)                \
  X(deblock8x8_h, Deblock8x8Fn, deblock8x8_h_c)       \
  X(deblock8x8_v, Deblock8x8Fn, deblock8x8_v_c)       \
  X(deblock8x8_h2, Deblock8x8PairFn, deblock8x8_h2_c) \
  X(deblock8x8_v2, Deblock8x8PairFn, deblock8x8_v2_c) \
  X(image_brightness, ImageBrightnessFn, image_brightness_c)
QUOR_KERNEL_MODULE(postprocessing, QUOR_POSTPROCESSING_KERNELS)

// Assigns the variants the flag word allows (the references are in place).
void postprocessing_select(uint32_t flags);

}  // namespace quor
