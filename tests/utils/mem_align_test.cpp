/*
 * Tests the aligned allocators through the byte just before the returned pointer, which holds the
 * distance back to the heap block. Blocks are filled completely before they are freed, so later
 * zeroed requests may meet dirty memory.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utils/mem_align.h"

namespace {

// Both allocators; the zero-filling one hands out zeros also where a freed block was dirtied.
TEST(MemAlign, AlignedBlocksCarryTheirDistance) {
  for (bool zeroed : {false, true}) {
    for (uint8_t align : {uint8_t(2), uint8_t(16), uint8_t(64), uint8_t(128)}) {
      for (size_t size : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(1000), size_t(1) << 20}) {
        auto* p = static_cast<uint8_t*>(zeroed ? quor::quor_calloc(size, align) : quor::quor_malloc(size, align));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
        // The distance is at least 1 because this byte needs room of its own: a heap address
        // already aligned to 16 gives 16, not 0.
        EXPECT_GE(p[-1], 1);
        EXPECT_LE(p[-1], align);
        if (zeroed) {
          for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size << " " << i;
        }
        if (size) std::memset(p, 0xee, size);  // the whole block is usable (ASan checks the bounds)
        quor::quor_free(p);
      }
    }
  }
}

TEST(MemAlign, ZeroAlignmentIsOneByteAfterTheHeapBlock) {
  auto* p = static_cast<uint8_t*>(quor::quor_malloc(10, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[-1], 1);
  quor::quor_free(p);
  quor::quor_free(nullptr);
}

TEST(MemAlign, ImpossibleSizesAndInjectedFailuresReturnNull) {
  // Adding 64 to this size would wrap size_t round to 53, so the request has to be refused, not
  // shrunk.
  EXPECT_EQ(quor::quor_malloc(SIZE_MAX - 10, 64), nullptr);
  EXPECT_EQ(quor::quor_calloc(SIZE_MAX - 10, 64), nullptr);
  quor::quor_malloc_fail_after(1);
  EXPECT_EQ(quor::quor_calloc(16, 64), nullptr);
  // The count names the failing call and works once: a succeeds, b fails, c succeeds again.
  quor::quor_malloc_fail_after(2);
  void* a = quor::quor_malloc(16, 64);
  void* b = quor::quor_malloc(16, 64);
  void* c = quor::quor_malloc(16, 64);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  quor::quor_free(a);
  quor::quor_free(c);
}

}  // namespace
