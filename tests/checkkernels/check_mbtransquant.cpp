// Field DCT decision variants against the reference.
#include "checkkernels/checkkernels.h"
#include "quant/mbtransquant.h"

using namespace quor;

namespace {

// Four luminance blocks holding the 16x16 area line by line.
void set_line(int16_t* data, int r, int c, int v) {
  data[((r >> 3) * 2 + (c >> 3)) * 64 + (r & 7) * 8 + (c & 7)] = static_cast<int16_t>(v);
}

void make_area(int16_t* d, int kind) {
  switch (kind) {
    case 0: ck::fill_random(d, 256, 0, 255); break;           // intra samples
    case 1: ck::fill_random(d, 256, -255, 255); break;        // residuals
    case 2: ck::fill_random(d, 256, -32768, 32767); break;    // anything a 16-bit block holds
    case 3:                                                   // alternate extremes: largest sums
      for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) set_line(d, r, c, (r & 1) ? 32767 : -32768);
      break;
    case 4: {  // two-valued fields around the decision threshold
      const int a = ck::rand_int(0, 255), diff = ck::rand_int(0, 3);
      for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) set_line(d, r, c, (r & 1) ? a + diff : a);
      // a few disturbed samples move the sums across the threshold
      for (int k = ck::rand_int(0, 4); k > 0; --k) set_line(d, ck::rand_int(0, 15), ck::rand_int(0, 15), ck::rand_int(0, 255));
      break;
    }
    default:  // smooth ramp with noise
      for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) set_line(d, r, c, 8 * r + c + ck::rand_int(-3, 3));
  }
}

}  // namespace

CHECK_GROUP(mbtransquant) {
  if (ck::want("MBFieldTest", MBFieldTest, MBFieldTest_c)) {
    ck::Guarded mem(256 * 2 + 16);
    int fields = 0;
    for (int iter = 0; iter < 6000 && !ck::failed_current(); ++iter) {
      // Any even offset: the kernel makes no alignment assumption.
      int16_t* d = reinterpret_cast<int16_t*>(mem.data() + 2 * (iter % 8));
      const int kind = iter % 6;
      make_area(d, kind);
      const int want = MBFieldTest_c(d), got = MBFieldTest(d);
      fields += want;
      if (want != got) ck::fail("kind %d: %d, reference %d", kind, got, want);
    }
    if (fields == 0 || fields == 6000) ck::fail("inputs never reached one of the two decisions");
    if (!mem.guards_intact()) ck::fail("wrote outside the block");
    int16_t d[256];
    make_area(d, 1);
    int sink = 0;
    ck::bench([&] { sink += MBFieldTest(d); }, [&] { sink += MBFieldTest_c(d); });
    (void)sink;
  }
}
