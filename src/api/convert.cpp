// The global convert service: a picture from one of two planar layouts into any output layout.
#include <cstddef>
#include <cstdint>

#include "image/colorspace.h"
#include "api/dispatch.h"

namespace quor {


int convert_picture(global_convert_params& p) {
  const uint32_t in_csp = static_cast<uint32_t>(p.input.csp) & ~QUOR_CSP_VFLIP;
  if (in_csp != QUOR_CSP_YV12 && in_csp != QUOR_CSP_INTERNAL) return QUOR_E_BAD_FORMAT;
  const uint32_t out_csp = static_cast<uint32_t>(p.output.csp) & ~QUOR_CSP_VFLIP;
  const bool out_known = csp_bytes_per_pixel(p.output.csp) || out_csp == QUOR_CSP_PLANAR ||
                         out_csp == QUOR_CSP_I420 || out_csp == QUOR_CSP_YV12 || out_csp == QUOR_CSP_INTERNAL ||
                         out_csp == QUOR_CSP_SLICE || out_csp == QUOR_CSP_NULL;
  if (!out_known) return QUOR_E_BAD_FORMAT;

  // The source is 4:2:0: both sizes even and positive, rows at least a picture wide.
  const int width = p.width, height = p.height;
  if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) return QUOR_E_FAILED;
  const int stride = p.input.stride[0];
  if (!p.input.plane[0] || stride < width) return QUOR_E_FAILED;
  if (in_csp == QUOR_CSP_INTERNAL && (!p.input.plane[1] || !p.input.plane[2])) return QUOR_E_FAILED;

  if (out_csp == QUOR_CSP_NULL || out_csp == QUOR_CSP_SLICE) return 0;  // nothing to write
  if (int r = check_output_planes(p.output, width)) return r;

  // Luma rows are stride bytes apart and chroma rows half of it, for both source layouts.
  Image src;
  src.y = static_cast<uint8_t*>(p.input.plane[0]);
  if (in_csp == QUOR_CSP_YV12) {
    uint8_t* v = src.y + static_cast<ptrdiff_t>(stride) * height;
    src.v = v;
    src.u = v + static_cast<ptrdiff_t>(stride / 2) * (height / 2);
  } else {
    src.u = static_cast<uint8_t*>(p.input.plane[1]);
    src.v = static_cast<uint8_t*>(p.input.plane[2]);
  }
  // For QUOR_CSP_INTERNAL the output record receives the source planes and strides.
  const int r = image_output(&src, width, height, stride, p.output.plane, p.output.stride, p.output.csp,
                             p.interlacing);
  return r < 0 ? QUOR_E_BAD_FORMAT : 0;
}

}  // namespace quor
