/*
 * Compares the active SSIM kernels with the C versions: lum_8x8 by its return value and consim by
 * its three outputs. Both read 8x8 blocks at random offsets in guarded buffers that are refilled
 * for each trial. consim also takes the two results of lum_8x8 as input, so its check computes
 * them first.
 */
#include "checkkernels/checkkernels.h"
#include "pixel/ssim.h"

using namespace quor;

namespace {

constexpr int kStrides[] = {8, 9, 16, 31, 64, 353};
// Eight rows at the widest stride plus 64 bytes, which cover the offset of up to 15: the last
// sample is at 15 + 7 * 353 + 7 = 2493 of 2888.
constexpr size_t kPix = 8 * 353 + 64;

}  // namespace

CHECK_GROUP(ssim) {
  // A copy taken once, so the comparison and the benchmark use the same functions throughout the
  // group.
  const SsimKernels k = ssim_kernels;
  ck::Guarded o(kPix), c(kPix);
  if (ck::want("lum_8x8", k.lum_8x8, lum_8x8_c)) {
    for (int pattern = 0; pattern < 5 && !ck::failed_current(); ++pattern)
      for (int stride : kStrides)
        for (int trial = 0; trial < 20 && !ck::failed_current(); ++trial) {
          ck::fill_pixels(o.data(), kPix, pattern);
          const int off = ck::rand_int(0, 15);
          const int a = k.lum_8x8(o.data() + off, stride), b = lum_8x8_c(o.data() + off, stride);
          if (a != b) ck::fail("%d != %d (pattern %d, stride %d)", a, b, pattern, stride);
        }
    ck::fill_pixels(o.data(), kPix, 0);
    int sink = 0;
    ck::bench([&] { sink += k.lum_8x8(o.data() + 3, 64); }, [&] { sink += lum_8x8_c(o.data() + 3, 64); });
    (void)sink;
  }
  if (ck::want("consim", k.consim, consim_c)) {
    for (int pattern = 0; pattern < 5 && !ck::failed_current(); ++pattern)
      for (int stride : kStrides)
        for (int trial = 0; trial < 20 && !ck::failed_current(); ++trial) {
          ck::fill_pixels(o.data(), kPix, pattern);
          // The reconstruction at the opposite extreme too, so that covariances turn negative.
          ck::fill_pixels(c.data(), kPix, pattern == 1 ? 2 : pattern == 2 ? 1 : pattern);
          const int off = ck::rand_int(0, 15);
          const uint8_t *po = o.data() + off, *pc = c.data() + off;
          // Both luminances come from the reference, so an error in the lum_8x8 variant does not
          // show up as a consim failure.
          const int lo = lum_8x8_c(po, stride), lc = lum_8x8_c(pc, stride);
          int a[3], b[3];
          k.consim(po, pc, stride, lo, lc, &a[0], &a[1], &a[2]);
          consim_c(po, pc, stride, lo, lc, &b[0], &b[1], &b[2]);
          if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2])
            ck::fail("%d %d %d != %d %d %d (pattern %d, stride %d)", a[0], a[1], a[2], b[0], b[1], b[2], pattern,
                     stride);
        }
    ck::fill_pixels(o.data(), kPix, 0);
    ck::fill_pixels(c.data(), kPix, 0);
    int v[3];
    // Fixed luminances keep the cost of lum_8x8 out of the timing.
    ck::bench([&] { k.consim(o.data(), c.data(), 64, 8000, 8100, &v[0], &v[1], &v[2]); },
              [&] { consim_c(o.data(), c.data(), 64, 8000, 8100, &v[0], &v[1], &v[2]); });
  }
}
