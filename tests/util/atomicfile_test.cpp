/*
 * Checks WriteFileAtomically from the outside: the mode of a new file, the kept mode and content
 * of a replaced one, a write cut short by a file size limit, and failures on a missing directory
 * or on a directory in the way. Each test works in its own TempDir and ends by listing it, so a
 * temporary file left beside the target fails the test. Process-wide settings changed here (umask,
 * the file size limit, the SIGXFSZ disposition) are put back right after the call under test,
 * before its result is checked.
 */
#include "util/atomicfile.hpp"

#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace util {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type bits, so
// a regular file at 0755 compares equal to 0755. A failed stat is reported through EXPECT and
// leaves the zeroed st, giving 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in `dir`, to see that no temporary file is left behind.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so the comparison with a literal vector does not depend on directory_iterator's order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomicallyTest, NewFileGetsExactlyTheGivenModeWhateverTheUmask) {
  TempDir dir;
  const std::string path = dir.File("report.json");
  // A umask of 077 would strip group and other bits from a creation mode, so reading back 0755
  // shows the requested mode was applied regardless of it.
  const mode_t old = ::umask(077);

  const auto written = WriteFileAtomically(path, "{}", 0755);

  ::umask(old);
  // The umask was already restored, so a failure here cannot leave 077 in force for later tests.
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(ReadFile(path), "{}");
  EXPECT_EQ(modeOf(path), 0755u);
  EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"report.json"});
}

TEST(WriteFileAtomicallyTest, ReplacedFileKeepsItsModeAndLosesItsLongerOldContent) {
  TempDir dir;
  const std::string path = dir.File("report.json");
  // If the file were rewritten in place without truncation, reading it back would give "short"
  // followed by 4091 of these x's.
  WriteFile(path, std::string(4096, 'x'));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  ASSERT_TRUE(WriteFileAtomically(path, "short", 0755));

  EXPECT_EQ(ReadFile(path), "short");
  // 0755 was requested but 0640 survives: the given mode only applies to a file that does not
  // exist yet.
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"report.json"});
}

TEST(WriteFileAtomicallyTest, FullDiskMidWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir.File("report.json");
  WriteFile(path, "old content");
  // A file size limit makes write() fail part-way, as a full disk does.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored first; otherwise going past RLIMIT_FSIZE would kill the test process
  // instead of making write() fail with EFBIG.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit drops, to 16 bytes: the 11-byte old content fits, the 1000-byte write does
  // not, and the unchanged hard limit lets the old soft limit be set back.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  const auto written = WriteFileAtomically(path, std::string(1000, 'n'), 0755);

  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(written);
  // The message names the failed step and the target path, and carries the EFBIG text.
  EXPECT_EQ(written.error().Message(), "write " + path + ": File too large");
  EXPECT_EQ(ReadFile(path), "old content");
  EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"report.json"});
}

TEST(WriteFileAtomicallyTest, FailuresNameThePathAndLeaveNothingBehind) {
  TempDir dir;
  const std::string missingDir = dir.File("absent/report.json");
  const auto noDir = WriteFileAtomically(missingDir, "{}", 0755);
  ASSERT_FALSE(noDir);
  // With no parent directory the failure comes at open, with ENOENT.
  EXPECT_EQ(noDir.error().Message(), "open " + missingDir + ": No such file or directory");

  const std::string isDir = dir.File("taken");
  std::filesystem::create_directory(isDir);
  const auto onDir = WriteFileAtomically(isDir, "{}", 0755);
  ASSERT_FALSE(onDir);
  // Only the "rename <path>: " prefix is checked, leaving the system's reason text open.
  EXPECT_TRUE(onDir.error().Message().starts_with("rename " + isDir + ": ")) << onDir.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(isDir));
  // The listing holds only the directory, so the temporary written before the failed rename was
  // removed.
  EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace util
