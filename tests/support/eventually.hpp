#pragma once

// Polling for tests that wait on another process: a condition checked every
// few milliseconds up to a bound, so a slow machine waits longer instead of
// failing, and a fault fails the test instead of stalling it.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Whether `done` became true within `limit` of real time; it is checked once
// more at the end.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace testsupport
