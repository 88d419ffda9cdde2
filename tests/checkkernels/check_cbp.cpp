/*
 * Compares the variants of two coefficient scans, one over six blocks and one over a single block,
 * with their C references. Each iteration clears the input, fills it by a pattern taken from the
 * iteration number and requires equal masks; the loop ends at the first failure. The guards are
 * tested once per kernel, after its loop, and a timing run on a fixed sparse input follows.
 */
#include "bitstream/cbp.h"
#include "checkkernels/checkkernels.h"

CHECK_GROUP(cbp) {
  using namespace quor;
  if (ck::want("calc_cbp", calc_cbp, calc_cbp_c)) {
    // Six blocks of 64 two-byte levels, plus 2 bytes so that odd iterations can start one element
    // later.
    ck::Guarded mem(6 * 64 * 2 + 2);
    for (int iter = 0; iter < 4000 && !ck::failed_current(); ++iter) {
      // Odd offsets too: the kernel makes no alignment assumption.
      int16_t* codes = reinterpret_cast<int16_t*>(mem.data() + 2 * (iter & 1));
      const int kind = iter % 5;
      for (int i = 0; i < 6 * 64; ++i) codes[i] = 0;
      if (kind == 1) ck::fill_random(codes, 6 * 64, -2048, 2047);
      if (kind == 2)  // a single level somewhere, DC included
        codes[ck::rand_int(0, 6 * 64 - 1)] = static_cast<int16_t>(ck::rand_int(0, 1) ? -1 : 1);
      if (kind == 3)
        for (int b = 0; b < 6; ++b) codes[b * 64] = -32768;  // DC only: pattern 0
      // The | 1 makes a level odd and so never zero, and an index from 1 to 63 leaves DC at zero.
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
  if (ck::want("nonzero_mask", nonzero_mask, nonzero_mask_c)) {
    ck::Guarded mem(64 * 2 + 2);
    for (int iter = 0; iter < 20000 && !ck::failed_current(); ++iter) {
      int16_t* levels = reinterpret_cast<int16_t*>(mem.data() + 2 * (iter & 1));
      const int kind = iter % 4;
      for (int i = 0; i < 64; ++i) levels[i] = 0;
      if (kind == 1) ck::fill_random(levels, 64, -2048, 2047);
      // -32768 is 0x8000, whose low byte is zero, so narrowing by truncation would miss it.
      // Positions may repeat, leaving fewer than n levels.
      if (kind == 2)  // a few levels, the extremes among them
        for (int n = ck::rand_int(1, 6); n > 0; --n)
          levels[ck::rand_int(0, 63)] = static_cast<int16_t>(ck::rand_int(0, 2) == 0 ? -32768 : ck::rand_int(0, 1) ? 1 : -1);
      if (kind == 3)
        for (int i = 0; i < 64; ++i) levels[i] = static_cast<int16_t>(ck::rand_int(0, 3) ? 0 : ck::rand_int(-2, 2));
      const uint64_t want = nonzero_mask_c(levels), got = nonzero_mask(levels);
      if (want != got)
        ck::fail("kind %d: %016llx, reference %016llx", kind, (unsigned long long)got, (unsigned long long)want);
    }
    if (!mem.guards_intact()) ck::fail("wrote outside the block");
    int16_t levels[64] = {};
    levels[5] = 1;
    levels[63] = -3;
    uint64_t sink = 0;
    ck::bench([&] { sink += nonzero_mask(levels); }, [&] { sink += nonzero_mask_c(levels); });
    (void)sink;
  }
}
