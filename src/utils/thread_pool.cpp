#include "utils/thread_pool.h"

#include <chrono>
#include <system_error>


namespace quor {
namespace {

// How long a thread spins for the next run or the end of one before it sleeps: the gaps
// between the runs of a frame are shorter, so the threads rarely need a system call to wake.
constexpr auto kSpin = std::chrono::microseconds(1000);

// Spins until ready() or the spin time is over; true when ready.
template <typename Ready>
bool spin_until(Ready ready) {
  const auto end = std::chrono::steady_clock::now() + kSpin;
  for (int i = 0;; ++i) {
    if (ready()) return true;
    ThreadPool::relax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() > end) return false;
    // A loaded machine has other work for the processor; yielding much more often makes the
    // spinning threads contend for the scheduler's locks.
    if ((i & 1023) == 1023) std::this_thread::yield();
  }
}

}  // namespace

bool ThreadPool::start(int workers) noexcept {
  if (workers > kMaxWorkers) workers = kMaxWorkers;
  try {
    for (; count_ < workers; ++count_) threads_[count_] = std::thread(&ThreadPool::worker_loop, this, count_ + 1);
  } catch (const std::system_error&) {
    stop();
    return false;
  }
  return true;
}

void ThreadPool::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (int i = 0; i < count_; ++i) threads_[i].join();
  count_ = 0;
  stopping_.store(false);
}

void ThreadPool::finish_task(int tasks) noexcept {
  if (completed_.fetch_add(1) + 1 != tasks || !caller_sleeps_.load()) return;
  // The caller sleeps or is about to: the lock makes sure it sees the count before it waits.
  { std::lock_guard<std::mutex> lock(mutex_); }
  done_.notify_one();
}

void ThreadPool::drain(uint32_t generation) noexcept {
  uint64_t w = run_.load(std::memory_order_acquire);
  while (generation_of(w) == generation && next_of(w) < tasks_of(w)) {
    if (!run_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    // The run cannot end before this task does: its fields stay put meanwhile.
    task_(context_, next_of(w));
    finish_task(tasks_of(w));
    w = run_.load(std::memory_order_acquire);
  }
}

namespace {
thread_local int this_thread_index = 0;
}  // namespace

int ThreadPool::thread_index() noexcept { return this_thread_index; }

void ThreadPool::wait_until_reached(const std::atomic<int32_t>& counter, int32_t value) noexcept {
  for (int i = 0; counter.load(std::memory_order_acquire) < value; ++i) {
    relax();
    // The task waited for runs on a thread the system may have preempted for other work: a
    // short spin covers a neighbour's next step, then the processor is offered to others.
    if (i >= 64) std::this_thread::yield();
  }
}

void ThreadPool::worker_loop(int index) noexcept {
  this_thread_index = index;
  uint32_t seen = generation_of(run_.load(std::memory_order_acquire));
  for (;;) {
    auto fresh = [&] { return stopping_.load() || generation_of(run_.load(std::memory_order_acquire)) != seen; };
    if (!spin_until(fresh)) {
      std::unique_lock<std::mutex> lock(mutex_);
      sleepers_.fetch_add(1);
      wake_.wait(lock, fresh);
      sleepers_.fetch_sub(1);
    }
    if (stopping_.load()) return;
    seen = generation_of(run_.load(std::memory_order_acquire));
    drain(seen);
  }
}

void ThreadPool::run(int tasks, Task* task, void* context) noexcept {
  if (tasks <= 0) return;
  if (count_ == 0 || tasks == 1 || tasks > kMaxTasks) {
    for (int i = 0; i < tasks; ++i) task(context, i);
    return;
  }
  // Every task of the last run has finished, so no thread reads the fields now.
  task_ = task;
  context_ = context;
  completed_.store(0);
  const uint32_t generation = generation_of(run_.load()) + 1;
  run_.store(uint64_t(generation) << 32 | uint64_t(tasks) << 16);
  if (sleepers_.load() > 0) {
    // A worker between its last look and its wait holds the lock: it sees the new run.
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }
  drain(generation);
  auto done = [&] { return completed_.load() == tasks; };
  if (spin_until(done)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  caller_sleeps_.store(true);
  done_.wait(lock, done);
  caller_sleeps_.store(false);
}

}  // namespace quor
