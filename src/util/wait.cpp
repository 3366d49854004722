// Waiting for a child and folding its end into an error's text.

#include "util/process.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace util {

namespace {

// Linux's texts for the classic signals, as other tools print them.
std::string signalName(int sig) {
  // The table is indexed by signal number. Entry 0 is null, and the check below never reads it
  // because it only accepts numbers above zero.
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Numbers 1 to 31 take the table's text. Zero, negative numbers and numbers past the table fall
  // back to the bare number: 40, for example, gives "signal 40".
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[static_cast<std::size_t>(sig)];
  return "signal " + std::to_string(sig);
}

}  // namespace

Expected<void> CheckWaitStatus(int status) {
  std::string text = DescribeWaitStatus(status);
  // The text is empty only after an exit with status 0, which is the one outcome that is not an
  // error.
  if (text.empty()) return {};
  return Unexpected(Error::New(std::move(text)));
}

std::string DescribeWaitStatus(int status) {
  std::string text;
  if (WIFEXITED(status)) {
    // Status zero returns the text still empty. Any other status, for example 3, gives "exit
    // status 3".
    if (WEXITSTATUS(status) == 0) return text;
    text = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
  } else {
    // This branch covers any status that is neither an exit nor a death by signal. It reports the
    // raw number without decoding it.
    text = "unexpected wait status " + std::to_string(status);
  }
  return text;
}

Expected<void> Wait(pid_t pid) {
  int status = 0;
  // The wait is retried only after an interruption by a signal. Any other errno ends it, for
  // example when pid is not a child of this process.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "wait"));
  }
  return CheckWaitStatus(status);
}

Expected<void> WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // The deadline is on the steady clock, so a change of wall-clock time neither shortens nor
  // lengthens the wait.
  const Clock::time_point deadline = Clock::now() + timeout;
  // A pidfd turns the wait into one poll; kernels without it get a short
  // sleep loop instead.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. This check comes before the
    // deadline test, so a child that ended just as time ran out still counts as finished.
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return CheckWaitStatus(status);
    if (got < 0 && errno != EINTR) return Unexpected(Error::FromErrno(errno, "wait"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Even a zero timeout gets one reaping attempt before it fails with Kind::Timeout.
    if (left.count() <= 0) {
      return Unexpected(
          Error::New("child " + std::to_string(pid) + " still running after " + std::to_string(timeout.count()) + " ms",
                     Kind::Timeout));
    }
    if (pidfd.Valid()) {
      pollfd p{pidfd.Get(), POLLIN, 0};
      // The pidfd becomes readable when the child ends, and the next pass reaps it. The extra
      // millisecond keeps poll from waking just short of the deadline. The 60 s cap keeps the
      // value within int, and the loop then checks the deadline again. The poll result is ignored
      // because waitpid decides each pass.
      poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000 * 60)));
    } else {
      // Without a pidfd, the loop checks every 10 ms, or after the remaining time when that is
      // shorter.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace util
