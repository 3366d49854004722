// Starting a child: argument vector, standard streams, signal state.

#include "util/processinternal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The process's own environment, which a child gets unchanged unless extra variables are given.
extern char** environ;

namespace util {

namespace {

constexpr char kDevNull[] = "/dev/null";

// A posix_spawn object, set up by `Init` and released by `Destroy`.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  // Whether Init succeeded is recorded so that Destroy runs only on an object that was set up;
  // callers must check Ok() before using Get().
  SpawnObject() { ok_ = Init(&value_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&value_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool Ok() const { return ok_; }
  T* Get() { return &value_; }

 private:
  T value_;
  bool ok_ = false;
};

using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Puts `fd` on `target` in the child, or /dev/null when `fd` is negative.
int redirect(posix_spawn_file_actions_t* actions, int target, int fd, int nullFlags) {
  // With no descriptor, /dev/null is opened with `nullFlags` (read-only for stdin, write-only for
  // the others), so the child never keeps this process's own stream on that number.
  if (fd < 0) return posix_spawn_file_actions_addopen(actions, target, kDevNull, nullFlags, 0);
  return posix_spawn_file_actions_adddup2(actions, fd, target);
}

// The inherited environment with `extra` on top, a variable of `extra`
// replacing one of the same name; null-terminated, pointing into both.
std::vector<char*> mergeEnvironment(const std::vector<std::string>& extra) {
  std::vector<char*> out;
  // A name is the text before the first '=', or the whole entry when it has none. For example,
  // extra "PATH=/bin" drops an inherited "PATH=/usr/bin" but keeps "PATHX=1".
  const auto replaced = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string& e : extra) {
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!replaced(*e)) out.push_back(*e);
  }
  // These pointers point into `extra`'s strings, so the result is usable only while `extra` lives
  // unchanged; the const_cast only fits the exec interface.
  for (const std::string& e : extra) out.push_back(const_cast<char*>(e.c_str()));
  out.push_back(nullptr);
  return out;
}

Error startError(const std::string& program, int errnum) {
  // A name without a slash was searched along PATH, so ENOENT there means no directory held it; an
  // explicit path gets the plain errno message.
  if (errnum == ENOENT && program.find('/') == std::string::npos) {
    return Error::New("exec: \"" + program + "\": executable file not found in $PATH", Kind::System);
  }
  return Error::FromErrno(errnum, "fork/exec " + program);
}

}  // namespace

Expected<std::array<UniqueFd, 2>> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Unexpected(Error::FromErrno(errno, "pipe"));
  std::array<UniqueFd, 2> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    // An end that landed on 0, 1 or 2 is replaced by a copy at 3 or above. Otherwise, in the
    // child, opening /dev/null on 0 first could overwrite an output end numbered 0 before its dup2
    // to 1 runs.
    if (end.Get() > 2) continue;
    int moved = fcntl(end.Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Unexpected(Error::FromErrno(errno, "pipe"));
    end.Reset(moved);
  }
  return ends;
}

Expected<pid_t> spawn(const Argv& argv, int outFd, int errFd, bool ownGroup, const ChildInput* input) {
  if (argv.empty() || argv[0].empty()) return Unexpected(Error::New("fork/exec: empty command"));

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.Ok() || !attr.Ok()) return Unexpected(Error::New("fork/exec " + argv[0] + ": cannot set up spawn"));

  // Each step runs only while every earlier one returned 0, so `rc` holds the first failure's
  // error number.
  int rc = redirect(actions.Get(), 0, input != nullptr ? input->stdinFd : -1, O_RDONLY);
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
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group numbered by its own pid, so a signal sent
    // to that group does not reach this process.
    if (rc == 0) rc = posix_spawnattr_setpgroup(attr.Get(), 0);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(attr.Get(), flags);
  // Errors from setting up the spawn objects are reported like a failed start, with the same
  // message forms.
  if (rc != 0) return Unexpected(startError(argv[0], rc));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  char** envp = environ;
  std::vector<char*> merged;
  if (input != nullptr && !input->environment.empty()) {
    merged = mergeEnvironment(input->environment);
    envp = merged.data();
  }

  pid_t pid = -1;
  // A bare name goes to posix_spawnp, which searches PATH; a name with a slash is used as the path
  // as given.
  if (argv[0].find('/') == std::string::npos) {
    rc = posix_spawnp(&pid, args[0], actions.Get(), attr.Get(), args.data(), envp);
  } else {
    rc = posix_spawn(&pid, args[0], actions.Get(), attr.Get(), args.data(), envp);
  }
  if (rc != 0) return Unexpected(startError(argv[0], rc));
  return pid;
}

Expected<ssize_t> readSome(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    // Only EINTR is retried; a return of 0 is end of file.
    if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "read child output"));
  }
}

Expected<PipedChild> SpawnPiped(const Argv& argv) {
  // The child gets the write ends as stdout and stderr through dup2, which clears close-on-exec on
  // its copies, and the caller keeps the read ends.
  RVX_TRY_ASSIGN(auto out, makePipe());
  RVX_TRY_ASSIGN(auto err, makePipe());
  RVX_TRY_ASSIGN(pid_t pid, spawn(argv, out[1].Get(), err[1].Get()));
  PipedChild child;
  child.pid = pid;
  child.out = std::move(out[0]);
  child.err = std::move(err[0]);
  return child;
}

}  // namespace util
