// How a module declares its kernels. Include this in the module's header.
//
// Every kernel pointer of the library is a slot of its module's record; the records together
// are the process-wide kernel table (kernels/kernel_table.h), filled by init_kernels().
//
// A module lists its kernels once, one line each, X(name, signature, reference):
//
//   #define QUOR_SAD_KERNELS(X) X(sad16, Sad16Fn, sad16_c) X(sad8, Sad8Fn, sad8_c)
//   QUOR_KERNEL_MODULE(sad, QUOR_SAD_KERNELS)
//
// (in the header each X(...) on a line of its own, joined by backslashes). QUOR_KERNEL_MODULE
// declares the record `sad_kernel_record` with the slot `sad16` (holding sad16_c until
// init selects a variant), the record `sad_kernels`, and `quor::sad16`, a reference to the slot,
// so callers write `sad16(...)` and tests `sad16 == sad16_sse2`. The reference kernel and the
// signature must be declared before the list is expanded.
//
// Adding a kernel:
//   1. its signature, its `_c` reference and its variants (`_sse2`, `_ssse3`, `_sse41`, `_avx2`,
//      processor files in the module's x86/ folder) declared in the module's header;
//   2. one line in the module's list;
//   3. the variants assigned in the module's selection function (lowest instruction set first);
//   4. a check in tests/checkkernels, named like the slot: the checker fails for any selected
//      variant that no check covers.
// Adding a module: its list and QUOR_KERNEL_MODULE in its header; in kernels/kernel_table.cpp
// one line in QUOR_KERNEL_MODULES and a call of its selection function in select_variants().
#pragma once

#define QUOR_KERNEL_SLOT_(name, Fn, reference) Fn* name = reference;
#define QUOR_KERNEL_ALIAS_(name, Fn, reference) inline constexpr Fn*& name = module_record_.name;

// The record of a module, its one instance (defined in kernels/kernel_table.cpp) and the
// references named like the slots.
#define QUOR_KERNEL_MODULE(module, LIST)                                        \
  struct module##_kernel_record {                                               \
    LIST(QUOR_KERNEL_SLOT_)                                                     \
  };                                                                            \
  extern constinit module##_kernel_record module##_kernels;                     \
  namespace module##_kernel_names {                                             \
    inline constexpr module##_kernel_record& module_record_ = module##_kernels; \
    LIST(QUOR_KERNEL_ALIAS_)                                                    \
  }                                                                             \
  using namespace module##_kernel_names;
