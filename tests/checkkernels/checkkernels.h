// Kernel checker: compares every processor variant with its reference, bit-exact.
//
// A check group is a function that, for each kernel pointer it owns, asks want() whether the
// pointer currently selected is a variant not checked yet, then runs it and its reference on
// random and worst-case inputs and calls fail() on any difference, and bench() for --bench.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace ck {

// True when fn is a variant (fn != ref) that has not been checked yet; also names the kernel
// that fail() and bench() report. A null fn is reported as a failure. Every slot of the kernel
// table (kernels/kernel_table.h) that holds a variant must be asked for under the slot's name,
// or the checker fails for it.
bool want(const char* name, const void* fn, const void* ref);
template <class F>
bool want(const char* name, F* fn, F* ref) {
  return want(name, reinterpret_cast<const void*>(fn), reinterpret_cast<const void*>(ref));
}

// Records a mismatch of the current kernel; printf-style message.
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool failed_current();  // the current kernel has failed already (stop comparing)

bool bench_enabled();
// Times variant and reference (each run many times) and prints the speed-up. When each call of the
// two functions runs the kernel `calls` times (a batch of blocks), the times printed are per kernel
// call, so that the cost of calling through the harness (see the "empty call" line) is shared out.
void bench(const std::function<void()>& variant, const std::function<void()>& reference, int calls = 1);

// Where timed block kernels work, so that a batch reads and writes different blocks as real callers
// do: the kCount 8x8 luma blocks of four macroblocks in a plane with the edged stride of a CIF
// picture. dst[k] is the block's offset, src[k] the same moved by a different vector of -7 ... 7
// samples each way; every offset leaves 16 rows and columns of margin for vectors and filter taps.
struct BenchBlocks {
  static constexpr int kStride = 480, kRows = 64, kCount = 16;
  static constexpr size_t kPlane = size_t(kStride) * kRows;
  int dst[kCount], src[kCount];
  BenchBlocks() {
    for (int k = 0; k < kCount; ++k) {
      const int x = 16 + 16 * (k / 4) + 8 * (k & 1), y = 16 + 8 * ((k >> 1) & 1);
      const int dx = (k * 5) % 15 - 7, dy = (k * 3 + 4) % 15 - 7;
      dst[k] = y * kStride + x;
      src[k] = (y + dy) * kStride + x + dx;
    }
  }
};

// Times fn against ref over every block of BenchBlocks: call(fn, data, k) runs one kernel on block k
// of a Data, the caller's planes (made once, before the timing).
template <class Data, class Fn, class Call>
void bench_blocks(Fn* fn, Fn* ref, Call call) {
  if (!bench_enabled()) return;
  Data d;
  bench([&] { for (int k = 0; k < BenchBlocks::kCount; ++k) call(fn, d, k); },
        [&] { for (int k = 0; k < BenchBlocks::kCount; ++k) call(ref, d, k); }, BenchBlocks::kCount);
}

std::mt19937& rng();
inline int rand_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng()); }

// A byte buffer with guard zones before and after, to catch writes outside the block.
class Guarded {
 public:
  explicit Guarded(size_t size, size_t guard = 256) : size_(size), guard_(guard), mem_(size + 2 * guard) {
    std::memset(mem_.data(), kGuard, mem_.size());
  }
  uint8_t* data() { return mem_.data() + guard_; }
  size_t size() const { return size_; }
  bool guards_intact() const {
    for (size_t i = 0; i < guard_; ++i)
      if (mem_[i] != kGuard || mem_[guard_ + size_ + i] != kGuard) return false;
    return true;
  }
  static constexpr uint8_t kGuard = 0xa5;

 private:
  size_t size_, guard_;
  std::vector<uint8_t> mem_;
};

inline void fill_random(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng()());
}
inline void fill_random(int16_t* p, size_t n, int lo, int hi) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<int16_t>(rand_int(lo, hi));
}

// Pixel fills: 0 random, 1 all 0, 2 all 255, 3 random extremes 0 / 255, 4 samples within 3 of
// either end (averages with odd sums).
inline void fill_pixels(uint8_t* p, size_t n, int pattern) {
  for (size_t i = 0; i < n; ++i) {
    switch (pattern) {
      case 0: p[i] = static_cast<uint8_t>(rng()()); break;
      case 1: p[i] = 0; break;
      case 2: p[i] = 255; break;
      case 3: p[i] = (rng()() & 1) ? 255 : 0; break;
      default: p[i] = static_cast<uint8_t>(rand_int(0, 3) + ((rng()() & 1) ? 252 : 0)); break;
    }
  }
}

struct Registrar {
  Registrar(const char* group, void (*fn)());
};

}  // namespace ck

#define CHECK_GROUP(name)                                          \
  static void check_group_##name();                               \
  static ck::Registrar check_registrar_##name(#name, check_group_##name); \
  static void check_group_##name()
