// The one allocator of the library: aligned blocks with the distance to the heap block
// stored in the byte just before the address handed out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quor {

void* quor_malloc(size_t size, uint8_t alignment);
void quor_free(void* ptr);

// Test hook: the n-th following allocation (1 = the next) fails; 0 switches it off.
void quor_malloc_fail_after(long n);
// Test hook: allocations of more than `bytes` fail (a memory cap for fuzzing); 0 switches it off.
void quor_malloc_limit(size_t bytes);

struct QuorFree {
  void operator()(void* p) const { quor_free(p); }
};
template <class T>
using AlignedPtr = std::unique_ptr<T, QuorFree>;

// Allocates count elements of a trivially constructible T, 64-byte aligned, zero-filled.
template <class T>
AlignedPtr<T[]> aligned_array(size_t count) {
  void* p = quor_malloc(count * sizeof(T), 64);
  if (p) __builtin_memset(p, 0, count * sizeof(T));
  return AlignedPtr<T[]>(static_cast<T*>(p));
}

}  // namespace quor
