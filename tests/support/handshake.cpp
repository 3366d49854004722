#include "support/handshake.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testsupport {

ForkedPeer::ForkedPeer(const std::function<int(int readyFd, int controlFd)>& body) {
  int ready[2];
  int control[2];
  // Close-on-exec: a program the test starts meanwhile must not keep the
  // control pipe open, or closing it would not end the child.
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(control[1]);
    ::_exit(body(ready[1], control[0]));
  }
  ::close(ready[1]);
  ::close(control[0]);
  control_ = control[1];
  char ok = '0';
  while (::read(ready[0], &ok, 1) < 0 && errno == EINTR) {}
  ::close(ready[0]);
  ready_ = ok == '1';
}

ForkedPeer::~ForkedPeer() { Finish(); }

void ForkedPeer::Send(char command) {
  if (control_ >= 0 && ::write(control_, &command, 1) != 1) std::abort();
}

bool ForkedPeer::Finish() {
  if (pid_ < 0) return exitedCleanly_;
  ::close(control_);
  control_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
  exitedCleanly_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return exitedCleanly_;
}

}  // namespace testsupport
