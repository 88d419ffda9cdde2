/*
 * Manages padded 4:2:0 pictures: allocation, copying, filling, border extension, a chroma filter,
 * a file dump and output of macroblock runs. Plane pointers address the first visible sample, with
 * margins around it, so freeing steps back by the origin that creation added. Callers pass the
 * luma stride, and the chroma stride is half of it. Border extension replicates visible samples,
 * so those must be final before it runs.
 */
#include "image/image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "utils/mem_align.h"

namespace quor {

// The image's pointers stay null until all three allocations have succeeded, so after a failure
// nothing is held and image_destroy does nothing. Planes the image already owned would be lost
// here.
int image_create(Image* image, uint32_t ew, uint32_t eh) {
  const size_t luma = image_luma_bytes(ew, eh), chroma = image_chroma_bytes(ew, eh);
  image->y = image->u = image->v = nullptr;
  auto* y = static_cast<uint8_t*>(quor_calloc(luma, 64));
  if (!y) return -1;
  auto* u = static_cast<uint8_t*>(quor_calloc(chroma, 64));
  if (!u) {
    quor_free(y);
    return -1;
  }
  auto* v = static_cast<uint8_t*>(quor_calloc(chroma, 64));
  if (!v) {
    quor_free(u);
    quor_free(y);
    return -1;
  }
  image->y = y + image_luma_origin(ew);
  image->u = u + image_chroma_origin(ew);
  image->v = v + image_chroma_origin(ew);
  return 0;
}

// Needs the ew given to image_create, since each block's start is recovered from the origin
// computed with it. Nulled pointers make a repeated call do nothing.
void image_destroy(Image* image, uint32_t ew) {
  if (image->y) quor_free(image->y - image_luma_origin(ew));
  if (image->u) quor_free(image->u - image_chroma_origin(ew));
  if (image->v) quor_free(image->v - image_chroma_origin(ew));
  image->y = image->u = image->v = nullptr;
}

void image_swap(Image* a, Image* b) {
  Image t = *a;
  *a = *b;
  *b = t;
}

void image_copy(Image* dst, const Image* src, uint32_t ew, uint32_t height) { image_copy_rows(dst, src, ew, 0, height); }

void image_copy_rows(Image* dst, const Image* src, uint32_t ew, uint32_t first, uint32_t end) {
  if (end <= first) return;
  const size_t y0 = size_t{ew} * first, y1 = size_t{ew} * end;
  std::memcpy(dst->y + y0, src->y + y0, y1 - y0);
  // Half the stride times half the rows gives a quarter of the luma offset. With ew 64 and rows 2
  // to 4, luma bytes 128 to 256 pair with chroma bytes 32 to 64, which is chroma row 1. An even
  // first row starts on a chroma row.
  std::memcpy(dst->u + y0 / 4, src->u + y0 / 4, y1 / 4 - y0 / 4);
  std::memcpy(dst->v + y0 / 4, src->v + y0 / 4, y1 / 4 - y0 / 4);
}

namespace {
// Rows first .. end - 1 of a plane counted from its top margin (0 .. h + 2e): margin e on every
// side, the right margin at column stride - 2e (the aligned end). Each row reads only visible
// samples, so bands of rows are independent.
void extend_plane_rows(uint8_t* p, int stride, int e, int w, int h, int first, int end) {
  // Left margin, this span and right margin add up to one stride: with stride 128 and e 32, the
  // right margin starts at column 64 and ends at 96, where the next row's left margin begins.
  const int right = stride - 2 * e;
  // Top rows from row 0, visible rows, bottom rows from row h - 1.
  auto build_row = [&](uint8_t* dst, const uint8_t* row) {
    std::memset(dst - e, row[0], e);
    // A visible row is its own source, and memcpy must not be given overlapping memory.
    if (dst != row) std::memcpy(dst, row, w);
    std::memset(dst + right, row[w - 1], e);
  };
  const uint8_t* last = p + (h - 1) * stride;
  for (int i = first; i < end; ++i) {
    const int r = i - e;
    uint8_t* dst = p + r * stride;
    build_row(dst, r < 0 ? p : r < h ? dst : last);
  }
}
}  // namespace

void image_setedges(Image* image, uint32_t ew, uint32_t eh, uint32_t width, uint32_t height, int build) {
  image_setedges_band(image, ew, eh, width, height, build, 0, 1);
}

void image_setedges_band(Image* image, uint32_t ew, uint32_t eh, uint32_t width, uint32_t height, int build, int band,
                         int bands) {
  (void)eh;
  // Streams from builds 18 ... 56 and after 62 extend whole macroblocks.
  if ((build >= 18 && build <= 56) || build > 62) {
    width = (width + 15) & ~15u;
    height = (height + 15) & ~15u;
  }
  const int w = static_cast<int>(width), h = static_cast<int>(height), s = static_cast<int>(ew);
  if (w <= 0 || h <= 0) return;
  // One band's end is the next one's start, so bands tile the rows without gaps: 10 rows in 3
  // bands split at 0, 3, 6 and 10. The 64-bit product avoids overflow.
  auto part = [&](int rows, int i) { return static_cast<int>(int64_t(rows) * i / bands); };
  const int luma_rows = h + 2 * kEdgeSize;
  extend_plane_rows(image->y, s, kEdgeSize, w, h, part(luma_rows, band), part(luma_rows, band + 1));
  if (w / 2 <= 0 || h / 2 <= 0) return;
  const int chroma_rows = h / 2 + kEdgeSize;
  for (uint8_t* plane : {image->u, image->v})
    extend_plane_rows(plane, s / 2, kEdgeSize / 2, w / 2, h / 2, part(chroma_rows, band), part(chroma_rows, band + 1));
}

void image_chroma_optimize(Image* image, int width, int height, int ew) {
  const int cs = ew / 2;
  auto extreme = [](uint8_t s) { return s <= 16 || s >= 235; };
  // The outermost chroma samples are skipped because the average reads all four neighbours. It
  // works in place, so the left and upper neighbours may already be filtered and the scan order
  // affects the result.
  for (int y = 1; y < height / 2 - 1; ++y)
    for (int x = 1; x < width / 2 - 1; ++x) {
      const uint8_t* l = image->y + 2 * y * ew + 2 * x;
      if (!(extreme(l[0]) && extreme(l[1]) && extreme(l[ew]) && extreme(l[ew + 1]))) continue;
      for (uint8_t* c : {image->u + y * cs + x, image->v + y * cs + x})
        *c = static_cast<uint8_t>((c[-1] + c[1] + c[-cs] + c[cs]) >> 2);
    }
}

void image_clear(Image* image, int width, int height, int stride, int y, int u, int v) {
  for (int r = 0; r < height; ++r) std::memset(image->y + r * stride, y, width);
  for (int r = 0; r < height / 2; ++r) {
    std::memset(image->u + r * (stride / 2), u, width / 2);
    std::memset(image->v + r * (stride / 2), v, width / 2);
  }
}

int image_dump_yuvpgm(const Image* image, uint32_t stride, int width, int height, const char* filename) {
  if (width <= 0 || height <= 0) return -1;
  FILE* f = std::fopen(filename, "wb");
  if (!f) return -1;
  // The grey picture holds luma on top and U and V side by side below: 352 x 288 gives 432 rows,
  // the last 144 made of 176 U and 176 V bytes.
  bool ok = std::fprintf(f, "P5\n#quor\n%i %i\n255\n", width, height * 3 / 2) > 0;
  const size_t w = size_t(width), cw = size_t(width / 2);
  for (int r = 0; ok && r < height; ++r) ok = std::fwrite(image->y + size_t(r) * stride, 1, w, f) == w;
  const uint32_t cs = stride / 2;
  for (int r = 0; ok && r < height / 2; ++r)
    ok = std::fwrite(image->u + size_t(r) * cs, 1, cw, f) == cw && std::fwrite(image->v + size_t(r) * cs, 1, cw, f) == cw;
  // A full disk may show only when the buffered rest is written out.
  if (std::fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

void output_slice(const Image* image, int stride, int width, int height, picture_planes* out, int mb_x, int mb_y,
                  int mb_count) {
  // Clipped to the picture: the last macroblock column and row may reach past a size that is
  // not a multiple of 16.
  const int x0 = 16 * mb_x, y0 = 16 * mb_y;
  int w = 16 * mb_count;
  // For a width of 40, macroblock column 2 starts at 32 and keeps 8 columns. A run starting
  // outside the picture ends up zero or negative and returns below.
  if (w > width - x0) w = width - x0;
  int h = 16;
  if (h > height - y0) h = height - y0;
  if (w <= 0 || h <= 0) return;
  auto copy = [](uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int cw, int ch) {
    for (int r = 0; r < ch; ++r) std::memcpy(dst + r * dst_stride, src + r * src_stride, cw);
  };
  copy(static_cast<uint8_t*>(out->plane[0]) + y0 * out->stride[0] + x0, out->stride[0],
       image->y + y0 * stride + x0, stride, w, h);
  const int cs = stride / 2, cx = x0 / 2, cy = y0 / 2;
  int ch = 8;
  if (ch > height / 2 - cy) ch = height / 2 - cy;
  if (w / 2 <= 0 || ch <= 0) return;
  copy(static_cast<uint8_t*>(out->plane[1]) + cy * out->stride[1] + cx, out->stride[1], image->u + cy * cs + cx,
       cs, w / 2, ch);
  copy(static_cast<uint8_t*>(out->plane[2]) + cy * out->stride[2] + cx, out->stride[2], image->v + cy * cs + cx,
       cs, w / 2, ch);
}

}  // namespace quor
