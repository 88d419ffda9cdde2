/*
 * Walks candidate motion vectors and builds the predictions and chroma costs used to judge them.
 * The search loops compute no cost themselves: they call a check function for a position and learn
 * the outcome from SearchState, where dir tells whether anything improved and the best vector and
 * min_cost[0] hold the winner. A caller therefore has to seed the start position and its cost
 * before searching. Pattern searches move two units at a time until a round brings no gain, and
 * one-unit refinement follows. The prediction helpers share data->scratch, so their results are
 * short-lived.
 */
#include "motion/estimation_common.h"

#include <algorithm>
#include <cstdlib>

#include "mc/interpolate8x8.h"
#include "pixel/sad.h"

namespace quor {

const int32_t r_mvtab[65] = {11, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
                             12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
                             11, 11, 11, 11, 11, 11, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
                             10, 10, 10, 9,  9,  9,  7,  7,  7,  6,  4,  3,  2,  1};

const int32_t quor_me_lambda_vec16[32] = {0,  1,  1,  2,  2,  3,  4,  4,  5,  5,  6,  7,  7,  8,  8,  9,
                                          10, 10, 11, 11, 12, 13, 13, 14, 14, 15, 16, 16, 17, 17, 18, 19};
const int32_t quor_me_lambda_vec8[32] = {0,  2,  3,  5,  6,  8,  9,  11, 12, 14, 15, 17, 18, 20, 21, 23,
                                         24, 26, 27, 29, 30, 32, 33, 35, 36, 38, 39, 41, 42, 44, 45, 47};

namespace {

// Lets the same loops run in either vector unit: with qpel_precision set the position is read from
// the quarter-sample vector, otherwise from best_mv.
inline Vector& best_of(SearchState* data) { return data->qpel_precision ? data->best_qmv[0] : data->best_mv[0]; }

// The diamond neighbours named by the direction bits (1 left, 2 right, 4 up, 8 down).
void check_diamond(int x, int y, SearchState* data, uint32_t directions, CheckFunc* check) {
  if (directions & 1) check(x - 2, y, data, 1);
  if (directions & 2) check(x + 2, y, data, 2);
  if (directions & 4) check(x, y - 2, data, 4);
  if (directions & 8) check(x, y + 2, data, 8);
}

// After a step along one axis (the bits of `moved`), the two neighbours across it.
void check_across(int x, int y, SearchState* data, uint32_t moved, CheckFunc* check) {
  // Bits 1 and 2 are the horizontal steps, so a sideways move is followed by up and down, and a
  // vertical move by right and left.
  if (moved & 3) {
    check(x, y + 2, data, 8);
    check(x, y - 2, data, 4);
  } else {
    check(x + 2, y, data, 2);
    check(x - 2, y, data, 1);
  }
}

}  // namespace

// Limits come from two sources, and the tighter one wins: what fcode can express, and how far the
// block may leave the picture, which is at most one block size beyond any edge. With fcode 2, x =
// 0, 16-sample blocks and precision 1, fcode allows -64 but the picture limit gives -32, so min_dx
// is -32.
void get_range(int32_t* min_dx, int32_t* max_dx, int32_t* min_dy, int32_t* max_dy, int x, int y, int block_log2,
               int width, int height, int fcode, int precision) {
  const int r = 1 << (fcode + 4);
  const int b = block_log2, p = precision;
  *max_dx = std::min(r - 1, (width - (x << b)) * (1 << p));
  *max_dy = std::min(r - 1, (height - (y << b)) * (1 << p));
  *min_dx = std::max(-r, -((x + 1) << b) * (1 << p));
  *min_dy = std::max(-r, -((y + 1) << b) * (1 << p));
}

// Counterpart of the range in get_range: a maximum of 31 fits code 1, while 32 needs code 2.
// Values too large for code 7 still return 7, so the caller must keep vectors within that range.
int getMinFcode(int max) {
  int f = 1;
  // fcode is a three-bit field: 7 is the widest range a stream can state.
  while (f < 7 && (16 << f) <= max) ++f;
  return f;
}

void quor_me_DiamondSearch(int x, int y, SearchState* data, uint32_t directions, CheckFunc* check) {
  for (;;) {
    // Cleared so that a nonzero value after the checks can only mean that one of them improved the
    // best.
    data->dir = 0;
    check_diamond(x, y, data, directions, check);
    if (data->dir == 0) return;
    const uint32_t e = data->dir;
    x = best_of(data).x;
    y = best_of(data).y;
    check_across(x, y, data, e, check);
    // dir was not cleared before the cross checks, so if they fail it still holds e and the search
    // goes straight on. If one succeeds, both steps combine: left (1) then up (4) gives 5, and the
    // next round does not look back to where it came from.
    directions = e | data->dir;
    x = best_of(data).x;
    y = best_of(data).y;
  }
}

// Extends the plain diamond with the corners of the surrounding square, which are tried only when
// the diamond finds nothing better. A corner that wins restarts the diamond from there, so the
// search ends only when both patterns fail.
void quor_me_AdvDiamondSearch(int x, int y, SearchState* data, uint32_t directions, CheckFunc* check) {
  for (;;) {
    data->dir = 0;
    check_diamond(x, y, data, directions, check);
    if (data->dir != 0) {
      const uint32_t e = data->dir;
      x = best_of(data).x;
      y = best_of(data).y;
      // Unlike in the plain diamond, dir is cleared here, so zero means the cross step failed. It
      // also keeps the sum below valid, since e and the new bit then lie on different axes.
      data->dir = 0;
      check_across(x, y, data, e, check);
      if (data->dir == 0) {
        directions = e;
      } else {
        directions = e + data->dir;
        x = best_of(data).x;
        y = best_of(data).y;
      }
      continue;
    }
    // The last move decides which corners are still new. After a step left (1), the two right-hand
    // corners were neighbours of the previous point, so only the left ones are tried. After left
    // and up (5), only the lower right corner is skipped, as it is where the search came from.
    switch (directions) {
      case 1:
        check(x - 2, y - 2, data, 5);
        check(x - 2, y + 2, data, 9);
        break;
      case 2:
        check(x + 2, y - 2, data, 6);
        check(x + 2, y + 2, data, 10);
        break;
      case 4:
        check(x + 2, y - 2, data, 6);
        check(x - 2, y - 2, data, 5);
        break;
      case 8:
        check(x + 2, y + 2, data, 10);
        check(x - 2, y + 2, data, 9);
        break;
      case 5:
        check(x - 2, y + 2, data, 9);
        check(x - 2, y - 2, data, 5);
        check(x + 2, y - 2, data, 6);
        break;
      case 6:
        check(x - 2, y - 2, data, 5);
        check(x + 2, y - 2, data, 6);
        check(x + 2, y + 2, data, 10);
        break;
      case 9:
        check(x - 2, y - 2, data, 5);
        check(x - 2, y + 2, data, 9);
        check(x + 2, y + 2, data, 10);
        break;
      case 10:
        check(x + 2, y - 2, data, 6);
        check(x + 2, y + 2, data, 10);
        check(x - 2, y + 2, data, 9);
        break;
      default:
        check(x - 2, y - 2, data, 5);
        check(x - 2, y + 2, data, 9);
        check(x + 2, y - 2, data, 6);
        check(x + 2, y + 2, data, 10);
        break;
    }
    if (data->dir == 0) return;
    directions = data->dir;
    x = best_of(data).x;
    y = best_of(data).y;
  }
}

namespace {

// Square neighbours in bit order; each code names the directions still worth trying from the
// point moved to.
struct SquareStep {
  int dx, dy;
  // Bit i stands for kSquare[i]. For a step left, 0x51 sets bits 0, 4 and 6: left, upper left and
  // lower left, the three points the previous square did not cover. A corner step leaves five.
  uint32_t code;
};
constexpr SquareStep kSquare[8] = {{-2, 0, 0x51},  {2, 0, 0xA2},  {0, -2, 0x34}, {0, 2, 0xC8},
                                   {-2, -2, 0x75}, {2, -2, 0xB6}, {-2, 2, 0xD9}, {2, 2, 0xEA}};

}  // namespace

// directions is an eight-bit mask over kSquare here, not the four-bit diamond mask; 0xFF tries the
// whole square.
void quor_me_SquareSearch(int x, int y, SearchState* data, uint32_t directions, CheckFunc* check) {
  for (;;) {
    data->dir = 0;
    for (int i = 0; i < 8; ++i)
      if (directions & (1u << i)) check(x + kSquare[i].dx, y + kSquare[i].dy, data, kSquare[i].code);
    if (data->dir == 0) return;
    directions = data->dir;
    x = best_of(data).x;
    y = best_of(data).y;
  }
}

// One pass over the eight neighbours one unit away. The centre stays fixed even when a check
// improves the best, and dir is only handed through, not used to steer.
void quor_me_SubpelRefine(int x, int y, SearchState* data, CheckFunc* check, uint32_t dir) {
  check(x, y - 1, data, dir);
  check(x + 1, y - 1, data, dir);
  check(x + 1, y, data, dir);
  check(x + 1, y + 1, data, dir);
  check(x, y + 1, data, dir);
  check(x - 1, y + 1, data, dir);
  check(x - 1, y, data, dir);
  check(x - 1, y - 1, data, dir);
}

namespace {

struct Tracked {
  Vector pos;
  int32_t cost;
  uint32_t code;
};

// Checks (x, y) against the second-best cost and keeps the two best candidates.
void track(SearchState* data, CheckFunc* check, int x, int y, uint32_t code, Tracked* best, Tracked* second) {
  // A candidate that fails leaves min_cost[0] equal to second's cost, so neither branch below
  // runs. An accepted runner-up overwrites the stored best vector and cost, so the caller must put
  // the real best back after a series of these calls.
  data->min_cost[0] = second->cost;
  check(x, y, data, code);
  const int32_t v = data->min_cost[0];
  if (v < best->cost) {
    *second = *best;
    *best = Tracked{{x, y}, v, code};
  } else if (v < second->cost) {
    *second = Tracked{{x, y}, v, code};
  }
}

}  // namespace

// Refines a half-sample vector to quarter samples with few checks. It finds the best and
// second-best half-sample positions, then tries quarter positions mainly on the side facing the
// second. On entry best_mv[0] and min_cost[0] must describe the start point; qpel_precision is
// left set on return.
void FullRefine_Fast(SearchState* data, CheckFunc* check, uint32_t dir) {
  // Half-sample ring in quarter units.
  const int32_t c0 = data->min_cost[0];
  data->qpel_precision = 1;
  const int X = 2 * data->best_mv[0].x, Y = 2 * data->best_mv[0].y;
  data->best_qmv[0] = Vector{X, Y};
  Tracked best{{X, Y}, c0, 0}, second{{X, Y}, kNoCandidate, 0};
  for (const SquareStep& s : kSquare) track(data, check, X + s.dx, Y + s.dy, s.code, &best, &second);

  // Around the best, in the directions its move leaves open, against the second's cost.
  const int32_t saved_cbp = data->cbp;
  uint32_t code;
  // The two can lie on opposite sides of the start, such as offsets -2 and +2, and their midpoint
  // would then not be a quarter step from the best. In that case the second is dropped and the
  // full ring around the best supplies an adjacent one.
  if (std::abs(best.pos.x - second.pos.x) > 2 || std::abs(best.pos.y - second.pos.y) > 2) {
    data->min_cost[0] = kNoCandidate;
    code = 0xFF;
  } else {
    data->min_cost[0] = second.cost;
    data->best_qmv[0] = second.pos;
    code = best.code;
  }
  for (int i = 0; i < 8; ++i)
    if (code & (1u << i)) check(best.pos.x + kSquare[i].dx, best.pos.y + kSquare[i].dy, data, kSquare[i].code);
  const Vector s = data->best_qmv[0];
  data->cbp = saved_cbp;
  const int X1 = best.pos.x, Y1 = best.pos.y;
  const int32_t I = best.cost;
  data->best_qmv[0] = best.pos;
  // The division is exact because both coordinates are still even here. The quarter-sample checks
  // that follow are tracked in best_qmv[0].
  data->best_mv[0] = Vector{X1 / 2, Y1 / 2};
  data->min_cost[0] = I;

  // Quarter-sample positions between the best and the second.
  const int N = s.x, O = s.y;
  Tracked qb{{X1, Y1}, I, 0}, qs{{X1, Y1}, kNoCandidate, 0};
  // Undoes what track leaves behind, so that the final checks compete with the true best and not
  // with the runner-up.
  auto store = [&] {
    data->best_qmv[0] = qb.pos;
    data->min_cost[0] = qb.cost;
  };
  // Same row: with the best at x = 4 and the second at x = 6, P is 5. P and the points directly
  // above and below the best are tried.
  if (O == Y1) {
    const int P = (X1 + N) >> 1;
    track(data, check, P, Y1, dir, &qb, &qs);  // second's cost is still "none"
    track(data, check, X1, Y1 - 1, dir, &qb, &qs);
    track(data, check, X1, Y1 + 1, dir, &qb, &qs);
    store();
    if (qs.cost >= I) return;
    if (qb.pos.x == qs.pos.x) {
      check(P, Y1 - 1, data, dir);
      check(P, Y1 + 1, data, dir);
    } else {
      // One winner is P and the other lies above or below the best, so the corner joining them is
      // tried: winners (5, 8) and (4, 7) lead to (5, 7).
      check(P, qb.pos.x == X1 ? qb.pos.y : qs.pos.y, data, dir);
    }
  } else if (N == X1) {
    const int Q = (Y1 + O) >> 1;
    track(data, check, X1, Q, dir, &qb, &qs);
    track(data, check, X1 - 1, Y1, dir, &qb, &qs);
    track(data, check, X1 + 1, Y1, dir, &qb, &qs);
    store();
    if (qs.cost >= I) return;
    if (qb.pos.y == qs.pos.y) {
      check(X1 - 1, Q, data, dir);
      check(X1 + 1, Q, data, dir);
    } else {
      check(qb.pos.y == Y1 ? qb.pos.x : qs.pos.x, Q, data, dir);
    }
  } else {
    // The second lies diagonally, so the two points beside the best that face it come first; the
    // corner between them is tried only if both beat the start.
    const int Q = (Y1 + O) >> 1, P = (N + X1) >> 1;
    track(data, check, X1, Q, dir, &qb, &qs);
    track(data, check, P, Y1, dir, &qb, &qs);
    store();
    if (qs.cost < I) check(P, Q, data, dir);
  }
}

int quor_me_ChromaSAD(int dx, int dy, SearchState* data) {
  // The cache is keyed by the vector alone, so chroma_x and chroma_y must be reset whenever the
  // current block or the reference changes.
  if (dx == data->chroma_x && dy == data->chroma_y) return data->chroma_cost;
  data->chroma_x = dx;
  data->chroma_y = dy;
  const int s = data->edged_width / 2;
  // The shift rounds down and the low bit adds the half sample, which also holds for negative
  // vectors: -3 becomes -2 plus a half.
  const ptrdiff_t o = static_cast<ptrdiff_t>(dy >> 1) * s + (dx >> 1);
  const uint8_t* u = data->ref[4] + o;
  const uint8_t* v = data->ref[5] + o;
  int sad;
  switch (((dx & 1) << 1) | (dy & 1)) {
    case 0:
      sad = sad8(data->cur_u, u, s) + sad8(data->cur_v, v, s);
      break;
    case 1:
      sad = sad8bi(data->cur_u, u, u + s, s) + sad8bi(data->cur_v, v, v + s, s);
      break;
    case 2:
      sad = sad8bi(data->cur_u, u, u + 1, s) + sad8bi(data->cur_v, v, v + 1, s);
      break;
    default:
      // The same scratch area serves both planes, so the first SAD has to be taken before the
      // second interpolation overwrites it.
      interpolate8x8_halfpel_hv(data->scratch, u, s, data->rounding);
      sad = sad8(data->cur_u, data->scratch, s);
      interpolate8x8_halfpel_hv(data->scratch, v, s, data->rounding);
      sad += sad8(data->cur_v, data->scratch, s);
      break;
  }
  data->chroma_cost = sad;
  return sad;
}

namespace {

// Bilinear quarter-sample 8x8 prediction from the half-sample planes into dst.
void qpel_block(uint8_t* dst, int x, int y, ptrdiff_t o, uint32_t direction, const SearchState* data) {
  const int stride = data->edged_width;
  // h and x - h are the two half-sample positions around an odd x: 5 gives 2 and 3, -5 gives -2
  // and -3. Both callers handle even pairs themselves, so the default case means both coordinates
  // are odd.
  const int h = x / 2, v = y / 2;
  const uint8_t* a = GetReferenceB(h, v, direction, data) + o;
  switch (((x & 1) << 1) | (y & 1)) {
    case 1:
      interpolate8x8_avg2(dst, a, GetReferenceB(h, y - v, direction, data) + o, stride, data->rounding, 8);
      break;
    case 2:
      interpolate8x8_avg2(dst, a, GetReferenceB(x - h, v, direction, data) + o, stride, data->rounding, 8);
      break;
    default:
      interpolate8x8_avg4(dst, a, GetReferenceB(h, y - v, direction, data) + o,
                          GetReferenceB(x - h, v, direction, data) + o,
                          GetReferenceB(x - h, y - v, direction, data) + o, stride, data->rounding);
      break;
  }
}

}  // namespace

// Returns a pointer straight into a reference plane when both coordinates are even, otherwise into
// scratch; either way rows are edged_width apart. A scratch result lasts only until the next
// prediction for that direction or another use of scratch, such as quor_me_ChromaSAD.
const uint8_t* quor_me_interpolate8x8qpel(int x, int y, uint32_t block, uint32_t direction,
                                          const SearchState* data) {
  const ptrdiff_t o = 8 * (static_cast<ptrdiff_t>(block >> 1) * data->edged_width + (block & 1));
  if (((x | y) & 1) == 0) return GetReferenceB(x / 2, y / 2, direction, data) + o;
  // Directions get slots 16 bytes apart, so a forward and a backward prediction can be held side
  // by side.
  uint8_t* dst = data->scratch + 16 * direction;
  qpel_block(dst, x, y, o, direction, data);
  return dst;
}

const uint8_t* quor_me_interpolate16x16qpel(int x, int y, uint32_t direction, const SearchState* data) {
  if (((x | y) & 1) == 0) return GetReferenceB(x / 2, y / 2, direction, data);
  uint8_t* dst = data->scratch + 16 * direction;
  const int stride = data->edged_width;
  for (uint32_t b = 0; b < 4; ++b) {
    const ptrdiff_t o = 8 * (static_cast<ptrdiff_t>(b >> 1) * stride + (b & 1));
    // The same offset serves source and destination because both use the edged_width stride;
    // quadrant 3 lands 8 rows down and 8 columns across.
    qpel_block(dst + o, x, y, o, direction, data);
  }
  return dst;
}

}  // namespace quor
