/*
 * Reads the metrics settings and, when they name a directory, writes the store's metrics there
 * through a temporary file that is renamed over the target. WriteConfiguredTextfile chains
 * ReadMetricsSettings into WriteTextfile and passes WriteStoreMetrics as its callback; a missing
 * settings file or an empty or null directory ends quietly with success.
 */
#include "metrics/textfile.hpp"

#include "metrics/storemetrics.hpp"
#include "util/file.hpp"
#include "util/jsonparse.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace metrics {

util::Expected<std::optional<MetricsSettings>> ReadMetricsSettings(const std::string& path) {
  struct stat st {};
  // Only a missing file means there are no settings. A stat that fails for another reason falls
  // through to the read, whose error then names the file.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  RVX_TRY_ASSIGN(const std::string text, util::ReadWholeFile(path));
  auto parsed = util::json::Parse(text);
  if (!parsed) return util::Unexpected(util::Error::Wrap(std::move(parsed).error(), path));
  if (parsed->type != util::json::Type::Object) {
    return util::Unexpected(util::Error::New(fmt::format("{}: not a JSON object", path)));
  }
  const util::json::Value* directory = parsed->Find("textfile_directory");
  // An absent or null key is treated like no directory, and so is an empty string further down.
  if (directory == nullptr || directory->type == util::json::Type::Null) return std::nullopt;
  if (directory->type != util::json::Type::String) {
    return util::Unexpected(util::Error::New(
        fmt::format("{}: textfile_directory is a {}, not a string", path, util::json::TypeName(directory->type))));
  }
  if (directory->text.empty()) return std::nullopt;
  if (directory->text.front() != '/') {
    return util::Unexpected(
        util::Error::New(fmt::format("{}: textfile_directory \"{}\" is not an absolute path", path, directory->text)));
  }
  return MetricsSettings{directory->text};
}

util::Expected<void> WriteTextfile(const std::string& directory,
                                   const std::function<util::Expected<void>(std::FILE*)>& write) {
  const std::string target = directory + "/" + kTextfileName;
  // mkostemp replaces the trailing six X's in place, so it needs a writable, NUL-terminated copy.
  // The name it chose is copied back from that copy afterwards.
  std::string name = target + ".tmp-XXXXXX";
  std::vector<char> tmpl(name.begin(), name.end());
  tmpl.push_back('\0');
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return util::Unexpected(util::Error::FromErrno(errno, fmt::format("write {}", target)));
  name.assign(tmpl.data());
  // Once fdopen succeeds, the stream owns fd and fclose closes it. Only this failure path closes
  // fd by hand.
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return util::Unexpected(util::Error::FromErrno(err, fmt::format("write {}", target)));
  }
  auto written = write(file);
  int err = 0;
  // fflush, fsync and fchmod run only after a successful write, and the first errno among them is
  // kept. A close error counts only when nothing failed before it.
  if (written) {
    if (std::fflush(file) != 0 || ::fsync(fd) != 0 || ::fchmod(fd, 0644) != 0) err = errno;
  }
  if (std::fclose(file) != 0 && err == 0 && written) err = errno;
  // The file is renamed only after it has been written, synced and chmodded, so the target is only
  // ever replaced by a complete file.
  if (written && err == 0 && ::rename(name.c_str(), target.c_str()) != 0) err = errno;
  if (!written || err != 0) {
    ::unlink(name.c_str());
    // A failure of the callback is reported ahead of any errno from closing.
    if (!written)
      return util::Unexpected(util::Error::Wrap(std::move(written).error(), fmt::format("write {}", target)));
    return util::Unexpected(util::Error::FromErrno(err, fmt::format("write {}", target)));
  }
  return {};
}

util::Expected<void> WriteConfiguredTextfile(const std::string& settingsPath, const std::string& storePath) {
  RVX_TRY_ASSIGN(const auto settings, ReadMetricsSettings(settingsPath));
  if (!settings) return {};
  return WriteTextfile(settings->textfileDirectory, [&](std::FILE* out) { return WriteStoreMetrics(storePath, out); });
}

}  // namespace metrics
