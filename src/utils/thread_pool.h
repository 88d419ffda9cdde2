// A fixed set of worker threads that runs numbered tasks and returns when all are done. The
// calling thread takes tasks too, so a pool of N - 1 workers keeps N threads busy.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quor {

class ThreadPool {
 public:
  using Task = void(void* context, int index);
  static constexpr int kMaxWorkers = 63;

  ThreadPool() = default;
  ~ThreadPool() { stop(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `workers` threads (at most kMaxWorkers). False, with none left running, when the
  // system refuses one.
  bool start(int workers) noexcept;
  void stop() noexcept;
  int workers() const { return count_; }

  // task(context, i) for every i in 0 .. tasks - 1, in any order and on any of the threads.
  void run(int tasks, Task* task, void* context) noexcept;

 private:
  void worker_loop() noexcept;
  void drain() noexcept;

  std::thread threads_[kMaxWorkers];
  int count_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
  int active_ = 0;  // workers inside drain(); the task fields stay put while any is
  Task* task_ = nullptr;
  void* context_ = nullptr;
  int tasks_ = 0;
  std::atomic<int> next_{0};
  std::atomic<int> completed_{0};
};

}  // namespace quor
