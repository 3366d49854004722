#pragma once

// A helper process started by a test (a loopback server, a second database
// writer): its standard input is a pipe held here, so it can notice when the
// test is done or died, and its first output line tells that it is ready.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class Child {
 public:
  // Starts `argv` (argv[0] looked up in PATH) with no signal blocked and
  // waits up to 45 s for its first line on standard output.
  explicit Child(std::vector<std::string> argv);
  // Closes the child's standard input and waits for it, killing it when it
  // has not ended within 5 s.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line the child printed, without its line break; "" when it
  // could not start or printed nothing in time.
  const std::string& FirstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  int stdinWrite_ = -1;
  std::string firstLine_;
};

}  // namespace testsupport
