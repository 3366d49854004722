#pragma once

// Another process that opens a file and, when asked, holds an exclusive flock
// on it until the LockHolder is destroyed. Lock tests need a real second
// process: flock conflicts are between open files, and the daemon and the CLI
// are separate programs.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace testsupport {

class LockHolder {
 public:
  // Forks a child that opens `path` (creating it) and takes the lock when
  // `lock` is set; returns once the child is ready. Ready() is false when the
  // child could not open or lock the file.
  LockHolder(const std::string& path, bool lock) {
    int ready[2];
    int release[2];
    // Close-on-exec: a program the test starts meanwhile must not keep the
    // release pipe open, or closing it would not release the lock.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(path.c_str(), O_RDONLY | O_CREAT, 0600);
      char ok = (fd >= 0 && (!lock || ::flock(fd, LOCK_EX | LOCK_NB) == 0)) ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
      char c;
      while (::read(release[0], &c, 1) < 0 && errno == EINTR) {}
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    while (::read(ready[0], &ok, 1) < 0 && errno == EINTR) {}
    ::close(ready[0]);
    ready_ = ok == '1';
  }

  ~LockHolder() {
    ::close(release_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  }

  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

}  // namespace testsupport
