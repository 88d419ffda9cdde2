#pragma once
#include <cstdint>

namespace quor {
// Assigns the fdct and idct variants the flag word allows (the references are in place).
void dct_select(uint32_t flags);
}  // namespace quor
