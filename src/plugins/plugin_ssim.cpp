// Structural similarity of the luma plane on 8x8 windows.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "plugins/plugin_common.h"
#include "plugins/plugins.h"
#include "utils/emms.h"
#include "utils/mem_align.h"

namespace quor {

// Moves an 8x8 window over the luma of two pictures and averages the similarity found at each
// position. Accuracy 0 uses Gaussian weights at every position; 1 to 4 is the step in both
// directions with the integer kernels, and larger values count as 4. The after call adds each
// frame's figure to the totals and, if a statistics path was given, keeps an entry that destroy
// writes to that file. Both pictures are read with one stride, so the after call first copies the
// reconstruction when the strides differ.
SsimFrame ssim_frame(const uint8_t* o, const uint8_t* c, int stride, int width, int height, int accuracy,
                     const SsimKernels& k) {
  const int step = accuracy <= 0 ? 1 : (accuracy > 4 ? 4 : accuracy);
  const bool incremental = accuracy == 1;
  float sum = 0.0f, min = 1.0f, max = 0.0f;
  int32_t windows = 0;
  for (int y = 0; y < height - 8; y += step) {
    int lo = 0, lc = 0;
    for (int x = 0; x < width - 8; x += step) {
      const uint8_t* po = o + y * stride + x;
      const uint8_t* pc = c + y * stride + x;
      float s;
      if (accuracy <= 0) {
        const float go = lum_8x8_gaussian(po, stride), gc = lum_8x8_gaussian(pc, stride);
        float vo, vc, cov;
        consim_gaussian(po, pc, stride, go, gc, &vo, &vc, &cov);
        s = calc_ssim(go, gc, vo, vc, cov);
      } else {
        // A move by one pixel replaces one column of the window, so the sum is updated instead of
        // added up again. This holds only for step 1, and every row has to start from a full sum.
        if (incremental && x > 0) {
          lo += k.lum_2x8(po, stride);
          lc += k.lum_2x8(pc, stride);
        } else {
          lo = k.lum_8x8(po, stride);
          lc = k.lum_8x8(pc, stride);
        }
        int vo, vc, cov;
        k.consim(po, pc, stride, lo, lc, &vo, &vc, &cov);
        // The integer kernels may use MMX, whose state must be cleared before the floating-point
        // work that follows.
        emms();
        s = calc_ssim(float(lo), float(lc), float(vo), float(vc), float(cov));
      }
      sum += s;
      if (s < min) min = s;
      if (s > max) max = s;
      ++windows;
    }
  }
  // No window is visited unless both sides are longer than 8 pixels; the zero count tells the
  // caller that the figures mean nothing.
  if (windows == 0) return SsimFrame{0, 0.0f, 0.0f, 0.0f};
  return SsimFrame{windows, min, max, sum / float(windows)};
}

namespace {

struct SsimEntry {
  int32_t type, quant;
  float min, max, avg;
};

struct Ssim {
  SsimKernels kernels;
  int32_t accuracy;
  int32_t print_each;
  char* stat_path;  // own copy
  double sum;
  int32_t frames;
  bool lost_entries;  // the table could not keep every frame
  std::vector<SsimEntry> entries;
};

// Compares only the visible width of each row, so padding and different strides do not matter.
bool same_luma(const uint8_t* o, int so, const uint8_t* c, int sc, int width, int height) {
  for (int y = 0; y < height; ++y)
    if (std::memcmp(o + y * so, c + y * sc, size_t(width)) != 0) return false;
  return true;
}

int ssim_create(const plugin_create_params* create, void** out) {
  ssim_params params{};
  params.accuracy = 2;
  if (create->param) params = *static_cast<const ssim_params*>(create->param);
  void* mem = quor_malloc(sizeof(Ssim), 64);
  if (!mem) return QUOR_E_NO_MEMORY;
  // The state holds a vector, so it is constructed in place in the raw memory, and ssim_destroy
  // must run the destructor before freeing it. The empty parentheses also zero the totals, the
  // flag and the path pointer.
  auto* s = new (mem) Ssim();
  // Negative values select the Gaussian mode.
  s->accuracy = params.accuracy < 0 ? 0 : params.accuracy;
  s->print_each = params.print_each;
  // The string is copied because destroy still needs it, long after the caller may have released
  // its own.
  if (params.stat_path) {
    const size_t n = std::strlen(params.stat_path) + 1;
    s->stat_path = static_cast<char*>(quor_malloc(n, 1));
    if (!s->stat_path) {
      s->~Ssim();
      quor_free(s);
      return QUOR_E_NO_MEMORY;
    }
    std::memcpy(s->stat_path, params.stat_path, n);
  }
  // The table's kernels, chosen by the library's detection with its trial of the vector
  // instructions; a forced word as given.
  s->kernels = params.cpu_flags < 0 ? ssim_kernels_for(uint32_t(params.cpu_flags)) : ssim_kernels;
  *out = s;
  return 0;
}

int ssim_after(Ssim* s, PluginData* d) {
  if (!s) return 0;
  const auto* o = static_cast<const uint8_t*>(d->source.plane[0]);
  const auto* c = static_cast<const uint8_t*>(d->current.plane[0]);
  if (!o || !c) return 0;
  const int so = d->source.stride[0], sc = d->current.stride[0];
  SsimFrame f;
  if (so != sc) {
    std::printf("WARNING: Different strides in plugin_ssim original: %d current: %d\n", so, sc);
    // The current picture goes to the source's layout; read with the wrong stride it would be
    // read outside its plane.
    std::vector<uint8_t> copy;
    // If there is no memory for the copy, the frame is left out of the average and the encode goes
    // on.
    try {
      copy.resize(size_t(so) * size_t(d->height));
    } catch (...) {
      return 0;
    }
    for (int y = 0; y < d->height; ++y) std::memcpy(copy.data() + size_t(y) * so, c + size_t(y) * sc, size_t(d->width));
    f = ssim_frame(o, copy.data(), so, d->width, d->height, s->accuracy, s->kernels);
  } else {
    f = ssim_frame(o, c, so, d->width, d->height, s->accuracy, s->kernels);
  }
  // Without this branch a tiny picture would enter the average as 0 even when it was coded without
  // loss.
  if (f.windows == 0) {
    // No window fits: identical pictures are similar, anything else has no figure.
    if (!same_luma(o, so, c, sc, d->width, d->height)) return 0;
    f = SsimFrame{0, 1.0f, 1.0f, 1.0f};
  }
  // Each frame weighs the same in the final average, however many windows it had.
  s->sum += f.avg;
  s->frames++;
  if (s->stat_path) {
    try {
      s->entries.push_back(SsimEntry{d->type, d->quant, f.min, f.max, f.avg});
    } catch (...) {
      // An exception here must not end the encode; the flag makes destroy report the incomplete
      // table as an error instead.
      s->lost_entries = true;
    }
  }
  if (s->print_each) std::printf("       SSIM: avg: %1.3f min: %1.3f max: %1.3f\n", f.avg, f.min, f.max);
  return 0;
}

int ssim_destroy(Ssim* s) {
  if (!s) return 0;
  int r = 0;
  if (s->frames > 0) std::printf("Average SSIM: %f\n", s->sum / s->frames);
  if (s->stat_path) {
    FILE* f = std::fopen(s->stat_path, "w");
    if (!f) {
      std::printf("Cannot open %s in plugin_ssim\n", s->stat_path);
      r = QUOR_E_FAILED;
    } else {
      bool ok = std::fprintf(f, "SSIM Error Metric\n") > 0 && std::fprintf(f, "quant   avg     min     max\n") > 0;
      // After the first failed write the remaining entries are skipped, but the file is still
      // closed.
      for (const SsimEntry& e : s->entries)
        if (ok) ok = std::fprintf(f, "%3d     %1.3f   %1.3f   %1.3f\n", e.quant, e.avg, e.min, e.max) > 0;
      // Buffered text may reach the disk only on closing, so a full disk can show up first here.
      if (std::fclose(f) != 0) ok = false;
      if (!ok || s->lost_entries) {
        std::printf("Cannot write %s in plugin_ssim\n", s->stat_path);
        r = QUOR_E_FAILED;
      }
    }
  }
  // The path is a plain pointer that the destructor does not release, so it is freed before the
  // state goes.
  quor_free(s->stat_path);
  s->~Ssim();
  quor_free(s);
  return r;
}

}  // namespace
}  // namespace quor

extern "C" QUOR_API int quor_plugin_ssim(void* handle, int op, void* param1, void* param2) {
  using namespace quor;
  return plugins::dispatch_observer<Ssim>(handle, op, param1, param2, QUOR_PLUGIN_WANTS_SOURCE, ssim_create,
                                          ssim_destroy, plugins::ignore_call<Ssim>, ssim_after);
}
