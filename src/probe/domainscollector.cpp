/*
 * Reads a URL list file record by record through a CsvReader fed straight from the file
 * descriptor, and hands each record's first field to the callback in file order. Start checks the
 * file type before any read, and stops at the first open, read, format or callback error.
 */
#include "probe/domainscollector.hpp"

#include "probe/csvreader.hpp"
#include "util/fd.hpp"
#include "vars/vars.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace probe {

DomainCollector::DomainCollector(Callback callback) : DomainCollector(vars::DomainsPath, std::move(callback)) {}

DomainCollector::DomainCollector(std::string path, Callback callback)
    : path_(std::move(path)), callback_(std::move(callback)) {}

util::Expected<void> DomainCollector::Start() const {
  // O_NONBLOCK so that opening a FIFO without a writer cannot hang the run;
  // it changes nothing for the regular files that are read.
  util::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return util::Unexpected(util::Error::FromErrno(errno, "open " + path_));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return util::Unexpected(util::Error::FromErrno(errno, "stat " + path_));
  if (S_ISDIR(st.st_mode)) return util::Unexpected(util::Error::FromErrno(EISDIR, "read " + path_));
  if (!S_ISREG(st.st_mode)) return util::Unexpected(util::Error::New("open " + path_ + ": not a regular file"));

  // The reader pulls bytes through this lambda. It retries a read cut short by a signal and
  // returns 0 at end of file.
  CsvReader reader([&](char* buf, std::size_t size) -> util::Expected<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return util::Unexpected(util::Error::FromErrno(errno, "read " + path_));
    }
  });
  for (;;) {
    RVX_TRY_ASSIGN(auto url, reader.Next());
    // An empty result means the list has ended.
    if (!url) return {};
    RVX_TRY(callback_(*url));
  }
}

}  // namespace probe
