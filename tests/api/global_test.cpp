/*
 * Calls the C entry points quor_global, quor_encore and quor_decore with null handles and checks
 * the result codes, the reported information and the CPU detection behind them. The init operation
 * sets a process-wide flag word that quor::kernel_flags reads back, while the info operation
 * reports what detection finds, so the two can differ. Tests that change the flag word therefore
 * affect whatever runs after them in the same process.
 */
#include <gtest/gtest.h>

#include "kernels/kernel_table.h"
#include "quor.h"
#include "utils/cpu.h"

namespace {

// Bits 16 to 23 decide: 0x000100FF and 0x00010000 pass, 0x00020000 and 0 are refused. The last row
// sets the top byte to 0xff and still passes, so that byte takes no part.
TEST(Global, VersionWordIsCheckedByMajorOnly) {
  struct Case {
    int32_t version;
    int expected;
  } cases[] = {{QUOR_VERSION, 0}, {0x000100FF, 0}, {0x00010000, 0}, {0x00020000, QUOR_E_BAD_VERSION},
               {0, QUOR_E_BAD_VERSION}, {static_cast<int32_t>(0xff000000u | QUOR_VERSION), 0}};
  for (const auto& c : cases) {
    global_init_params init = {c.version, 0, 0};
    EXPECT_EQ(quor_global(nullptr, QUOR_GLOBAL_INIT, &init, nullptr), c.expected) << std::hex << c.version;
    global_info info = {};
    info.version = c.version;
    EXPECT_EQ(quor_global(nullptr, QUOR_GLOBAL_INFO, &info, nullptr), c.expected) << std::hex << c.version;
    global_convert_params conv = {};
    conv.version = c.version;
    conv.input.csp = 0x7777;  // refused after the version check
    // An accepted version must end in QUOR_E_BAD_FORMAT rather than 0, which proves the call got
    // past the version check.
    EXPECT_EQ(quor_global(nullptr, QUOR_GLOBAL_CONVERT, &conv, nullptr),
              c.expected ? c.expected : QUOR_E_BAD_FORMAT);
  }
}

TEST(Global, UnknownOperationsFail) {
  global_init_params init = {QUOR_VERSION, 0, 0};
  EXPECT_EQ(quor_global(nullptr, 4, &init, nullptr), QUOR_E_FAILED);  // 3 is QUOR_GLOBAL_LEVELS
  EXPECT_EQ(quor_global(nullptr, -1, &init, nullptr), QUOR_E_FAILED);
  EXPECT_EQ(quor_global(nullptr, QUOR_GLOBAL_INIT, nullptr, nullptr), QUOR_E_FAILED);
  EXPECT_EQ(quor_encore(nullptr, 3, nullptr, nullptr), QUOR_E_FAILED);
  EXPECT_EQ(quor_decore(nullptr, 7, nullptr, nullptr), QUOR_E_FAILED);
}

TEST(Global, InfoReportsVersionBuildAndDetectedFlags) {
  // A forced word given to init is not what info reports.
  global_init_params init = {QUOR_VERSION, static_cast<int32_t>(QUOR_PROC_FORCE), 0};
  ASSERT_EQ(quor_global(nullptr, QUOR_GLOBAL_INIT, &init, nullptr), 0);
  // The forced word is stored exactly as given: detection would have added QUOR_PROC_ASM.
  EXPECT_EQ(quor::kernel_flags(), QUOR_PROC_FORCE);
  global_info info = {};
  info.version = QUOR_VERSION;
  ASSERT_EQ(quor_global(nullptr, QUOR_GLOBAL_INFO, &info, nullptr), 0);
  EXPECT_EQ(info.actual_version, 0x00010302);
  EXPECT_STREQ(info.build, "quor-1.3.2");
  EXPECT_EQ(static_cast<uint32_t>(info.cpu_flags), quor::detect_cpu_flags());
  EXPECT_TRUE(info.cpu_flags & QUOR_PROC_ASM);
  EXPECT_GE(info.thread_count, 1);

  // This init also replaces the forced word, so later tests run with detected flags.
  init.cpu_flags = 0;  // detection always adds QUOR_PROC_ASM
  ASSERT_EQ(quor_global(nullptr, QUOR_GLOBAL_INIT, &init, nullptr), 0);
  EXPECT_TRUE(quor::kernel_flags() & QUOR_PROC_ASM);
  EXPECT_EQ(quor::kernel_flags(), quor::detect_cpu_flags());
}

TEST(Global, DetectionIsConsistentWithTheOsTrials) {
  uint32_t id = quor::check_cpu_features();
  uint32_t flags = quor::detect_cpu_flags();
  // The result equals QUOR_PROC_ASM exactly, so check_cpu_features must not report that bit
  // itself.
  EXPECT_EQ(flags & ~id, QUOR_PROC_ASM);  // detection only removes bits, and adds ASM
  EXPECT_EQ(quor::sigill_check([] {}), 0);
  if (!(id & QUOR_PROC_SSE2)) {
    EXPECT_FALSE(flags & (QUOR_PROC_SSSE3 | QUOR_PROC_SSE41 | QUOR_PROC_AVX2));
  }
#if defined(__x86_64__)
  EXPECT_TRUE(flags & QUOR_PROC_SSE2);  // part of the x86-64 baseline
  EXPECT_FALSE(flags & (QUOR_PROC_NEON | QUOR_PROC_DOTPROD | QUOR_PROC_SVE));
#elif defined(__aarch64__) && defined(__linux__)
  EXPECT_TRUE(flags & QUOR_PROC_NEON);  // part of the aarch64 baseline
  EXPECT_FALSE(flags & (QUOR_PROC_MMX | QUOR_PROC_SSE | QUOR_PROC_SSE2 | QUOR_PROC_SSSE3 | QUOR_PROC_AVX2));
  if (flags & QUOR_PROC_DOTPROD) {
    EXPECT_TRUE(flags & QUOR_PROC_NEON);
  }
#endif
}

// On other architectures the body is empty and the test passes.
TEST(Global, TrialFaultIsCaught) {
#if defined(__x86_64__)
  EXPECT_EQ(quor::sigill_check([] { __builtin_trap(); }), 1);
#elif defined(__aarch64__)
  EXPECT_EQ(quor::sigill_check([] { __asm__ volatile("udf #0"); }), 1);  // permanently undefined
#endif
}

TEST(Global, InstancesWithoutInitFailCleanly) {
  EXPECT_LT(quor_encore(nullptr, QUOR_OP_CREATE, nullptr, nullptr), 0);
  EXPECT_LT(quor_decore(nullptr, QUOR_OP_CREATE, nullptr, nullptr), 0);
}

}  // namespace
