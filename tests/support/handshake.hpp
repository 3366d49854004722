#pragma once

// A forked helper process that says once whether it is ready and then waits
// for commands from the test: the shape of every test that needs a real
// second process (flock and SQLite locks are held per process).

#include <sys/types.h>

#include <functional>

namespace testsupport {

class ForkedPeer {
 public:
  // Forks a child that runs `body(readyFd, controlFd)` and exits with what it
  // returns. The body writes '1' on readyFd once ready (anything else, or
  // nothing, is not ready) and then reads commands from controlFd, whose end
  // means "finish". Returns once the child has answered. In the child only
  // async-signal-safe calls are safe: the test may have threads.
  explicit ForkedPeer(const std::function<int(int readyFd, int controlFd)>& body);
  // Finish()es the child.
  ~ForkedPeer();
  ForkedPeer(const ForkedPeer&) = delete;
  ForkedPeer& operator=(const ForkedPeer&) = delete;

  bool Ready() const { return ready_; }
  // Sends one command byte to the child and returns at once.
  void Send(char command);
  // Closes the control pipe and reaps the child; true when it exited with
  // status 0. Later calls give the same answer.
  bool Finish();

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  bool ready_ = false;
  bool exitedCleanly_ = false;
};

}  // namespace testsupport
