// Post-processing of one CIF picture, at the reference level (argument 0) and the selected one (1).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "image/image.h"
#include "postproc/postprocessing.h"
#include "kernels/kernel_table.h"
#include "utils/cpu.h"

namespace {

using namespace quor;

// Times image_postproc on a synthetic CIF picture with different filters switched on. CifPicture
// owns the padded image, the quantizers and the filter state; run selects the kernel level, passes
// that picture to the filter in every iteration without refilling it, and the small wrappers
// choose flags and brightness.
struct CifPicture {
  // Four macroblocks of margin on each side: 16 * (22 + 8) = 480 by 416.
  static constexpr int kMbW = 22, kMbH = 18, kEw = 16 * (kMbW + 8), kEh = 16 * (kMbH + 8);
  Image img;
  std::vector<int32_t> quants = std::vector<int32_t>(kMbW * kMbH);
  std::unique_ptr<PostprocState> st = std::make_unique<PostprocState>();
  CifPicture() {
    image_create(&img, kEw, kEh);
    init_postproc(st.get());
    uint32_t s = 1;
    // Each 8x8 block gets its own base level, so that there are block edges to filter; noise of 0
    // to 7 keeps luma within 96 to 134.
    for (int y = 0; y < 16 * kMbH; y++)
      for (int x = 0; x < 16 * kMbW; x++)
        img.y[y * kEw + x] = uint8_t(((x / 8) * 7 + (y / 8) * 5) % 32 + 96 + ((s = s * 1664525u + 1013904223u) >> 29));
    for (int y = 0; y < 8 * kMbH; y++)
      for (int x = 0; x < 8 * kMbW; x++) img.u[y * kEw / 2 + x] = img.v[y * kEw / 2 + x] = uint8_t(120 + (x / 8) % 5);
    // Quantizers cycle through 4 to 11.
    for (size_t i = 0; i < quants.size(); i++) quants[i] = 4 + int(i % 8);
  }
  ~CifPicture() { image_destroy(&img, kEw); }
};

void run(benchmark::State& state, uint32_t flags, int brightness) {
  init_kernels(state.range(0) ? detect_cpu_flags() : QUOR_PROC_FORCE);
  CifPicture p;
  int frame = 0;
  for (auto _ : state) {
    image_postproc(p.st.get(), &p.img, CifPicture::kEw, p.quants.data(), CifPicture::kMbW, CifPicture::kMbH,
                   CifPicture::kMbW, flags, brightness, frame++, false);
    benchmark::ClobberMemory();
  }
  // Restores the selected level, so that a reference run does not leave its kernels to the next
  // benchmark.
  init_kernels(detect_cpu_flags());
}

void BM_postproc_deblock(benchmark::State& s) { run(s, QUOR_DEC_DEBLOCK_LUMA | QUOR_DEC_DEBLOCK_CHROMA, 0); }
void BM_postproc_deblock_dering(benchmark::State& s) {
  run(s, QUOR_DEC_DEBLOCK_LUMA | QUOR_DEC_DEBLOCK_CHROMA | QUOR_DEC_DERING_LUMA | QUOR_DEC_DERING_CHROMA, 0);
}
void BM_postproc_film_grain(benchmark::State& s) { run(s, QUOR_DEC_FILM_GRAIN, 0); }
void BM_postproc_brightness(benchmark::State& s) { run(s, 0, 12); }

BENCHMARK(BM_postproc_deblock)->Arg(0)->Arg(1);
BENCHMARK(BM_postproc_deblock_dering)->Arg(0)->Arg(1);
BENCHMARK(BM_postproc_film_grain)->Arg(0)->Arg(1);
BENCHMARK(BM_postproc_brightness)->Arg(0)->Arg(1);

}  // namespace
