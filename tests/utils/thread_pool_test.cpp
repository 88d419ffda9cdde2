#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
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

// Tasks are taken in increasing order, so a task may wait for the one before it to start: the
// row-by-row passes rely on that. The wait is bounded so that a fault fails instead of hanging.
TEST(ThreadPool, TaskMayWaitForTheOneBefore) {
  struct Chain {
    std::vector<std::atomic<int>> started;
    std::atomic<int> timeouts{0};
    explicit Chain(int n) : started(size_t(n)) {}
  };
  auto task = [](void* context, int i) {
    auto* c = static_cast<Chain*>(context);
    c->started[size_t(i)].store(1);
    if (i == 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!c->started[size_t(i - 1)].load())
      if (std::chrono::steady_clock::now() > end) {
        c->timeouts.fetch_add(1);
        return;
      }
  };
  for (int workers : {1, 3, 7}) {
    ThreadPool pool;
    ASSERT_TRUE(pool.start(workers));
    for (int round = 0; round < 50; ++round) {
      Chain c(23);
      pool.run(23, task, &c);
      ASSERT_EQ(c.timeouts.load(), 0) << workers;
    }
  }
}

// Between runs the workers go to sleep after a while, and the caller sleeps while a long task
// finishes: both wake for the next run and its end. Runs larger than the pool takes go on the caller.
TEST(ThreadPool, WakesAfterSleepingAndRunsLargeCountsOnTheCaller) {
  ThreadPool pool;
  ASSERT_TRUE(pool.start(3));
  auto slow = [](void* context, int i) {
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count_task(context, i);
  };
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Counts c(6);
    pool.run(6, slow, &c);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(c.hits[size_t(i)].load(), 1) << round << " " << i;
  }
  const int many = ThreadPool::kMaxTasks + 2;
  Counts c(many);
  pool.run(many, count_task, &c);
  for (int i = 0; i < many; ++i) ASSERT_EQ(c.hits[size_t(i)].load(), 1) << i;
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
