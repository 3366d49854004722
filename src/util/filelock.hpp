#pragma once

// An exclusive advisory lock on a whole file (flock), asked for without
// waiting. The daemon holds one for its whole life; the CLI only probes it.

#include "util/error.hpp"
#include "util/fd.hpp"

#include <chrono>
#include <string>

namespace util {

class FileLock {
 public:
  // Opens `path` for reading (creating it with mode 0600 when missing) and
  // asks for the lock without waiting. An error for a failed open or lock
  // request; otherwise a FileLock that either holds the lock or is Busy()
  // because another open file holds it.
  static Expected<FileLock> TryAcquire(const std::string& path);

  // As TryAcquire, but while another holder has the lock it asks again until
  // `timeout` has passed; Busy() when the lock is still held then.
  static Expected<FileLock> Acquire(const std::string& path, std::chrono::milliseconds timeout);

  // True when another holder refused the lock; such a FileLock holds nothing.
  bool Busy() const { return !fd_.Valid(); }

  // Releases the lock by closing the file; the error is that of the close.
  // Dropping a FileLock releases it as well, ignoring that error.
  Expected<void> Release();

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace util
