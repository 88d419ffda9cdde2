/*
 * Allocates aligned blocks and stores, in the byte just before the returned pointer, the distance
 * back to the start of the heap block. quor_free needs that byte, so it accepts only null or
 * pointers from these allocators. Two process-wide settings can make allocations fail on purpose.
 */
#include "utils/mem_align.h"

#include <atomic>
#include <cstdlib>

namespace quor {

namespace {
std::atomic<long> fail_countdown{0};
std::atomic<size_t> size_limit{0};

// A countdown of 3 lets two calls pass and fails the third, after which it is off. Zero or less
// means no injected failure.
bool injected_failure() {
  long n = fail_countdown.load(std::memory_order_relaxed);
  if (n <= 0) return false;
  if (fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1) return true;
  return false;
}
}  // namespace

void quor_malloc_fail_after(long n) { fail_countdown.store(n, std::memory_order_relaxed); }

void quor_malloc_limit(size_t bytes) { size_limit.store(bytes, std::memory_order_relaxed); }

namespace {
void* aligned_block(size_t size, uint8_t alignment, bool zeroed) {
  if (injected_failure()) return nullptr;
  if (const size_t limit = size_limit.load(std::memory_order_relaxed); limit && size > limit) return nullptr;
  const size_t extra = alignment == 0 ? 1 : alignment;
  if (size > SIZE_MAX - extra) return nullptr;
  // calloc takes fresh pages from the system as they are, already zero, without touching them.
  auto* block = static_cast<uint8_t*>(zeroed ? std::calloc(size + extra, 1) : std::malloc(size + extra));
  if (!block) return nullptr;
  if (alignment == 0) {
    block[0] = 1;
    return block + 1;
  }
  // The mask needs a power of two. At alignment 16, a block at 0x1008 gives 0x1010 with distance
  // 8, while one at 0x1010 moves to 0x1020 with distance 16.
  uintptr_t a = (reinterpret_cast<uintptr_t>(block) + alignment - 1) & ~uintptr_t(alignment - 1);
  // Always leave room for the distance byte.
  if (a == reinterpret_cast<uintptr_t>(block)) a += alignment;
  auto* aligned = reinterpret_cast<uint8_t*>(a);
  aligned[-1] = static_cast<uint8_t>(aligned - block);
  return aligned;
}
}  // namespace

void* quor_malloc(size_t size, uint8_t alignment) { return aligned_block(size, alignment, false); }

void* quor_calloc(size_t size, uint8_t alignment) { return aligned_block(size, alignment, true); }

void quor_free(void* ptr) {
  if (!ptr) return;
  auto* p = static_cast<uint8_t*>(ptr);
  std::free(p - p[-1]);
}

}  // namespace quor
