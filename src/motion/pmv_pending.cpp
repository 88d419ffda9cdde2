// Temporary: the median vector predictors until the prediction unit is merged.
#include "prediction/mbprediction.h"

namespace quor {
namespace {

// Clamps c to the range spanned by a and b: 4, 0, 10 gives lo 0, hi 4 and the median 4.
int median3(int a, int b, int c) {
  const int lo = a < b ? a : b, hi = a < b ? b : a;
  return c < lo ? lo : (c > hi ? hi : c);
}

// Each table row holds a neighbour's macroblock offset dx, dy and its block number. Blocks 1 to 3
// also read the current macroblock, so its earlier blocks must be set first.
Vector pmv(const Macroblock* mbs, int mb_width, int bound, int x, int y, int block, bool quarter) {
  static constexpr int kLeft[4][3] = {{-1, 0, 1}, {0, 0, 0}, {-1, 0, 3}, {0, 0, 2}};
  static constexpr int kUp[4][3] = {{0, -1, 2}, {0, -1, 3}, {0, 0, 0}, {0, 0, 0}};
  static constexpr int kUpRight[4][3] = {{1, -1, 2}, {1, -1, 2}, {0, 0, 1}, {0, 0, 1}};
  const int index = y * mb_width + x;
  const int(*tabs[3])[3] = {kLeft, kUp, kUpRight};
  Vector v[3];
  int available = 0, last = -1;
  for (int i = 0; i < 3; ++i) {
    const int dx = tabs[i][block][0], dy = tabs[i][block][1], b = tabs[i][block][2];
    const int nx = x + dx, ny = y + dy;
    const int n = index + dy * mb_width + dx;
    // The column tests stop wrapping: at x = 0, index - 1 is the last macroblock of the row above.
    bool ok = n >= bound && nx >= 0 && nx < mb_width && ny >= 0;
    v[i] = Vector{0, 0};
    if (ok) {
      v[i] = quarter ? mbs[n].qvectors[b] : mbs[n].vectors[b];
      ++available;
      last = i;
    }
  }
  // A lone neighbour is used as it is; with two, the missing one enters the median as zero.
  if (available < 2) return last >= 0 ? v[last] : Vector{0, 0};
  return Vector{median3(v[0].x, v[1].x, v[2].x), median3(v[0].y, v[1].y, v[2].y)};
}

}  // namespace

Vector get_pmv2(const Macroblock* mbs, int mb_width, int bound, int x, int y, int block) {
  return pmv(mbs, mb_width, bound, x, y, block, false);
}
Vector get_qpmv2(const Macroblock* mbs, int mb_width, int bound, int x, int y, int block) {
  return pmv(mbs, mb_width, bound, x, y, block, true);
}

}  // namespace quor
