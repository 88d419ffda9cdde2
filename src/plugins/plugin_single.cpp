// One-pass rate control: a quality average, a frame-size average and the byte overflow
// against the budget give a fractional quantizer whose fractions are carried per value.
#include <cstdint>
#include <new>

#include "plugins/plugin_common.h"
#include "api/dispatch.h"

namespace quor::plugins {
namespace {

constexpr int32_t kDefaultBitrate = 900000;
constexpr double kMinBase = 0.06452;  // 2 / 31: the base of quantizer 31

struct Single {
  int32_t reaction_delay_factor, averaging_period, smoothing_buffer;
  int32_t byte_rate;
  double frame_budget;
  double seconds_so_far;
  int64_t bytes_so_far;
  int32_t next_quant;
  double quality_avg;
  double size_avg;
  double quant_remainder[31];
  double zone_remainder;
};

int create(const plugin_create_params* pc, void** handle) {
  if (!pc || !handle || !version_ok(pc->version)) return QUOR_E_FAILED;
  // The budget per frame needs a fixed frame duration.
  if (pc->time_increment <= 0 || pc->time_resolution <= 0) return QUOR_E_FAILED;
  const auto* p = static_cast<const single_params*>(pc->param);
  const auto pick = [](int32_t v, int32_t def) { return v > 0 ? v : def; };
  auto* s = new (std::nothrow) Single{};
  if (!s) return QUOR_E_NO_MEMORY;
  s->reaction_delay_factor = pick(p ? p->reaction_delay_factor : 0, 16);
  s->averaging_period = pick(p ? p->averaging_period : 0, 100);
  s->smoothing_buffer = pick(p ? p->smoothing_buffer : 0, 100);
  s->byte_rate = pick(p ? p->bitrate : 0, kDefaultBitrate) >> 3;
  s->frame_budget = double(s->byte_rate) / pc->time_resolution * pc->time_increment;
  s->next_quant = 8;
  s->quality_avg = 0.25;
  s->size_avg = s->frame_budget;
  *handle = s;
  return 0;
}

int before(Single* s, PluginData* d) {
  if (d->quant > 0) return 0;
  if (d->zone && d->zone->mode == 1) {
    d->quant = carry_quant(zone_value(*d->zone), &s->zone_remainder);
    return 0;
  }
  d->quant = clamp_quant(s->next_quant, d->quant_floor[1], d->quant_ceiling[1]);
  return 0;
}

// The next quantizer may move by at most 3, and by more than 1 only for large changes.
int32_t limit_step(int32_t q, int32_t p) {
  if (q > p + 1) return q <= p + 3 ? p + 1 : (q <= p + 5 ? p + 2 : p + 3);
  if (q < p - 1) return q >= p - 3 ? p - 1 : (q >= p - 5 ? p - 2 : p - 3);
  return q;
}

int after(Single* s, const PluginData* d) {
  if (d->time_resolution > 0) s->seconds_so_far += double(d->time_increment) / d->time_resolution;
  const double quant = d->quant > 0 ? d->quant : 1;
  s->quality_avg = s->quality_avg - s->quality_avg / s->averaging_period + 2.0 / (quant * s->averaging_period);
  if (s->quality_avg < 0.1) s->quality_avg = 0.1;
  if (s->quality_avg > 1.0) s->quality_avg = 1.0;
  s->bytes_so_far += d->length;
  if (d->type != QUOR_TYPE_IVOP)
    s->size_avg = s->size_avg - s->size_avg / s->reaction_delay_factor + double(d->length) / s->reaction_delay_factor;
  if (d->type == QUOR_TYPE_BVOP) return 0;

  const double ratio = s->size_avg > 0 ? s->frame_budget / s->size_avg : 1e9;
  const double r = ratio * ratio;
  double base = r >= 1 ? (s->quality_avg - 1) / r + 1 : (s->quality_avg - kMinBase) * r + kMinBase;

  const int64_t overflow = clamp_to_int(double(s->bytes_so_far) - double(s->byte_rate) * s->seconds_so_far,
                                        INT64_MIN / 2, INT64_MAX / 2);
  double v = -double(overflow) / s->smoothing_buffer;
  if (v > s->frame_budget) v = s->frame_budget;
  if (v < -s->frame_budget) v = -s->frame_budget;
  if (s->frame_budget > 0) base += (base - kMinBase) * v / s->frame_budget;
  if (!(base >= kMinBase)) base = kMinBase;
  if (base > 2.0) base = 2.0;

  const double q = 2.0 / base;
  int32_t next = clamp_quant(int64_t(q));
  if (next >= 1 && next <= 30) {
    double& rem = s->quant_remainder[next - 1];
    rem += q - next;
    if (rem >= 1.0) {
      rem -= 1.0;
      ++next;
      ++s->next_quant;
    }
  }
  s->next_quant = limit_step(next, s->next_quant);
  return 0;
}

}  // namespace
}  // namespace quor::plugins

extern "C" QUOR_API int quor_plugin_single(void* handle, int op, void* param1, void* param2) {
  using namespace quor::plugins;
  return dispatch<Single>(handle, op, param1, param2, create, delete_state<Single>, before, after);
}
