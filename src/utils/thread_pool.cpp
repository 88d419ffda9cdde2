#include "utils/thread_pool.h"

#include <system_error>

namespace quor {

bool ThreadPool::start(int workers) noexcept {
  if (workers > kMaxWorkers) workers = kMaxWorkers;
  try {
    for (; count_ < workers; ++count_) threads_[count_] = std::thread(&ThreadPool::worker_loop, this);
  } catch (const std::system_error&) {
    stop();
    return false;
  }
  return true;
}

void ThreadPool::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (int i = 0; i < count_; ++i) threads_[i].join();
  count_ = 0;
  stopping_ = false;
}

void ThreadPool::drain() noexcept {
  for (int i = next_.fetch_add(1); i < tasks_; i = next_.fetch_add(1)) {
    task_(context_, i);
    completed_.fetch_add(1);
  }
}

void ThreadPool::worker_loop() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t seen = generation_;
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    ++active_;
    lock.unlock();
    drain();
    lock.lock();
    --active_;
    done_.notify_all();
  }
}

void ThreadPool::run(int tasks, Task* task, void* context) noexcept {
  if (tasks <= 0) return;
  if (count_ == 0 || tasks == 1) {
    for (int i = 0; i < tasks; ++i) task(context, i);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A worker still leaving the last run reads the task fields: let it go first.
    done_.wait(lock, [&] { return active_ == 0; });
    task_ = task;
    context_ = context;
    tasks_ = tasks;
    next_.store(0);
    completed_.store(0);
    ++generation_;
  }
  wake_.notify_all();
  drain();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return completed_.load() == tasks_; });
}

}  // namespace quor
