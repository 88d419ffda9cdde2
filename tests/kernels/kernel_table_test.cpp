// The kernel table: the registry and the order in which variants replace references.
#include "kernels/kernel_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pixel/sad.h"
#include "quor.h"
#include "utils/cpu.h"

namespace {

using namespace quor;

constexpr uint32_t kSimdBits[] = {QUOR_PROC_SSE2,  QUOR_PROC_SSSE3, QUOR_PROC_SSE41,
                                  QUOR_PROC_AVX2,  QUOR_PROC_NEON,  QUOR_PROC_DOTPROD};
constexpr int kSimdCount = sizeof kSimdBits / sizeof kSimdBits[0];
// Bits of the flag word that select nothing on either processor family.
constexpr uint32_t kOtherBits = QUOR_PROC_ASM | QUOR_PROC_MMX | QUOR_PROC_MMXEXT | QUOR_PROC_SSE | QUOR_PROC_3DNOW |
                                QUOR_PROC_3DNOWEXT | QUOR_PROC_SSE3 | QUOR_PROC_TSC | QUOR_PROC_SVE;
[[maybe_unused]] constexpr uint32_t kX86Bits = QUOR_PROC_SSE2 | QUOR_PROC_SSSE3 | QUOR_PROC_SSE41 | QUOR_PROC_AVX2;
[[maybe_unused]] constexpr uint32_t kArmBits = QUOR_PROC_NEON | QUOR_PROC_DOTPROD | QUOR_PROC_SVE;

std::vector<const void*> snapshot() {
  std::vector<const void*> v;
  for (const KernelEntry& e : kernel_registry()) v.push_back(e.current());
  return v;
}

std::vector<const void*> selection(uint32_t simd) {
  init_kernels(QUOR_PROC_FORCE | simd);
  return snapshot();
}

uint32_t mark_sad16(const uint8_t*, const uint8_t*, int, uint32_t) { return 0; }

class KernelTable : public ::testing::Test {
 protected:
  void TearDown() override { init_kernels(detect_cpu_flags()); }
};

TEST_F(KernelTable, RegistryNamesEverySlotOnce) {
  std::set<std::string> names;
  for (const KernelEntry& e : kernel_registry()) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name << " listed twice";
    EXPECT_NE(e.reference, nullptr) << e.name;
    EXPECT_EQ(find_kernel(e.name), &e);
  }
  EXPECT_EQ(find_kernel("no_such_kernel"), nullptr);
  // The registry reads the slots that callers name.
  const KernelEntry* e = find_kernel("sad16");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->module, "sad");
  EXPECT_EQ(e->current(), reinterpret_cast<const void*>(sad16));
}

TEST_F(KernelTable, WithoutVectorBitsEverySlotHoldsItsReference) {
  for (uint32_t other : {0u, kOtherBits, QUOR_PROC_SSE3 | QUOR_PROC_TSC}) {
    init_kernels(QUOR_PROC_FORCE | other);
    for (const KernelEntry& e : kernel_registry())
      EXPECT_EQ(e.current(), e.reference) << e.name << " flags " << std::hex << other;
  }
}

// Over every subset of the vector bits: no slot is empty, the other bits change nothing, and
// each slot holds the variant of the highest set in the subset that has one for it.
TEST_F(KernelTable, LaterInstructionSetsOverrideEarlierOnes) {
  std::vector<std::vector<const void*>> alone;
  for (uint32_t bit : kSimdBits) alone.push_back(selection(bit));
  const auto registry = kernel_registry();
  for (uint32_t mask = 0; mask < (1u << kSimdCount); ++mask) {
    uint32_t simd = 0;
    for (int b = 0; b < kSimdCount; ++b)
      if (mask & (1u << b)) simd |= kSimdBits[b];
    const std::vector<const void*> got = selection(simd);
    EXPECT_EQ(selection(simd | kOtherBits), got) << std::hex << simd;
    for (size_t i = 0; i < registry.size(); ++i) {
      const void* expected = registry[i].reference;
      for (int b = 0; b < kSimdCount; ++b)
        if ((mask & (1u << b)) && alone[b][i] != registry[i].reference) expected = alone[b][i];
      EXPECT_NE(got[i], nullptr) << registry[i].name;
      // The filter sets are assembled from several sets, so only their presence is compared.
      if (std::strcmp(registry[i].module, "qpel") == 0)
        EXPECT_EQ(got[i] == registry[i].reference, expected == registry[i].reference) << registry[i].name;
      else
        EXPECT_EQ(got[i], expected) << registry[i].name << " flags " << std::hex << simd;
    }
  }
}

// The other family's bits select nothing, and the own family's select its variants.
TEST_F(KernelTable, EachProcessorFamilySelectsByItsOwnBitsOnly) {
#if QUOR_ARM_SIMD
  const uint32_t foreign = kX86Bits, own = QUOR_PROC_NEON;
  Sad16Fn* const variant = sad16_neon;
#elif QUOR_X86_SIMD
  const uint32_t foreign = kArmBits, own = QUOR_PROC_SSE2;
  Sad16Fn* const variant = sad16_sse2;
#else
  const uint32_t foreign = kX86Bits | kArmBits, own = 0;
  Sad16Fn* const variant = sad16_c;
#endif
  init_kernels(QUOR_PROC_FORCE | foreign);
  for (const KernelEntry& e : kernel_registry()) EXPECT_EQ(e.current(), e.reference) << e.name;
  init_kernels(QUOR_PROC_FORCE | own);
  EXPECT_EQ(sad16, variant);
}

TEST_F(KernelTable, InitWithTheFlagsInForceWritesNothing) {
  init_kernels(QUOR_PROC_FORCE);
  sad16 = mark_sad16;
  init_kernels(QUOR_PROC_FORCE);
  EXPECT_EQ(sad16, mark_sad16);
  init_kernels(QUOR_PROC_FORCE | QUOR_PROC_TSC);  // another word: selected again
  EXPECT_EQ(sad16, sad16_c);
}

}  // namespace
