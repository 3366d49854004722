#pragma once

// Another process that opens a file and, when asked, holds an exclusive flock
// on it until the LockHolder is destroyed. Lock tests need a real second
// process: flock conflicts are between open files, and the daemon and the CLI
// are separate programs.

#include "support/handshake.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testsupport {

class LockHolder {
 public:
  // Forks a child that opens `path` (creating it) and takes the lock when
  // `lock` is set; returns once the child is ready. Ready() is false when the
  // child could not open or lock the file.
  LockHolder(const std::string& path, bool lock)
      : peer_([&path, lock](int readyFd, int controlFd) {
          const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT, 0600);
          const char ok = (fd >= 0 && (!lock || ::flock(fd, LOCK_EX | LOCK_NB) == 0)) ? '1' : '0';
          if (::write(readyFd, &ok, 1) != 1) return 2;
          char c;
          while (::read(controlFd, &c, 1) < 0 && errno == EINTR) {}
          return 0;
        }) {}

  bool Ready() const { return peer_.Ready(); }

 private:
  ForkedPeer peer_;
};

}  // namespace testsupport
