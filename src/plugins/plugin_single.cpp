// One-pass rate control. A size model per frame type (bytes outside the texture, and texture bytes
// times the quantizer) is fitted to the frames reported, over a window of reaction_delay_factor
// frames. The quantizer of the reference frames is the one at which the model spends the frame
// budget less a share of the byte overflow, with the B-frames between them priced at the
// quantizer the encoder derives for them (bquant_ratio / bquant_offset). Its fraction is carried
// per quantizer value and its steps are limited. With a video buffer, no frame is planned beyond
// what the buffer holds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "plugins/plugin_common.h"
#include "api/dispatch.h"

namespace quor::plugins {
namespace {

constexpr int32_t kDefaultBitrate = 900000;
constexpr int kI = 0, kP = 1, kB = 2;
// Before the first frames of a type are seen, its texture is guessed as this share of the
// intra frame's (the guess weighs as little as a hundredth of a frame).
constexpr double kPriorShare[3] = {1.0, 0.35, 0.12};
constexpr double kPriorWeight = 0.01;
constexpr double kIntraBytesQuantPerPixel = 1.0;
constexpr double kSurprise = 2.0;
constexpr double kIntraSeconds = 0.4;
// Early in a run the overflow is paid back over half the frames coded so far (at least this
// many), so that short runs land on their rate; later over smoothing_buffer frames.
constexpr double kMinPayback = 4;
// The planned size of a frame stays within these shares of the budget.
constexpr double kLeastTarget = 0.05, kMostTarget = 4.0;
// Video buffer: occupancy (of its size) kept in reserve, and the share of the rest that one
// frame may take.
constexpr double kVbvReserve = 0.1, kVbvFrameShare = 0.5;
// The share of the recent peak texture a frame planned within the buffer is taken to reach.
constexpr double kPeakShare = 0.6;

struct TypeModel {
  double weight = 0, header = 0, texture = 0;  // decayed sums
  double peak = 0;  // the largest texture of the last seconds, for the buffer
  double header_avg() const { return weight > 0 ? header / weight : 0; }
  double texture_avg() const { return weight > 0 ? texture / weight : 0; }
  double size(double quant) const { return header_avg() + texture_avg() / quant; }
};

struct Vbv {
  bool on = false;
  double size = 0, fill = 0, drain = 0;  // bytes; drain per frame
  double peak = 0;                       // bytes per second window, 0: none
  int32_t window = 0;                    // frames in a second
  std::vector<int32_t> recent;           // last window frame sizes, ring
  size_t recent_pos = 0;
  double recent_sum = 0;
};

struct Single {
  int32_t reaction_delay_factor, averaging_period, smoothing_buffer;
  int32_t byte_rate;
  double frame_budget;
  double seconds_so_far;
  int64_t bytes_so_far;
  int64_t frames_so_far;
  int32_t next_quant;
  double quality_avg;
  double size_avg;
  double quant_remainder[31];
  double zone_remainder;
  TypeModel model[3];
  double mix[3];  // decayed counts of the frame types among the predicted ones
  int32_t bquant_ratio, bquant_offset;
  double area;  // pixels of the picture
  double peak_decay;  // per frame: the peak texture halves in about two seconds
  Vbv vbv;
};

int32_t type_index(int32_t type) { return type == QUOR_TYPE_IVOP ? kI : (type == QUOR_TYPE_BVOP ? kB : kP); }

// The encoder's B-frame quantizer when the frame and its reference are at q.
int32_t bquant_of(int32_t q, int32_t ratio, int32_t offset) {
  if (ratio <= 0) return q;
  return clamp_quant((int64_t(2) * q * ratio / 2 + offset) / 100);
}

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
  const double fps = double(pc->time_resolution) / pc->time_increment;
  s->frame_budget = double(s->byte_rate) / fps;
  s->peak_decay = std::pow(0.5, 1.0 / std::max(2.0 * fps, 1.0));
  // The first frame (intra) is planned at 0.4 s of the budget, its size guessed from the
  // picture area: intra bytes times quantizer run at up to about 1 per pixel on camera content.
  s->area = double(std::max(pc->width, 1)) * std::max(pc->height, 1);
  s->next_quant = clamp_quant(clamp_to_int(std::round(kIntraBytesQuantPerPixel * s->area / (s->byte_rate * kIntraSeconds)), 1, 31));
  s->quality_avg = 0.25;
  s->size_avg = s->frame_budget;
  s->bquant_ratio = 150;
  s->bquant_offset = 100;
  if (p && (uint32_t(p->version) & QUOR_SINGLE_VBV_FLAG)) {
    const auto* v = static_cast<const single_vbv_params*>(pc->param);
    if (v->vbv_size > 0) {
      Vbv& b = s->vbv;
      b.on = true;
      b.size = v->vbv_size / 8.0;
      b.fill = std::clamp(v->vbv_initial > 0 ? v->vbv_initial / 8.0 : b.size * 0.75, 0.0, b.size);
      const double max_rate = v->vbv_max_rate > 0 ? double(v->vbv_max_rate) : double(s->byte_rate) * 8;
      b.drain = max_rate / 8 / fps;
      if (v->vbv_peak_rate > 0) {
        b.peak = v->vbv_peak_rate / 8.0;
        b.window = std::max<int32_t>(1, int32_t(std::lround(fps)));
        try {
          b.recent.assign(size_t(b.window), 0);
        } catch (...) {
          delete s;
          return QUOR_E_NO_MEMORY;
        }
      }
    }
  }
  *handle = s;
  return 0;
}

// Predicted bytes of an average frame of the recent mix when the reference frames are at q.
double mix_size(const Single& s, int32_t q) {
  const double np = s.mix[kP], nb = s.mix[kB];
  if (np + nb <= 0) return s.model[kP].size(q);
  return (np * s.model[kP].size(q) + nb * s.model[kB].size(bquant_of(q, s.bquant_ratio, s.bquant_offset))) / (np + nb);
}

// The fractional reference quantizer at which the mix spends target bytes per frame, 1 ... 31.
double quant_for(const Single& s, double target) {
  if (mix_size(s, 31) >= target) return 31;
  if (mix_size(s, 1) <= target) return 1;
  int32_t q = 1;
  while (q < 31 && mix_size(s, q + 1) > target) ++q;
  // target lies between the sizes at q and q + 1: interpolate in the quantizer's inverse.
  const double a = mix_size(s, q), b = mix_size(s, q + 1);
  const double t = a > b ? (a - target) / (a - b) : 0;
  return 1.0 / (1.0 / q + t * (1.0 / (q + 1) - 1.0 / q));
}

// The least quantizer at which a reference frame is expected to fit max_bytes, taking the most
// texture seen lately (still content can start moving at any frame); before any frame, the first
// (intra) frame's size is guessed from the picture area.
int32_t quant_to_fit(const Single& s, double max_bytes) {
  const TypeModel& m = s.model[kP].weight > 0 ? s.model[kP] : s.model[kI];
  const double texture = m.weight > 0 ? std::max(m.texture_avg(), kPeakShare * m.peak) : kIntraBytesQuantPerPixel * s.area;
  for (int32_t q = 1; q < 31; ++q)
    if (m.header_avg() + texture / q <= max_bytes) return q;
  return 31;
}

// Bytes the buffer lets the next frame take.
double vbv_room(const Single& s) {
  const Vbv& b = s.vbv;
  double room = (b.fill - kVbvReserve * b.size) * kVbvFrameShare;
  if (b.peak > 0) room = std::min(room, b.peak - (b.recent_sum - b.recent[b.recent_pos]));
  return room;
}

int before(Single* s, PluginData* d) {
  if (d->quant > 0) return 0;
  if (d->zone && d->zone->mode == 1) {
    d->quant = carry_quant(zone_value(*d->zone), &s->zone_remainder);
    return 0;
  }
  s->bquant_ratio = d->bquant_ratio;
  s->bquant_offset = d->bquant_offset;
  int32_t q = s->next_quant;
  if (s->vbv.on) q = std::max(q, quant_to_fit(*s, vbv_room(*s)));
  d->quant = clamp_quant(q, d->quant_floor[1], d->quant_ceiling[1]);
  return 0;
}

// The next quantizer may move by at most 3, and by more than 1 only for large changes.
int32_t limit_step(int32_t q, int32_t p) {
  // From 8, a wanted 9 is taken as is, 10 and 11 give 9, 12 and 13 give 10, and anything higher
  // gives 11; downward it is the same.
  if (q > p + 1) return q <= p + 3 ? p + 1 : (q <= p + 5 ? p + 2 : p + 3);
  if (q < p - 1) return q >= p - 3 ? p - 1 : (q >= p - 5 ? p - 2 : p - 3);
  return q;
}

void learn(Single* s, const PluginData* d, int32_t quant) {
  const int t = type_index(d->type);
  const double length = std::max(d->length, 0);
  const double header = std::clamp(double(d->stats.header_length), 0.0, length);
  const double decay = 1.0 - 1.0 / s->reaction_delay_factor;
  TypeModel& m = s->model[t];
  if (m.weight == 0) {
    // A first frame of its type: the guesses of the other types follow the intra frame.
    if (t == kI)
      for (int k : {kP, kB})
        if (s->model[k].weight == 0) {
          s->model[k].weight = kPriorWeight;
          s->model[k].header = kPriorWeight * header * kPriorShare[k];
          s->model[k].texture = kPriorWeight * (length - header) * quant * kPriorShare[k];
        }
    m = TypeModel{};
  } else {
    // A frame far off its prediction (a new scene, motion starting or stopping) weighs as much
    // as the history before it.
    const double predicted = m.size(quant);
    if (length > kSurprise * predicted || length * kSurprise < predicted) {
      const double keep = 1.0 / std::max(m.weight, 1.0);
      m.weight *= keep;
      m.header *= keep;
      m.texture *= keep;
    }
  }
  m.weight = m.weight * decay + 1;
  m.header = m.header * decay + header;
  m.texture = m.texture * decay + (length - header) * quant;
  m.peak = std::max(m.peak * s->peak_decay, (length - header) * quant);
  if (t != kI) {
    for (int k : {kP, kB}) s->mix[k] *= decay;
    s->mix[t] += 1;
  }
}

void vbv_book(Vbv* b, int32_t length) {
  b->fill = std::min(b->size, b->fill - length + b->drain);
  if (b->peak > 0) {
    b->recent_sum += double(length) - b->recent[b->recent_pos];
    b->recent[b->recent_pos] = length;
    b->recent_pos = (b->recent_pos + 1) % b->recent.size();
  }
}

int after(Single* s, const PluginData* d) {
  if (d->time_resolution > 0) s->seconds_so_far += double(d->time_increment) / d->time_resolution;
  const int32_t quant = d->quant > 0 ? std::min(d->quant, 31) : 1;
  s->quality_avg = s->quality_avg - s->quality_avg / s->averaging_period + 2.0 / (double(quant) * s->averaging_period);
  s->quality_avg = std::clamp(s->quality_avg, 0.1, 1.0);
  const int32_t length = std::max(d->length, 0);
  s->bytes_so_far += length;
  s->frames_so_far++;
  if (d->type != QUOR_TYPE_IVOP)
    s->size_avg = s->size_avg - s->size_avg / s->reaction_delay_factor + double(length) / s->reaction_delay_factor;
  learn(s, d, quant);
  if (s->vbv.on) vbv_book(&s->vbv, length);
  if (d->type == QUOR_TYPE_BVOP) return 0;

  // Bytes over (or under) the budget of the time reported so far, paid back over the frames to come.
  const double overflow = double(s->bytes_so_far) - double(s->byte_rate) * s->seconds_so_far;
  const double payback = std::clamp(double(s->frames_so_far) / 2, kMinPayback, double(s->smoothing_buffer));
  double target = s->frame_budget - overflow / payback;
  if (s->vbv.on) {
    // Toward a buffer kept half full or more: what drains in, plus or minus the distance.
    const Vbv& b = s->vbv;
    target = std::min(target, b.drain + (b.fill - 0.5 * b.size) / payback);
  }
  target = std::clamp(target, kLeastTarget * s->frame_budget, kMostTarget * s->frame_budget);

  const double q = quant_for(*s, target);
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
  s->next_quant = clamp_quant(limit_step(next, s->next_quant));
  return 0;
}

}  // namespace
}  // namespace quor::plugins

// This dispatcher refuses before and after calls without a state, so those two use it unchecked.
extern "C" QUOR_API int quor_plugin_single(void* handle, int op, void* param1, void* param2) {
  using namespace quor::plugins;
  return dispatch<Single>(handle, op, param1, param2, create, delete_state<Single>, before, after);
}
