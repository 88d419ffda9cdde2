// The process-wide kernel table: the records of every module's kernel slots (declared with
// QUOR_KERNEL_MODULE, see kernel_module.h for how a kernel is added), a registry that
// names every slot, and the selection that fills them.
//
// init_kernels() is serialised: concurrent calls are safe, and a call with the flag word
// already in force writes nothing, so it may run while other threads code. A different
// selection while encoder or decoder instances exist, or while another thread calls a kernel,
// is not allowed (the slots are plain pointers, read without synchronisation).
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "quor.h"

namespace quor {

// One slot of the table.
struct KernelEntry {
  const char* module;        // the module's record, e.g. "sad"
  const char* name;          // the slot, e.g. "sad16"
  const void* (*current)();  // what the slot holds now
  const void* reference;     // its reference kernel (or reference set)
};

// Every slot of every module, in list order.
std::span<const KernelEntry> kernel_registry();
// The slot of that name, or null.
const KernelEntry* find_kernel(std::string_view name);

// Fills every slot: references first, then the variants the flag word allows, lowest
// instruction set first; aborts if a slot is left empty. Also builds the shared lookup tables.
void init_kernels(uint32_t flags);
// The flag word of the last init_kernels(); QUOR_PROC_FORCE is kept if it was given.
uint32_t kernel_flags();
// Runs the default initialisation once if nobody has initialised the library yet.
void ensure_initialised();

// Bits that may select x86 or Arm variants; the others never change a slot.
inline constexpr uint32_t kSimdFlags =
    QUOR_PROC_SSE2 | QUOR_PROC_SSSE3 | QUOR_PROC_SSE41 | QUOR_PROC_AVX2 | QUOR_PROC_NEON | QUOR_PROC_DOTPROD;

}  // namespace quor
