#pragma once
#include <cstdint>

namespace quor {
// Motion vector; the unit is that of the field holding it (half or quarter luma samples).
struct Vector {
  int32_t x;
  int32_t y;
};
}  // namespace quor
