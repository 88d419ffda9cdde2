// Second-pass creation on long statistics: the VBV scan of one group as long as the clip (a
// single intra frame), clips with an intra frame every 10 s, and the whole create (reading and
// parsing the file, building the curve). Argument: frames.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "plugins/plugin_2pass2.h"
#include "quor.h"

namespace {

// Sizes are 2000 to 4999 bytes, with 9000 more for the first 40 of every 700 frames, so the buffer
// model sees regular bursts. The fixed seed makes every run use the same sizes.
std::vector<int32_t> frame_sizes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = int32_t(2000 + rng() % 3000 + (i % 700 < 40 ? 9000 : 0));
  return x;
}

void scan(benchmark::State& state, size_t key_interval) {
  const size_t n = size_t(state.range(0));
  const std::vector<int32_t> sizes = frame_sizes(n, 1);
  std::vector<int32_t> types(n, 2);
  // Type 1 marks an intra frame, 2 the others. An interval beyond n marks only frame 0 and so
  // leaves one group as long as the clip.
  for (size_t i = 0; i < n; i += key_interval) types[i] = 1;
  const auto v = quor::plugins::vbv_settings(2000000, 1500000, 1500000, 1, 25);
  for (auto _ : state) {
    // The scaling works on the sizes in place, so each iteration needs a fresh copy; the copy is
    // part of the measured time.
    std::vector<int32_t> work = sizes;
    quor::plugins::vbv_scale_curve(work, types, v);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_VbvScanOneGroup(benchmark::State& state) { scan(state, size_t(-1) / 2); }
// 250 frames are 10 s at the 25 frames per second passed to vbv_settings.
void BM_VbvScanKeyEvery10s(benchmark::State& state) { scan(state, 250); }

void BM_TwoPassCreate(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  char path[] = "/tmp/quor-bench-statsXXXXXX";
  // Replaces the X characters in path with a unique name and creates the file, which is then
  // reopened by name for buffered writing.
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  if (std::FILE* f = std::fopen(path, "wb")) {
    const std::vector<int32_t> sizes = frame_sizes(n, 2);
    std::fprintf(f, "# QuoR 2pass stat file (core version 1.3.2)\n# Please do not modify this file\n\n");
    // One line per frame. The first is intra with all 396 macroblocks (22 * 18) in the first
    // count; the others are P-frames with the 396 in the second.
    for (size_t i = 0; i < n; ++i)
      std::fprintf(f, "%c 2 %d %d 0 %d %d\n", i == 0 ? 'i' : 'p', i == 0 ? 396 : 0, i == 0 ? 0 : 396, sizes[i], 300);
    std::fclose(f);
  }
  twopass2_params p{};
  p.version = QUOR_VERSION;
  p.bitrate = 800000;
  p.filename = path;
  p.vbv_size = 2000000;
  p.vbv_initial = 1500000;
  p.vbv_max_rate = 1500000;
  plugin_create_params pc{};
  pc.version = QUOR_VERSION;
  pc.width = 352;
  pc.height = 288;
  pc.mb_width = 22;
  pc.mb_height = 18;
  pc.time_increment = 1;
  pc.time_resolution = 25;
  pc.param = &p;
  // Create and destroy are timed together, and the statistics file is read anew in each iteration,
  // so it must exist until the loop ends. A failure breaks out rather than returning, so the file
  // is still removed below.
  for (auto _ : state) {
    void* handle = nullptr;
    if (quor_plugin_2pass2(nullptr, QUOR_PLUGIN_CREATE, &pc, &handle) < 0) {
      state.SkipWithError("create failed");
      break;
    }
    quor_plugin_2pass2(handle, QUOR_PLUGIN_DESTROY, nullptr, nullptr);
  }
  std::remove(path);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

}  // namespace

BENCHMARK(BM_VbvScanOneGroup)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VbvScanKeyEvery10s)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoPassCreate)->Arg(100000)->Unit(benchmark::kMillisecond);
