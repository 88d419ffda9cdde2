#pragma once
#include <cstdint>

namespace quor {
// Selects the fdct and idct kernels for the processor flag word.
void dct_init(uint32_t flags);
}  // namespace quor
