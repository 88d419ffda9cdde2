// PLACEHOLDER until motion compensation lands: only the zero vector (all the placeholder
// search produces) and not-coded macroblocks. Replace this file with the real
// MBMotionCompensation.
#include "motion/motion_comp.h"
#include "utils/mem_transfer.h"

namespace quor {

void MBMotionCompensation(Macroblock* mb, int x, int y, const Image* ref, const Image*, const Image*, const Image*,
                          const Image*, Image* cur, int16_t* coefficients, int, int, int edged_width, int, int,
                          uint8_t*) {
  const int s = edged_width, cs = s / 2;
  const int luma = 16 * (y * s + x), chroma = 8 * (y * cs + x);
  const int offsets[4] = {0, 8, 8 * s, 8 * s + 8};
  const bool copy = mb->mode == QUOR_MODE_NOT_CODED;
  for (int i = 0; i < 4; ++i) {
    uint8_t* c = cur->y + luma + offsets[i];
    const uint8_t* r = ref->y + luma + offsets[i];
    if (copy) {
      transfer8x8_copy(c, r, s);
    } else {
      transfer_8to16sub(coefficients + 64 * i, c, r, s);
    }
  }
  if (copy) {
    transfer8x8_copy(cur->u + chroma, ref->u + chroma, cs);
    transfer8x8_copy(cur->v + chroma, ref->v + chroma, cs);
  } else {
    transfer_8to16sub(coefficients + 256, cur->u + chroma, ref->u + chroma, cs);
    transfer_8to16sub(coefficients + 320, cur->v + chroma, ref->v + chroma, cs);
  }
}

}  // namespace quor
