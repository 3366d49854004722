/*
 * Starts a helper program with posix_spawnp, gives it a pipe for standard input and a pipe for
 * standard output, and keeps the first line it prints. The stdin pipe stays open for the child's
 * lifetime. The destructor closes it as the signal to finish, then reaps the child, killing it
 * after a grace period.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Reads until a line break arrives, the deadline passes, or the pipe reaches end of file or fails.
// Text without a line break yields "", so a partial line counts as nothing printed.
std::string readFirstLine(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted goes round again; the deadline check above ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  const size_t end = text.find('\n');
  return end == std::string::npos ? "" : text.substr(0, end);
}

}  // namespace

Child::Child(std::vector<std::string> args) {
  int in[2];
  int out[2];
  // On failure pid_ stays -1 and firstLine_ stays "", so the destructor has nothing to wait for.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, so after these dup2 calls the child keeps only its standard input
  // and output copies of them.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The tests block SIGINT and SIGTERM; the helper gets the ordinary mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // argv holds pointers into `args`, which outlives this call.
  const int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // The write end is kept even when spawning failed; the destructor closes it in either case.
  stdinWrite_ = in[1];
  if (rc != 0) {
    pid_ = -1;
  } else {
    firstLine_ = readFirstLine(out[0], std::chrono::seconds(45));
  }
  ::close(out[0]);
}

Child::~Child() {
  // Closing the child's standard input is its cue to end.
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
  if (pid_ < 0) return;
  // Polls every 10 ms, 500 times, which is 5 s, before resorting to SIGKILL.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  // The blocking wait is retried when a signal interrupts it, so the killed child is always
  // reaped.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
}

}  // namespace testsupport
