// Past reference, B-frame and future reference for the B-frame search tests.
#pragma once
#include <cstdint>

#include "motion/estimation_bvop.h"
#include "motion/motion_fixture.h"

namespace motion_test {

inline constexpr uint32_t kBFlags = QUOR_ME_ADVDIAMOND16 | QUOR_ME_HALFREFINE16;

// Past reference, B-frame and future reference: the B-frame is past's current picture, the
// future reference is its own Pictures' reference.
struct BFrames {
  Pictures past, future;
  uint32_t vol_flags = 0;  // the sequence's tools
  BFrames(int w, int h) : past(w, h), future(w, h) {}

  // Luma and chroma of picture i at texture offset (ox, oy).
  void fill(Image& img, Pictures& t, double ox, double oy) {
    for (int y = 0; y < t.p.height; ++y)
      for (int x = 0; x < t.p.width; ++x) t.Y(img, x, y) = texture(x + ox, y + oy);
    for (int y = 0; y < t.p.height / 2; ++y)
      for (int x = 0; x < t.p.width / 2; ++x) {
        t.U(img, x, y) = texture(2 * x + 11 + ox, 2 * y + 5 + oy) / 2 + 64;
        t.V(img, x, y) = texture(2 * x + 3 + ox, 2 * y + 17 + oy) / 2 + 40;
      }
  }

  // Past at offset 0, B-frame at b, future at f (texture offsets in samples, horizontal).
  void make(double b, double f, bool qpel = false) {
    fill(past.ref, past, 0, 0);
    fill(past.cur, past, b, 0);
    fill(future.ref, future, f, 0);
    past.finish_reference(0, qpel);
    future.finish_reference(0, qpel);
    if (qpel) vol_flags |= QUOR_VOL_QUARTER_SAMPLE;
    past.current.vop_quant = 4;
    past.current.vop_flags = QUOR_VOP_HALF_SAMPLE;
    past.current.motion_flags = kBFlags;
    future.reference.coding_type = 1;
    future.reference.fcode = 2;
    for (Macroblock& m : future.ref_mbs) {
      m.mode = QUOR_MODE_INTER;
      m.quant = 4;
    }
  }
  // Every co-located macroblock with one vector (units of the frame).
  void colocated(Vector v) {
    for (Macroblock& m : future.ref_mbs)
      for (int i = 0; i < 4; ++i) m.vectors[i] = m.qvectors[i] = v;
  }

  void search(int trb, int trd, int slices = 1) {
    past.poison();
    future.poison();
    MotionEstimationBVOP(&past.p, vol_flags, &past.current, trd - trb, trd, &past.ref, &past.h, &past.v,
                         &past.hv, &future.reference, &future.ref, &future.h, &future.v, &future.hv, slices);
    past.unpoison();
    future.unpoison();
  }
  Macroblock& mb(int x, int y) { return past.cur_mbs[size_t(y) * past.p.mb_width + x]; }
  int count(auto&& pred) {
    int n = 0;
    for (const Macroblock& m : past.cur_mbs) n += pred(m) ? 1 : 0;
    return n;
  }
};

}  // namespace motion_test
