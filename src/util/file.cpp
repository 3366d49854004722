#include "util/file.hpp"

#include "util/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace util {

namespace {

// A writer's temporary file older than this is left over whoever wrote it:
// a write takes milliseconds, and a dead writer's PID may have been reused.
constexpr std::chrono::minutes kStaleTemporaryAge{10};

// Removes the temporary file unless it was renamed into place.
struct TempRemover {
  const std::string& path;
  bool keep = false;
  ~TempRemover() {
    if (!keep) ::unlink(path.c_str());
  }
};

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporaries are named "<target>.tmp-<writer pid>-XXXXXX", so a later write
// can tell whose they are.
std::string temporaryPrefix(const std::string& path) { return baseNameOf(path) + ".tmp-"; }

// The writer PID in a temporary's name after its prefix, or nullopt for a
// name without one (as older versions wrote them).
std::optional<pid_t> writerOf(std::string_view rest) {
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

bool writerIsGone(std::optional<pid_t> pid) {
  return pid && *pid != ::getpid() && ::kill(*pid, 0) != 0 && errno == ESRCH;
}

// Removes the temporaries of `path` that a writer killed mid-write left
// behind. Best effort: a directory that cannot be read fails the write later.
void removeLeftTemporaries(const std::string& path) {
  const std::string dirPath = directoryOf(path);
  const std::string prefix = temporaryPrefix(path);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dirPath.c_str()), ::closedir);
  if (!dir) return;
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto age = now - std::chrono::system_clock::from_time_t(st.st_mtime);
    if (writerIsGone(writerOf(name.substr(prefix.size()))) || age > kStaleTemporaryAge) {
      ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

}  // namespace

Expected<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Unexpected(Error::FromErrno(errno, "open " + path));
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Error::FromErrno(errno, "read " + path));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

Expected<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t newFileMode) {
  mode_t mode = newFileMode;
  // A link at the target is replaced by the new file, never followed: its
  // target's mode and owner are not ours to copy.
  struct stat st {};
  bool replacing = ::lstat(path.c_str(), &st) == 0;
  if (!replacing && errno != ENOENT) return Unexpected(Error::FromErrno(errno, "stat " + path));
  replacing = replacing && S_ISREG(st.st_mode);
  // Set-id bits are never carried over: a target linked to a set-id program
  // must not give a root-owned set-id copy.
  if (replacing) mode = st.st_mode & 0777;

  removeLeftTemporaries(path);
  std::string temp = directoryOf(path) + "/" + temporaryPrefix(path) + std::to_string(::getpid()) + "-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.Valid()) return Unexpected(Error::FromErrno(errno, "open " + path));
  TempRemover remover{temp};

  // A replaced file keeps its owner as well.
  struct stat tempSt {};
  if (replacing && ::fstat(fd.Get(), &tempSt) == 0 && (tempSt.st_uid != st.st_uid || tempSt.st_gid != st.st_gid) &&
      ::fchown(fd.Get(), st.st_uid, st.st_gid) != 0) {
    return Unexpected(Error::FromErrno(errno, "chown " + path));
  }
  // fchmod, unlike the mode given to open, is not narrowed by the umask.
  if (::fchmod(fd.Get(), mode) != 0) return Unexpected(Error::FromErrno(errno, "chmod " + path));
  while (!content.empty()) {
    const ssize_t n = ::write(fd.Get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::FromErrno(errno, "write " + path));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.Get()) != 0) return Unexpected(Error::FromErrno(errno, "sync " + path));
  if (fd.Close() != 0) return Unexpected(Error::FromErrno(errno, "close " + path));
  if (::rename(temp.c_str(), path.c_str()) != 0) return Unexpected(Error::FromErrno(errno, "rename " + path));
  remover.keep = true;

  // The new content is in place; syncing the directory only makes the rename
  // itself survive a power loss, so its failure is not the caller's concern.
  UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) ::fsync(dir.Get());
  return {};
}

}  // namespace util
