// Hot pixel kernels through the kernel table, at the level the processor selects and at the
// reference level (argument 0: references, 1: selected).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "mc/interpolate8x8.h"
#include "kernels/kernel_table.h"
#include "pixel/sad.h"
#include "utils/cpu.h"
#include "utils/mem_transfer.h"

namespace {

using namespace quor;

constexpr int kStride = 1024 + 128;  // a 1024-wide picture with its margins

struct Planes {
  std::vector<uint8_t> a = std::vector<uint8_t>(kStride * 64), b = std::vector<uint8_t>(kStride * 64);
  int16_t coef[64];
  Planes() {
    uint32_t s = 1;
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
      b[i] = static_cast<uint8_t>(a[i] + ((s >> 8) & 15));
    }
    for (int i = 0; i < 64; ++i) coef[i] = static_cast<int16_t>((i * 37) % 201 - 100);
  }
};

void select_level(const benchmark::State& state) { init_kernels(state.range(0) ? detect_cpu_flags() : QUOR_PROC_FORCE); }

// Walks the blocks of a band so that the caches see a motion search's access pattern.
void BM_sad16(benchmark::State& state) {
  select_level(state);
  Planes p;
  uint32_t sink = 0;
  int x = 0;
  for (auto _ : state) {
    sink += sad16(p.a.data() + 8 * kStride + x, p.b.data() + 9 * kStride + x + 1, kStride, kSadNoStop);
    x = (x + 16) & 1023;
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_sad16)->Arg(0)->Arg(1);

void BM_sad8(benchmark::State& state) {
  select_level(state);
  Planes p;
  uint32_t sink = 0;
  int x = 0;
  for (auto _ : state) {
    sink += sad8(p.a.data() + 8 * kStride + x, p.b.data() + 9 * kStride + x + 1, kStride);
    x = (x + 8) & 1023;
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_sad8)->Arg(0)->Arg(1);

void BM_interpolate8x8_halfpel_hv(benchmark::State& state) {
  select_level(state);
  Planes p;
  int x = 0;
  for (auto _ : state) {
    interpolate8x8_halfpel_hv(p.b.data() + 8 * kStride + x, p.a.data() + 8 * kStride + x, kStride, x & 1);
    x = (x + 8) & 1023;
  }
  benchmark::ClobberMemory();
}
BENCHMARK(BM_interpolate8x8_halfpel_hv)->Arg(0)->Arg(1);

void BM_transfer_16to8add(benchmark::State& state) {
  select_level(state);
  Planes p;
  int x = 0;
  for (auto _ : state) {
    transfer_16to8add(p.b.data() + 8 * kStride + x, p.coef, kStride);
    x = (x + 8) & 1023;
  }
  benchmark::ClobberMemory();
}
BENCHMARK(BM_transfer_16to8add)->Arg(0)->Arg(1);

}  // namespace
