// Adaptive quantization: coarser quantizers where the eye notices errors least.
#include <cmath>
#include <cstring>

#include "plugins/plugin_common.h"
#include "plugins/plugins.h"
#include "utils/mem_align.h"

namespace quor {
namespace {

// Gives each macroblock of a frame its own quantizer, from the frame quantizer up to about one and
// a half times it; bidirectional frames are left alone. The frame call measures every 16x16 luma
// block, by brightness for method 0 and by variance otherwise, and turns the measure into a
// fractional quantizer. These are then evened out along the scan order and written to the record
// as differences. The two float arrays are work space sized at creation, so a frame with another
// macroblock count is refused.
struct Masking {
  int32_t method;
  int32_t mb_count;
  float* quants;
  float* values;
};

// x + 0.5 truncated toward zero, saturated so that no float reaches an out-of-range conversion.
int32_t round_q(float x) {
  // The negated test also sends NaN to the lower bound.
  if (!(x > -1e6f)) return -1000000;
  if (x > 1e6f) return 1000000;
  return int32_t(x + 0.5f);
}

// Sum and sum of squares of the 16x16 luma block at p.
void block_sums(const uint8_t* p, int stride, int64_t* sum, int64_t* squares) {
  int64_t s = 0, s2 = 0;
  for (int r = 0; r < 16; ++r, p += stride)
    for (int c = 0; c < 16; ++c) {
      s += p[c];
      s2 += p[c] * p[c];
    }
  *sum = s;
  *squares = s2;
}

}  // namespace

void lumimasking_frame(int method, PluginData* d, float* quants, float* values) {
  const int32_t n = d->mb_width * d->mb_height;
  if (n <= 0 || !d->quant_changes) return;
  const int32_t Q = d->quant;
  const float fq = float(Q);
  const uint8_t* luma = static_cast<const uint8_t*>(d->current.plane[0]);
  const int stride = d->current.stride[0];
  float total = 0.0f;
  for (int32_t y = 0, i = 0; y < d->mb_height; ++y)
    for (int32_t x = 0; x < d->mb_width; ++x, ++i) {
      quants[i] = fq;
      int64_t s, s2;  // 64 bits: the square of a bright block's sum exceeds 31 bits
      block_sums(luma + 16 * y * stride + 16 * x, stride, &s, &s2);
      if (method) {
        values[i] = float(s2 - s * s / 256);
      } else {
        values[i] = float(s) * 0.00390625f;
        total += values[i];
      }
    }

  if (method) {
    for (int32_t i = 0; i < n; ++i) {
      quants[i] *= 1.0f + 0.2f * std::log(values[i] * 0.0000714285707f);
      // A flat block gives log(0): its macroblock keeps the frame quantizer.
      if (!std::isfinite(quants[i])) quants[i] = fq;
    }
  } else {
    const float avg = total / float(n);
    if (avg > 60.0f && avg < 170.0f) {
      const float dark = 0.708661437f * avg, bright = 1.57480311f * avg;
      for (int32_t i = 0; i < n; ++i) {
        if (values[i] < dark)
          quants[i] *= 1.0f + 3.0f / dark * (dark - values[i]);
        else if (values[i] > bright)
          quants[i] *= 1.0f + 3.0f / (255.0f - bright) * (values[i] - bright);
      }
    }
  }

  // No picture is predicted from a B-frame, so its errors stay in it: it takes twice the raise.
  const bool bframe = d->type == QUOR_TYPE_BVOP;
  if (bframe)
    for (int32_t i = 0; i < n; ++i) quants[i] = fq + 2.0f * (quants[i] - fq);

  // Neighbours at most 2 apart after rounding, every quantizer within Q ... 1.5 Q (2 Q in a
  // B-frame; at least 2).
  int32_t top = bframe ? 2 * Q : Q + Q / 2;
  if (top < 2) top = 2;
  const float lo = fq, hi = float(top);
  auto clamp = [&](float& q, bool& changed) {
    const float v = q < lo ? lo : (q > hi ? hi : q);
    if (v != q) {
      q = v;
      changed = true;
    }
  };
  bool changed = true;
  while (changed) {
    changed = false;
    for (int32_t i = 1; i < n; ++i) {
      const int32_t diff = round_q(quants[i]) - round_q(quants[i - 1]);
      if (diff > 2) {
        quants[i] -= 0.5f;
        changed = true;
      } else if (diff < -2) {
        quants[i - 1] -= 0.5f;
        changed = true;
      }
      clamp(quants[i], changed);
      clamp(quants[i - 1], changed);
    }
  }
  // A single macroblock has no neighbour, and the pass above never clamped it.
  bool unused = false;
  clamp(quants[0], unused);

  const int32_t qstride = d->quant_changes_stride > 0 ? d->quant_changes_stride : d->mb_width;
  int32_t prev = round_q(quants[0]);
  for (int32_t y = 0, i = 0; y < d->mb_height; ++y)
    for (int32_t x = 0; x < d->mb_width; ++x, ++i) {
      const int32_t q = round_q(quants[i]);
      d->quant_changes[y * qstride + x] = i == 0 ? 0 : q - prev;
      prev = q;
    }
  d->quant = round_q(quants[0]);
}

namespace {

int masking_create(const plugin_create_params* create, void** out) {
  const int64_t n = int64_t(create->mb_width) * create->mb_height;
  // Computed in 64 bits so that the product cannot overflow before it is checked; the limit lets
  // the count fit the 32-bit field.
  if (n <= 0 || n > (int64_t(1) << 24)) return QUOR_E_FAILED;
  auto* m = static_cast<Masking*>(quor_malloc(sizeof(Masking), 64));
  if (!m) return QUOR_E_NO_MEMORY;
  m->method = create->param ? static_cast<const lumimasking_params*>(create->param)->method : 0;
  m->mb_count = int32_t(n);
  m->quants = static_cast<float*>(quor_malloc(sizeof(float) * size_t(n), 64));
  m->values = static_cast<float*>(quor_malloc(sizeof(float) * size_t(n), 64));
  if (!m->quants || !m->values) {
    quor_free(m->quants);
    quor_free(m->values);
    quor_free(m);
    return QUOR_E_NO_MEMORY;
  }
  *out = m;
  return 0;
}

int masking_destroy(Masking* m) {
  if (m) {
    quor_free(m->quants);
    quor_free(m->values);
    quor_free(m);
  }
  return 0;
}

int masking_frame(Masking* m, PluginData* d) {
  if (!m) return 0;
  if (int64_t(d->mb_width) * d->mb_height != m->mb_count) return QUOR_E_FAILED;
  lumimasking_frame(m->method, d, m->quants, m->values);
  return 0;
}

}  // namespace
}  // namespace quor

extern "C" QUOR_API int quor_plugin_lumimasking(void* handle, int op, void* param1, void* param2) {
  using namespace quor;
  return plugins::dispatch_observer<Masking>(handle, op, param1, param2, QUOR_PLUGIN_WANTS_QUANT_CHANGES,
                                             masking_create, masking_destroy, masking_frame,
                                             plugins::ignore_call<Masking>);
}
