// The global convert service: a picture from one of two planar layouts into any output layout.
#include "quor/dispatch.h"

namespace quor {

int convert_picture(const global_convert_params& p) {
  const uint32_t in_csp = static_cast<uint32_t>(p.input.csp) & ~QUOR_CSP_VFLIP;
  if (in_csp != QUOR_CSP_YV12 && in_csp != QUOR_CSP_INTERNAL) return QUOR_E_BAD_FORMAT;
  if (p.width <= 0 || p.height <= 0 || !p.input.plane[0]) return QUOR_E_FAILED;
  // Output conversions arrive with the colour-space unit.
  return QUOR_E_BAD_FORMAT;
}

}  // namespace quor
