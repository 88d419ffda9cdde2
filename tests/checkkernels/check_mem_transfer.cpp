/*
 * Checks the kernels that move 8-bit pixels to and from 16-bit coefficient blocks, or copy pixels,
 * against their C references. compare() fills one set of buffers, duplicates it, and lets a lambda
 * run the variant on a and ca and the reference on b and cb; same() then requires both sets to
 * match. The check_ templates supply that lambda for kernels with the same argument order and time
 * them on BenchData.
 */
#include <cstring>
#include <vector>

#include "checkkernels/checkkernels.h"
#include "utils/mem_transfer.h"

using namespace quor;

namespace {

// Coefficient fills: residual range, all 0, +-2048 and the full 16-bit range with its ends.
void fill_coeffs(int16_t* p, int pattern) {
  for (int i = 0; i < 64; ++i) {
    switch (pattern) {
      case 0: p[i] = static_cast<int16_t>(ck::rand_int(-300, 300)); break;
      case 1: p[i] = 0; break;
      case 2: p[i] = static_cast<int16_t>((ck::rng()() & 1) ? 2047 : -2048); break;
      default: {
        // Half of the entries on average come from this list of limits and small values, the rest
        // are arbitrary 16-bit numbers, so saturation and wrap-around are hit often.
        static const int16_t ends[] = {-32768, 32767, -32767, 32512, -256, 255, 0, 1};
        p[i] = (ck::rng()() & 1) ? ends[ck::rand_int(0, 7)] : static_cast<int16_t>(ck::rng()());
      }
    }
  }
}

// Strides 8 and 9 make the rows of the 16x16 copy overlap. The result is still well defined,
// because source and destination overlap in the same way and each byte has just one possible
// value.
constexpr int kStrides[] = {8, 9, 16, 23, 64, 77, 352};
constexpr size_t kPix = 16 * 352 + 64;  // 16 rows for the 16x16 copy

struct Bufs {
  // The coefficient buffers hold 128 bytes for the block plus the 2 bytes that coef() skips.
  ck::Guarded a{kPix}, b{kPix}, r1{kPix}, r2{kPix}, ca{128 + 2}, cb{128 + 2};
  int16_t* coef(ck::Guarded& g) { return reinterpret_cast<int16_t*>(g.data() + 2); }  // 2-byte aligned only
  // Compares pixels and coefficients whichever of them the kernel writes, so a changed input is
  // noticed as well as a wrong output. The guards of the shared references r1 and r2 are checked
  // too, but not their contents.
  bool same() {
    return std::memcmp(a.data(), b.data(), kPix) == 0 && std::memcmp(ca.data(), cb.data(), 130) == 0 &&
           a.guards_intact() && b.guards_intact() && ca.guards_intact() && cb.guards_intact() &&
           r1.guards_intact() && r2.guards_intact();
  }
};

// Runs fn (on buffers a / ca) and ref (on b / cb) from identical inputs for every stride and pattern.
template <class Run>
void compare(const char* what, Run run) {
  Bufs bf;
  for (int pattern = 0; pattern < 4 && !ck::failed_current(); ++pattern)
    for (int stride : kStrides)
      for (int trial = 0; trial < 40 && !ck::failed_current(); ++trial) {
        // Varies the alignment of the pixel block. At stride 352 the last byte of a 16x16 block is
        // at most at 15 + 15 * 352 + 15 = 5310, inside the 5696 bytes of kPix.
        const int off = ck::rand_int(0, 15);
        ck::fill_pixels(bf.a.data(), kPix, pattern);
        std::memcpy(bf.b.data(), bf.a.data(), kPix);
        // Patterns 1 and 2 are exchanged for the first reference: 3 - 1 = 2 and 3 - 2 = 1. The
        // current block and r1 then hold different patterns, where equal ones could leave little
        // to subtract.
        ck::fill_pixels(bf.r1.data(), kPix, pattern == 1 || pattern == 2 ? 3 - pattern : pattern);
        ck::fill_pixels(bf.r2.data(), kPix, pattern);
        fill_coeffs(bf.coef(bf.ca), pattern);
        // Copies 130 bytes, not 128, because same() also compares the 2 bytes in front of the
        // block.
        std::memcpy(bf.cb.data(), bf.ca.data(), 130);
        run(bf, off, stride);
        if (!bf.same()) ck::fail("%s differs (pattern %d, stride %d, offset %d)", what, pattern, stride, off);
      }
}

// Timing data: a current plane, two reference planes and one coefficient block per position.
struct BenchData {
  ck::BenchBlocks at;
  std::vector<uint8_t> cur, ref1, ref2;
  // One block for each position k, so successive timed calls use different coefficients as well as
  // different pixels.
  alignas(64) int16_t coef[ck::BenchBlocks::kCount][64];
  BenchData() : cur(ck::BenchBlocks::kPlane), ref1(ck::BenchBlocks::kPlane), ref2(ck::BenchBlocks::kPlane) {
    for (auto* v : {&cur, &ref1, &ref2}) ck::fill_pixels(v->data(), v->size(), 0);
    for (auto& c : coef) fill_coeffs(c, 0);
  }
};

constexpr int kBS = ck::BenchBlocks::kStride;

// Kernels of one shape share a check.

// Coefficients into pixels: 16to8copy, 16to8add.
template <class Fn>
void check_to_pixels(const char* name, Fn* fn, Fn* ref) {
  if (!ck::want(name, fn, ref)) return;
  compare("pixels", [=](Bufs& f, int o, int s) {
    std::memcpy(f.coef(f.cb), f.coef(f.ca), 128);
    // The pixels come first and the coefficients second here, the reverse of the residual kernels
    // below.
    fn(f.a.data() + o, f.coef(f.ca), s);
    ref(f.b.data() + o, f.coef(f.cb), s);
  });
  ck::bench_blocks<BenchData>(fn, ref, [](auto* k_fn, BenchData& d, int k) { k_fn(d.cur.data() + d.at.dst[k], d.coef[k], kBS); });
}

// Residual against one reference: 8to16sub, 8to16subro.
template <class Fn>
void check_sub(const char* name, Fn* fn, Fn* ref, const char* what) {
  if (!ck::want(name, fn, ref)) return;
  compare(what, [=](Bufs& f, int o, int s) {
    // The current pixels in a are passed as non-const and compared afterwards, so a kernel that
    // also rewrites the current block is held to the reference in both outputs.
    fn(f.coef(f.ca), f.a.data() + o, f.r1.data() + o, s);
    ref(f.coef(f.cb), f.b.data() + o, f.r1.data() + o, s);
  });
  ck::bench_blocks<BenchData>(fn, ref, [](auto* k_fn, BenchData& d, int k) {
    k_fn(d.coef[k], d.cur.data() + d.at.dst[k], d.ref1.data() + d.at.src[k], kBS);
  });
}

// Residual against the average of two references: 8to16sub2, 8to16sub2ro.
template <class Fn>
void check_sub2(const char* name, Fn* fn, Fn* ref, const char* what) {
  if (!ck::want(name, fn, ref)) return;
  compare(what, [=](Bufs& f, int o, int s) {
    // r1 and r2 are read by both sides and filled separately, so the variant and the reference
    // average the same pair.
    fn(f.coef(f.ca), f.a.data() + o, f.r1.data() + o, f.r2.data() + o, s);
    ref(f.coef(f.cb), f.b.data() + o, f.r1.data() + o, f.r2.data() + o, s);
  });
  ck::bench_blocks<BenchData>(fn, ref, [](auto* k_fn, BenchData& d, int k) {
    // The second reference uses offset 15 - k, so the two references are read at different places
    // of their planes, as k and 15 - k are never equal.
    k_fn(d.coef[k], d.cur.data() + d.at.dst[k], d.ref1.data() + d.at.src[k], d.ref2.data() + d.at.src[15 - k],
         kBS);
  });
}

// Pixels into pixels: 8x8_copy, 8x4_copy, 16x16_copy.
template <class Fn>
void check_copy(const char* name, Fn* fn, Fn* ref) {
  if (!ck::want(name, fn, ref)) return;
  compare("pixels", [=](Bufs& f, int o, int s) {
    // Source and destination share the offset and the stride, so their alignment relative to each
    // other stays the same over the trials.
    fn(f.a.data() + o, f.r1.data() + o, s);
    ref(f.b.data() + o, f.r1.data() + o, s);
  });
  ck::bench_blocks<BenchData>(fn, ref, [](auto* k_fn, BenchData& d, int k) {
    k_fn(d.cur.data() + d.at.dst[k], d.ref1.data() + d.at.src[k], kBS);
  });
}

}  // namespace

CHECK_GROUP(mem_transfer) {
  // Each kernel: the variant on (a, ca), the reference on (b, cb).
  if (ck::want("transfer_8to16copy", transfer_8to16copy, transfer_8to16copy_c)) {
    // Has the coefficients as destination and a single pixel source, an argument order none of the
    // shared templates uses, so the check is written out here.
    compare("coefficients", [](Bufs& f, int o, int s) {
      transfer_8to16copy(f.coef(f.ca), f.a.data() + o, s);
      transfer_8to16copy_c(f.coef(f.cb), f.b.data() + o, s);
    });
    ck::bench_blocks<BenchData>(transfer_8to16copy, transfer_8to16copy_c, [](auto* fn, BenchData& d, int k) {
      // The pixels are the source for this kernel, hence the offset from at.src, where the kernels
      // that write pixels use at.dst.
      fn(d.coef[k], d.cur.data() + d.at.src[k], kBS);
    });
  }
  check_to_pixels("transfer_16to8copy", transfer_16to8copy, transfer_16to8copy_c);
  check_sub("transfer_8to16sub", transfer_8to16sub, transfer_8to16sub_c, "block or residual");
  check_sub("transfer_8to16subro", transfer_8to16subro, transfer_8to16subro_c, "residual");
  check_sub2("transfer_8to16sub2", transfer_8to16sub2, transfer_8to16sub2_c, "block or residual");
  check_sub2("transfer_8to16sub2ro", transfer_8to16sub2ro, transfer_8to16sub2ro_c, "residual");
  check_to_pixels("transfer_16to8add", transfer_16to8add, transfer_16to8add_c);
  check_copy("transfer8x8_copy", transfer8x8_copy, transfer8x8_copy_c);
  check_copy("transfer8x4_copy", transfer8x4_copy, transfer8x4_copy_c);
  check_copy("transfer16x16_copy", transfer16x16_copy, transfer16x16_copy_c);
}
