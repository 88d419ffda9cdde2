/*
 * Compares the selected SAD, deviation, squared-error and block-sum kernels with their C
 * references, output arrays included. Pixel kernels other than sad32v run through over_pixels(),
 * which refills a Pix for each trial; coefficient kernels run through over_coeffs(), which refills
 * two shared 16-bit buffers over given value ranges. For each kernel want() comes first, as it
 * skips what needs no check and sets the name used by fail() and bench(). sad16 is the exception
 * to plain equality, because its reference may stop early at a threshold.
 */
#include <cstring>

#include "checkkernels/checkkernels.h"
#include "pixel/sad.h"

using namespace quor;

namespace {

// lo ... hi at random, all 0, all lo / hi, and random ends.
void fill_coeffs(int16_t* p, size_t n, int pattern, int lo, int hi) {
  for (size_t i = 0; i < n; ++i) {
    switch (pattern) {
      case 0: p[i] = static_cast<int16_t>(ck::rand_int(lo, hi)); break;
      case 1: p[i] = 0; break;
      case 2: p[i] = static_cast<int16_t>((i & 1) ? hi : lo); break;
      default: p[i] = static_cast<int16_t>((ck::rng()() & 1) ? hi : lo); break;
    }
  }
}

constexpr int kStrides[] = {16, 17, 32, 33, 64, 353};
// Room for the largest stride: a 16x16 block at offset 15 ends at byte 15 * 353 + 15 + 15 = 5325
// of 6065.
constexpr size_t kPix = 17 * 353 + 64;
// Patterns 0 to 3 exist in both fill_coeffs() and fill_pixels(). With six strides, over_pixels()
// makes 4 * 6 * 30 = 720 calls if nothing fails.
constexpr int kPatterns = 4, kTrials = 30;

struct Pix {
  ck::Guarded cur{kPix}, r1{kPix}, r2{kPix};
  void fill(int pattern) {
    ck::fill_pixels(cur.data(), kPix, pattern);
    // The references take the opposite extreme for all-0 / all-255, so SADs reach their maximum.
    ck::fill_pixels(r1.data(), kPix, pattern == 1 ? 2 : pattern == 2 ? 1 : pattern);
    ck::fill_pixels(r2.data(), kPix, pattern == 1 ? 2 : pattern == 2 ? 1 : pattern);
  }
};

// Calls check(pix, offset, stride) over every pattern, stride and trial until a failure.
template <class Check>
void over_pixels(Check check) {
  Pix p;
  for (int pattern = 0; pattern < kPatterns && !ck::failed_current(); ++pattern)
    for (int stride : kStrides)
      for (int trial = 0; trial < kTrials && !ck::failed_current(); ++trial) {
        p.fill(pattern);
        check(p, ck::rand_int(0, 15), stride, pattern);
      }
}

void check_sadbi(const char* name, SadBiFn* fn, SadBiFn* ref) {
  if (!ck::want(name, fn, ref)) return;
  over_pixels([&](Pix& p, int o, int s, int pattern) {
    uint32_t a = fn(p.cur.data() + o, p.r1.data() + o, p.r2.data() + o, s);
    uint32_t b = ref(p.cur.data() + o, p.r1.data() + o, p.r2.data() + o, s);
    if (a != b) ck::fail("%u != %u (pattern %d, stride %d)", a, b, pattern, s);
  });
  Pix p;
  p.fill(0);
  // Collects the results so that the timed calls have a use. It may wrap, which is defined for
  // unsigned values, and the total is not read.
  uint32_t sink = 0;
  ck::bench([&] { sink += fn(p.cur.data(), p.r1.data() + 1, p.r2.data() + 3, 64); },
            [&] { sink += ref(p.cur.data(), p.r1.data() + 1, p.r2.data() + 3, 64); });
  (void)sink;
}

}  // namespace

CHECK_GROUP(sad) {
  if (ck::want("sad16", sad16, sad16_c)) {
    over_pixels([](Pix& p, int o, int s, int pattern) {
      const uint8_t* c = p.cur.data() + o;
      const uint8_t* r = p.r1.data() + o;
      const uint32_t full = sad16_c(c, r, s, kSadNoStop);
      uint32_t a = sad16(c, r, s, kSadNoStop);
      if (a != full) ck::fail("%u != %u (pattern %d, stride %d)", a, full, pattern, s);
      // With any threshold, the variant's full sum keeps the callers' contract with the reference.
      const uint32_t best = static_cast<uint32_t>(ck::rand_int(0, 70000));
      a = sad16(c, r, s, best);
      const uint32_t b = sad16_c(c, r, s, best);
      // The variant must return the full sum whatever the threshold. The reference has to be exact
      // only when that sum is below best; otherwise a partial sum will do as long as it is not
      // below best. With full 1000 and best 600, a reference result of 640 is accepted and 500
      // fails.
      if (a != full || (full < best && b != full) || (full >= best && b < best))
        ck::fail("threshold %u: %u vs reference %u (full %u)", best, a, b, full);
    });
    Pix p;
    p.fill(0);
    uint32_t sink = 0;
    ck::bench([&] { sink += sad16(p.cur.data(), p.r1.data() + 1, 64, kSadNoStop); },
              [&] { sink += sad16_c(p.cur.data(), p.r1.data() + 1, 64, kSadNoStop); });
    (void)sink;
  }
  if (ck::want("sad8", sad8, sad8_c)) {
    over_pixels([](Pix& p, int o, int s, int pattern) {
      uint32_t a = sad8(p.cur.data() + o, p.r1.data() + o, s), b = sad8_c(p.cur.data() + o, p.r1.data() + o, s);
      if (a != b) ck::fail("%u != %u (pattern %d, stride %d)", a, b, pattern, s);
    });
    Pix p;
    p.fill(0);
    uint32_t sink = 0;
    ck::bench([&] { sink += sad8(p.cur.data(), p.r1.data() + 1, 64); },
              [&] { sink += sad8_c(p.cur.data(), p.r1.data() + 1, 64); });
    (void)sink;
  }
  check_sadbi("sad16bi", sad16bi, sad16bi_c);
  check_sadbi("sad8bi", sad8bi, sad8bi_c);
  if (ck::want("dev16", dev16, dev16_c)) {
    over_pixels([](Pix& p, int o, int s, int pattern) {
      uint32_t a = dev16(p.cur.data() + o, s), b = dev16_c(p.cur.data() + o, s);
      if (a != b) ck::fail("%u != %u (pattern %d, stride %d)", a, b, pattern, s);
    });
    Pix p;
    p.fill(0);
    uint32_t sink = 0;
    ck::bench([&] { sink += dev16(p.cur.data() + 1, 64); }, [&] { sink += dev16_c(p.cur.data() + 1, 64); });
    (void)sink;
  }
  if (ck::want("sad16v", sad16v, sad16v_c)) {
    over_pixels([](Pix& p, int o, int s, int pattern) {
      // The two arrays start with different values, so an entry that both functions leave
      // unwritten fails the comparison instead of matching by chance.
      int32_t qa[4] = {-1, -1, -1, -1}, qb[4] = {-2, -2, -2, -2};
      uint32_t a = sad16v(p.cur.data() + o, p.r1.data() + o, s, qa);
      uint32_t b = sad16v_c(p.cur.data() + o, p.r1.data() + o, s, qb);
      if (a != b || std::memcmp(qa, qb, sizeof qa) != 0) ck::fail("differs (pattern %d, stride %d)", pattern, s);
    });
    Pix p;
    p.fill(0);
    uint32_t sink = 0;
    int32_t q[4];
    ck::bench([&] { sink += sad16v(p.cur.data(), p.r1.data() + 1, 64, q); },
              [&] { sink += sad16v_c(p.cur.data(), p.r1.data() + 1, 64, q); });
    (void)sink;
  }
  if (ck::want("sad32v", sad32v, sad32v_c)) {
    // 31 rows of at most 64 bytes and 32 columns from an offset below 32.
    ck::Guarded cur{64 * 32 + 64}, ref{64 * 32 + 64};
    for (int pattern = 0; pattern < kPatterns && !ck::failed_current(); ++pattern)
      for (int stride : {32, 33, 48, 64})
        for (int trial = 0; trial < kTrials && !ck::failed_current(); ++trial) {
          ck::fill_pixels(cur.data(), cur.size(), pattern);
          ck::fill_pixels(ref.data(), ref.size(), pattern == 1 ? 2 : pattern == 2 ? 1 : pattern);
          // Offset 31 with stride 64 puts the last sample at 31 * 64 + 31 + 31 = 2046, inside the
          // 2112 bytes.
          const int o = ck::rand_int(0, 31);
          int32_t qa[4] = {-1, -1, -1, -1}, qb[4] = {-2, -2, -2, -2};
          uint32_t a = sad32v(cur.data() + o, ref.data() + o, stride, qa);
          uint32_t b = sad32v_c(cur.data() + o, ref.data() + o, stride, qb);
          if (a != b || std::memcmp(qa, qb, sizeof qa) != 0) ck::fail("differs (pattern %d, stride %d)", pattern, stride);
        }
    uint32_t sink = 0;
    int32_t q[4];
    ck::bench([&] { sink += sad32v(cur.data(), ref.data() + 1, 32, q); },
              [&] { sink += sad32v_c(cur.data(), ref.data() + 1, 32, q); });
    (void)sink;
  }
  if (ck::want("sse8_8bit", sse8_8bit, sse8_8bit_c)) {
    over_pixels([](Pix& p, int o, int s, int pattern) {
      uint32_t a = sse8_8bit(p.cur.data() + o, p.r1.data() + o, s);
      uint32_t b = sse8_8bit_c(p.cur.data() + o, p.r1.data() + o, s);
      if (a != b) ck::fail("%u != %u (pattern %d, stride %d)", a, b, pattern, s);
    });
    Pix p;
    p.fill(0);
    uint32_t sink = 0;
    ck::bench([&] { sink += sse8_8bit(p.cur.data(), p.r1.data() + 1, 64); },
              [&] { sink += sse8_8bit_c(p.cur.data(), p.r1.data() + 1, 64); });
    (void)sink;
  }

  // 16-bit inputs: the full 16-bit range for the plain squared error, the coefficient range
  // for the weighted kernels.
  ck::Guarded ga(8 * 40 * 2 + 64), gb(8 * 40 * 2 + 64);
  // Two bytes in, the pointer still suits int16_t but is off a 16-byte boundary whenever data()
  // lies on one, so a kernel that relies on aligned input is put to the test.
  int16_t* A = reinterpret_cast<int16_t*>(ga.data() + 2);
  int16_t* B = reinterpret_cast<int16_t*>(gb.data() + 2);
  struct Range {
    int lo, hi;
  };
  // Fills A and B anew before each call of check, which reaches them by capture; the range goes
  // along so that a failure can print one of its ends.
  auto over_coeffs = [&](std::initializer_list<Range> ranges, auto check) {
    for (Range rg : ranges)
      for (int pattern = 0; pattern < kPatterns && !ck::failed_current(); ++pattern)
        for (int trial = 0; trial < 200 && !ck::failed_current(); ++trial) {
          fill_coeffs(A, 8 * 40, pattern, rg.lo, rg.hi);
          fill_coeffs(B, 8 * 40, pattern == 2 ? 3 : pattern, rg.lo, rg.hi);
          // A alternates lo and hi here, so B becomes hi and lo: with -255 ... 255 the differences
          // are -510 and 510 in turn.
          if (pattern == 2)  // opposite ends: the largest differences
            for (int i = 0; i < 8 * 40; ++i) B[i] = static_cast<int16_t>(A[i] == rg.lo ? rg.hi : rg.lo);
          check(pattern, rg);
        }
  };
  if (ck::want("sse8_16bit", sse8_16bit, sse8_16bit_c)) {
    // In the full range a difference can be 65535, and two such squares already pass 32 bits, so
    // the results have to agree there as well.
    over_coeffs({{-32768, 32767}, {-2048, 2047}, {-255, 255}}, [&](int pattern, Range rg) {
      // The stride counts bytes: 16 packs rows of eight coefficients, 80 spreads the 320
      // coefficients over eight rows, and 18 and 34 shift each row by two more bytes against
      // 16-byte alignment.
      for (int stride : {16, 18, 34, 80}) {
        uint32_t a = sse8_16bit(A, B, stride), b = sse8_16bit_c(A, B, stride);
        if (a != b) ck::fail("%u != %u (pattern %d, range %d, stride %d)", a, b, pattern, rg.hi, stride);
      }
    });
    uint32_t sink = 0;
    ck::bench([&] { sink += sse8_16bit(A, B, 16); }, [&] { sink += sse8_16bit_c(A, B, 16); });
    (void)sink;
  }
  if (ck::want("sseh8_16bit", sseh8_16bit, sseh8_16bit_c)) {
    over_coeffs({{-2048, 2047}, {-32768, 32767}, {-64, 64}}, [&](int pattern, Range rg) {
      for (uint32_t mask : {0u, 1u, 100u, 400u, 4000u, 65535u, static_cast<uint32_t>(ck::rand_int(0, 65535))}) {
        uint32_t a = sseh8_16bit(A, B, static_cast<uint16_t>(mask));
        uint32_t b = sseh8_16bit_c(A, B, static_cast<uint16_t>(mask));
        if (a != b) ck::fail("%u != %u (pattern %d, range %d, mask %u)", a, b, pattern, rg.hi, mask);
      }
    });
    uint32_t sink = 0;
    ck::bench([&] { sink += sseh8_16bit(A, B, 300); }, [&] { sink += sseh8_16bit_c(A, B, 300); });
    (void)sink;
  }
  if (ck::want("coeff8_energy", coeff8_energy, coeff8_energy_c)) {
    // 2048 lies one past the top of the signed 12-bit range, so the first range tests a value that
    // the second can't hold.
    over_coeffs({{-2048, 2048}, {-2048, 2047}, {-100, 100}}, [&](int pattern, Range rg) {
      uint32_t a = coeff8_energy(A), b = coeff8_energy_c(A);
      if (a != b) ck::fail("%u != %u (pattern %d, range %d)", a, b, pattern, rg.hi);
    });
    uint32_t sink = 0;
    ck::bench([&] { sink += coeff8_energy(A); }, [&] { sink += coeff8_energy_c(A); });
    (void)sink;
  }
  if (ck::want("square_sum8", square_sum8, square_sum8_c)) {
    // The second range has equal ends, so patterns 0, 2 and 3 all give -32768. Its square is 2^30,
    // and adding two of them gives 2^31, one more than a signed 32-bit integer holds.
    over_coeffs({{-32768, 32767}, {-32768, -32768}, {-255, 255}}, [&](int pattern, Range rg) {
      uint32_t a = square_sum8(A), b = square_sum8_c(A);
      if (a != b) ck::fail("%u != %u (pattern %d, range %d)", a, b, pattern, rg.lo);
    });
    uint32_t sink = 0;
    ck::bench([&] { sink += square_sum8(A); }, [&] { sink += square_sum8_c(A); });
    (void)sink;
  }
  if (ck::want("blocksum8", blocksum8, blocksum8_c)) {
    over_pixels([](Pix& p, int o, int s, int pattern) {
      // As with sad16v, different starting values expose outputs that are not written.
      uint16_t sa[4] = {1, 1, 1, 1}, sb[4] = {2, 2, 2, 2};
      uint32_t qa[4] = {1, 1, 1, 1}, qb[4] = {2, 2, 2, 2};
      uint32_t a = blocksum8(p.cur.data() + o, s, sa, qa), b = blocksum8_c(p.cur.data() + o, s, sb, qb);
      if (a != b || std::memcmp(sa, sb, sizeof sa) || std::memcmp(qa, qb, sizeof qa))
        ck::fail("differs (pattern %d, stride %d)", pattern, s);
    });
    Pix p;
    p.fill(0);
    uint32_t sink = 0;
    uint16_t su[4];
    uint32_t sq[4];
    ck::bench([&] { sink += blocksum8(p.cur.data() + 1, 64, su, sq); },
              [&] { sink += blocksum8_c(p.cur.data() + 1, 64, su, sq); });
    (void)sink;
  }
  // One test serves the coefficient kernels together, as they share both buffers; the refills
  // themselves stay within the guards, writing 640 bytes from offset 2 of 704.
  if (!ga.guards_intact() || !gb.guards_intact()) ck::fail("input buffers written");
}
