// P-frame motion estimation in frames per second on real sequences (synthetic texture when
// the shared content is absent). Arguments: content (0 CIF, 1 720p), search preset.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "mc/halfpel_planes.h"
#include "kernels/kernel_table.h"
#include "motion/estimation_pvop.h"
#include "motion/vop_type_decision.h"
#include "utils/cpu.h"

namespace {

using namespace quor;

// Measures P-frame motion estimation and the frame type decision over consecutive picture pairs.
// Setup fills eight padded pictures, from the sequence file or a moving texture, and allocates the
// half-sample planes and two macroblock arrays. BM_MotionEstimation rebuilds those planes for each
// pair with the clock paused, so that its time is that of the search itself. BM_MEanalysis passes
// the same pairs to MEanalysis without needing the planes. Both go through pairs 0-1 to 6-7 and
// start again, however many iterations the library asks for.
struct Sequence {
  const char* file;
  int width, height;
};
constexpr Sequence kSequences[2] = {{"cif_van_real.yuv", 352, 288}, {"hd720_forest_zoom.yuv", 1280, 720}};

struct Preset {
  const char* name;
  int vol, vop;
  uint32_t motion;
};
// The 16x16 search that all presets share; k8 adds the flags for the 8x8 blocks and goes with the
// four-vector presets.
constexpr uint32_t kHalf16 = QUOR_ME_ADVDIAMOND16 | QUOR_ME_HALFREFINE16;
constexpr uint32_t k8 = QUOR_ME_SEARCH8 | QUOR_ME_HALFREFINE8 | QUOR_ME_ADVDIAMOND8;
// A quarter-sample preset needs the VOL flag as well as the motion flags, since the flag also
// selects how the reference planes are interpolated. Compared with qpel_4mv, qpel_fast leaves out
// QUARTERREFINE8 and chroma and adds the two FASTREFINE flags.
constexpr Preset kPresets[4] = {
    {"half", 0, QUOR_VOP_HALF_SAMPLE, kHalf16},
    {"half_4mv_chroma", 0, QUOR_VOP_HALF_SAMPLE | QUOR_VOP_FOUR_VECTORS,
     kHalf16 | k8 | QUOR_ME_EXTRASTARTS16 | QUOR_ME_CHROMA_P},
    {"qpel_4mv", QUOR_VOL_QUARTER_SAMPLE, QUOR_VOP_HALF_SAMPLE | QUOR_VOP_FOUR_VECTORS,
     kHalf16 | k8 | QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8 | QUOR_ME_CHROMA_P},
    {"qpel_fast", QUOR_VOL_QUARTER_SAMPLE, QUOR_VOP_HALF_SAMPLE | QUOR_VOP_FOUR_VECTORS,
     kHalf16 | k8 | QUOR_ME_QUARTERREFINE16 | QUOR_ME_FASTREFINE16 | QUOR_ME_FASTREFINE8},
};

// Eight pictures give seven pairs, as picture 0 serves as a reference alone.
constexpr int kFrames = 8;

// The sequence's first frames in the encoder's picture geometry.
struct Setup {
  CodecParams p{};
  std::vector<Image> pictures;
  Image h, v, hv;
  std::vector<Macroblock> mbs[2];
  explicit Setup(const Sequence& s) {
    p.width = s.width;
    p.height = s.height;
    // Sizes are rounded up to whole macroblocks and padded by 64 samples on each side: 352x288
    // becomes 22x18 macroblocks and a 480x416 plane.
    p.mb_width = (s.width + 15) / 16;
    p.mb_height = (s.height + 15) / 16;
    p.edged_width = 16 * p.mb_width + 128;
    p.edged_height = 16 * p.mb_height + 128;
    const char* env = std::getenv("QUOR_SHARED");
    const std::filesystem::path shared = env ? std::filesystem::path(env)
                                             : std::filesystem::path(QUOR_SOURCE_DIR).parent_path() / "shared";
    std::ifstream in(shared / "content" / s.file, std::ios::binary);
    std::vector<uint8_t> frame(size_t(s.width) * s.height * 3 / 2);
    pictures.resize(kFrames);
    for (int n = 0; n < kFrames; ++n) {
      Image& img = pictures[size_t(n)];
      image_create(&img, p.edged_width, p.edged_height);
      // A failed read leaves the stream in a failed state, so after a short file the remaining
      // pictures are synthetic too. That texture moves two samples left and one down per picture,
      // with luma between 68 and 188.
      const bool real = in && in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()));
      const int cw = s.width / 2, ch = s.height / 2;
      for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
          img.y[ptrdiff_t(y) * p.edged_width + x] =
              real ? frame[size_t(y) * s.width + x]
                   : uint8_t(128 + 60 * std::sin((x + 2 * n) / 9.0) * std::cos((y - n) / 7.0));
      // The chroma planes follow the luma in the file: for CIF, U starts at byte 101376 and V at
      // 5/4 of the luma size, 126720.
      for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
          img.u[ptrdiff_t(y) * (p.edged_width / 2) + x] = real ? frame[size_t(s.width) * s.height + size_t(y) * cw + x] : 128;
          img.v[ptrdiff_t(y) * (p.edged_width / 2) + x] =
              real ? frame[size_t(s.width) * s.height * 5 / 4 + size_t(y) * cw + x] : 128;
        }
      // Must follow the sample loops, because the border is made from the visible samples; 64 is
      // half of the 128 added to each padded dimension.
      image_setedges(&img, p.edged_width, p.edged_height, s.width, s.height, 64);
    }
    for (Image* i : {&h, &v, &hv}) image_create(i, p.edged_width, p.edged_height);
    for (auto& m : mbs) {
      m.assign(size_t(p.mb_width) * p.mb_height, Macroblock{});
      for (Macroblock& mb : m) mb.quant = 4;
    }
  }
  // The images are released by hand, with the padded width they were created with.
  ~Setup() {
    for (Image& i : pictures) image_destroy(&i, p.edged_width);
    for (Image* i : {&h, &v, &hv}) image_destroy(i, p.edged_width);
  }
};

void BM_MotionEstimation(benchmark::State& state) {
  init_kernels(detect_cpu_flags());
  const Sequence& seq = kSequences[state.range(0)];
  const Preset& preset = kPresets[state.range(1)];
  Setup s(seq);
  FrameState cur{}, ref{};
  int n = 1;
  double skipped = 0, searched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Frame n against frame n - 1, the half-sample planes of the reference built first.
    ref.image = s.pictures[size_t(n - 1)];
    cur.image = s.pictures[size_t(n)];
    // The arrays alternate with the parity of n: frame 3 writes array 1 and reads array 0, which
    // frame 2 has just filled.
    ref.macroblocks = s.mbs[(n + 1) & 1].data();
    cur.macroblocks = s.mbs[n & 1].data();
    // The planes depend on the reference picture and on the rounding bit, so they are rebuilt for
    // each pair; the same n & 1 goes into cur.rounding_type, and the two must agree.
    image_interpolate(ref.image.y, s.h.y, s.v.y, s.hv.y, uint32_t(s.p.edged_width), uint32_t(s.p.edged_height),
                      (preset.vol & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0, n & 1);
    cur.rounding_type = n & 1;
    cur.coding_type = 1;
    cur.fcode = 2;
    cur.vol_flags = preset.vol;
    cur.vop_flags = preset.vop;
    cur.motion_flags = int32_t(preset.motion);
    state.ResumeTiming();
    MotionEstimation(&s.p, &cur, &ref, &s.h, &s.v, &s.hv, nullptr, 1);
    benchmark::DoNotOptimize(cur.fcode);
    state.PauseTiming();
    // Reads the modes the estimation has just written, with the clock stopped, for the share of
    // skipped macroblocks.
    for (const Macroblock& m : s.mbs[n & 1]) (m.mode == QUOR_MODE_NOT_CODED ? skipped : searched) += 1;
    state.ResumeTiming();
    n = n + 1 < kFrames ? n + 1 : 1;
  }
  // One iteration estimates one frame, so iterations per second are frames per second.
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["skipped"] = skipped / (skipped + searched);
  state.SetLabel(std::string(seq.file) + " " + preset.name);
}
BENCHMARK(BM_MotionEstimation)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MEanalysis(benchmark::State& state) {
  init_kernels(detect_cpu_flags());
  const Sequence& seq = kSequences[state.range(0)];
  Setup s(seq);
  FrameState cur{};
  // One array is enough here, as no reference macroblocks are handed over.
  cur.macroblocks = s.mbs[0].data();
  cur.fcode = 2;
  int n = 1;
  for (auto _ : state) {
    cur.image = s.pictures[size_t(n)];
    benchmark::DoNotOptimize(MEanalysis(&s.pictures[size_t(n - 1)], &cur, &s.p, 0, 300, 5, 0, 0, nullptr));
    n = n + 1 < kFrames ? n + 1 : 1;
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(seq.file);
}
BENCHMARK(BM_MEanalysis)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
