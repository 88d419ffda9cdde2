// Internal 4:2:0 picture with replicated margins (64 luma, 32 chroma samples).
//
// Luma stride is the edged width ew = 16 * (mb columns + 8), chroma stride ew / 2; the edged
// height eh = 16 * (mb rows + 8). The pointers address sample (0, 0) of the visible picture.
#pragma once
#include <cstdint>

#include "quor.h"

namespace quor {

struct Image {
  uint8_t* y = nullptr;  // luma sample (0, 0) of the visible picture
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
};

inline constexpr int kEdgeSize = 64;  // luma margin; chroma margin is half of it

// Bytes allocated per plane and the offset of the origin in them. The luma block holds one row
// more than eh, and every block ends with 64 spare bytes.
constexpr uint32_t image_luma_bytes(uint32_t ew, uint32_t eh) { return ew * (eh + 1) + 64; }
constexpr uint32_t image_luma_origin(uint32_t ew) { return kEdgeSize * ew + kEdgeSize; }
constexpr uint32_t image_chroma_bytes(uint32_t ew, uint32_t eh) { return (ew / 2) * (eh / 2) + 64; }
constexpr uint32_t image_chroma_origin(uint32_t ew) { return (kEdgeSize / 2) * (ew / 2) + kEdgeSize / 2; }

// 0, or -1 with every pointer null when an allocation fails. The planes are zero-filled.
int image_create(Image* image, uint32_t ew, uint32_t eh);
void image_destroy(Image* image, uint32_t ew);
void image_swap(Image* a, Image* b);
// Copies ew * height luma bytes and ew * height / 4 bytes of each chroma plane from the origins.
void image_copy(Image* dst, const Image* src, uint32_t ew, uint32_t height);
// The part of image_copy(height) from row first to row end (first a multiple of 4): bands that
// tile 0 .. height copy the same bytes.
void image_copy_rows(Image* dst, const Image* src, uint32_t ew, uint32_t first, uint32_t end);
// Replicates the edge samples into the margins. Streams of build numbers 18...56 and above 62
// extend the picture rounded up to whole macroblocks; older ones from the visible size.
void image_setedges(Image* image, uint32_t ew, uint32_t eh, uint32_t width, uint32_t height, int build);
// Band `band` of `bands` of image_setedges (rows of margins and picture alike): the bands are
// independent and together do what image_setedges does.
void image_setedges_band(Image* image, uint32_t ew, uint32_t eh, uint32_t width, uint32_t height, int build, int band,
                         int bands);
// Averages chroma in place where the four luma samples are all <= 16 or >= 235.
void image_chroma_optimize(Image* image, int width, int height, int ew);
void image_clear(Image* image, int width, int height, int stride, int y, int u, int v);
// One P5 grey map of width x (3 * height / 2): luma, then per chroma row Cb followed by Cr.
int image_dump_yuvpgm(const Image* image, uint32_t stride, int width, int height, const char* filename);
// Copies mb_count macroblocks of row mb_y from column mb_x to the three planes of out, clipped
// to the width x height picture.
void output_slice(const Image* image, int stride, int width, int height, picture_planes* out, int mb_x, int mb_y,
                  int mb_count);

}  // namespace quor
