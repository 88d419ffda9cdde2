// Start codes and field values that the header reader and writer share.
#pragma once
#include <cstdint>

#include "bitstream/bitstream.h"

namespace quor::header_codes {

inline constexpr uint32_t VISOBJSEQ_START_CODE = 0x000001B0;
inline constexpr uint32_t VISOBJSEQ_STOP_CODE = 0x000001B1;
inline constexpr uint32_t USERDATA_START_CODE = 0x000001B2;
inline constexpr uint32_t GRPOFVOP_START_CODE = 0x000001B3;
inline constexpr uint32_t VISOBJ_START_CODE = 0x000001B5;
inline constexpr uint32_t VOP_START_CODE = 0x000001B6;
inline constexpr uint32_t VIDOBJ_START_CODE = 0x00000100;  // ..0x11F
inline constexpr uint32_t VIDOBJLAY_START_CODE = 0x00000120;  // ..0x12F

inline constexpr int VISOBJ_TYPE_VIDEO = 1;
inline constexpr int ASPECT_CUSTOM = 15;

// Width of vop_time_increment for a VOL's vop_time_increment_resolution.
inline int time_bits(int32_t resolution) {
  const int b = log2bin(uint32_t(resolution - 1));
  return b > 1 ? b : 1;
}

}  // namespace quor::header_codes
