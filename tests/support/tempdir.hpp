#pragma once

// Per-test scratch space. TempDir is a fresh directory removed afterwards;
// ResetRoot empties the build-time root prefix (never the real /) and makes
// the system's fixed directories inside it, for tests that use fixed paths.

#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // `name` joined to the directory.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Removes everything under the root prefix and recreates the directories the
// system expects (configuration, data, share, run, log), with the build's
// companion scripts back in the share directory and the host's arch and
// hostname linked into its /bin. Aborts the test run
// when the prefix is empty, so a production build never wipes the host.
void ResetRoot();

// Writes `content` to `path`, creating parent directories.
void WriteFile(const std::string& path, const std::string& content);
// The whole content of `path`, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testsupport
