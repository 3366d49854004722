#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

extern char** environ;

namespace util {

namespace {

constexpr char kDevNull[] = "/dev/null";

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool Ok() const { return ok_; }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool Ok() const { return ok_; }
  posix_spawnattr_t* Get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// A pipe whose ends are both close-on-exec and never 0, 1 or 2: a daemon
// started with a closed standard stream would otherwise get a pipe end there,
// and the dup2 onto the child's standard streams could overwrite it.
Expected<std::array<UniqueFd, 2>> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Unexpected(Error::FromErrno(errno, "pipe"));
  std::array<UniqueFd, 2> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.Get() > 2) continue;
    int moved = fcntl(end.Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Unexpected(Error::FromErrno(errno, "pipe"));
    end.Reset(moved);
  }
  return ends;
}

// Puts `fd` on `target` in the child, or /dev/null when `fd` is negative.
int redirect(posix_spawn_file_actions_t* actions, int target, int fd, int nullFlags) {
  if (fd < 0) return posix_spawn_file_actions_addopen(actions, target, kDevNull, nullFlags, 0);
  return posix_spawn_file_actions_adddup2(actions, fd, target);
}

Error startError(const std::string& program, int errnum) {
  if (errnum == ENOENT && program.find('/') == std::string::npos) {
    return Error::New("exec: \"" + program + "\": executable file not found in $PATH", Kind::System);
  }
  return Error::FromErrno(errnum, "fork/exec " + program);
}

// Starts `argv` with standard input on /dev/null and output and error on
// `outFd` and `errFd` (/dev/null when negative).
Expected<pid_t> spawn(const Argv& argv, int outFd, int errFd) {
  if (argv.empty() || argv[0].empty()) return Unexpected(Error::New("fork/exec: empty command"));

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.Ok() || !attr.Ok()) return Unexpected(Error::New("fork/exec " + argv[0] + ": cannot set up spawn"));

  int rc = posix_spawn_file_actions_addopen(actions.Get(), 0, kDevNull, O_RDONLY, 0);
  if (rc == 0) rc = redirect(actions.Get(), 1, outFd, O_WRONLY);
  if (rc == 0) rc = redirect(actions.Get(), 2, errFd, O_WRONLY);
  // Descriptors opened elsewhere without O_CLOEXEC (the daemon's lock file
  // above all) must not outlive us in a child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3);

  // The daemon blocks SIGINT and SIGTERM in every thread; a child must not
  // inherit that mask, nor any ignored disposition.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.Get(), &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.Get(), &all);
  if (rc == 0) rc = posix_spawnattr_setflags(attr.Get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return Unexpected(startError(argv[0], rc));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  if (argv[0].find('/') == std::string::npos) {
    rc = posix_spawnp(&pid, args[0], actions.Get(), attr.Get(), args.data(), environ);
  } else {
    rc = posix_spawn(&pid, args[0], actions.Get(), attr.Get(), args.data(), environ);
  }
  if (rc != 0) return Unexpected(startError(argv[0], rc));
  return pid;
}

Expected<void> statusToResult(int status) {
  std::string text = DescribeWaitStatus(status);
  if (text.empty()) return {};
  return Unexpected(Error::New(std::move(text)));
}

// Linux's texts for the classic signals, as other tools print them.
std::string signalName(int sig) {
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
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[static_cast<std::size_t>(sig)];
  return "signal " + std::to_string(sig);
}

Expected<ssize_t> readSome(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "read child output"));
  }
}

}  // namespace

std::string DescribeWaitStatus(int status) {
  std::string text;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return text;
    text = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
  } else {
    text = "unexpected wait status " + std::to_string(status);
  }
  return text;
}

Expected<void> Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "wait"));
  }
  return statusToResult(status);
}

Expected<void> WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  // A pidfd turns the wait into one poll; kernels without it get a short
  // sleep loop instead.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return statusToResult(status);
    if (got < 0 && errno != EINTR) return Unexpected(Error::FromErrno(errno, "wait"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Unexpected(Error::New("child " + std::to_string(pid) + " still running after " +
                                       std::to_string(timeout.count()) + " ms",
                                   Kind::Timeout));
    }
    if (pidfd.Valid()) {
      pollfd p{pidfd.Get(), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000 * 60)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Expected<void> RunQuiet(const Argv& argv) {
  RVX_TRY_ASSIGN(pid_t pid, spawn(argv, -1, -1));
  return Wait(pid);
}

Expected<std::string> RunCapture(const Argv& argv) {
  RVX_TRY_ASSIGN(auto ends, makePipe());
  RVX_TRY_ASSIGN(pid_t pid, spawn(argv, ends[1].Get(), -1));
  ends[1].Reset();

  std::string output;
  char buf[4096];
  for (;;) {
    auto n = readSome(ends[0].Get(), buf, sizeof buf);
    if (!n) {
      // Reap the child all the same, so no zombie is left behind.
      ends[0].Reset();
      (void)Wait(pid);
      return Unexpected(std::move(n).error());
    }
    if (*n == 0) break;
    output.append(buf, static_cast<std::size_t>(*n));
  }
  ends[0].Reset();
  RVX_TRY(Wait(pid));
  return output;
}

Expected<PipedChild> SpawnPiped(const Argv& argv) {
  RVX_TRY_ASSIGN(auto out, makePipe());
  RVX_TRY_ASSIGN(auto err, makePipe());
  RVX_TRY_ASSIGN(pid_t pid, spawn(argv, out[1].Get(), err[1].Get()));
  PipedChild child;
  child.pid = pid;
  child.out = std::move(out[0]);
  child.err = std::move(err[0]);
  return child;
}

Expected<bool> DrainPiped(PipedChild& child, const std::function<void(Stream, std::string_view)>& sink,
                          std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  char buf[4096];
  while (child.out.Valid() || child.err.Valid()) {
    std::array<pollfd, 2> fds{};
    std::array<Stream, 2> streams{};
    nfds_t count = 0;
    if (child.out.Valid()) {
      fds[count] = pollfd{child.out.Get(), POLLIN, 0};
      streams[count++] = Stream::Out;
    }
    if (child.err.Valid()) {
      fds[count] = pollfd{child.err.Get(), POLLIN, 0};
      streams[count++] = Stream::Err;
    }
    int waitMs = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      waitMs = static_cast<int>(std::min<long long>(left, 1000 * 60));
    }
    int ready = poll(fds.data(), count, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::FromErrno(errno, "poll child output"));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = streams[i] == Stream::Out ? child.out : child.err;
      RVX_TRY_ASSIGN(ssize_t n, readSome(fd.Get(), buf, sizeof buf));
      if (n == 0) {
        fd.Reset();
        continue;
      }
      sink(streams[i], std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  return true;
}

}  // namespace util
