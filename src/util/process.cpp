/*
 * Starts child processes with posix_spawn, then reads their output and reaps them. spawn gives the
 * child /dev/null or a pipe on each standard stream, closes every other descriptor and resets its
 * signal mask and dispositions. BoundedChild::Start pairs spawn with makePipe and records the new
 * group leader in a process-wide set that a stop signal handler can kill. Finish polls the pipes,
 * a pidfd (or short slices) and a stop eventfd in one loop, and sees the exit with waitid WNOWAIT
 * so the group is untracked before it is reaped. SpawnPiped, DrainPiped, Wait and WaitFor serve
 * children that the caller bounds and reaps itself.
 */
#include "util/process.hpp"

#include "util/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

// Passed to every posix_spawn call so children get this process's current environment.
extern char** environ;

namespace util {

namespace {

constexpr char kDevNull[] = "/dev/null";

// Owns one file-actions object; destroy runs only when init succeeded, and copying is deleted so
// it is destroyed once.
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

// Owns one spawn attribute object, destroyed only when init succeeded, for the same reason as
// SpawnActions.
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
    // F_DUPFD_CLOEXEC gives the lowest free descriptor at or above 3, and Reset closes the low
    // one. For example, with 1 closed at startup pipe2 may return {1, 4}; end 0 then moves to 5 or
    // above and 1 is freed again.
    int moved = fcntl(end.Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Unexpected(Error::FromErrno(errno, "pipe"));
    end.Reset(moved);
  }
  return ends;
}

// Puts `fd` on `target` in the child, or /dev/null when `fd` is negative.
int redirect(posix_spawn_file_actions_t* actions, int target, int fd, int nullFlags) {
  // No O_CREAT, so the mode 0 is not used; outputs pass O_WRONLY.
  if (fd < 0) return posix_spawn_file_actions_addopen(actions, target, kDevNull, nullFlags, 0);
  return posix_spawn_file_actions_adddup2(actions, fd, target);
}

Error startError(const std::string& program, int errnum) {
  // ENOENT for a name without "/" means the PATH search found nothing, which gets its own message;
  // any other error number becomes "fork/exec <program>: ...".
  if (errnum == ENOENT && program.find('/') == std::string::npos) {
    return Error::New("exec: \"" + program + "\": executable file not found in $PATH", Kind::System);
  }
  return Error::FromErrno(errnum, "fork/exec " + program);
}

// Starts `argv` with standard input on /dev/null and output and error on
// `outFd` and `errFd` (/dev/null when negative); with `ownGroup` as the
// leader of a new process group.
Expected<pid_t> spawn(const Argv& argv, int outFd, int errFd, bool ownGroup = false) {
  // Checked first, so argv[0] can be indexed below and no spawn objects are set up.
  if (argv.empty() || argv[0].empty()) return Unexpected(Error::New("fork/exec: empty command"));

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.Ok() || !attr.Ok()) return Unexpected(Error::New("fork/exec " + argv[0] + ": cannot set up spawn"));

  // Each setup step runs only while every earlier one returned 0; the first nonzero error number
  // is reported through startError.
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
  // The mask and default set above take effect only with these flags set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 with POSIX_SPAWN_SETPGROUP makes the child's group ID its own PID, which is why
    // kill(-pid) in killGroup reaches the whole group.
    if (rc == 0) rc = posix_spawnattr_setpgroup(attr.Get(), 0);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(attr.Get(), flags);
  if (rc != 0) return Unexpected(startError(argv[0], rc));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The spawn calls take char* const[]; the strings live in argv for the whole call, and the
  // vector ends with the nullptr terminator they need.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // Matches the Argv rule: a bare name goes through the PATH search, a name with "/" is used as
  // given.
  if (argv[0].find('/') == std::string::npos) {
    rc = posix_spawnp(&pid, args[0], actions.Get(), attr.Get(), args.data(), environ);
  } else {
    rc = posix_spawn(&pid, args[0], actions.Get(), attr.Get(), args.data(), environ);
  }
  if (rc != 0) return Unexpected(startError(argv[0], rc));
  return pid;
}

// Linux's texts for the classic signals, as other tools print them.
std::string signalName(int sig) {
  // Indexed by signal number, with slot 0 unused. For example, 9 gives "killed", and 34 (past the
  // table) gives "signal 34".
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
    // Returns 0 at end of stream; only EINTR is retried.
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "read child output"));
  }
}

// The process groups of the bounded children still unreaped: a stop signal
// that ends this process ends them with it.
struct LiveGroups {
  // Guards leaders, which killLiveGroups may read from another thread.
  std::mutex mu;
  std::set<pid_t> leaders;
};

// Never destroyed: the signal reader may use it while the process exits.
LiveGroups& liveGroups() {
  static LiveGroups* const groups = new LiveGroups;
  return *groups;
}

void killLiveGroups() {
  LiveGroups& g = liveGroups();
  std::lock_guard lock(g.mu);
  // Holding the lock keeps untrack, and so the reap that comes after it, from running mid-loop, so
  // every PID signalled here still names its group.
  for (const pid_t leader : g.leaders) ::kill(-leader, SIGKILL);
}

void track(pid_t leader) {
  static std::once_flag once;
  // Registers the kill hook once, the first time any bounded child is tracked.
  std::call_once(once, [] { SetBeforeUnheardStop(killLiveGroups); });
  LiveGroups& g = liveGroups();
  std::lock_guard lock(g.mu);
  g.leaders.insert(leader);
}

// Called before the leader is reaped: until then its PID cannot name another group.
void untrack(pid_t leader) {
  LiveGroups& g = liveGroups();
  std::lock_guard lock(g.mu);
  g.leaders.erase(leader);
}

// "5 s" for whole seconds, else "250 ms".
std::string describeDuration(std::chrono::milliseconds d) {
  // 5000 ms gives "5 s", 1500 ms gives "1500 ms", and 0 gives "0 s".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// A descriptor that becomes readable once `stop` is requested; invalid when
// no stop can come.
class StopEvent {
 public:
  explicit StopEvent(const std::stop_token& stop) {
    // fd_ stays invalid here, and Finish adds the event to its poll only when Fd() is not
    // negative.
    if (!stop.stop_possible()) return;
    fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // If eventfd fails, no callback is set; Finish still checks the token each turn, but its poll
    // is not woken early.
    if (!fd_.Valid()) return;
    // If stop was already requested, std::stop_callback runs Notify at once in this constructor,
    // so the descriptor is readable from the start.
    callback_.emplace(stop, Notify{fd_.Get()});
  }
  int Fd() const { return fd_.Get(); }

 private:
  struct Notify {
    int fd;
    // Adds 1 to the eventfd counter without blocking the thread that requested the stop; the
    // result is ignored because any nonzero counter keeps the descriptor readable.
    void operator()() const {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  UniqueFd fd_;
  // Last, so it is unregistered before the descriptor closes.
  std::optional<std::stop_callback<Notify>> callback_;
};

}  // namespace

Expected<void> CheckWaitStatus(int status) {
  std::string text = DescribeWaitStatus(status);
  // Empty text is the description of exit status 0.
  if (text.empty()) return {};
  return Unexpected(Error::New(std::move(text)));
}

Expected<BoundedChild> BoundedChild::Start(const Argv& argv, Piped piped, Bounds bounds) {
  // Copied before argv is checked; with an empty argv the name is empty and spawn reports the
  // empty command.
  const std::string program = argv.empty() ? std::string() : argv[0];
  // Checked before any pipe is made, so nothing is created or started.
  if (bounds.stop.stop_requested()) return Unexpected(Error::New(program + " not started: stop requested"));
  std::array<UniqueFd, 2> out;
  std::array<UniqueFd, 2> err;
  if (piped != Piped::None) {
    RVX_TRY_ASSIGN(out, makePipe());
  }
  if (piped == Piped::OutAndErr) {
    RVX_TRY_ASSIGN(err, makePipe());
  }
  // A missing write end is passed as -1, so that stream goes to /dev/null. The write ends close
  // when `out` and `err` leave scope on return, so only the child and its descendants hold them,
  // and end of stream comes once they all close.
  RVX_TRY_ASSIGN(pid_t pid, spawn(argv, out[1].Valid() ? out[1].Get() : -1, err[1].Valid() ? err[1].Get() : -1,
                                  /*ownGroup=*/true));
  // Tracked straight after the spawn, so a stop signal from now until the reap kills the group.
  track(pid);
  return BoundedChild(program, pid, std::move(out[0]), std::move(err[0]), std::move(bounds));
}

BoundedChild::BoundedChild(std::string program, pid_t pid, UniqueFd out, UniqueFd err, Bounds bounds)
    : program_(std::move(program)),
      pid_(pid),
      out_(std::move(out)),
      err_(std::move(err)),
      bounds_(std::move(bounds)),
      deadline_(std::chrono::steady_clock::now() + bounds_.timeout) {}

BoundedChild::BoundedChild(BoundedChild&& other) noexcept
    : program_(std::move(other.program_)),
      pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      bounds_(std::move(other.bounds_)),
      deadline_(other.deadline_) {}

BoundedChild::~BoundedChild() {
  // pid_ is positive only while the child is neither reaped nor killed.
  if (pid_ > 0) (void)killGroup("abandoned", Kind::Generic);
}

Error BoundedChild::killGroup(std::string why, Kind kind) {
  // The child is not reaped yet, so its PID still names its group and cannot
  // have been reused.
  ::kill(-pid_, SIGKILL);
  // Untracked after the kill and before WaitFor reaps, while the PID still names this group.
  untrack(pid_);
  out_.Reset();
  err_.Reset();
  // A child stuck in the kernel may not die at once; it is not waited for
  // without end.
  (void)WaitFor(pid_, kAfterExitLimit);
  pid_ = -1;
  // For example "make killed: stop requested", with the caller's Kind.
  return Error::New(program_ + " killed: " + std::move(why), kind);
}

Expected<int> BoundedChild::Finish(const OutputSink& sink) {
  using Clock = std::chrono::steady_clock;
  // Its callback is unregistered when Finish returns.
  const StopEvent stopEvent(bounds_.stop);
  // A pidfd makes the child's exit one more event of the poll; kernels
  // without it get short slices instead.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  // Without a pidfd, the poll wakes at least this often to run waitid again.
  constexpr std::chrono::milliseconds kSlice{20};
  std::optional<int> status;
  Clock::time_point exitedAt;
  // The quiet period after exit runs from whichever is later, the last data or the exit.
  Clock::time_point lastData = Clock::now();
  // Counts bytes from both pipes together against maxOutput.
  std::size_t total = 0;
  char buf[4096];

  for (;;) {
    if (!status) {
      // Seen without reaping first, so the group leaves the live list while
      // its PID is still ours.
      siginfo_t info{};
      // With WNOHANG, si_pid stays 0 while the child runs; WNOWAIT leaves an exited child
      // unreaped.
      const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      // On EINTR nothing is known yet; the next turn calls waitid again.
      if (rc < 0 && errno != EINTR) {
        // Reaped by someone else: there is no group left to bound.
        Error err = Error::FromErrno(errno, "wait");
        untrack(pid_);
        pid_ = -1;
        return Unexpected(std::move(err));
      }
      if (rc == 0 && info.si_pid == pid_) {
        untrack(pid_);
        int st = 0;
        // The reap, retried on EINTR; the group was untracked just before it.
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
        status = st;
        pid_ = -1;
        exitedAt = Clock::now();
        // After the exit only the pipes and the poll timeouts matter.
        pidfd.Reset();
      }
    }
    // The normal end: the child has exited and every pipe has ended or was never made, so with
    // Piped::None this ends right after the exit.
    if (status && !out_.Valid() && !err_.Valid()) break;
    const auto now = Clock::now();
    if (status) {
      // A process the child left behind holds the pipes: stop reading them.
      if (now - std::max(lastData, exitedAt) >= kQuietAfterExit || now - exitedAt >= kAfterExitLimit) break;
      if (bounds_.stop.stop_requested()) break;
    } else {
      // Before the exit, a stop request or the deadline kills the group.
      if (bounds_.stop.stop_requested()) return Unexpected(killGroup("stop requested", Kind::Generic));
      if (now >= deadline_) {
        return Unexpected(killGroup("still running after " + describeDuration(bounds_.timeout), Kind::Timeout));
      }
    }

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    if (out_.Valid()) fds[count++] = pollfd{out_.Get(), POLLIN, 0};
    if (err_.Valid()) fds[count++] = pollfd{err_.Get(), POLLIN, 0};
    if (pidfd.Valid()) fds[count++] = pollfd{pidfd.Get(), POLLIN, 0};
    if (stopEvent.Fd() >= 0) fds[count++] = pollfd{stopEvent.Fd(), POLLIN, 0};
    // For example, exited 3 s ago with data 0.4 s ago, the wait is min(0.6 s, 2 s) = 0.6 s.
    auto wait =
        status ? std::min(kQuietAfterExit - (now - std::max(lastData, exitedAt)), kAfterExitLimit - (now - exitedAt))
               : Clock::duration(deadline_ - now);
    if (!status && !pidfd.Valid()) wait = std::min<Clock::duration>(wait, kSlice);
    // Rounded up so poll does not wake just short of the deadline and spin; clamped to 0 to 60 s
    // to fit poll's int timeout, and a longer wait takes several turns.
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    if (::poll(fds.data(), count, static_cast<int>(std::clamp<long long>(waitMs, 0, 60 * 1000))) < 0) {
      // The loop goes round again, so the exit and the bounds are checked before the next poll.
      if (errno == EINTR) continue;
      Error err = Error::FromErrno(errno, "poll child output");
      // Before the exit, a poll failure still kills the group so no child is left running.
      if (!status) return Unexpected(killGroup(err.Message(), Kind::System));
      return Unexpected(std::move(err));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool isOut = out_.Valid() && fds[i].fd == out_.Get();
      const bool isErr = err_.Valid() && fds[i].fd == err_.Get();
      // Wakes from the pidfd or the stop event need no read; the next turn's checks handle them.
      if (!isOut && !isErr) continue;
      UniqueFd& fd = isOut ? out_ : err_;
      const Stream stream = isOut ? Stream::Out : Stream::Err;
      auto n = readSome(fd.Get(), buf, sizeof buf);
      if (!n) {
        if (!status) return Unexpected(killGroup(n.error().Message(), Kind::System));
        return Unexpected(std::move(n).error());
      }
      // End of stream, also reached when poll reports only POLLHUP: the pipe is closed and the
      // sink gets its empty chunk.
      if (*n == 0) {
        fd.Reset();
        sink(stream, {});
        continue;
      }
      total += static_cast<std::size_t>(*n);
      // The chunk that crosses the limit is not given to the sink. For example, with maxOutput
      // 65536, 65000 bytes seen and a 4096-byte chunk, the total 69096 ends the run. After the
      // exit there is no child to kill, so the error omits "killed".
      if (total > bounds_.maxOutput) {
        const std::string why = "output over " + std::to_string(bounds_.maxOutput) + " bytes";
        if (!status) return Unexpected(killGroup(why, Kind::Generic));
        return Unexpected(Error::New(program_ + " " + why));
      }
      lastData = Clock::now();
      sink(stream, std::string_view(buf, static_cast<std::size_t>(*n)));
    }
  }
  // Every break above is taken with the status set.
  return *status;
}

Expected<void> RunQuiet(const Argv& argv, const Bounds& bounds) {
  RVX_TRY_ASSIGN(BoundedChild child, BoundedChild::Start(argv, Piped::None, bounds));
  // Piped::None leaves no pipes, so the sink only has to exist.
  RVX_TRY_ASSIGN(const int status, child.Finish([](Stream, std::string_view) {}));
  return CheckWaitStatus(status);
}

Expected<std::string> RunCapture(const Argv& argv, const Bounds& bounds) {
  RVX_TRY_ASSIGN(BoundedChild child, BoundedChild::Start(argv, Piped::Out, bounds));
  std::string output;
  RVX_TRY_ASSIGN(const int status, child.Finish([&](Stream, std::string_view chunk) { output.append(chunk); }));
  // On a nonzero exit the captured output is dropped and only the error is returned.
  RVX_TRY(CheckWaitStatus(status));
  return output;
}

std::string DescribeWaitStatus(int status) {
  std::string text;
  // For example, exit 2 gives "exit status 2", and SIGSEGV with a core gives "signal: segmentation
  // fault (core dumped)".
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return text;
    text = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
  } else {
    // A status that is neither an exit nor a signal.
    text = "unexpected wait status " + std::to_string(status);
  }
  return text;
}

Expected<void> Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "wait"));
  }
  return CheckWaitStatus(status);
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
    if (got == pid) return CheckWaitStatus(status);
    // got is 0 while the child runs; EINTR goes round again.
    if (got < 0 && errno != EINTR) return Unexpected(Error::FromErrno(errno, "wait"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // For example "child 1234 still running after 5000 ms".
      return Unexpected(
          Error::New("child " + std::to_string(pid) + " still running after " + std::to_string(timeout.count()) + " ms",
                     Kind::Timeout));
    }
    if (pidfd.Valid()) {
      pollfd p{pidfd.Get(), POLLIN, 0};
      // One millisecond past the time left, so poll ends after the deadline rather than just
      // before it; its result is ignored because the next waitpid decides.
      poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000 * 60)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Expected<PipedChild> SpawnPiped(const Argv& argv) {
  RVX_TRY_ASSIGN(auto out, makePipe());
  RVX_TRY_ASSIGN(auto err, makePipe());
  // No group of its own and not tracked, so a stop signal does not kill this child. On failure,
  // the pipes close as `out` and `err` leave scope.
  RVX_TRY_ASSIGN(pid_t pid, spawn(argv, out[1].Get(), err[1].Get()));
  PipedChild child;
  child.pid = pid;
  child.out = std::move(out[0]);
  child.err = std::move(err[0]);
  return child;
}

Expected<bool> DrainPiped(PipedChild& child, const OutputSink& sink, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  char buf[4096];
  // Ends only when both pipes have ended or an exit path returns.
  while (child.out.Valid() || child.err.Valid()) {
    std::array<pollfd, 2> fds{};
    // Maps each poll slot to its stream, since slot 0 holds the error pipe once the output pipe
    // has closed.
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
    // With no deadline, poll waits with no timeout (-1).
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Returned with the unended pipes still open, so the caller may drain again later.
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
      // A read error returns at once and leaves both pipes as they are.
      RVX_TRY_ASSIGN(ssize_t n, readSome(fd.Get(), buf, sizeof buf));
      if (n == 0) {
        fd.Reset();
        sink(streams[i], {});
        continue;
      }
      sink(streams[i], std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  return true;
}

}  // namespace util
