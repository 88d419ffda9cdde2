#pragma once
#include "kernel_module.h"

namespace quor {
using EmmsFn = void();
// Leaves the vector state before floating point or returning to the caller. Called once per
// entry point (encode, decode, convert) on the way out and before each plug-in call; the x86-64
// kernels use no MMX registers, so nothing else needs it.
void emms_c();
#define QUOR_EMMS_KERNELS(X) X(emms, EmmsFn, emms_c)
QUOR_KERNEL_MODULE(emms, QUOR_EMMS_KERNELS)
}  // namespace quor
