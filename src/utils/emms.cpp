#include "utils/emms.h"

namespace quor {
// On x86-64 the vector kernels use no MMX registers, so there is no state to leave.
void emms_c() {}
}  // namespace quor
