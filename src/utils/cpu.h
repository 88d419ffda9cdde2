// Processor detection and kernel selection.
#pragma once
#include <cstdint>

#include "quor.h"

namespace quor {

// Instruction-set identification only (leaf 1 and the AMD extended leaf), no OS trials.
uint32_t check_cpu_features();
// Identification plus QUOR_PROC_ASM and the OS trials that may clear vector bits.
uint32_t detect_cpu_flags();
// 0 when trial() ran, non-zero when it faulted or the guard could not be installed.
int sigill_check(void (*trial)());

// Fills every kernel pointer of the library: references first, then the variants the
// flag word allows, lowest instruction set first. Also builds the shared lookup tables.
void init_kernels(uint32_t flags);
// The flag word of the last init_kernels(); QUOR_PROC_FORCE is kept if it was given.
uint32_t kernel_flags();
// Runs the default initialisation once if nobody has initialised the library yet.
void ensure_initialised();

// Bits that may select x86 variants; the others never change a pointer.
inline constexpr uint32_t kSimdFlags = QUOR_PROC_SSE2 | QUOR_PROC_SSSE3 | QUOR_PROC_SSE41 | QUOR_PROC_AVX2;

}  // namespace quor
