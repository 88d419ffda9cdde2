// Pictures, frames and parameters for the motion tests: a reference with its half-sample
// planes and a current picture, in the encoder's geometry.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/image.h"
#include "mc/halfpel_planes.h"
#include "records.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// GCC announces the sanitizer with a macro, Clang through __has_feature. The latter sits in an #if
// of its own because a preprocessor without it could not parse the call.
#define QUOR_TEST_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define QUOR_TEST_POISON 1
#endif
#endif

namespace motion_test {

using namespace quor;

// Smooth texture with detail at several scales; no flat areas, no short periods.
inline uint8_t texture(double x, double y) {
  const double kPi = 3.14159265358979;
  // The amplitudes add up to 98, so v stays between 30 and 226 and the clamp below does not
  // flatten any peaks.
  const double v = 128 + 45 * std::sin(2 * kPi * x / 61 + 0.8 * std::sin(2 * kPi * y / 47)) +
                   35 * std::cos(2 * kPi * y / 43 + 0.6 * std::sin(2 * kPi * x / 53)) +
                   18 * std::sin(2 * kPi * (x + 0.7 * y) / 23);
  return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
}

// Owns the six images and both macroblock arrays; the two frame states only refer to them.
struct Pictures {
  CodecParams p{};
  Image ref, cur, h, v, hv, gmc;
  FrameState current{}, reference{};
  std::vector<Macroblock> cur_mbs, ref_mbs;

  Pictures(int width, int height) {
    p.width = width;
    p.height = height;
    // Partial macroblocks count as whole ones: a width of 50 gives 4. The edged size adds 64
    // samples on each side, so 64x48 becomes 192x176.
    p.mb_width = (width + 15) / 16;
    p.mb_height = (height + 15) / 16;
    p.edged_width = 16 * p.mb_width + 128;
    p.edged_height = 16 * p.mb_height + 128;
    for (Image* i : {&ref, &cur, &h, &v, &hv, &gmc}) image_create(i, p.edged_width, p.edged_height);
    cur_mbs.assign(size_t(p.mb_width) * p.mb_height, Macroblock{});
    ref_mbs.assign(cur_mbs.size(), Macroblock{});
    for (Macroblock& m : cur_mbs) m.quant = 4;
    // Raw pointers into the vectors: resizing cur_mbs or ref_mbs later would leave them dangling.
    current.macroblocks = cur_mbs.data();
    reference.macroblocks = ref_mbs.data();
    current.coding_type = 1;
    current.fcode = 1;
    current.vop_flags = QUOR_VOP_HALF_SAMPLE;
    current.motion_flags = QUOR_ME_ADVDIAMOND16 | QUOR_ME_HALFREFINE16;
  }
  ~Pictures() {
    // The marks must not outlast the planes, so they are lifted before the memory is released.
    unpoison();
    for (Image* i : {&ref, &cur, &h, &v, &hv, &gmc}) image_destroy(i, p.edged_width);
  }
  // A copy's frame states would still point into the source's macroblock arrays.
  Pictures(const Pictures&) = delete;
  Pictures& operator=(const Pictures&) = delete;

  int ew() const { return p.edged_width; }
  int cs() const { return p.edged_width / 2; }
  // (0, 0) is the first picture sample, and coordinates down to -64 reach the border. The
  // ptrdiff_t cast keeps the row offset signed and wide.
  uint8_t& Y(Image& i, int x, int y) { return i.y[ptrdiff_t(y) * ew() + x]; }
  uint8_t& U(Image& i, int x, int y) { return i.u[ptrdiff_t(y) * cs() + x]; }
  uint8_t& V(Image& i, int x, int y) { return i.v[ptrdiff_t(y) * cs() + x]; }

  // Reference from the texture (chroma from shifted copies), edges and half-sample planes.
  void make_reference(int rounding = 0, bool six_tap = false, double ox = 0, double oy = 0) {
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) Y(ref, x, y) = texture(x + ox, y + oy);
    for (int y = 0; y < p.height / 2; ++y)
      for (int x = 0; x < p.width / 2; ++x) {
        // The differing offsets and bases keep U and V apart, so swapped planes show up. Halving
        // leaves 15 to 113, hence U within 79 to 177 without overflow.
        U(ref, x, y) = texture(2 * x + 11 + ox, 2 * y + 5 + oy) / 2 + 64;
        V(ref, x, y) = texture(2 * x + 3 + ox, 2 * y + 17 + oy) / 2 + 40;
      }
    finish_reference(rounding, six_tap);
  }
  void finish_reference(int rounding = 0, bool six_tap = false) {
    // Edges come first, since the interpolation also reads border samples. After a manual change
    // to ref, the border and half-sample planes stay stale until this runs again.
    image_setedges(&ref, p.edged_width, p.edged_height, p.width, p.height, 64);
    image_interpolate(ref.y, h.y, v.y, hv.y, p.edged_width, p.edged_height, six_tap ? 1 : 0, rounding);
    current.rounding_type = rounding;
    reference.image = ref;
    current.image = cur;
  }
  void copy_reference_to_current() { image_copy(&cur, &ref, p.edged_width, p.height); }

  // Marks every half-sample plane sample that image_interpolate leaves uncomputed, so that a
  // read of it fails under the address sanitizer.
  void poison() {
#ifdef QUOR_TEST_POISON
    poison_band(true);
#endif
  }
  void unpoison() {
#ifdef QUOR_TEST_POISON
    poison_band(false);
#endif
  }

 private:
#ifdef QUOR_TEST_POISON
  bool poisoned_ = false;
  void poison_band(bool on) {
    // Makes repeated calls harmless, such as the destructor's unpoison after a test has already
    // lifted the marks.
    if (on == poisoned_) return;
    poisoned_ = on;
    // Sizes rounded up to whole macroblocks, not the picture size: the readable band is measured
    // from these.
    const int e = p.edged_width, aligned_w = e - 128, aligned_h = p.edged_height - 128;
    for (Image* i : {&h, &v, &hv}) {
      for (int r = -64; r < p.edged_height - 64; ++r) {
        // Rows count from the picture's top, and row points at the left end of the border, so
        // column x is row + 64 + x.
        uint8_t* row = i->y + ptrdiff_t(r) * e - 64;
        auto mark = [on](uint8_t* a, size_t n) {
          if (on) ASAN_POISON_MEMORY_REGION(a, n);
          else ASAN_UNPOISON_MEMORY_REGION(a, n);
        };
        // Rows more than 32 outside the aligned picture are marked in full.
        if (r < -32 || r >= aligned_h + 32) {
          mark(row, size_t(e));
        } else {
          mark(row, 32);
          // Leaves columns -32 to aligned_w + 31 readable: for a width of 64, offsets 32 to 159 of
          // the 192.
          mark(row + 64 + aligned_w + 32, 32);
        }
      }
    }
  }
#endif
};

}  // namespace motion_test
