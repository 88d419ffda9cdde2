/*
 * Runs interpolation kernels and their C references on the same sources and compares complete
 * destination buffers, so bytes outside the block count too. compare() loops over patterns,
 * strides, offsets and rounding and hands each case to a lambda, which must write the variant's
 * result into da and the reference's into db. check_halfpel() and check_bidir() wrap it for
 * kernels with a common signature; the averaging kernels call it directly, while halfpel_planes
 * has its own loops and buffers. A timing run follows each check.
 */
#include <cstring>
#include <vector>

#include "checkkernels/checkkernels.h"
#include "mc/interpolate8x8.h"

using namespace quor;

namespace {

constexpr int kStrides[] = {16, 17, 24, 64, 77, 352};
// At stride 352 a block starts at 3 * 352 + 3 + 15 = 1074 at the latest. Its 17th row is 16 * 352
// = 5632 further, at 6706, well inside the 8512 bytes.
constexpr size_t kPix = 24 * 352 + 64;  // 17 rows of a 16x16 block after the margin
constexpr int kMargin = 3;  // the six-tap filters read 2 samples before and 3 after

// Four sources are there for the four-way average, and other kernels use the first one or two. da
// and db receive the results of variant and reference.
struct Bufs {
  ck::Guarded s1{kPix}, s2{kPix}, s3{kPix}, s4{kPix}, da{kPix}, db{kPix};
};

// Runs variant (into da) and reference (into db) from the same sources and destination.
template <class Run>
void compare(Run run) {
  Bufs f;
  for (int pattern = 0; pattern < 5 && !ck::failed_current(); ++pattern)
    for (int stride : kStrides)
      for (int trial = 0; trial < 24 && !ck::failed_current(); ++trial)
        for (int rounding = 0; rounding < 2; ++rounding) {
          // The margin leaves 3 rows and 3 columns before the block; the random part moves it
          // through 16 different alignments.
          const int off = kMargin * stride + kMargin + ck::rand_int(0, 15);
          // da is filled like the sources and then copied to db. Equal contents matter twice: the
          // _add kernels read the destination, and the bytes no kernel writes must match in the
          // comparison of the whole buffer.
          for (ck::Guarded* g : {&f.s1, &f.s2, &f.s3, &f.s4, &f.da}) ck::fill_pixels(g->data(), kPix, pattern);
          std::memcpy(f.db.data(), f.da.data(), kPix);
          run(f, off, stride, rounding);
          if (std::memcmp(f.da.data(), f.db.data(), kPix) != 0 || !f.da.guards_intact() || !f.db.guards_intact())
            ck::fail("output differs (pattern %d, stride %d, rounding %d)", pattern, stride, rounding);
        }
}

// Timing data: destination and four source planes; every kernel call works on another block.
struct BenchData {
  ck::BenchBlocks at;
  std::vector<uint8_t> dst, s1, s2, s3, s4;
  BenchData() {
    // dst is filled as well, since the _add kernels read it.
    for (auto* v : {&dst, &s1, &s2, &s3, &s4}) {
      v->resize(ck::BenchBlocks::kPlane);
      ck::fill_pixels(v->data(), v->size(), 0);
    }
  }
};

constexpr int kBS = ck::BenchBlocks::kStride;

// Serves every kernel that takes destination, source, stride and rounding, and so also the _add
// and six-tap ones.
void check_halfpel(const char* name, InterpolateFn* fn, InterpolateFn* ref) {
  if (!ck::want(name, fn, ref)) return;
  compare([&](Bufs& f, int o, int s, int r) {
    fn(f.da.data() + o, f.s1.data() + o, s, r);
    ref(f.db.data() + o, f.s1.data() + o, s, r);
  });
  // Both rounding types, as consecutive frames alternate them.
  ck::bench_blocks<BenchData>(fn, ref, [](InterpolateFn* f, BenchData& d, int k) {
    f(d.dst.data() + d.at.dst[k], d.s1.data() + d.at.src[k], kBS, k & 1);
  });
}

// Every pair of phases, forward and backward from different planes and places.
void check_bidir(const char* name, InterpolateBidirFn* fn, InterpolateBidirFn* ref) {
  if (!ck::want(name, fn, ref)) return;
  for (int phases = 0; phases < 16 && !ck::failed_current(); ++phases)
    compare([&](Bufs& f, int o, int s, int r) {
      // These kernels take no rounding argument, so r places the second source instead: one byte
      // after the first, or one before it. The smallest offset is 3 * 16 + 3 = 51, so b never
      // falls before the buffer.
      const int b = o + (r ? 1 : -1);
      fn(f.da.data() + o, f.s1.data() + o, f.s2.data() + b, s, phases);
      ref(f.db.data() + o, f.s1.data() + o, f.s2.data() + b, s, phases);
    });
  // k is the number of the block and also the pair of phases, so the timing covers all phases. The
  // second source uses the block positions in reverse order, 15 - k.
  ck::bench_blocks<BenchData>(fn, ref, [](InterpolateBidirFn* f, BenchData& d, int k) {
    f(d.dst.data() + d.at.dst[k], d.s1.data() + d.at.src[k], d.s2.data() + d.at.src[15 - k], kBS, k);
  });
}

}  // namespace

CHECK_GROUP(interpolate) {
  check_halfpel("interpolate8x8_halfpel_h", interpolate8x8_halfpel_h, interpolate8x8_halfpel_h_c);
  check_halfpel("interpolate8x8_halfpel_v", interpolate8x8_halfpel_v, interpolate8x8_halfpel_v_c);
  check_halfpel("interpolate8x8_halfpel_hv", interpolate8x8_halfpel_hv, interpolate8x8_halfpel_hv_c);
  check_halfpel("interpolate8x4_halfpel_h", interpolate8x4_halfpel_h, interpolate8x4_halfpel_h_c);
  check_halfpel("interpolate8x4_halfpel_v", interpolate8x4_halfpel_v, interpolate8x4_halfpel_v_c);
  check_halfpel("interpolate8x4_halfpel_hv", interpolate8x4_halfpel_hv, interpolate8x4_halfpel_hv_c);
  check_halfpel("interpolate16x16_halfpel_h", interpolate16x16_halfpel_h, interpolate16x16_halfpel_h_c);
  check_halfpel("interpolate16x16_halfpel_v", interpolate16x16_halfpel_v, interpolate16x16_halfpel_v_c);
  check_halfpel("interpolate16x16_halfpel_hv", interpolate16x16_halfpel_hv, interpolate16x16_halfpel_hv_c);
  check_halfpel("interpolate8x8_halfpel_add", interpolate8x8_halfpel_add, interpolate8x8_halfpel_add_c);
  check_halfpel("interpolate8x8_halfpel_h_add", interpolate8x8_halfpel_h_add, interpolate8x8_halfpel_h_add_c);
  check_halfpel("interpolate8x8_halfpel_v_add", interpolate8x8_halfpel_v_add, interpolate8x8_halfpel_v_add_c);
  check_halfpel("interpolate8x8_halfpel_hv_add", interpolate8x8_halfpel_hv_add, interpolate8x8_halfpel_hv_add_c);
  check_halfpel("interpolate8x8_6tap_lowpass_h", interpolate8x8_6tap_lowpass_h, interpolate8x8_6tap_lowpass_h_c);
  check_halfpel("interpolate8x8_6tap_lowpass_v", interpolate8x8_6tap_lowpass_v, interpolate8x8_6tap_lowpass_v_c);

  check_bidir("interpolate8x8_bidir", interpolate8x8_bidir, interpolate8x8_bidir_c);
  check_bidir("interpolate16x16_bidir", interpolate16x16_bidir, interpolate16x16_bidir_c);

  if (ck::want("interpolate8x8_avg2", interpolate8x8_avg2, interpolate8x8_avg2_c)) {
    // compare() knows nothing of heights, so each one gets a full run of its own, through a lambda
    // that captures it.
    for (int height : {8, 4, 9}) {
      compare([&](Bufs& f, int o, int s, int r) {
        interpolate8x8_avg2(f.da.data() + o, f.s1.data() + o, f.s2.data() + o, s, r, height);
        interpolate8x8_avg2_c(f.db.data() + o, f.s1.data() + o, f.s2.data() + o, s, r, height);
      });
    }
    ck::bench_blocks<BenchData>(interpolate8x8_avg2, interpolate8x8_avg2_c, [](InterpolateAvg2Fn* f, BenchData& d, int k) {
      f(d.dst.data() + d.at.dst[k], d.s1.data() + d.at.src[k], d.s2.data() + d.at.src[15 - k], kBS, k & 1, 8);
    });
  }
  if (ck::want("interpolate8x8_avg4", interpolate8x8_avg4, interpolate8x8_avg4_c)) {
    // All four sources use the same offset here; the shifted positions of a real candidate appear
    // only in the timing below.
    compare([&](Bufs& f, int o, int s, int r) {
      interpolate8x8_avg4(f.da.data() + o, f.s1.data() + o, f.s2.data() + o, f.s3.data() + o, f.s4.data() + o, s, r);
      interpolate8x8_avg4_c(f.db.data() + o, f.s1.data() + o, f.s2.data() + o, f.s3.data() + o, f.s4.data() + o, s,
                            r);
    });
    ck::bench_blocks<BenchData>(interpolate8x8_avg4, interpolate8x8_avg4_c, [](InterpolateAvg4Fn* f, BenchData& d, int k) {
      // The four half-sample neighbours of a quarter-sample candidate.
      const int o = d.at.src[k];
      f(d.dst.data() + d.at.dst[k], d.s1.data() + o, d.s2.data() + o + 1, d.s3.data() + o + kBS,
        d.s4.data() + o + kBS + 1, kBS, k & 1);
    });
  }
  if (ck::want("halfpel_planes", halfpel_planes, halfpel_planes_c)) {
    // Widths of one and of several 16-column strips (an odd count leaves a short one), areas
    // up to 9 rows, strides with room for the column and row read past the area.
    constexpr int kW = 112, kS = 136, kRows = 9;
    constexpr size_t kSize = kS * (kRows + 1) + 16;
    ck::Guarded src{kSize}, ha{kSize}, va{kSize}, hva{kSize}, hb{kSize}, vb{kSize}, hvb{kSize};
    for (int pattern = 0; pattern < 5 && !ck::failed_current(); ++pattern)
      for (int width : {16, 32, 48, kW})
        for (int stride : {width + 1, width + 16, kS})
          for (int rows : {1, 8, kRows})
            for (int rounding = 0; rounding < 2; ++rounding) {
              // The offset may grow as the stride shrinks. In the tightest case, stride 136 with
              // width 112 and 9 rows, it is at most 7, and the last sample read, in row 9 and
              // column 112, is at 7 + 1224 + 112 = 1343, inside the 1376 bytes of kSize.
              const int o = ck::rand_int(0, kS - stride + 7);
              ck::fill_pixels(src.data(), kSize, pattern);
              // Each output plane starts equal for variant and reference, so the comparison of
              // whole buffers also finds writes beyond width or rows.
              for (ck::Guarded* g : {&ha, &va, &hva}) ck::fill_pixels(g->data(), kSize, 0);
              std::memcpy(hb.data(), ha.data(), kSize);
              std::memcpy(vb.data(), va.data(), kSize);
              std::memcpy(hvb.data(), hva.data(), kSize);
              halfpel_planes(ha.data() + o, va.data() + o, hva.data() + o, src.data() + o, stride, width, rows, rounding);
              halfpel_planes_c(hb.data() + o, vb.data() + o, hvb.data() + o, src.data() + o, stride, width, rows,
                               rounding);
              if (std::memcmp(ha.data(), hb.data(), kSize) || std::memcmp(va.data(), vb.data(), kSize) ||
                  std::memcmp(hva.data(), hvb.data(), kSize) || !ha.guards_intact() || !va.guards_intact() ||
                  !hva.guards_intact())
                ck::fail("planes differ (pattern %d, width %d, stride %d, rows %d, rounding %d)", pattern, width,
                         stride, rows, rounding);
            }
    // Times 8 rows at the full width from offset 0, on whatever samples the last check left in
    // src.
    ck::bench([&] { halfpel_planes(ha.data(), va.data(), hva.data(), src.data(), kS, kW, 8, 1); },
              [&] { halfpel_planes_c(hb.data(), vb.data(), hvb.data(), src.data(), kS, kW, 8, 1); });
  }
}
