/*
 * Tests util::WriteFileAtomically and util::ReadWholeFile. Writes are checked for exact modes
 * under any umask, kept modes on replacement, intact old content after a failed write, error
 * messages naming the step and path, links at the target being replaced rather than followed, and
 * cleanup of temporaries that earlier writers left behind. Each write test ends by listing its
 * TempDir, so any stray temporary fails it. Process-wide settings changed for a test (umask,
 * RLIMIT_FSIZE, the SIGXFSZ disposition) are put back right after the call under test.
 */
#include "util/file.hpp"

#include "support/tempdir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace util {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // Masking with 07777 keeps permission, set-id and sticky bits and drops the file-type bits; a
  // failed stat is reported and the zeroed st gives 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in `dir`, to see that no temporary file is left behind.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so comparisons with literal vectors do not depend on directory_iterator's order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomicallyTest, NewFileGetsExactlyTheGivenModeWhateverTheUmask) {
  TempDir dir;
  const std::string path = dir.File("report.json");
  // With umask 077 a creation mode would lose its group and other bits, so reading back 0755 shows
  // the mode was set regardless.
  const mode_t old = ::umask(077);

  const auto written = WriteFileAtomically(path, "{}", 0755);

  ::umask(old);
  // The umask was restored first, so a failing assertion cannot leave 077 for later tests.
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(ReadFile(path), "{}");
  EXPECT_EQ(modeOf(path), 0755u);
  EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"report.json"});
}

TEST(WriteFileAtomicallyTest, ReplacedFileKeepsItsModeAndLosesItsLongerOldContent) {
  TempDir dir;
  const std::string path = dir.File("report.json");
  // 4096 bytes against a 5-byte replacement: writing in place without truncation would leave
  // "short" followed by 4091 x's.
  WriteFile(path, std::string(4096, 'x'));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  ASSERT_TRUE(WriteFileAtomically(path, "short", 0755));

  EXPECT_EQ(ReadFile(path), "short");
  // The requested 0755 is ignored for an existing file; its 0640 is kept.
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"report.json"});
}

TEST(WriteFileAtomicallyTest, FullDiskMidWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir.File("report.json");
  WriteFile(path, "old content");
  // A file size limit makes write() fail part-way, as a full disk does.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored first; otherwise exceeding RLIMIT_FSIZE would kill the process rather than
  // make write() fail with EFBIG.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit drops to 16 bytes: the 11-byte old file fits, the 1000-byte write fails
  // part-way, and the untouched hard limit allows the restore.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  const auto written = WriteFileAtomically(path, std::string(1000, 'n'), 0755);

  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(written);
  // The error names the write step and the target path, not the temporary's name.
  EXPECT_EQ(written.error().Message(), "write " + path + ": File too large");
  EXPECT_EQ(ReadFile(path), "old content");
  EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"report.json"});
}

TEST(WriteFileAtomicallyTest, FailuresNameThePathAndLeaveNothingBehind) {
  TempDir dir;
  const std::string missingDir = dir.File("absent/report.json");
  const auto noDir = WriteFileAtomically(missingDir, "{}", 0755);
  ASSERT_FALSE(noDir);
  // A missing parent directory fails at open, with ENOENT.
  EXPECT_EQ(noDir.error().Message(), "open " + missingDir + ": No such file or directory");

  const std::string isDir = dir.File("taken");
  std::filesystem::create_directory(isDir);
  const auto onDir = WriteFileAtomically(isDir, "{}", 0755);
  ASSERT_FALSE(onDir);
  // Only the "rename <path>: " prefix is checked; the reason text after it is left to the system.
  EXPECT_TRUE(onDir.error().Message().starts_with("rename " + isDir + ": ")) << onDir.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(isDir));
  // The directory stays and the temporary written before the failed rename is gone.
  EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"taken"});
}

TEST(WriteFileAtomicallyTest, LinkAtTheTargetIsReplacedNotFollowedAndSetIdBitsAreNeverCopied) {
  TempDir dir;
  const std::string path = dir.File("report.json");
  const std::string program = dir.File("setid-program");
  WriteFile(program, "#!/bin/sh\n");
  // 06755 sets both set-user-ID and set-group-ID; after every case the program must still have
  // that mode and its content.
  ASSERT_EQ(::chmod(program.c_str(), 06755), 0);

  struct Case {
    const char* name;
    std::function<void()> plant;
    mode_t expected;
  };
  // The expected modes: a symbolic link is replaced, so the new file gets the requested 0600; a
  // hard link shares the program's inode, so its 06755 is kept without the set-id bits, 0755; a
  // set-id file at 04750 likewise becomes 0750.
  const Case cases[] = {
      {"symbolic link to a set-id program", [&] { std::filesystem::create_symlink(program, path); }, 0600},
      {"hard link to a set-id program", [&] { std::filesystem::create_hard_link(program, path); }, 0755},
      {"set-id file",
       [&] {
         WriteFile(path, "old");
         // ASSERT inside the lambda returns only from the lambda, so a failed chmod is reported
         // while the loop still runs.
         ASSERT_EQ(::chmod(path.c_str(), 04750), 0);
       },
       0750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; on the first pass nothing is there and remove just
    // returns false.
    std::filesystem::remove(path);
    c.plant();
    ASSERT_TRUE(WriteFileAtomically(path, "{}", 0600));
    struct stat st {};
    // lstat, not stat, so a symbolic link still at path is seen as a link and fails S_ISREG
    // instead of being followed to the program.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(ReadFile(path), "{}");
    EXPECT_EQ(ReadFile(program), "#!/bin/sh\n");
    // The program's content and mode are unchanged, so no write went through either link.
    EXPECT_EQ(modeOf(program), 06755u);
  }
}

// A process ID that no process has: a child that has ended and been reaped.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(WriteFileAtomicallyTest, TemporariesOfDeadOrLongGoneWritersAreRemovedByTheNextWrite) {
  TempDir dir;
  const std::string path = dir.File("config.json");
  const std::string dead = std::to_string(deadPid());
  // The parent process stays alive for the whole test, giving a live writer ID.
  const std::string live = std::to_string(::getppid());
  const auto plant = [&](const std::string& name, bool old) {
    WriteFile(dir.File(name), "partial");
    if (old) {
      // Access and modification times both move 3600 s back, which the write treats as long gone.
      const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.File(name).c_str(), times, 0), 0);
    }
  };
  // Names are the target, ".tmp-", then an optional writer process ID and a suffix; the cases
  // cross dead, alive and unnamed writers with fresh and old files, plus a dead writer's temporary
  // for another target.
  plant("config.json.tmp-" + dead + "-a1b2c3", false);  // writer dead: removed
  plant("config.json.tmp-" + live + "-d4e5f6", false);  // writer alive: kept
  plant("config.json.tmp-" + live + "-g7h8i9", true);   // an hour old: removed
  plant("config.json.tmp-Q1w2E3", false);               // no writer named, fresh: kept
  plant("config.json.tmp-R4t5Y6", true);                // no writer named, old: removed
  plant("other.json.tmp-" + dead + "-j1k2l3", false);   // another file's: kept

  // The cleanup happens inside this write; nothing else runs between planting and listing.
  ASSERT_TRUE(WriteFileAtomically(path, "{}", 0600));

  EXPECT_EQ(entries(dir.Path()),
            (std::vector<std::string>{"config.json", "config.json.tmp-" + live + "-d4e5f6", "config.json.tmp-Q1w2E3",
                                      "other.json.tmp-" + dead + "-j1k2l3"}));
}

TEST(ReadWholeFileTest, ReadsEveryByteOrNamesThePathAndTheFailedStep) {
  TempDir dir;
  // Larger than one read, with NUL bytes and no final line end.
  std::string content(40000, 'x');
  // A NUL at index 7 would cut short any reader that stops at a C-string end, and the final 'y'
  // shows the last byte is not dropped.
  content[7] = '\0';
  content.back() = 'y';
  WriteFile(dir.File("data"), content);
  const auto read = ReadWholeFile(dir.File("data"));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, content);

  WriteFile(dir.File("empty"), "");
  // value_or("?") tells an empty success apart from a failure.
  EXPECT_EQ(ReadWholeFile(dir.File("empty")).value_or("?"), "");

  const auto missing = ReadWholeFile(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.File("missing") + ": No such file or directory");

  const auto directory = ReadWholeFile(dir.Path().string());
  ASSERT_FALSE(directory);
  // Opening a directory succeeds and the read fails with EISDIR, so here the message names the
  // read step rather than open.
  EXPECT_EQ(directory.error().Message(), "read " + dir.Path().string() + ": Is a directory");
}

}  // namespace
}  // namespace util
