// fdct / idct variants against fdct_int32 / idct_int32.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "checkkernels/checkkernels.h"
#include "dct/fdct.h"
#include "dct/idct.h"

using namespace quor;

namespace {

using Fn = void(int16_t*);

// Both transforms work in place, fn on a guarded copy and ref on a plain one, so the caller's
// block stays as it was for the message and for later calls. After a failure it returns at once,
// which lets loops without a failure test of their own run out without reporting more.
void compare(Fn* fn, Fn* ref, const int16_t* in, const char* what) {
  if (ck::failed_current()) return;
  ck::Guarded g(128);
  int16_t* v = reinterpret_cast<int16_t*>(g.data());
  int16_t r[64];
  std::memcpy(v, in, 128);
  std::memcpy(r, in, 128);
  fn(v);
  ref(r);
  if (!g.guards_intact()) return ck::fail("%s: wrote outside the block", what);
  for (int i = 0; i < 64; ++i)
    if (v[i] != r[i]) return ck::fail("%s: coefficient %d is %d, reference %d (input %d)", what, i, v[i], r[i], in[i]);
}

constexpr bool kSanitized = QUOR_CHECK_SANITIZED != 0;  // set by the build

// The idct_add variant (on pixels of one pattern) against its reference: only the pixels count.
// Under the sanitizers every fourth block of the inverse DCT's inputs is enough.
using AddFn = void(int16_t*, uint8_t*, int);
// Gives both functions equal copies of a pixel area and compares the whole area, so a write into
// the gaps between the 8-pixel rows shows as well. What is left in v and r is not compared.
void compare_add(AddFn* fn, AddFn* ref, const int16_t* in, const char* what) {
  static unsigned seen = 0;
  // seen advances only under the sanitizers, since && stops at a false kSanitized; there the
  // blocks 0, 4, 8 and so on are run.
  if (ck::failed_current() || (kSanitized && seen++ % 4 != 0)) return;
  constexpr int kStride = 24, kPatterns = 5;
  static uint8_t pixels[kPatterns][8 * kStride];
  static unsigned calls = 0;
  // The patterns are filled at the first call that gets this far. calls goes up in the memcpy
  // below, which both takes the patterns in turn and keeps this loop from running again.
  if (calls == 0)
    for (int k = 0; k < kPatterns; ++k) ck::fill_pixels(pixels[k], sizeof pixels[k], k);
  ck::Guarded pa(8 * kStride), pb(8 * kStride);
  std::memcpy(pa.data(), pixels[calls++ % kPatterns], 8 * kStride);
  std::memcpy(pb.data(), pa.data(), 8 * kStride);
  int16_t v[64], r[64];
  std::memcpy(v, in, 128);
  std::memcpy(r, in, 128);
  // The block starts at column 4 of each 24-byte row, which leaves 4 bytes before it and 12 after
  // it.
  fn(v, pa.data() + 4, kStride);
  ref(r, pb.data() + 4, kStride);
  if (!pa.guards_intact()) return ck::fail("%s: wrote outside the pixels", what);
  // The reported index counts over the area, not the block: 53 = 2 * 24 + 5 is row 2, and column 1
  // of the block.
  for (int i = 0; i < 8 * kStride; ++i)
    if (pa.data()[i] != pb.data()[i])
      return ck::fail("%s: pixel %d is %d, reference %d", what, i, pa.data()[i], pb.data()[i]);
}

// Blocks that drive one basis function to its extreme: +-a by the sign of the cosine pattern.
template <class Visit>
void basis_extremes(Visit visit, int a, int offset) {
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v)
      for (int neg = 0; neg < 2; ++neg) {
        int16_t b[64];
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            // sign of cos((2x+1)u pi/16) cos((2y+1)v pi/16) without floating point: via the
            // half-period index of the cosine argument
            const int px = ((2 * x + 1) * u + 8) / 16 % 2, py = ((2 * y + 1) * v + 8) / 16 % 2;
            // px is 1 where the horizontal cosine is negative. For u = 1, x = 3 gives (7 + 8) / 16
            // = 0 and x = 4 gives (9 + 8) / 16 = 1, so the sign changes in the middle of the row.
            // The exclusive or multiplies the two signs, and neg flips the whole block.
            const int s = (px ^ py ^ neg) ? -1 : 1;
            b[8 * y + x] = static_cast<int16_t>(offset + s * a);
          }
        visit(b, "basis extreme");
      }
}

// Every input class of the inverse DCT checks: visit(block, what) for each block.
template <class Visit>
void idct_inputs(Visit visit) {
  // One buffer serves all the classes. A visitor must copy the block if it wants to change it, and
  // each class must clear or rewrite what the one before left.
  int16_t b[64];
  for (int n = 0; n < 100000 && !ck::failed_current(); ++n) {
    ck::fill_random(b, 64, -2048, 2047);
    visit(b, "random full range");
    // sparse blocks, as after quantization: exercise the zero-row paths
    std::memset(b, 0, sizeof b);
    // A count of 0 leaves the block all zero, and repeated positions can leave fewer coefficients
    // than count.
    const int count = ck::rand_int(0, 6);
    for (int j = 0; j < count; ++j) b[ck::rand_int(0, 63)] = static_cast<int16_t>(ck::rand_int(-300, 300));
    visit(b, "sparse");
    // only the first rows coded: the zero-row paths that skip whole row pairs
    std::memset(b, 0, sizeof b);
    // Fills rows 0 up to at most 4; the rows below keep the zeros of the memset.
    ck::fill_random(b, 8 * ck::rand_int(1, 5), -2048, 2047);
    visit(b, "first rows only");
    ck::fill_random(b, 64, -384, 383);
    visit(b, "random small");
  }
  // 2048 is one above the range of the random blocks. In the alternating blocks -2048 also brings
  // it in, as -v at the odd positions.
  for (int v : {-2048, -1, 0, 1, 2047, 2048}) {
    for (auto& x : b) x = static_cast<int16_t>(v);
    visit(b, "flat");
    for (int i = 0; i < 64; ++i) b[i] = static_cast<int16_t>(i & 1 ? -v : v);
    visit(b, "alternating");
  }
  basis_extremes(visit, 2048, 0);
  for (int pos = 0; pos < 64; ++pos)
    for (int v : {-2048, -4, -1, 1, 4, 2047}) {
      std::memset(b, 0, sizeof b);
      b[pos] = static_cast<int16_t>(v);
      visit(b, "single coefficient");
    }
  for (int dc = -2048; dc <= 2047 && !ck::failed_current(); ++dc) {  // every DC, alone and with one AC
    std::memset(b, 0, sizeof b);
    b[0] = static_cast<int16_t>(dc);
    visit(b, "dc only");
    // Position 9 is row 1, column 1: the block is no longer DC only, while row 0 still holds
    // nothing but DC.
    b[9] = 3;
    visit(b, "dc and one ac");
  }
  for (int n = 0; n < 20000 && !ck::failed_current(); ++n) {  // extremes only
    for (auto& x : b) x = static_cast<int16_t>(ck::rand_int(0, 1) ? 2047 : -2048);
    visit(b, "random extremes");
  }
  // Row-pass outputs around +-4095, where variants may change their column arithmetic.
  auto row_peak = [](const int16_t* blk) {
    // Runs only the row pass, on a copy, and returns the largest magnitude among its 64 outputs.
    // Each row goes with its own table and rounding constant.
    int16_t t[64];
    std::memcpy(t, blk, sizeof t);
    int peak = 0;
    for (int r = 0; r < 8; ++r) {
      Idct_Row(t + 8 * r, idct_row_tables[r], idct_row_rounders[r]);
      for (int c = 0; c < 8; ++c) peak = std::max(peak, std::abs(int(t[8 * r + c])));
    }
    return peak;
  };
  // With only the first coefficient of a row set, the peak depends on x0 and r alone, so trying
  // every x0 finds the values whose row output lands close to 4095 on either sign.
  for (int r = 0; r < 8 && !ck::failed_current(); ++r)
    for (int x0 = -2048; x0 <= 2047; ++x0) {
      std::memset(b, 0, sizeof b);
      b[8 * r] = static_cast<int16_t>(x0);
      const int peak = row_peak(b);
      if (peak < 4088 || peak > 4104) continue;
      visit(b, "one row near the column-pass switch");
      // The other rows get small values so that the columns are no longer fed by a single row. The
      // peak is not measured again after this.
      for (int j = 0; j < 64; ++j)
        if (j / 8 != r) b[j] = static_cast<int16_t>(ck::rand_int(-40, 40));
      visit(b, "one row near the column-pass switch, others small");
    }
  // Two limits apply: at most 20000 blocks are visited, and at most 400000 are drawn, so the loop
  // ends even if few peaks fall between 3900 and 4300.
  for (int n = 0, found = 0; n < 400000 && found < 20000 && !ck::failed_current(); ++n) {
    // A new amplitude for every draw spreads the peaks, so that blocks from below and above the
    // switch can pass the filter.
    const int range = ck::rand_int(200, 1200);
    ck::fill_random(b, 64, -range, range);
    const int peak = row_peak(b);
    if (peak < 3900 || peak > 4300) continue;
    ++found;
    visit(b, "random near the column-pass switch");
  }
}

}  // namespace

CHECK_GROUP(dct) {
  if (ck::want("fdct", fdct, fdct_int32)) {
    int16_t b[64];
    for (int n = 0; n < 100000 && !ck::failed_current(); ++n) {
      ck::fill_random(b, 64, -255, 255);
      compare(fdct, fdct_int32, b, "random residuals");
      ck::fill_random(b, 64, 0, 255);
      compare(fdct, fdct_int32, b, "random samples");
    }
    for (int v : {-255, -1, 0, 1, 128, 255}) {
      for (auto& x : b) x = static_cast<int16_t>(v);
      compare(fdct, fdct_int32, b, "flat");
    }
    // basis_extremes() hands over only a block and a name, so the lambda supplies the pair of
    // functions to compare.
    auto fdct_visit = [](const int16_t* blk, const char* what) { compare(fdct, fdct_int32, blk, what); };
    basis_extremes(fdct_visit, 255, 0);
    basis_extremes(fdct_visit, 127, 128);  // 1..255 pixels
    for (int n = 0; n < 20000 && !ck::failed_current(); ++n) {  // +-255 only
      for (auto& x : b) x = static_cast<int16_t>(ck::rand_int(0, 1) ? 255 : -255);
      compare(fdct, fdct_int32, b, "random +-255");
    }
    int16_t pool[16][64];
    for (auto& p : pool) ck::fill_random(p, 64, -255, 255);
    int16_t work[64];
    unsigned k = 0;
    // The transform overwrites its input, so every timed call first copies a block; without that
    // it would transform its own output. The copy is part of both timings, and both lambdas step
    // through the 16 pool blocks with the same k.
    ck::bench([&] { std::memcpy(work, pool[k++ & 15], 128); fdct(work); },
              [&] { std::memcpy(work, pool[k++ & 15], 128); fdct_int32(work); });
  }

  if (ck::want("fdct2", fdct2, fdct2_int32)) {
    // Each block of the pair as the single transform makes it, the two never mixed.
    ck::Guarded ga(128), gb(128);
    int16_t* a = reinterpret_cast<int16_t*>(ga.data());
    int16_t* b = reinterpret_cast<int16_t*>(gb.data());
    int16_t ra[64], rb[64];
    for (int n = 0; n < 50000 && !ck::failed_current(); ++n) {
      // Even n draws residuals from -255 to 255, odd n samples from 0 to 255.
      const int lo = n & 1 ? 0 : -255;
      ck::fill_random(a, 64, lo, 255);
      // Every seventh pair puts a block of pure extremes next to an ordinary one, so the two
      // blocks differ strongly in size of values.
      if (n % 7 == 0) {
        for (int i = 0; i < 64; ++i) b[i] = static_cast<int16_t>(ck::rand_int(0, 1) ? 255 : -255);
      } else {
        ck::fill_random(b, 64, lo, 255);
      }
      std::memcpy(ra, a, 128);
      std::memcpy(rb, b, 128);
      fdct2(a, b);
      // The expected result comes from two calls of the single transform, not from fdct2_int32,
      // which serves only the timing below.
      fdct_int32(ra);
      fdct_int32(rb);
      if (std::memcmp(a, ra, 128) || std::memcmp(b, rb, 128) || !ga.guards_intact() || !gb.guards_intact())
        ck::fail("pair %d differs from two single transforms", n);
    }
    int16_t pool[16][64];
    for (auto& p : pool) ck::fill_random(p, 64, -255, 255);
    int16_t w0[64], w1[64];
    unsigned k = 0;
    // k advances twice per call, so w0 gets the even pool blocks and w1 the odd ones.
    ck::bench([&] { std::memcpy(w0, pool[k++ & 15], 128); std::memcpy(w1, pool[k++ & 15], 128); fdct2(w0, w1); },
              [&] { std::memcpy(w0, pool[k++ & 15], 128); std::memcpy(w1, pool[k++ & 15], 128); fdct2_int32(w0, w1); });
  }

  if (ck::want("idct", idct, idct_int32)) {
    idct_inputs([](const int16_t* blk, const char* what) { compare(idct, idct_int32, blk, what); });
    int16_t pool[16][64];
    for (auto& p : pool) ck::fill_random(p, 64, -512, 511);
    int16_t work[64];
    unsigned k = 0;
    ck::bench([&] { std::memcpy(work, pool[k++ & 15], 128); idct(work); },
              [&] { std::memcpy(work, pool[k++ & 15], 128); idct_int32(work); });
  }
  // The accurate transform: the same input classes, and any 16-bit input, where its sums wrap and
  // the high parts of the row results saturate.
  auto any16 = [](auto visit) {
    // Only the two accurate transforms are given these blocks; idct and idct_add are checked on
    // idct_inputs() alone. The visitor is a parameter so that both can share the generator.
    int16_t b[64];
    for (int n = 0; n < 20000 && !ck::failed_current(); ++n) {
      ck::fill_random(b, 64, -32768, 32767);
      visit(b, "random 16-bit");
      for (auto& x : b) x = static_cast<int16_t>(ck::rand_int(0, 1) ? 32767 : -32768);
      visit(b, "random 16-bit extremes");
      std::memset(b, 0, sizeof b);
      ck::fill_random(b, 8 * ck::rand_int(1, 5), -32768, 32767);
      visit(b, "first rows only, 16-bit");
    }
  };
  if (ck::want("idct_accurate", idct_accurate, idct_accurate_c)) {
    auto visit = [](const int16_t* blk, const char* what) { compare(idct_accurate, idct_accurate_c, blk, what); };
    idct_inputs(visit);
    any16(visit);
    int16_t pool[16][64];
    for (auto& p : pool) ck::fill_random(p, 64, -512, 511);
    int16_t work[64];
    unsigned k = 0;
    ck::bench([&] { std::memcpy(work, pool[k++ & 15], 128); idct_accurate(work); },
              [&] { std::memcpy(work, pool[k++ & 15], 128); idct_accurate_c(work); });
  }
  if (ck::want("idct_accurate_add", idct_accurate_add, idct_accurate_add_c)) {
    // Kept in a variable because it goes to both idct_inputs() and any16().
    auto visit = [](const int16_t* blk, const char* what) {
      compare_add(idct_accurate_add, idct_accurate_add_c, blk, what);
    };
    idct_inputs(visit);
    any16(visit);
    int16_t pool[16][64];
    for (auto& p : pool) ck::fill_random(p, 64, -512, 511);
    int16_t work[64];
    uint8_t pixels[8 * 16];
    ck::fill_pixels(pixels, sizeof pixels, 0);
    unsigned k = 0;
    // Only the coefficients are renewed for each call. The pixels are not refilled, so a call
    // works on what earlier calls, of either function, left there.
    ck::bench([&] { std::memcpy(work, pool[k++ & 15], 128); idct_accurate_add(work, pixels, 16); },
              [&] { std::memcpy(work, pool[k++ & 15], 128); idct_accurate_add_c(work, pixels, 16); });
  }
  if (ck::want("idct_add", idct_add, idct_add_c)) {
    idct_inputs([](const int16_t* blk, const char* what) { compare_add(idct_add, idct_add_c, blk, what); });
    int16_t pool[16][64];
    for (auto& p : pool) ck::fill_random(p, 64, -512, 511);
    int16_t work[64];
    uint8_t pixels[8 * 16];
    ck::fill_pixels(pixels, sizeof pixels, 0);
    unsigned k = 0;
    ck::bench([&] { std::memcpy(work, pool[k++ & 15], 128); idct_add(work, pixels, 16); },
              [&] { std::memcpy(work, pool[k++ & 15], 128); idct_add_c(work, pixels, 16); });
  }
}
