#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "utils/thread_pool.h"

namespace {

using quor::ThreadPool;

struct Counts {
  std::vector<std::atomic<int>> hits;
  explicit Counts(int n) : hits(size_t(n)) {}
};

void count_task(void* context, int i) { static_cast<Counts*>(context)->hits[size_t(i)].fetch_add(1); }

// Every task runs exactly once per run, whatever the number of workers and tasks, run after run.
TEST(ThreadPool, EveryTaskRunsOnce) {
  for (int workers : {0, 1, 3, 7}) {
    ThreadPool pool;
    ASSERT_TRUE(pool.start(workers));
    EXPECT_EQ(pool.workers(), workers);
    for (int tasks : {1, 2, 5, 8, 64}) {
      for (int round = 0; round < 20; ++round) {
        Counts c(tasks);
        pool.run(tasks, count_task, &c);
        for (int i = 0; i < tasks; ++i) ASSERT_EQ(c.hits[size_t(i)].load(), 1) << workers << " " << tasks << " " << i;
      }
    }
  }
}

TEST(ThreadPool, StartIsBoundedAndStopIsRepeatable) {
  ThreadPool pool;
  ASSERT_TRUE(pool.start(1000));
  EXPECT_EQ(pool.workers(), ThreadPool::kMaxWorkers);
  pool.stop();
  EXPECT_EQ(pool.workers(), 0);
  pool.stop();
  Counts c(3);
  pool.run(3, count_task, &c);  // no workers: the caller runs them
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.hits[size_t(i)].load(), 1);
}

}  // namespace
