#include "utils/mem_align.h"

#include <atomic>
#include <cstdlib>

namespace quor {

namespace {
std::atomic<long> fail_countdown{0};
std::atomic<size_t> size_limit{0};

bool injected_failure() {
  long n = fail_countdown.load(std::memory_order_relaxed);
  if (n <= 0) return false;
  if (fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1) return true;
  return false;
}
}  // namespace

void quor_malloc_fail_after(long n) { fail_countdown.store(n, std::memory_order_relaxed); }

void quor_malloc_limit(size_t bytes) { size_limit.store(bytes, std::memory_order_relaxed); }

void* quor_malloc(size_t size, uint8_t alignment) {
  if (injected_failure()) return nullptr;
  if (const size_t limit = size_limit.load(std::memory_order_relaxed); limit && size > limit) return nullptr;
  if (alignment == 0) {
    if (size > SIZE_MAX - 1) return nullptr;
    auto* block = static_cast<uint8_t*>(std::malloc(size + 1));
    if (!block) return nullptr;
    block[0] = 1;
    return block + 1;
  }
  if (size > SIZE_MAX - alignment) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(size + alignment));
  if (!block) return nullptr;
  uintptr_t a = (reinterpret_cast<uintptr_t>(block) + alignment - 1) & ~uintptr_t(alignment - 1);
  // Always leave room for the distance byte.
  if (a == reinterpret_cast<uintptr_t>(block)) a += alignment;
  auto* aligned = reinterpret_cast<uint8_t*>(a);
  aligned[-1] = static_cast<uint8_t>(aligned - block);
  return aligned;
}

void quor_free(void* ptr) {
  if (!ptr) return;
  auto* p = static_cast<uint8_t*>(ptr);
  std::free(p - p[-1]);
}

}  // namespace quor
