/*
 * Checks which function each global kernel pointer names after init_kernels has run with a given
 * set of flags. The table pairs the address of a pointer with its C reference, so one table built
 * after a selection compares the whole set in a loop. Only addresses are compared and no kernel is
 * called. The pointers are shared by the whole process, so both tests end by selecting again for
 * the detected processor.
 */
#include <gtest/gtest.h>

#include "image/interpolate8x8.h"
#include "motion/sad.h"
#include "utils/cpu.h"
#include "utils/mem_transfer.h"

namespace {

using namespace quor;

// Holds the address of the kernel pointer rather than its value, so that *ptr reads whatever the
// latest init_kernels call stored there.
struct Entry {
  const char* name;
  const void* const* ptr;  // the kernel pointer
  const void* ref;         // its reference
};
// Both parameters deduce the same F, so pairing a kernel with a reference of another signature
// does not compile. p is taken by reference because &p must be the address of the global pointer,
// not of a parameter copy.
template <class F>
Entry entry(const char* name, F* const& p, F* ref) {
  return {name, reinterpret_cast<const void* const*>(&p), reinterpret_cast<const void*>(ref)};
}

std::vector<Entry> table() {
  return {entry("transfer_8to16copy", transfer_8to16copy, transfer_8to16copy_c),
          entry("transfer_16to8copy", transfer_16to8copy, transfer_16to8copy_c),
          entry("transfer_8to16sub", transfer_8to16sub, transfer_8to16sub_c),
          entry("transfer_8to16subro", transfer_8to16subro, transfer_8to16subro_c),
          entry("transfer_8to16sub2", transfer_8to16sub2, transfer_8to16sub2_c),
          entry("transfer_8to16sub2ro", transfer_8to16sub2ro, transfer_8to16sub2ro_c),
          entry("transfer_16to8add", transfer_16to8add, transfer_16to8add_c),
          entry("transfer8x8_copy", transfer8x8_copy, transfer8x8_copy_c),
          entry("transfer8x4_copy", transfer8x4_copy, transfer8x4_copy_c),
          entry("interpolate8x8_halfpel_h", interpolate8x8_halfpel_h, interpolate8x8_halfpel_h_c),
          entry("interpolate8x8_halfpel_v", interpolate8x8_halfpel_v, interpolate8x8_halfpel_v_c),
          entry("interpolate8x8_halfpel_hv", interpolate8x8_halfpel_hv, interpolate8x8_halfpel_hv_c),
          entry("interpolate8x4_halfpel_h", interpolate8x4_halfpel_h, interpolate8x4_halfpel_h_c),
          entry("interpolate8x4_halfpel_v", interpolate8x4_halfpel_v, interpolate8x4_halfpel_v_c),
          entry("interpolate8x4_halfpel_hv", interpolate8x4_halfpel_hv, interpolate8x4_halfpel_hv_c),
          entry("interpolate8x8_halfpel_add", interpolate8x8_halfpel_add, interpolate8x8_halfpel_add_c),
          entry("interpolate8x8_halfpel_h_add", interpolate8x8_halfpel_h_add, interpolate8x8_halfpel_h_add_c),
          entry("interpolate8x8_halfpel_v_add", interpolate8x8_halfpel_v_add, interpolate8x8_halfpel_v_add_c),
          entry("interpolate8x8_halfpel_hv_add", interpolate8x8_halfpel_hv_add, interpolate8x8_halfpel_hv_add_c),
          entry("interpolate8x8_6tap_lowpass_h", interpolate8x8_6tap_lowpass_h, interpolate8x8_6tap_lowpass_h_c),
          entry("interpolate8x8_6tap_lowpass_v", interpolate8x8_6tap_lowpass_v, interpolate8x8_6tap_lowpass_v_c),
          entry("interpolate8x8_avg2", interpolate8x8_avg2, interpolate8x8_avg2_c),
          entry("interpolate8x8_avg4", interpolate8x8_avg4, interpolate8x8_avg4_c),
          entry("sad16", sad16, sad16_c),
          entry("sad8", sad8, sad8_c),
          entry("sad16bi", sad16bi, sad16bi_c),
          entry("sad8bi", sad8bi, sad8bi_c),
          entry("dev16", dev16, dev16_c),
          entry("sad16v", sad16v, sad16v_c),
          entry("sse8_16bit", sse8_16bit, sse8_16bit_c),
          entry("sse8_8bit", sse8_8bit, sse8_8bit_c),
          entry("sseh8_16bit", sseh8_16bit, sseh8_16bit_c),
          entry("coeff8_energy", coeff8_energy, coeff8_energy_c),
          entry("blocksum8", blocksum8, blocksum8_c)};
}

TEST(KernelSelect, ForcedWithoutBitsSelectsEveryReference) {
  // The second and third sets add bits that must not select anything by themselves, so the outcome
  // has to match the bare force flag.
  for (uint32_t flags : {QUOR_PROC_FORCE, QUOR_PROC_FORCE | QUOR_PROC_ASM | QUOR_PROC_MMX | QUOR_PROC_SSE,
                         QUOR_PROC_FORCE | QUOR_PROC_SSE3 | QUOR_PROC_TSC}) {
    init_kernels(flags);
    for (const Entry& e : table()) EXPECT_EQ(*e.ptr, e.ref) << e.name << " flags " << std::hex << flags;
  }
  // EXPECT_EQ does not leave the test on a mismatch, so this restoring call is still reached after
  // failures.
  init_kernels(detect_cpu_flags());
}

#if QUOR_X86_SIMD
TEST(KernelSelect, EachBitSelectsOnItsOwn) {
  // Comparing addresses needs no support from the processor for the forced instruction set.
  init_kernels(QUOR_PROC_FORCE | QUOR_PROC_SSE2);
  for (const Entry& e : table()) EXPECT_NE(*e.ptr, e.ref) << e.name;  // every kernel has an SSE2 form
  EXPECT_EQ(sad16, sad16_sse2);

  // AVX2 alone brings its own kernels and leaves the rest on the references.
  init_kernels(QUOR_PROC_FORCE | QUOR_PROC_AVX2);
  EXPECT_EQ(sad16, sad16_avx2);
  EXPECT_EQ(sad16bi, sad16bi_avx2);
  EXPECT_EQ(dev16, dev16_avx2);
  EXPECT_EQ(transfer_16to8add, transfer_16to8add_avx2);
  // The SSE2 selection above had moved sad8 off its reference, so this also shows that
  // init_kernels starts again from the references instead of adding to the previous choice.
  EXPECT_EQ(sad8, sad8_c);
  EXPECT_EQ(transfer8x8_copy, transfer8x8_copy_c);

  // Later instruction sets override earlier ones.
  init_kernels(QUOR_PROC_FORCE | QUOR_PROC_SSE2 | QUOR_PROC_AVX2);
  EXPECT_EQ(sad16, sad16_avx2);
  // With both bits set, sad8 and transfer8x8_copy keep their SSE2 forms because AVX2 alone left
  // them on the references.
  EXPECT_EQ(sad8, sad8_sse2);
  EXPECT_EQ(transfer_16to8add, transfer_16to8add_avx2);
  EXPECT_EQ(transfer8x8_copy, transfer8x8_copy_sse2);
  init_kernels(detect_cpu_flags());
}
#endif

}  // namespace
