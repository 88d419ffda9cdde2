#pragma once

namespace quor {
using EmmsFn = void();
// Leaves the vector state before floating point or returning to the caller.
extern EmmsFn* emms;
void emms_c();
}  // namespace quor
