/*
 * Takes an exclusive flock on a file, created if absent. A lock held elsewhere gives a FileLock
 * with no descriptor instead of an error, and Acquire retries that every 10 ms until its time-out.
 */
#include "util/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace util {

Expected<FileLock> FileLock::TryAcquire(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Unexpected(Error::FromErrno(errno, "open " + path));
  int rc;
  do {
    rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Held by another process: an empty lock, so callers tell busy apart from failure.
    if (errno == EWOULDBLOCK) return FileLock(UniqueFd());
    return Unexpected(Error::FromErrno(errno, "flock " + path));
  }
  return FileLock(std::move(fd));
}

Expected<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds timeout) {
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  auto taken = TryAcquire(path);
  // An error ends the loop at once; a zero timeout means a single try.
  while (taken && taken->Busy() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    taken = TryAcquire(path);
  }
  return taken;
}

Expected<void> FileLock::Release() {
  if (fd_.Close() != 0) return Unexpected(Error::FromErrno(errno, "close lock file"));
  return {};
}

}  // namespace util
