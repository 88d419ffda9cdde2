// The one allocator of the library: aligned blocks with the distance to the heap block
// stored in the byte just before the address handed out.
#pragma once
#include <cstddef>
#include <cstdint>

namespace quor {

void* quor_malloc(size_t size, uint8_t alignment);
// The same, zero-filled (large blocks are not touched until used).
void* quor_calloc(size_t size, uint8_t alignment);
void quor_free(void* ptr);

// Test hook: the n-th following allocation (1 = the next) fails; 0 switches it off.
void quor_malloc_fail_after(long n);
// Test hook: allocations of more than `bytes` fail (a memory cap for fuzzing); 0 switches it off.
void quor_malloc_limit(size_t bytes);

}  // namespace quor
