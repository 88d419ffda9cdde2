#include "utils/cpu.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define QUOR_HAVE_CPUID 1
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#define QUOR_HAVE_HWCAP 1
#endif

namespace quor {

namespace {

sigjmp_buf mark;

// Returning normally would run the faulting instruction again, so the handler jumps back to
// sigsetjmp, which then yields 1.
void sigill_handler(int) { siglongjmp(mark, 1); }

}  // namespace

int sigill_check(void (*trial)()) {
  // One trial at a time: the handler and the jump buffer are shared by the process.
  static std::mutex trial_mutex;
  std::lock_guard<std::mutex> lock(trial_mutex);
  struct sigaction sa = {}, old = {};
  sa.sa_handler = sigill_handler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGILL, &sa, &old) != 0) return -1;
  int result = sigsetjmp(mark, 1);
  if (result == 0) trial();
  sigaction(SIGILL, &old, nullptr);
  return result;
}

#if QUOR_HAVE_CPUID
namespace {

void sse_os_trigger() { __asm__ volatile("xorps %%xmm0, %%xmm0" ::: "xmm0"); }
void sse2_os_trigger() { __asm__ volatile("xorpd %%xmm0, %%xmm0" ::: "xmm0"); }

// XGETBV without needing -mxsave on this file.
uint64_t xgetbv0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

}  // namespace

uint32_t check_cpu_features() {
  uint32_t flags = 0;
  // x86-64 always has the identification instruction; __get_cpuid_max checks it on i386.
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf == 0) return 0;
  unsigned a, b, c, d;
  __cpuid(0, a, b, c, d);
  char vendor[13];
  // CPUID leaf 0 spells the vendor name in the order EBX, EDX, ECX.
  __builtin_memcpy(vendor, &b, 4);
  __builtin_memcpy(vendor + 4, &d, 4);
  __builtin_memcpy(vendor + 8, &c, 4);
  vendor[12] = 0;

  __cpuid(1, a, b, c, d);
  if (d & (1u << 4)) flags |= QUOR_PROC_TSC;
  if (d & (1u << 23)) flags |= QUOR_PROC_MMX;
  // SSE includes the MMX extensions, so one bit sets both flags.
  if (d & (1u << 25)) flags |= QUOR_PROC_SSE | QUOR_PROC_MMXEXT;
  if (d & (1u << 26)) flags |= QUOR_PROC_SSE2;
  if (c & (1u << 0)) flags |= QUOR_PROC_SSE3;
  if (c & (1u << 9)) flags |= QUOR_PROC_SSSE3;
  if (c & (1u << 19)) flags |= QUOR_PROC_SSE41;
  const bool osxsave = c & (1u << 27);
  const bool avx = c & (1u << 28);
  // XGETBV itself faults unless OSXSAVE is set, hence the order of the tests. Bits 1 and 2 of the
  // result mean that the system saves XMM and YMM state.
  if (max_leaf >= 7 && osxsave && avx && (xgetbv0() & 0x6) == 0x6) {
    unsigned a7, b7, c7, d7;
    __cpuid_count(7, 0, a7, b7, c7, d7);
    if (b7 & (1u << 5)) flags |= QUOR_PROC_AVX2;
  }

  __cpuid(0x80000000u, a, b, c, d);
  // The reply is the highest extended leaf, so a larger value means that leaf 0x80000001 exists.
  if (a > 0x80000000u) {
    __cpuid(0x80000001u, a, b, c, d);
    if (__builtin_strcmp(vendor, "AuthenticAMD") == 0) {
      if (d & (1u << 31)) flags |= QUOR_PROC_3DNOW;
      if (d & (1u << 30)) flags |= QUOR_PROC_3DNOWEXT;
      if (d & (1u << 22)) flags |= QUOR_PROC_MMXEXT;
    }
  }
  return flags;
}

uint32_t detect_cpu_flags() {
  uint32_t flags = check_cpu_features() | QUOR_PROC_ASM;
  if ((flags & QUOR_PROC_SSE) && sigill_check(sse_os_trigger)) flags &= ~QUOR_PROC_SSE;
  const uint32_t sse2_class = QUOR_PROC_SSE2 | QUOR_PROC_SSE3 | QUOR_PROC_SSE41 | QUOR_PROC_SSSE3 | QUOR_PROC_AVX2;
  if ((flags & sse2_class) && sigill_check(sse2_os_trigger)) flags &= ~sse2_class;
  return flags;
}

#elif QUOR_HAVE_HWCAP

// The kernel reports only what it has enabled and saves, so no trials are needed. Bits of
// AT_HWCAP (the kernel's hwcap.h), named here so that old C libraries need not define them.
uint32_t check_cpu_features() {
  constexpr unsigned long kAsimd = 1ul << 1, kAsimdDp = 1ul << 20, kSve = 1ul << 22;
  const unsigned long hw = getauxval(AT_HWCAP);
  uint32_t flags = 0;
  if (hw & kAsimd) flags |= QUOR_PROC_NEON;
  if ((hw & kAsimd) && (hw & kAsimdDp)) flags |= QUOR_PROC_DOTPROD;
  if (hw & kSve) flags |= QUOR_PROC_SVE;
  return flags;
}

uint32_t detect_cpu_flags() { return check_cpu_features() | QUOR_PROC_ASM; }

#else  // no identification on this architecture

uint32_t check_cpu_features() { return 0; }
uint32_t detect_cpu_flags() { return QUOR_PROC_ASM; }

#endif

}  // namespace quor
