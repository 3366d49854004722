/*
 * Keeps a count of tasks and a count of waiting threads under one mutex. Add wakes every waiter
 * when the count reaches zero, and Wait and WaitFor test the count again under the lock, so a
 * thread woken while the count is above zero goes back to waiting.
 */
#include "util/waitgroup.hpp"

#include <cstdio>
#include <cstdlib>

namespace util {

void WaitGroup::Add(std::int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("WaitGroup: negative count\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.wait(lock, [this] { return count_ == 0; });
  --waiting_;
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  ++waiting_;
  const bool zero = cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
  --waiting_;
  return zero;
}

std::int64_t WaitGroup::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

std::int64_t WaitGroup::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace util
