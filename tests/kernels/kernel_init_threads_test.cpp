// Init from several threads: independent users of the library in one process each call
// QUOR_GLOBAL_INIT while others code. Also built on its own for the ThreadSanitizer run of the
// test script (target kernel_init_threads_test).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernels/kernel_table.h"
#include "pixel/sad.h"
#include "quor.h"
#include "utils/cpu.h"

namespace {

using namespace quor;

std::vector<const void*> snapshot() {
  std::vector<const void*> v;
  for (const KernelEntry& e : kernel_registry()) v.push_back(e.current());
  return v;
}

TEST(KernelInitThreads, ConcurrentInitWithTheSameFlagsIsSafe) {
  global_init_params init = {QUOR_VERSION, 0, 0};
  ASSERT_EQ(quor_global(nullptr, QUOR_GLOBAL_INIT, &init, nullptr), 0);
  const std::vector<const void*> before = snapshot();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    uint8_t a[16 * 16], b[16 * 16];
    for (int i = 0; i < 256; ++i) a[i] = static_cast<uint8_t>(i), b[i] = static_cast<uint8_t>(255 - i);
    const uint32_t expected = sad16_c(a, b, 16, kSadNoStop);
    while (!stop.load())
      if (sad16(a, b, 16, kSadNoStop) != expected) failures.fetch_add(1);
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 8; ++t)
    users.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        global_init_params p = {QUOR_VERSION, 0, 0};
        if (quor_global(nullptr, QUOR_GLOBAL_INIT, &p, nullptr) != 0) failures.fetch_add(1);
        global_info info = {};
        info.version = QUOR_VERSION;
        if (quor_global(nullptr, QUOR_GLOBAL_INFO, &info, nullptr) != 0) failures.fetch_add(1);
      }
    });
  for (auto& u : users) u.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(kernel_flags(), detect_cpu_flags());
}

// Users that create instances without an init of their own race to the default init.
TEST(KernelInitThreads, ConcurrentCreatesShareOneDefaultInit) {
  std::atomic<int> failures{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 8; ++t)
    users.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        dec_create_params c = {};
        c.version = QUOR_VERSION;
        if (quor_decore(nullptr, QUOR_OP_CREATE, &c, nullptr) != 0 ||
            quor_decore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr) != 0)
          failures.fetch_add(1);
      }
    });
  for (auto& u : users) u.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
