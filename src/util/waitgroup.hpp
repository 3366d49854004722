#pragma once

// A count of tasks in progress with a wait for zero. The daemon's run counter
// (each probe run is added before it starts and takes itself off when it ends;
// the midnight restart and the stop sequence wait for zero) and a run's group
// of workers are both WaitGroups.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace util {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `n` tasks. A count that would go below zero is a programming error
  // and aborts the process.
  void Add(std::int64_t n = 1);
  // Takes one task off.
  void Done() { Add(-1); }
  // Waits until the count is zero.
  void Wait();
  // Waits at most `timeout`; true when the count reached zero.
  bool WaitFor(std::chrono::nanoseconds timeout);
  // The count now; already stale when the caller reads it.
  std::int64_t Count();
  // The threads in Wait or WaitFor now, so that a test can wait for a waiter
  // to be held instead of for a time; likewise stale.
  std::int64_t Waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
  std::int64_t waiting_ = 0;
};

}  // namespace util
