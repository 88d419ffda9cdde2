// Processor detection.
#pragma once
#include <cstdint>

#include "quor.h"

namespace quor {

// Instruction-set identification only (leaf 1 and the AMD extended leaf), no OS trials.
uint32_t check_cpu_features();
// Identification plus QUOR_PROC_ASM and the OS trials that may clear vector bits.
uint32_t detect_cpu_flags();
// 0 when trial() ran, non-zero when it faulted or the guard could not be installed. Trials
// are serialised: the guard is process-wide.
int sigill_check(void (*trial)());

}  // namespace quor
