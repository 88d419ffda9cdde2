// Second pass of two-pass encoding: the pieces of the curve that tests and benchmarks reach.
#pragma once
#include <cstdint>
#include <span>

namespace quor::plugins {

// The video buffer the curve must respect, in bytes per frame.
struct VbvSettings {
  float size;    // buffer size
  float fill;    // initial occupancy
  float drain;   // bytes that enter the buffer per frame
  float margin;  // occupancy kept in reserve
  int32_t group_spacing;  // an intra frame starts a group when more than this many frames after the last start
};

VbvSettings vbv_settings(int32_t vbv_size, int32_t vbv_initial, int32_t vbv_max_rate, int32_t time_increment,
                         int32_t time_resolution);

// The largest factor by which one group's frame sizes can be scaled without running the buffer
// below its margin: from the initial occupancy, from a full buffer at any frame, at the group's
// average rate and toward the end; at most 99999. O(n log n) in the group length.
double vbv_group_limit(std::span<const int32_t> sizes, const VbvSettings& v);

// Cuts the frames (types 1 intra, 2 predicted, 3 bidirectional) into groups at intra frames and
// scales the sizes of every group that would underflow, moving the bytes removed to the groups
// with room to spare.
void vbv_scale_curve(std::span<int32_t> sizes, std::span<const int32_t> types, const VbvSettings& v);

// What a second-pass instance built at creation, for tests.
struct TwoPassCurve {
  int64_t target_bytes;
  int32_t frame_count, keyframe_count;
  double pb_factor, curve_correction;
  int32_t overflow_strength, max_overflow_improvement, max_overflow_degradation;
  int32_t quant_min_floor;
  int32_t min_length[3];  // I, P, B
  double overflow;
};
TwoPassCurve twopass2_curve(const void* handle);
// Entry i's current first-pass quantizer, scaled and desired size, zone mode and value.
struct TwoPassFrame {
  int32_t type, quant, scaled_length, desired_length, zone_mode;
  double zone_value;
};
TwoPassFrame twopass2_frame(const void* handle, int32_t i);

}  // namespace quor::plugins
