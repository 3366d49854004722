/*
 * Runs a function in a forked child whose standard output goes into a pipe, collects everything it
 * prints, and reports how it exited.
 */
#include "support/forked.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

ForkedRun RunForked(const std::function<void()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    body();
    // _exit skips stdio's flushing, so buffered output is flushed here first.
    std::fflush(stdout);
    _exit(0);
  }
  ::close(pipeFds[1]);
  ForkedRun run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace testsupport
