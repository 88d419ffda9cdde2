/*
 * Builds three half-sample planes over the area from (-32, -32) to (ew - 96, eh - 96), in bands of
 * 8 rows. Without the six-tap filters pass 0 makes all three planes; with them, pass 0 makes h and
 * v and pass 1 derives hv from h.
 */
#include "mc/halfpel_planes.h"

#include <algorithm>
#include <cstddef>

#include "mc/interpolate8x8.h"

namespace quor {

// The area is eh - 64 rows high, rounded up to whole block rows: eh = 416 gives 359 / 8 = 44.
int image_interpolate_rows(uint32_t eh) { return (static_cast<int>(eh) - 64 + 7) / 8; }

void image_interpolate_band(const uint8_t* n, uint8_t* h, uint8_t* v, uint8_t* hv, uint32_t ew, uint32_t eh,
                            int six_tap, int rounding, int first, int end, int pass) {
  const int stride = static_cast<int>(ew);
  const int x_end = static_cast<int>(ew) - 96, y_end = static_cast<int>(eh) - 96;
  const int y0 = -32 + 8 * first, y1 = std::min(-32 + 8 * end, y_end);
  if (pass == 0) {
    if (!six_tap) {
      if (y1 > y0) {
        const ptrdiff_t o = ptrdiff_t{y0} * stride - 32;
        halfpel_planes(h + o, v + o, hv + o, n + o, stride, x_end + 32, y1 - y0, rounding);
      }
      return;
    }
    // Blocks are written whole, so the last ones may run up to 7 samples past y_end or x_end.
    for (int y = y0; y < y1; y += 8)
      for (int x = -32; x < x_end; x += 8) {
        const ptrdiff_t o = ptrdiff_t{y} * stride + x;
        interpolate8x8_6tap_lowpass_h(h + o, n + o, stride, rounding);
        interpolate8x8_6tap_lowpass_v(v + o, n + o, stride, rounding);
      }
    return;
  }
  if (!six_tap) return;
  // The diagonal plane filters the finished horizontal plane vertically.
  for (int y = y0; y < y1; y += 8)
    for (int x = -32; x < x_end; x += 8) {
      const ptrdiff_t o = ptrdiff_t{y} * stride + x;
      interpolate8x8_6tap_lowpass_v(hv + o, h + o, stride, rounding);
    }
}

void image_interpolate(const uint8_t* n, uint8_t* h, uint8_t* v, uint8_t* hv, uint32_t ew, uint32_t eh,
                       int six_tap, int rounding) {
  const int rows = image_interpolate_rows(eh);
  for (int pass = 0; pass < 2; ++pass) image_interpolate_band(n, h, v, hv, ew, eh, six_tap, rounding, 0, rows, pass);
}

}  // namespace quor
