/*
 * Compares calc_cbp with the reference calc_cbp_c on up to 4000 generated sets of six
 * 64-coefficient blocks, then benchmarks the two.
 */
#include "bitstream/cbp.h"
#include "checkkernels/checkkernels.h"

CHECK_GROUP(cbp) {
  using namespace quor;
  if (ck::want("calc_cbp", calc_cbp, calc_cbp_c)) {
    // The 2 spare bytes let the 768-byte array start one int16_t later on odd iterations and still
    // fit.
    ck::Guarded mem(6 * 64 * 2 + 2);
    for (int iter = 0; iter < 4000 && !ck::failed_current(); ++iter) {
      // Odd offsets too: the kernel makes no alignment assumption.
      int16_t* codes = reinterpret_cast<int16_t*>(mem.data() + 2 * (iter & 1));
      // Five kinds and two offsets share no factor, so ten iterations pair each kind with both
      // offsets. Kind 0 stays all zero.
      const int kind = iter % 5;
      for (int i = 0; i < 6 * 64; ++i) codes[i] = 0;
      if (kind == 1) ck::fill_random(codes, 6 * 64, -2048, 2047);
      if (kind == 2)  // a single level somewhere, DC included
        codes[ck::rand_int(0, 6 * 64 - 1)] = static_cast<int16_t>(ck::rand_int(0, 1) ? -1 : 1);
      if (kind == 3)
        for (int b = 0; b < 6; ++b) codes[b * 64] = -32768;  // DC only: pattern 0
      // About half the blocks get one non-DC level; the | 1 keeps it nonzero, turning a drawn 0
      // into 1.
      if (kind == 4)
        for (int b = 0; b < 6; ++b)
          if (ck::rand_int(0, 1)) codes[b * 64 + ck::rand_int(1, 63)] = static_cast<int16_t>(ck::rand_int(-32768, 32767) | 1);
      const uint32_t want = calc_cbp_c(codes), got = calc_cbp(codes);
      if (want != got) ck::fail("kind %d: %02x, reference %02x", kind, got, want);
    }
    if (!mem.guards_intact()) ck::fail("wrote outside the block");
    int16_t codes[6 * 64] = {};
    codes[2 * 64 + 63] = 1;
    uint32_t sink = 0;
    ck::bench([&] { sink += calc_cbp(codes); }, [&] { sink += calc_cbp_c(codes); });
    (void)sink;
  }
}
