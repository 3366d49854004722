#include "util/atomicfile.hpp"

#include "util/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace util {

namespace {

// Removes the temporary file unless it was renamed into place.
struct tempRemover {
  const std::string& path;
  bool keep = false;
  ~tempRemover() {
    if (!keep) ::unlink(path.c_str());
  }
};

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Expected<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t newFileMode) {
  mode_t mode = newFileMode;
  struct stat st {};
  const bool replacing = ::stat(path.c_str(), &st) == 0;
  if (replacing) {
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Unexpected(Error::FromErrno(errno, "stat " + path));
  }

  std::string temp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.Valid()) return Unexpected(Error::FromErrno(errno, "open " + path));
  tempRemover remover{temp};

  // A replaced file keeps its owner as well. fchown goes first: it may clear
  // set-id bits that the fchmod below then restores.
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
