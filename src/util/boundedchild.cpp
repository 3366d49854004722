// A child run within bounds: its own process group, killed with it when a
// bound is reached or this process is stopped.

#include "util/processinternal.hpp"
#include "util/signals.hpp"

#include <poll.h>
#include <signal.h>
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
#include <string>
#include <utility>

namespace util {

namespace {

// The process groups of the bounded children still unreaped: a stop signal
// that ends this process ends them with it.
struct LiveGroups {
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
  for (const pid_t leader : g.leaders) ::kill(-leader, SIGKILL);
}

// Spawns with the list locked, so a stop signal that comes while the child
// starts kills it once it is listed instead of missing it.
Expected<pid_t> spawnTracked(const Argv& argv, int outFd, int errFd, const ChildInput* input) {
  static std::once_flag once;
  std::call_once(once, [] { SetBeforeUnheardStop(killLiveGroups); });
  LiveGroups& g = liveGroups();
  std::lock_guard lock(g.mu);
  RVX_TRY_ASSIGN(pid_t leader, spawn(argv, outFd, errFd, /*ownGroup=*/true, input));
  g.leaders.insert(leader);
  return leader;
}

// Called before the leader is reaped: until then its PID cannot name another group.
void untrack(pid_t leader) {
  LiveGroups& g = liveGroups();
  std::lock_guard lock(g.mu);
  g.leaders.erase(leader);
}

// "5 s" for whole seconds, else "250 ms".
std::string describeDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// A descriptor that becomes readable once `stop` is requested; invalid when
// no stop can come.
class StopEvent {
 public:
  explicit StopEvent(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_.Valid()) return;
    callback_.emplace(stop, Notify{fd_.Get()});
  }
  int Fd() const { return fd_.Get(); }

 private:
  struct Notify {
    int fd;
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

Expected<BoundedChild> BoundedChild::Start(const Argv& argv, Piped piped, Bounds bounds) {
  return startWith(argv, piped, std::move(bounds), nullptr);
}

Expected<BoundedChild> BoundedChild::Start(const Argv& argv, Piped piped, Bounds bounds, const ChildInput& input) {
  return startWith(argv, piped, std::move(bounds), &input);
}

Expected<BoundedChild> BoundedChild::startWith(const Argv& argv, Piped piped, Bounds bounds, const ChildInput* input) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  if (bounds.stop.stop_requested()) return Unexpected(Error::New(program + " not started: stop requested"));
  std::array<UniqueFd, 2> out;
  std::array<UniqueFd, 2> err;
  if (piped == Piped::Out || piped == Piped::OutAndErr) {
    RVX_TRY_ASSIGN(out, makePipe());
  }
  if (piped == Piped::Err || piped == Piped::OutAndErr) {
    RVX_TRY_ASSIGN(err, makePipe());
  }
  RVX_TRY_ASSIGN(pid_t pid,
                 spawnTracked(argv, out[1].Valid() ? out[1].Get() : -1, err[1].Valid() ? err[1].Get() : -1, input));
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
  if (pid_ > 0) (void)killGroup("abandoned", Kind::Generic);
}

Error BoundedChild::killGroup(std::string why, Kind kind) {
  // The child is not reaped yet, so its PID still names its group and cannot
  // have been reused.
  ::kill(-pid_, SIGKILL);
  untrack(pid_);
  out_.Reset();
  err_.Reset();
  // A child stuck in the kernel may not die at once; it is not waited for
  // without end.
  (void)WaitFor(pid_, kAfterExitLimit);
  pid_ = -1;
  return Error::New(program_ + " killed: " + std::move(why), kind);
}

Expected<int> BoundedChild::Finish(const OutputSink& sink) {
  using Clock = std::chrono::steady_clock;
  const StopEvent stopEvent(bounds_.stop);
  // A pidfd makes the child's exit one more event of the poll; kernels
  // without it get short slices instead.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  constexpr std::chrono::milliseconds kSlice{20};
  std::optional<int> status;
  Clock::time_point exitedAt;
  Clock::time_point lastData = Clock::now();
  std::size_t total = 0;
  char buf[4096];

  for (;;) {
    if (!status) {
      // Seen without reaping first, so the group leaves the live list while
      // its PID is still ours.
      siginfo_t info{};
      const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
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
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
        status = st;
        pid_ = -1;
        exitedAt = Clock::now();
        pidfd.Reset();
      }
    }
    if (status && !out_.Valid() && !err_.Valid()) break;
    const auto now = Clock::now();
    if (status) {
      // A process the child left behind holds the pipes: stop reading them.
      if (now - std::max(lastData, exitedAt) >= kQuietAfterExit || now - exitedAt >= kAfterExitLimit) break;
      if (bounds_.stop.stop_requested()) break;
    } else {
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
    auto wait =
        status ? std::min(kQuietAfterExit - (now - std::max(lastData, exitedAt)), kAfterExitLimit - (now - exitedAt))
               : Clock::duration(deadline_ - now);
    if (!status && !pidfd.Valid()) wait = std::min<Clock::duration>(wait, kSlice);
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    if (::poll(fds.data(), count, static_cast<int>(std::clamp<long long>(waitMs, 0, 60 * 1000))) < 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno(errno, "poll child output");
      if (!status) return Unexpected(killGroup(err.Message(), Kind::System));
      return Unexpected(std::move(err));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool isOut = out_.Valid() && fds[i].fd == out_.Get();
      const bool isErr = err_.Valid() && fds[i].fd == err_.Get();
      if (!isOut && !isErr) continue;
      UniqueFd& fd = isOut ? out_ : err_;
      const Stream stream = isOut ? Stream::Out : Stream::Err;
      auto n = readSome(fd.Get(), buf, sizeof buf);
      if (!n) {
        if (!status) return Unexpected(killGroup(n.error().Message(), Kind::System));
        return Unexpected(std::move(n).error());
      }
      if (*n == 0) {
        fd.Reset();
        sink(stream, {});
        continue;
      }
      total += static_cast<std::size_t>(*n);
      if (total > bounds_.maxOutput) {
        const std::string why = "output over " + std::to_string(bounds_.maxOutput) + " bytes";
        if (!status) return Unexpected(killGroup(why, Kind::Generic));
        return Unexpected(Error::New(program_ + " " + why));
      }
      lastData = Clock::now();
      sink(stream, std::string_view(buf, static_cast<std::size_t>(*n)));
    }
  }
  return *status;
}

Expected<void> RunQuiet(const Argv& argv, const Bounds& bounds) {
  RVX_TRY_ASSIGN(BoundedChild child, BoundedChild::Start(argv, Piped::None, bounds));
  RVX_TRY_ASSIGN(const int status, child.Finish([](Stream, std::string_view) {}));
  return CheckWaitStatus(status);
}

Expected<std::string> RunCapture(const Argv& argv, const Bounds& bounds) {
  RVX_TRY_ASSIGN(BoundedChild child, BoundedChild::Start(argv, Piped::Out, bounds));
  std::string output;
  RVX_TRY_ASSIGN(const int status, child.Finish([&](Stream, std::string_view chunk) { output.append(chunk); }));
  RVX_TRY(CheckWaitStatus(status));
  return output;
}

}  // namespace util
