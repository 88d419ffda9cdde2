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
  static constexpr int kMaxTasks = 0xffff;  // tasks of one run handed to the workers; more run on the caller

  ThreadPool() = default;
  ~ThreadPool() { stop(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `workers` threads (at most kMaxWorkers). False, with none left running, when the
  // system refuses one.
  bool start(int workers) noexcept;
  void stop() noexcept;
  int workers() const { return count_; }

  // The pause of a spin loop (a task waiting for a lower one).
  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  // The thread running the caller's code: 0 on the thread that calls run (or any thread outside
  // a pool), 1 .. workers() on the workers, so a task can pick scratch memory of its own.
  static int thread_index() noexcept;

  // Spins until counter (written by a task with a lower index) reaches value.
  static void wait_until_reached(const std::atomic<int32_t>& counter, int32_t value) noexcept;

  // task(context, i) for every i in 0 .. tasks - 1, on any of the threads. Tasks are taken in
  // increasing order, so a task may wait for one with a lower index: that one has started.
  void run(int tasks, Task* task, void* context) noexcept;

 private:
  // The run in progress in one word: generation (32 bits), task count and next task (16 each),
  // so that a task is only taken from the run it was counted for.
  static uint32_t generation_of(uint64_t w) { return uint32_t(w >> 32); }
  static int tasks_of(uint64_t w) { return int((w >> 16) & 0xffff); }
  static int next_of(uint64_t w) { return int(w & 0xffff); }

  void worker_loop(int index) noexcept;
  void drain(uint32_t generation) noexcept;
  void finish_task(int tasks) noexcept;

  std::thread threads_[kMaxWorkers];
  int count_ = 0;
  Task* task_ = nullptr;  // written before the run's word is published, read by takers of it
  void* context_ = nullptr;
  std::atomic<uint64_t> run_{0};
  std::atomic<int> completed_{0};
  std::atomic<bool> stopping_{false};
  // Waiting: each thread spins a little before it sleeps; a waker locks only when a thread sleeps.
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::atomic<int> sleepers_{0};
  std::atomic<bool> caller_sleeps_{false};
};

}  // namespace quor
