/*
 * Checks the warped 16x16 predictor and the 8x8 predictor for a pair of planes against their C
 * versions. Each round draws a picture size and three points, derives the parameters with
 * generate_GMCparameters, picks a random-filled reference plane that is large enough, and predicts
 * one macroblock position with both functions into guarded buffers. The reference planes are
 * static and serve all rounds, so nothing may write to them.
 */
#include "checkkernels/checkkernels.h"
#include "mc/gmc.h"

#include <utility>

namespace {

// A reference plane with the 64-sample (luma) or 32-sample (chroma) margins of a picture.
struct Plane {
  int width, height, stride, margin;
  ck::Guarded mem;
  // The size is rounded up to a multiple of 16 before the margins are added: 1000x600 with margin
  // 64 has a stride of 1008 + 128 = 1136 and 608 + 128 = 736 lines. mem is sized from stride, so
  // it must stay declared after it, as members are initialized in the order of declaration.
  Plane(int w, int h, int m)
      : width(w), height(h), stride(((w + 15) & ~15) + 2 * m), margin(m),
        mem(static_cast<size_t>(stride) * (((h + 15) & ~15) + 2 * m)) {
    ck::fill_random(mem.data(), mem.size());
  }
  // Address of sample (0, 0), so coordinates down to -margin still lie inside the buffer.
  uint8_t* origin() { return mem.data() + static_cast<size_t>(margin) * stride + margin; }
};

struct Warp {
  int width, height, accuracy;
  quor::Vector pts[3];
};

Warp random_warp(int iter) {
  Warp w;
  w.width = ck::rand_int(1, 1000);
  w.height = ck::rand_int(1, 600);
  // Iteration 7 of every 16 gives a wide picture, iteration 15 a tall one. The other side stays at
  // 40 or less, which keeps the planes for them small.
  if (iter % 8 == 7) {  // wider or taller than 2048: the positions wrap
    w.width = ck::rand_int(2049, 8191);
    w.height = ck::rand_int(1, 40);
    if (iter % 16 == 15) std::swap(w.width, w.height);
  }
  w.accuracy = ck::rand_int(0, 3);
  const int range = (iter % 3 == 0) ? 16383 : (iter % 3 == 1) ? 64 : 4;  // extreme, large, gentle
  for (auto& p : w.pts) p = {ck::rand_int(-range, range), ck::rand_int(-range, range)};
  if (w.pts[1].x == 0 && w.pts[1].y == 0) w.pts[1].x = 1;  // keep the general form
  return w;
}

// Reference planes big enough for every warp of random_warp(), filled once.
struct Planes {
  Plane normal{1000, 600, 64}, wide{8191, 40, 64}, tall{40, 8191, 64};
  // Relies on the limits in random_warp(): a width above 1000 comes only with a height up to 40,
  // and a height above 600 only with a width up to 40. Larger sizes drawn there need larger planes
  // here.
  Plane& for_size(int w, int h) { return w > 1000 ? wide : h > 600 ? tall : normal; }
};
struct ChromaPlanes {
  // Half the luma sizes, rounded up, so 8191 becomes 4096. for_size() is still called with the
  // luma size, hence the same limits.
  Plane normal{500, 300, 32}, wide{4096, 20, 32}, tall{20, 4096, 32};
  Plane& for_size(int w, int h) { return w > 1000 ? wide : h > 600 ? tall : normal; }
};

}  // namespace

CHECK_GROUP(gmc) {
  if (ck::want("Predict_16x16_func", quor::Predict_16x16_func, quor::Predict_16x16_C)) {
    for (int iter = 0; iter < 600 && !ck::failed_current(); ++iter) {
      const Warp w = random_warp(iter);
      quor::GmcParameters gmc;
      // The low bit of iter chooses between 2 and 3 points and the next bit the rounding, so four
      // iterations in a row cover all four combinations.
      generate_GMCparameters(2 + (iter & 1), w.accuracy, w.pts, w.width, w.height, &gmc);
      static Planes planes;
      Plane& ref = planes.for_size(w.width, w.height);
      const int dst_stride = 16 + ck::rand_int(0, 20);
      ck::Guarded d1(dst_stride * 16), d2(dst_stride * 16);
      // Any macroblock that covers part of the picture: a width of 1000 allows x from 0 to 1015 /
      // 16 - 1 = 62, a width of 1 only 0.
      const int x = ck::rand_int(0, (w.width + 15) / 16 - 1), y = ck::rand_int(0, (w.height + 15) / 16 - 1);
      const int rounding = (iter >> 1) & 1;
      quor::Predict_16x16_func(&gmc, d1.data(), ref.origin(), dst_stride, ref.stride, x, y, rounding);
      quor::Predict_16x16_C(&gmc, d2.data(), ref.origin(), dst_stride, ref.stride, x, y, rounding);
      if (std::memcmp(d1.data(), d2.data(), d1.size()) != 0)
        ck::fail("differs: %dx%d accuracy %d points (%d,%d) (%d,%d) (%d,%d) mb (%d,%d) rounding %d", w.width,
                 w.height, w.accuracy, w.pts[0].x, w.pts[0].y, w.pts[1].x, w.pts[1].y, w.pts[2].x, w.pts[2].y, x,
                 y, rounding);
      if (!d1.guards_intact() || !ref.mem.guards_intact()) ck::fail("writes outside the block");
    }
    const quor::Vector pts[3] = {{3, -5}, {7, 2}, {-3, 9}};
    quor::GmcParameters gmc;
    generate_GMCparameters(3, 3, pts, 352, 288, &gmc);
    Plane ref(352, 288, 64);
    ck::Guarded dst(16 * 16);
    ck::bench([&] { quor::Predict_16x16_func(&gmc, dst.data(), ref.origin(), 16, ref.stride, 5, 4, 1); },
              [&] { quor::Predict_16x16_C(&gmc, dst.data(), ref.origin(), 16, ref.stride, 5, 4, 1); });
  }
  if (ck::want("Predict_8x8_func", quor::Predict_8x8_func, quor::Predict_8x8_C)) {
    for (int iter = 0; iter < 600 && !ck::failed_current(); ++iter) {
      const Warp w = random_warp(iter);
      quor::GmcParameters gmc;
      generate_GMCparameters(2 + (iter & 1), w.accuracy, w.pts, w.width, w.height, &gmc);
      // U and V have planes of their own, filled separately, so that mixing up the two sources can
      // show in the result.
      static ChromaPlanes planes_u, planes_v;
      Plane& cu = planes_u.for_size(w.width, w.height);
      Plane& cv = planes_v.for_size(w.width, w.height);
      const int dst_stride = 8 + ck::rand_int(0, 20);
      ck::Guarded u1(dst_stride * 8), u2(dst_stride * 8), v1(dst_stride * 8), v2(dst_stride * 8);
      const int x = ck::rand_int(0, (w.width + 15) / 16 - 1), y = ck::rand_int(0, (w.height + 15) / 16 - 1);
      const int rounding = (iter >> 1) & 1;
      // One stride serves both sources. That holds because for_size() picks planes of the same
      // dimensions for cu and cv.
      quor::Predict_8x8_func(&gmc, u1.data(), cu.origin(), v1.data(), cv.origin(), dst_stride, cu.stride, x, y,
                             rounding);
      quor::Predict_8x8_C(&gmc, u2.data(), cu.origin(), v2.data(), cv.origin(), dst_stride, cu.stride, x, y,
                          rounding);
      if (std::memcmp(u1.data(), u2.data(), u1.size()) != 0 || std::memcmp(v1.data(), v2.data(), v1.size()) != 0)
        ck::fail("differs: %dx%d accuracy %d mb (%d,%d) rounding %d", w.width, w.height, w.accuracy, x, y,
                 rounding);
      if (!u1.guards_intact() || !v1.guards_intact()) ck::fail("writes outside the blocks");
    }
    const quor::Vector pts[3] = {{3, -5}, {7, 2}, {-3, 9}};
    quor::GmcParameters gmc;
    generate_GMCparameters(3, 3, pts, 352, 288, &gmc);
    Plane cu(176, 144, 32), cv(176, 144, 32);
    ck::Guarded du(64), dv(64);
    ck::bench(
        [&] { quor::Predict_8x8_func(&gmc, du.data(), cu.origin(), dv.data(), cv.origin(), 8, cu.stride, 5, 4, 1); },
        [&] { quor::Predict_8x8_C(&gmc, du.data(), cu.origin(), dv.data(), cv.origin(), 8, cu.stride, 5, 4, 1); });
  }
}
