// Second pass of two-pass encoding: a desired size per frame from the first pass's statistics,
// turned into quantizers by a size model that learns from the coded frames, and corrected by the
// accumulated overflow.
#include "plugins/plugin_2pass2.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "plugins/plugin_2pass1.h"
#include "plugins/plugin_common.h"
#include "api/dispatch.h"

namespace quor::plugins {
namespace {

enum { kI = 0, kP = 1, kB = 2 };
constexpr double kMaxLimit = 99999;
constexpr int kMaxVbvRounds = 64;  // the redistribution converges in a few; never loop for ever
// The size model (size falls as 1 / quantizer) is corrected by what the frames of each type really
// took: sums that forget with this factor per frame, started as if this many frames had fitted it
// (the start is forgotten like any frame, so it leaves no lasting pull toward the plain model).
constexpr double kModelMemory = 0.97;
constexpr double kModelPriorFrames = 4;
// Occupancy of the buffer (share of its size) kept in reserve while coding.
constexpr double kVbvReserve = 0.2;
// Frame sizes taken to fall as quantizer^-0.7 when the buffer bounds a frame.
constexpr double kVbvSizeExponent = 0.7;
// First-pass texture bytes below which a frame counts as still.
constexpr int64_t kStillTexture = 8;
// The plan is scaled by at most these factors to keep the run on its budget.
constexpr double kLeastPlanScale = 0.25, kMostPlanScale = 4.0;
// ... and a miss is spread over at least this many average frames.
constexpr double kLeastPlanHorizon = 2;

struct Frame {
  int32_t type;  // 1 intra, 2 predicted, 3 bidirectional
  int32_t quant, intra_mbs, inter_mbs, skipped_mbs, length, header_length;
  int32_t scaled_length, desired_length, error;
  int32_t chosen_quant;  // the quantizer this plug-in chose, 0 when it did not
  bool still;            // the first pass coded (almost) no texture: the quantizer hardly matters
  double planned_for_buffer;  // the size planned at its before call, until its after call
  int32_t zone_mode;  // 1 quantizer zone, 2 weight zone
  double zone_value;
};

struct Pass2 {
  twopass2_params params;
  std::vector<Frame> frames;
  std::vector<int32_t> keyframe_index;  // intra frame numbers, then frames.size()
  int64_t target_bytes;
  int64_t count[3], length_sum[3], header_sum[3];
  int32_t min_length[3];
  double average[3];
  int32_t max_length;
  int64_t qzone_length, qzone_header;
  int64_t weighted_texture;
  double pb_factor, curve_correction;
  double quant_remainders[3][32];
  int32_t quant_histogram[3][32];
  int32_t last_quant[3];
  double overflow, kf_overflow, kf_overflow_step;
  double zone_remainder;
  int32_t quant_min_floor;
  double desired_total, actual_total;
  double model_actual[3], model_predicted[3];
  // The plan's sizes, to keep the whole run on its budget: what the plan gives every frame, the
  // part of it for frames reported so far, and the frame the run started at (-1 before).
  std::vector<double> planned;
  double planned_total, planned_reported, planned_before_start;
  int32_t first_frame;
  // The buffer as the frames are reported (bytes), and what the frames taken but not yet
  // reported were planned to take.
  double vbv_fill, vbv_drain, vbv_pending;
  int32_t vbv_pending_frames;
  int32_t frame_counter;
  size_t keyframe_pos;  // entry of keyframe_index after the latest intra frame
};

int32_t type_index(int32_t type) { return type == 1 ? kI : (type == 3 ? kB : kP); }

int32_t positive_or(int32_t v, int32_t def) { return v > 0 ? v : def; }

// Zone ranges, clipped to the frames of the statistics; false for a weight zone whose weight is
// not positive.
bool apply_zones(Pass2* s, const plugin_create_params& pc) {
  const int64_t n = int64_t(s->frames.size());
  for (Frame& f : s->frames) {
    f.zone_mode = 2;
    f.zone_value = 1.0;
  }
  if (pc.zone_count <= 0 || !pc.zone_list) return true;
  for (int32_t z = 0; z < pc.zone_count; ++z) {
    const zone_entry& e = pc.zone_list[z];
    const double value = double(e.increment ? e.increment : 1) / double(e.base ? e.base : 1);
    if (e.mode == 2 && !(value > 0)) return false;
    const int64_t first = std::max<int64_t>(e.frame, 0);
    const int64_t end = std::min<int64_t>(z + 1 < pc.zone_count ? pc.zone_list[z + 1].frame : n, n);
    for (int64_t i = first; i < end; ++i) {
      Frame& f = s->frames[size_t(i)];
      f.zone_mode = e.mode == 2 ? 2 : 1;
      f.zone_value = value;
    }
  }
  for (const Frame& f : s->frames)
    if (f.zone_mode == 1) {
      s->qzone_length += f.length;
      s->qzone_header += f.header_length;
    }
  return true;
}

int64_t budget(const Pass2& s, const plugin_create_params& pc) {
  const int32_t rate = s.params.bitrate;
  const int64_t n = int64_t(s.frames.size());
  int64_t target;
  if (rate < 0) {
    target = -int64_t(rate) * 1024;
  } else if (n < pc.time_resolution / pc.time_increment) {
    target = rate >> 3;  // less than a second of frames still gets a second's worth
  } else {
    // Wider than 64 bits: a long clip at a coarse time base must not wrap.
    const unsigned __int128 bits = (unsigned __int128)uint64_t(rate) * uint64_t(n) * uint64_t(pc.time_increment);
    const unsigned __int128 bytes = bits / (8 * uint64_t(pc.time_resolution));
    target = bytes > uint64_t(INT64_MAX / 2) ? INT64_MAX / 2 : int64_t(bytes);
  }
  return target - n * s.params.container_overhead;
}

int32_t scaled_size(const Frame& f, double ratio) {
  return to_int32(double(f.header_length) + double(to_int32((double(f.length) - f.header_length) * f.zone_value * ratio)));
}

void build_curve(Pass2* s, const plugin_create_params& pc) {
  auto& p = s->params;
  std::vector<Frame>& fr = s->frames;

  for (int t = 0; t < 3; ++t) s->min_length[t] = INT32_MAX;
  for (size_t i = 0; i < fr.size(); ++i) {
    const Frame& f = fr[i];
    const int t = type_index(f.type);
    s->count[t]++;
    s->length_sum[t] += f.length;
    s->header_sum[t] += f.header_length;
    if (f.zone_mode != 1) s->weighted_texture += to_int32((double(f.length) - f.header_length) * f.zone_value);
    s->min_length[t] = std::min(s->min_length[t], f.length);
    s->max_length = std::max(s->max_length, f.length);
    if (f.type == 1) s->keyframe_index.push_back(int32_t(i));
  }
  s->keyframe_index.push_back(int32_t(fr.size()));

  // Every frame in quantizer zones leaves no texture to scale.
  const bool scalable = s->weighted_texture > 0;
  double ratio = 1.0;
  {
    const int64_t headers = s->header_sum[kI] + s->header_sum[kP] + s->header_sum[kB];
    double available = double(s->target_bytes - s->qzone_length - (headers - s->qzone_header));
    if (scalable) ratio = available / double(s->weighted_texture);
    if (ratio > 0.9) {
      p.max_overflow_degradation *= 5;
      p.max_overflow_improvement *= 5;
      p.overflow_strength *= 3;
    } else if (ratio > 0.6) {
      p.max_overflow_degradation *= 2;
      p.max_overflow_improvement *= 2;
      p.overflow_strength *= 2;
    } else {
      s->quant_min_floor = 2;
    }

    const int64_t mbs = int64_t(fr[0].intra_mbs) + fr[0].inter_mbs + fr[0].skipped_mbs;
    s->min_length[kI] = int32_t(std::min<int64_t>(s->min_length[kI], (22 * mbs + 240) / 8));
    s->min_length[kP] = int32_t(std::min<int64_t>(s->min_length[kP], (mbs + 88) / 8));
    s->min_length[kB] = std::min(s->min_length[kB], 8);
    for (Frame& f : fr) {
      if (f.zone_mode == 1) {
        f.scaled_length = f.length;
        continue;
      }
      const int32_t min = s->min_length[type_index(f.type)];
      if (scaled_size(f, ratio) < min) {
        f.scaled_length = min;
        available -= min;
      } else {
        f.scaled_length = 0;
      }
    }
    if (scalable) ratio = available / double(s->weighted_texture);
    for (Frame& f : fr)
      if (f.scaled_length == 0) f.scaled_length = scaled_size(f, ratio);
  }

  int64_t scaled_sum[3] = {0, 0, 0};
  int64_t boost_total = 0;
  for (const Frame& f : fr) scaled_sum[type_index(f.type)] += f.scaled_length;
  for (const Frame& f : fr) {
    if (f.type != 1) continue;
    int64_t boost = int64_t(f.scaled_length) * p.iframe_boost / 100;
    if (f.scaled_length + boost < s->min_length[kI]) boost = s->min_length[kI] - f.scaled_length;
    boost_total += boost;
  }
  const int64_t pb_sum = scaled_sum[kP] + scaled_sum[kB];
  // Only intra frames in the first pass: nothing to take the boost from.
  s->pb_factor = pb_sum != 0 ? double(pb_sum - boost_total) / double(pb_sum) : 1.0;
  s->average[kI] = s->count[kI] ? double(scaled_sum[kI] + boost_total) / double(s->count[kI]) : 1.0;
  for (int t : {kP, kB})
    s->average[t] = s->count[t] && s->pb_factor != 0 ? double(scaled_sum[t]) * s->pb_factor / double(s->count[t]) : 1.0;

  s->curve_correction = 1.0;
  if (p.high_scene_degradation || p.low_scene_improvement) {
    double sum_g = 0, sum_adj = 0;
    for (const Frame& f : fr) {
      if (f.type == 1) continue;
      const int t = type_index(f.type);
      const double g = f.scaled_length * s->pb_factor, a = s->average[t];
      double adj = (a < g ? p.high_scene_degradation : p.low_scene_improvement) * (a - g) / 100.0;
      if (g + adj < s->min_length[t]) adj = s->min_length[t] - g;
      sum_g += g;
      sum_adj += adj;
    }
    if (sum_g != 0) s->curve_correction = (sum_g - sum_adj) / sum_g;
  }

  // The model starts as if a few frames of each type had fitted it; they are forgotten as real
  // frames come in.
  for (int t = 0; t < 3; ++t) s->model_actual[t] = s->model_predicted[t] = kModelPriorFrames * std::max(s->average[t], 1.0);

  if (p.vbv_size > 0) {
    std::vector<int32_t> sizes(fr.size()), types(fr.size());
    for (size_t i = 0; i < fr.size(); ++i) {
      sizes[i] = fr[i].scaled_length;
      types[i] = fr[i].type;
    }
    vbv_scale_curve(sizes, types,
                    vbv_settings(p.vbv_size, p.vbv_initial, p.vbv_max_rate, pc.time_increment, pc.time_resolution));
    for (size_t i = 0; i < fr.size(); ++i) fr[i].scaled_length = sizes[i];
  }
}

// The plan's size of a frame outside quantizer zones, before any overflow control.
double planned_size(const Pass2& s, const Frame& e) {
  const twopass2_params& p = s.params;
  if (e.type == 1) return e.scaled_length * (1.0 + p.iframe_boost / 100.0);
  double b = e.scaled_length * s.pb_factor;
  if (p.high_scene_degradation || p.low_scene_improvement) {
    const double a = s.average[type_index(e.type)];
    b = b * s.curve_correction + (b > a ? p.high_scene_degradation : p.low_scene_improvement) / 100.0 * (a - b);
  }
  return b;
}

int create(const plugin_create_params* pc, void** handle) {
  if (!pc || !handle || !version_ok(pc->version) || !pc->param) return QUOR_E_FAILED;
  twopass2_params p = *static_cast<const twopass2_params*>(pc->param);
  if (QUOR_VERSION_MINOR(uint32_t(p.version)) < 1) p.vbv_size = p.vbv_initial = p.vbv_max_rate = p.vbv_peak_rate = 0;
  // A bit rate of 0 has no budget; a budget in bits per second or a buffer needs the frame rate.
  if (p.bitrate == 0) return QUOR_E_FAILED;
  if ((p.bitrate > 0 || p.vbv_size > 0) && (pc->time_increment <= 0 || pc->time_resolution <= 0)) return QUOR_E_FAILED;
  p.iframe_boost = std::max(p.iframe_boost, 0);
  p.high_scene_degradation = std::max(p.high_scene_degradation, 0);
  p.low_scene_improvement = std::max(p.low_scene_improvement, 0);
  p.overflow_strength = positive_or(p.overflow_strength, 10);
  p.max_overflow_improvement = positive_or(p.max_overflow_improvement, 10);
  p.max_overflow_degradation = positive_or(p.max_overflow_degradation, 10);
  p.iframe_reduction = positive_or(p.iframe_reduction, 20);
  p.iframe_reduction_distance = positive_or(p.iframe_reduction_distance, 1);

  // A file that does not describe frames of this picture is refused, not coded at random.
  std::vector<StatEntry> lines;
  StatFault fault;
  if (read_stat_file(p.filename, stat_limits(pc->width, pc->height), &lines, &fault) < 0) return QUOR_E_FAILED;
  if (std::none_of(lines.begin(), lines.end(), [](const StatEntry& e) { return e.type == 1; })) return QUOR_E_FAILED;

  auto* s = new (std::nothrow) Pass2{};
  if (!s) return QUOR_E_NO_MEMORY;
  try {
    s->params = p;
    s->quant_min_floor = 1;
    s->frames.resize(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const StatEntry& e = lines[i];
      Frame& f = s->frames[i];
      f = Frame{};
      f.type = e.type;
      f.quant = e.quant;
      f.intra_mbs = e.intra_mbs;
      f.inter_mbs = e.inter_mbs;
      f.skipped_mbs = e.skipped_mbs;
      f.length = e.length;
      f.header_length = e.type == 2 ? e.header_length / 2 : (e.type == 3 ? e.header_length / 8 : e.header_length);
      f.still = e.type != 1 && int64_t(e.length) - e.header_length < kStillTexture;
      f.scaled_length = e.extra;
    }
    s->target_bytes = budget(*s, *pc);
    if (!apply_zones(s, *pc)) {
      delete s;
      return QUOR_E_FAILED;
    }
    build_curve(s, *pc);
    s->planned.resize(s->frames.size());
    for (size_t i = 0; i < s->frames.size(); ++i) {
      const Frame& f = s->frames[i];
      s->planned[i] = f.zone_mode == 1 ? double(f.length) : std::max(planned_size(*s, f), 0.0);
      s->planned_total += s->planned[i];
    }
    s->first_frame = -1;
    if (p.vbv_size > 0) {
      s->vbv_fill = std::clamp(p.vbv_initial / 8.0, 0.0, p.vbv_size / 8.0);
      s->vbv_drain = double(p.vbv_max_rate) / 8 * pc->time_increment / pc->time_resolution;
    }
  } catch (...) {
    delete s;
    throw;
  }
  *handle = s;
  return 0;
}

double type_share(const Pass2& s, int t) {
  double total = 0;
  for (int k = 0; k < 3; ++k) total += double(s.count[k]) * s.average[k];
  return total > 0 ? double(s.count[t]) * s.average[t] / total : 0.0;
}

int before(Pass2* s, PluginData* d) {
  if (d->quant > 0 || d->frame_number < 0 || size_t(d->frame_number) >= s->frames.size()) return 0;
  const twopass2_params& p = s->params;
  Frame& e = s->frames[size_t(d->frame_number)];
  const int t = type_index(e.type);

  if (e.zone_mode == 1) {
    d->quant = carry_quant(e.zone_value, &s->zone_remainder);
    d->type = e.type;
    e.desired_length = e.length;
    return 0;
  }

  double b = planned_size(*s, e);
  // Beyond the plan: what the frames reported so far missed is spread over the rest of the run by
  // scaling the plan, so that the run as a whole lands even where frames cannot follow their
  // share (B-frames at the largest quantizer, still content at the smallest).
  if (s->first_frame < 0) {
    s->first_frame = d->frame_number;
    for (int32_t i = 0; i < d->frame_number; ++i) s->planned_reported += s->planned[size_t(i)];
    s->planned_before_start = s->planned_reported;
  }
  const double rest = s->planned_total - s->planned_reported;
  if (rest > 0) {
    const double budget = double(s->target_bytes) * (s->planned_total - s->planned_before_start) / s->planned_total;
    // Near the end the miss is not put on the last few frames alone: one frame's quantizer step
    // can cost more than it mends.
    const double horizon = std::max(rest, kLeastPlanHorizon * s->planned_total / double(s->frames.size()));
    const double ratio = 1 + (budget - s->actual_total - rest) / horizon;
    b *= std::clamp(std::isfinite(ratio) ? ratio : 1.0, kLeastPlanScale, kMostPlanScale);
  }
  e.desired_length = to_int32(b);
  s->desired_total += b;

  double c = 0;
  if (e.type != 1 || s->overflow > 0) c = double(float(p.overflow_strength) * 0.01f) * s->overflow * type_share(*s, t);
  const double eo = std::fabs(s->overflow) < std::fabs(c) ? s->overflow : c;
  const double ti = p.max_overflow_improvement / 100.0, fd = p.max_overflow_degradation / 100.0;
  double size;
  if (eo > b * ti) {
    size = b >= eo ? b + b * ti : b + ti * eo;
  } else if (eo < -b * fd) {
    size = b - b * fd;
  } else {
    size = b + eo;
  }
  size = std::max(size, double(s->min_length[t]));
  double vbv_room = 0;
  if (s->params.vbv_size > 0) {
    // Beyond the plan: frames come out larger than planned, so the buffer is also watched as the
    // run goes. No frame is planned beyond what it would hold once the frames taken before it
    // (at their planned sizes) are out; a fifth of the buffer stays in reserve.
    const double buffer = s->params.vbv_size / 8.0;
    const double room = s->vbv_fill - s->vbv_pending + s->vbv_pending_frames * s->vbv_drain - kVbvReserve * buffer;
    vbv_room = std::max(room, double(s->min_length[t]));
    size = std::min(size, vbv_room);
  }
  s->vbv_pending += size;
  s->vbv_pending_frames++;
  e.planned_for_buffer = size;

  if (e.type == 3 && d->bquant_ratio > 0) {
    int32_t ref = s->frames[0].quant;
    for (size_t i = size_t(d->frame_number); i-- > 0;)
      if (s->frames[i].type != 3) {
        ref = s->frames[i].quant;
        break;
      }
    const int64_t q = (int64_t(d->bquant_ratio) + 2 * (int64_t(e.quant) * 100 - d->bquant_offset) - 1) / d->bquant_ratio - ref;
    e.quant = to_int32(double(q));
  }

  // A size of 0 or a huge ratio must not overflow the conversion.
  double model = s->model_actual[t] / s->model_predicted[t];
  model = std::clamp(std::isfinite(model) ? model : 1.0, 0.05, 20.0);
  const double qf = size > 0 ? double(e.length) * e.quant * model / size : 1e9;
  int32_t q;
  if (!(qf >= 1)) {
    q = 1;
  } else if (qf >= 32) {
    q = 31;
  } else {
    q = int32_t(qf);
    double& rem = s->quant_remainders[t][q];
    rem += qf - q;
    if (rem >= 1) {
      rem -= 1;
      ++q;
    } else if (rem <= -1) {
      rem += 1;
      --q;
    }
  }
  q = clamp_quant(q, d->quant_floor[t], d->quant_ceiling[t]);
  q = std::max(q, s->quant_min_floor);
  if (e.type != 1 && s->last_quant[t] > 0) q = clamp_quant(q, s->last_quant[t] - 2, s->last_quant[t] + 2);
  q = clamp_quant(q);
  // Beyond the plan: a frame without texture (still content) keeps the quantizer of the frames
  // before it instead of dragging it down, which would make the next moving frame far too big.
  if (e.still && s->last_quant[t] > 0) q = clamp_quant(s->last_quant[t], d->quant_floor[t], d->quant_ceiling[t]);
  if (vbv_room > 0) {
    // Sizes fall more slowly than 1 / quantizer at coarse quantizers: the buffer's bound is
    // checked with a slower fall, beyond the step limit.
    const double ratio = double(e.length) * model / vbv_room;
    const double qv = ratio > 0 ? e.quant * std::pow(ratio, 1 / kVbvSizeExponent) : 31;
    q = std::max(q, clamp_quant(clamp_to_int(std::ceil(qv), 1, 31), d->quant_floor[t], d->quant_ceiling[t]));
  }
  s->last_quant[t] = q;
  d->quant = q;
  e.chosen_quant = q;

  if (s->frame_counter > 0) d->type = e.type;
  s->frame_counter++;
  return 0;
}

int after(Pass2* s, const PluginData* d) {
  if (d->frame_number < 0 || size_t(d->frame_number) >= s->frames.size()) return 0;
  Frame& e = s->frames[size_t(d->frame_number)];
  const int32_t actual = d->length;
  const int t = type_index(d->type);
  if (d->quant >= 0 && d->quant < 32) s->quant_histogram[t][d->quant]++;
  if (d->type == QUOR_TYPE_IVOP) {
    // The intra frame's miss is spread over the frames up to the next key frame (the end of the
    // statistics for the last one). It is found by this frame's number: a run that starts at a
    // later frame (a segment), or an intra frame the first pass did not have, would otherwise
    // take another group's distance.
    const auto first = s->keyframe_index.begin(), last = s->keyframe_index.end() - 1;  // last: the sentinel
    const auto next = std::upper_bound(first, last, d->frame_number);
    s->keyframe_pos = size_t(next - first);
    const int32_t dist = *next - d->frame_number;
    s->overflow += s->kf_overflow;
    s->kf_overflow = double(e.desired_length) - actual;
    if (dist > 1) {
      s->kf_overflow_step = s->kf_overflow / (dist - 1);
    } else {
      s->overflow += s->kf_overflow;
      s->kf_overflow = s->kf_overflow_step = 0;
    }
  } else {
    s->overflow += s->kf_overflow_step + (double(e.desired_length) - actual);
    s->kf_overflow -= s->kf_overflow_step;
  }
  e.error = to_int32(double(e.desired_length) - actual);
  if (s->params.vbv_size > 0)
    s->vbv_fill = std::min(s->params.vbv_size / 8.0, s->vbv_fill - actual + s->vbv_drain);
  if (e.planned_for_buffer > 0) {
    s->vbv_pending = std::max(0.0, s->vbv_pending - e.planned_for_buffer);
    s->vbv_pending_frames = std::max(0, s->vbv_pending_frames - 1);
    e.planned_for_buffer = 0;
  }
  s->actual_total += actual;
  s->planned_reported += s->planned[size_t(d->frame_number)];
  const double predicted = e.chosen_quant > 0 ? double(e.length) * e.quant / e.chosen_quant : 0;
  if (predicted > 0 && actual > 0) {
    const int m = type_index(e.type);
    s->model_actual[m] = s->model_actual[m] * kModelMemory + actual;
    s->model_predicted[m] = s->model_predicted[m] * kModelMemory + predicted;
  }
  return 0;
}

// Upper convex hull of points added left to right, queried for the least slope toward a point
// to the right of them all.
class UpperHull {
 public:
  struct Pt {
    double x, y;
  };
  void clear() { h_.clear(); }
  void add(Pt p) {
    if (!h_.empty() && h_.back().x == p.x) {
      if (h_.back().y >= p.y) return;
      h_.pop_back();
    }
    while (h_.size() >= 2 && cross(h_[h_.size() - 2], h_.back(), p) >= 0) h_.pop_back();
    h_.push_back(p);
  }
  // Least (q.y - p.y) / (q.x - p.x) over the points with p.x < q.x; kMaxLimit when none.
  double least_slope(Pt q) const {
    if (h_.empty()) return kMaxLimit;
    size_t lo = 0, hi = h_.size() - 1;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      const Pt& a = h_[mid];
      const Pt& b = h_[mid + 1];
      if ((b.y - a.y) * (q.x - a.x) > (q.y - a.y) * (b.x - a.x)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    const double dx = q.x - h_[lo].x;
    return dx > 0 ? (q.y - h_[lo].y) / dx : kMaxLimit;
  }

 private:
  static double cross(const Pt& o, const Pt& a, const Pt& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
  }
  std::vector<Pt> h_;
};

}  // namespace

VbvSettings vbv_settings(int32_t vbv_size, int32_t vbv_initial, int32_t vbv_max_rate, int32_t time_increment,
                         int32_t time_resolution) {
  VbvSettings v{};
  const float fps = float(time_resolution) / float(time_increment > 0 ? time_increment : 1);
  v.group_spacing = int32_t(std::lround(fps));
  v.margin = 0.1f * float(vbv_size) / 8;
  v.drain = float(std::lround(0.9f * float(vbv_max_rate) / fps)) / 8;
  v.fill = float(vbv_initial) / 8;
  v.size = float(vbv_size) / 8;
  return v;
}

double vbv_group_limit(std::span<const int32_t> x, const VbvSettings& v) {
  const size_t n = x.size();
  if (n == 0) return kMaxLimit;
  std::vector<double> prefix(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + x[i];
  const double drain = v.drain, start = double(v.fill) - v.margin, full = double(v.size) - v.margin;
  const auto ratio = [](double num, double den) { return den > 0 ? num / den : kMaxLimit; };
  double limit = kMaxLimit;
  UpperHull hull;
  for (size_t k = 0; k < n; ++k) {
    // From the initial occupancy through frame k.
    limit = std::min(limit, ratio(start + double(k) * drain, prefix[k + 1]));
    // From a full buffer before frame L through frame k, 1 <= L <= k: the point of L is
    // (prefix[L], L * drain), frame k asks for the least slope toward (prefix[k + 1], full + k * drain).
    if (k >= 1) hull.add({prefix[k], double(k) * drain});
    limit = std::min(limit, hull.least_slope({prefix[k + 1], full + double(k) * drain}));
  }
  limit = std::min(limit, ratio(double(n) * drain, prefix[n]));
  for (size_t l = 1; l < n; ++l) limit = std::min(limit, ratio(start + double(n - l) * drain, prefix[n] - prefix[l]));
  return limit;
}

void vbv_scale_curve(std::span<int32_t> sizes, std::span<const int32_t> types, const VbvSettings& v) {
  const size_t n = std::min(sizes.size(), types.size());
  if (n == 0) return;
  std::vector<size_t> starts{0};
  bool seen_intra = types[0] == 1;
  for (size_t i = 1; i < n; ++i) {
    if (types[i] != 1) continue;
    if (!seen_intra || i - starts.back() > size_t(std::max(v.group_spacing, 0))) starts.push_back(i);
    seen_intra = true;
  }
  starts.push_back(n);
  const size_t groups = starts.size() - 1;
  std::vector<double> limit(groups);
  for (size_t g = 0; g < groups; ++g)
    limit[g] = vbv_group_limit(std::span<const int32_t>(sizes.data() + starts[g], starts[g + 1] - starts[g]), v);

  for (int round = 0; round < kMaxVbvRounds; ++round) {
    double removed = 0, spare = 0;
    for (size_t g = 0; g < groups; ++g) {
      if (limit[g] < 1) {
        for (size_t i = starts[g]; i < starts[g + 1]; ++i) {
          const int32_t scaled = to_int32(sizes[i] * limit[g]);
          removed += double(sizes[i]) - scaled;
          sizes[i] = scaled;
        }
        limit[g] = 1;
      } else if (limit[g] > 1) {
        for (size_t i = starts[g]; i < starts[g + 1]; ++i) spare += sizes[i];
      }
    }
    if (removed < 1 || spare < 1) break;
    const double r = 1 + removed / spare;
    bool again = false;
    for (size_t g = 0; g < groups; ++g) {
      if (!(limit[g] > 1)) continue;
      for (size_t i = starts[g]; i < starts[g + 1]; ++i) sizes[i] = to_int32(std::round(sizes[i] * r));
      limit[g] /= r;
      if (limit[g] < 1) again = true;
    }
    if (!again) break;
  }
}

TwoPassCurve twopass2_curve(const void* handle) {
  const auto& s = *static_cast<const Pass2*>(handle);
  TwoPassCurve c{};
  c.target_bytes = s.target_bytes;
  c.frame_count = int32_t(s.frames.size());
  c.keyframe_count = int32_t(s.keyframe_index.size()) - 1;
  c.pb_factor = s.pb_factor;
  c.curve_correction = s.curve_correction;
  c.overflow_strength = s.params.overflow_strength;
  c.max_overflow_improvement = s.params.max_overflow_improvement;
  c.max_overflow_degradation = s.params.max_overflow_degradation;
  c.quant_min_floor = s.quant_min_floor;
  for (int t = 0; t < 3; ++t) c.min_length[t] = s.min_length[t];
  c.overflow = s.overflow;
  return c;
}

TwoPassFrame twopass2_frame(const void* handle, int32_t i) {
  const Frame& f = static_cast<const Pass2*>(handle)->frames.at(size_t(i));
  return {f.type, f.quant, f.scaled_length, f.desired_length, f.zone_mode, f.zone_value};
}

}  // namespace quor::plugins

extern "C" QUOR_API int quor_plugin_2pass2(void* handle, int op, void* param1, void* param2) {
  using namespace quor::plugins;
  return dispatch<Pass2>(handle, op, param1, param2, create, delete_state<Pass2>, before, after);
}
