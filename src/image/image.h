// Internal 4:2:0 picture with replicated margins (64 luma, 32 chroma samples).
#pragma once
#include <cstdint>

namespace quor {

struct Image {
  uint8_t* y = nullptr;  // luma sample (0, 0) of the visible picture
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
};

inline constexpr int kEdgeSize = 64;  // luma margin; chroma margin is half of it

}  // namespace quor
