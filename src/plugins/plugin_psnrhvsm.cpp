// PSNR-HVS-M: PSNR on DCT coefficients weighted by contrast sensitivity, errors below the
// block's masking threshold not counted.
#include <cstdio>

#include "dct/fdct.h"
#include "pixel/psnr.h"
#include "pixel/sad.h"
#include "plugins/plugin_common.h"
#include "plugins/plugins.h"
#include "utils/emms.h"
#include "utils/mem_align.h"
#include "utils/mem_transfer.h"

namespace quor {

// Compares source and reconstruction in 8x8 blocks of DCT coefficients and prints a PSNR per plane
// for each frame, then an average at destroy. A block's masking threshold comes from the energy
// and the variances of both its versions, through the integer square root here, which rounds down
// and settles one result bit per step. The frame function adds up the block errors and scales them
// to the picture area. The after call collects these scaled figures in the state.
uint32_t isqrt(uint64_t n) {
  uint64_t root = 0;
  for (uint64_t bit = uint64_t(1) << 62; bit; bit >>= 2) {
    if (n >= root + bit) {
      n -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
  }
  return uint32_t(root);
}

namespace {

// 256 times the ratio of the mean quadrant variance to the block variance, 64 for a flat block.
uint64_t masking_ratio(const uint8_t* p, int stride) {
  uint16_t sums[4];
  uint32_t squares[4];
  const uint64_t s = blocksum8(p, stride, sums, squares);
  uint64_t quarters = 0, q = 0;
  for (int k = 0; k < 4; ++k) {
    quarters += 16 * uint64_t(squares[k]) - uint64_t(sums[k]) * sums[k];
    q += squares[k];
  }
  // For n pixels, n * squares - sum * sum is n * n times the variance, so quarters holds 256 times
  // the sum of the four quadrant variances and d 4096 times the block variance. Quadrants as busy
  // as the whole block give 1024 * 256 / 4096 = 64, the value also used for a flat block; flat
  // quadrants of different brightness give 0.
  const uint64_t d = 64 * q - s * s;
  return d == 0 ? 64 : quarters * 256 / d;
}

}  // namespace

uint32_t psnrhvsm_block(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b) {
  alignas(64) int16_t da[64], db[64];
  transfer_8to16copy(da, a, stride_a);
  transfer_8to16copy(db, b, stride_b);
  fdct(da);
  fdct(db);
  const uint64_t ea = coeff8_energy(da), eb = coeff8_energy(db);
  // 64 bits: the ratio times twice a busy block's energy exceeds 32 bits.
  const uint32_t va = isqrt(masking_ratio(a, stride_a) * 2 * ea);
  const uint32_t vb = isqrt(masking_ratio(b, stride_b) * 2 * eb);
  // The larger threshold of the two versions counts. Dividing by 64 rounds up from a quarter: 15
  // gives 0, 16 gives 1 and 1000 gives 16.
  const uint32_t mask = ((va > vb ? va : vb) + 48) >> 6;
  return sseh8_16bit(da, db, uint16_t(mask > 0xffff ? 0xffff : mask));
}

PsnrHvsm psnrhvsm_frame(const picture_planes& source, const picture_planes& current, int width, int height) {
  uint64_t sum[3] = {0, 0, 0};
  for (int plane = 0; plane < 3; ++plane) {
    // One 8x8 chroma block covers 16x16 luma pixels. Partial blocks at the right and bottom are
    // left out: a width of 100 gives 12 luma and 6 chroma blocks.
    const int bw = plane ? width / 16 : width / 8, bh = plane ? height / 16 : height / 8;
    const auto* a = static_cast<const uint8_t*>(source.plane[plane]);
    const auto* b = static_cast<const uint8_t*>(current.plane[plane]);
    const int sa = source.stride[plane], sb = current.stride[plane];
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x)
        sum[plane] += psnrhvsm_block(a + 8 * y * sa + 8 * x, sa, b + 8 * y * sb + 8 * x, sb);
  }
  // The block kernels may leave MMX state behind, which must be cleared before floating-point code
  // such as the PSNR conversion runs.
  emms();
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  auto norm = [&](uint64_t s, uint64_t scale) {
    const uint64_t v = pixels ? s * scale / pixels : 0;
    return uint32_t(v > 0xffffffffu ? 0xffffffffu : v);
  };
  // The area counts luma pixels; a chroma plane has a quarter of them, so its factor is four times
  // as large.
  return PsnrHvsm{norm(sum[0], 64), norm(sum[1], 256), norm(sum[2], 256)};
}

namespace {

struct HvsmState {
  uint64_t y, u, v;
  uint64_t frames;
};

int hvsm_create(const plugin_create_params*, void** out) {
  auto* s = static_cast<HvsmState*>(quor_malloc(sizeof(HvsmState), 64));
  if (!s) return QUOR_E_NO_MEMORY;
  *s = HvsmState{0, 0, 0, 0};
  *out = s;
  return 0;
}

int hvsm_destroy(HvsmState* s) {
  // The errors are averaged first and converted once, which is not the mean of the printed
  // per-frame figures.
  if (s && s->frames > 0)
    std::printf("Average psnrhvsm y: %2.2f, psnrhvsm u: %2.2f, psnrhvsm v: %2.2f\n",
                sse_to_PSNR(int64_t(s->y / s->frames), 1024), sse_to_PSNR(int64_t(s->u / s->frames), 1024),
                sse_to_PSNR(int64_t(s->v / s->frames), 1024));
  quor_free(s);
  return 0;
}

int hvsm_after(HvsmState* s, PluginData* d) {
  // A frame left out here adds to neither the sums nor the count, so it does not shift the
  // average.
  if (!s || !d->source.plane[0] || !d->current.plane[0]) return 0;
  const PsnrHvsm f = psnrhvsm_frame(d->source, d->current, d->width, d->height);
  s->y += f.y;
  s->u += f.u;
  s->v += f.v;
  s->frames++;
  // The figures are already relative to the picture area, so the same constant serves for every
  // picture size.
  std::printf("       psnrhvsm y: %2.2f, psnrhvsm u: %2.2f, psnrhvsm v: %2.2f\n", sse_to_PSNR(f.y, 1024),
              sse_to_PSNR(f.u, 1024), sse_to_PSNR(f.v, 1024));
  return 0;
}

}  // namespace
}  // namespace quor

extern "C" QUOR_API int quor_plugin_psnrhvsm(void* handle, int op, void* param1, void* param2) {
  using namespace quor;
  return plugins::dispatch_observer<HvsmState>(handle, op, param1, param2, QUOR_PLUGIN_WANTS_SOURCE, hvsm_create,
                                               hvsm_destroy, plugins::ignore_call<HvsmState>, hvsm_after);
}

