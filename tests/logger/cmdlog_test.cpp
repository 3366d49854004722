/*
 * Tests logger::CommandLogCopy as a command runner uses it. Each test forks a child that writes to
 * two pipes, and util::DrainPiped reads both pipes at once and feeds every chunk into the copy.
 * The test then calls Finish, reaps the child and reads the log back. logLines checks each
 * record's date-and-time prefix and strips it. The cases cover line splitting and carriage
 * returns, appending, the file mode, a pipe filling up, the line length limit, and the refusal of
 * log paths that are not plain files.
 */
#include "logger/cmdlog.hpp"

#include "support/clitext.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Writes all of `data` to `fd`; for use in a forked child.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A failed or zero-byte write ends the child with status 3; reap discards the status, so the
    // failure shows only as missing log lines.
    if (n <= 0) _exit(3);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A forked child whose standard output and error are the two pipes handed to
// the copy; `body` gets the write ends.
struct Child {
  pid_t pid = -1;
  util::UniqueFd out;
  util::UniqueFd err;
};

Child startChild(const std::function<void(int out, int err)>& body) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  // The child closes the read ends and leaves with _exit, so it never returns into the test
  // framework or runs its exit handlers.
  if (pid == 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    body(outPipe[1], errPipe[1]);
    _exit(0);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  return Child{pid, util::UniqueFd(outPipe[0]), util::UniqueFd(errPipe[0])};
}

void reap(pid_t pid) {
  int status = 0;
  // Retries only on EINTR; the status is not checked.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// Runs `body` as the child and copies its output into the log, both pipes
// drained at once as a command's are.
void copyFrom(const std::function<void(int out, int err)>& body) {
  auto copy = logger::CommandLogCopy::Open();
  ASSERT_TRUE(copy) << copy.error().Message();
  Child child = startChild(body);
  util::PipedChild pipes{child.pid, std::move(child.out), std::move(child.err)};
  const auto drained = util::DrainPiped(pipes, [&](util::Stream s, std::string_view chunk) { copy->Feed(s, chunk); });
  EXPECT_TRUE(drained) << drained.error().Message();
  // Finish runs after the drain so that a last line with no line end is still written as a record.
  copy->Finish();
  reap(child.pid);
}

// The log's records with their date and time checked and stripped.
std::vector<std::string> logLines() {
  const std::string text = testsupport::ReadFile(vars::CommandLogPath);
  std::vector<std::string> lines;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char today[16];
  // The date is formatted as YYYY/MM/DD, so comparing strings orders dates, and old records such
  // as 2001/01/01 also pass the check below.
  std::strftime(today, sizeof today, "%Y/%m/%d", &local);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    // A final record without a line end is reported but still collected, so the comparison shows
    // its text.
    EXPECT_NE(nl, std::string::npos) << "record without line end";
    const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!testsupport::HasLogPrefix(line)) {
      ADD_FAILURE() << "record without date and time: " << line.substr(0, 80);
      lines.push_back(line);
    } else {
      // A run across midnight may see yesterday's date on early records.
      EXPECT_LE(line.substr(0, 10), std::string(today));
      lines.push_back(line.substr(testsupport::kLogPrefixSize));
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

class CommandLog : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::ResetRoot(); }
};

TEST_F(CommandLog, LinesBecomeDatedRecordsWithStandardOutputFirst) {
  copyFrom([](int out, int err) {
    writeAll(err, "e1\r\n");
    writeAll(out, "o1\r\n\no2\r");
    writeAll(out, "\nlast without end");
    writeAll(err, "e2\nbare \r in the middle\nfinal\r");
  });
  // All standard output comes before standard error. Output that ends without a line end runs into
  // the first error line ("last without end" + "e1"). A "\r" just before the line end, or at the
  // very end, is dropped, while one in the middle stays.
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"o1", "", "o2", "last without ende1", "e2", "bare \r in the middle", "final"}));
}

TEST_F(CommandLog, RecordsAreAppendedToExistingLog) {
  testsupport::WriteFile(vars::CommandLogPath, "2001/01/01 00:00:00 old\n");
  copyFrom([](int out, int) { writeAll(out, "new\n"); });
  EXPECT_EQ(logLines(), (std::vector<std::string>{"old", "new"}));
}

TEST_F(CommandLog, SilentChildCreatesTheLogWithMode0644AndLeavesItUnchanged) {
  // A fixed umask of 022 makes the expected mode 0644 whatever the test process's umask was; the
  // old mask is restored right after.
  const mode_t mask = ::umask(022);
  copyFrom([](int, int) {});
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(vars::CommandLogPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);

  testsupport::WriteFile(vars::CommandLogPath, "2001/01/01 00:00:00 old\n");
  // A child that closes both pipes at once writes nothing, so an existing log must keep its exact
  // bytes.
  copyFrom([](int out, int err) {
    ::close(out);
    ::close(err);
  });
  EXPECT_EQ(testsupport::ReadFile(vars::CommandLogPath), "2001/01/01 00:00:00 old\n");
}

TEST_F(CommandLog, ChildFillingStandardErrorFirstDoesNotStall) {
  // Far more than a pipe holds: a copy that reads standard output to its end
  // first would wait for ever on a child blocked writing standard error.
  constexpr int kErrLines = 20000;
  constexpr int kOutLines = 3;
  copyFrom([](int out, int err) {
    std::string block;
    for (int i = 0; i < kErrLines; ++i) block += "err line " + std::to_string(i) + "\n";
    writeAll(err, block);
    for (int i = 0; i < kOutLines; ++i) writeAll(out, "out line " + std::to_string(i) + "\n");
  });
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kErrLines + kOutLines));
  for (int i = 0; i < kOutLines; ++i) EXPECT_EQ(lines[i], "out line " + std::to_string(i));
  for (int i = 0; i < kErrLines; ++i) {
    // ASSERT stops at the first mismatch instead of reporting up to 20000 failures.
    ASSERT_EQ(lines[kOutLines + i], "err line " + std::to_string(i));
  }
}

// Long runs of one byte shortened to "<N*c>" so a failure stays readable.
std::vector<std::string> shortened(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::string s;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t j = i;
      while (j < line.size() && line[j] == line[i]) ++j;
      // Runs longer than 8 bytes are collapsed: 300000 'y' become "<300000*y>", while a run of 8
      // or fewer stays as it is.
      s += j - i > 8 ? "<" + std::to_string(j - i) + "*" + line[i] + ">" : line.substr(i, j - i);
      i = j;
    }
    out.push_back(s);
  }
  return out;
}

TEST_F(CommandLog, LineOverTheLimitEndsTheCopyWithOneErrorRecord) {
  struct Case {
    const char* name;
    std::string out, err;
    std::vector<std::string> want;
  };
  // longest plus its "\n" is exactly kMaxLineBytes bytes. In "line across both streams", the
  // output ends with longest unterminated and standard error adds "e\n", giving kMaxLineBytes + 1
  // bytes, one over the limit. After the error record nothing more is copied, so "b" and "e" are
  // missing.
  const std::string longest(logger::kMaxLineBytes - 1, 'x');  // its "\n" makes the limit
  const std::string tooLong = "ERROR: line too long: over 65536 bytes";
  const std::vector<Case> cases = {
      {"longest line fits", "a\n" + longest + "\nb\n", "e\n", {"a", longest, "b", "e"}},
      {"longest last line fits", "", "e\n" + longest, {"e", longest}},
      {"longest line with CR fits", longest.substr(1) + "\r\n", "", {longest.substr(1)}},
      {"one byte more", "a\n" + longest + "x\nb\n", "e\n", {"a", tooLong}},
      {"last line one byte more", "a\n" + longest + "x", "", {"a", tooLong}},
      {"line across both streams", "a\n" + longest, "e\n", {"a", tooLong}},
      {"in standard error", "a\n", std::string(300000, 'y') + "\nz\n", {"a", tooLong}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root, so the log holds only this case's records.
    testsupport::ResetRoot();
    copyFrom([&](int out, int err) {
      writeAll(err, c.err);
      writeAll(out, c.out);
    });
    EXPECT_EQ(shortened(logLines()), shortened(c.want));
  }
}

TEST_F(CommandLog, LogThatCannotBeOpenedIsAnErrorNamingIt) {
  // Removing the log's directory makes Open fail, and its message must name the log file.
  fs::remove_all(fs::path(vars::CommandLogPath).parent_path());
  const auto copy = logger::CommandLogCopy::Open();
  ASSERT_FALSE(copy.has_value());
  EXPECT_NE(copy.error().Message().find("zq_rvx.log"), std::string::npos);
}

TEST_F(CommandLog, LogPathThatIsNotAPlainFileOfItsOwnIsRefusedAndNothingIsWritten) {
  const std::string& log = vars::CommandLogPath;
  const std::string victim = fs::path(log).parent_path() / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  };
  // Each case puts something other than a plain, singly-linked file at the log path. The dangling
  // link also checks that Open creates no file at its target.
  const Case cases[] = {
      {"link to a file", [&] { fs::create_symlink(victim, log); }, "is a symbolic link, refused"},
      {"dangling link", [&] { fs::create_symlink(victim + "-new", log); }, "is a symbolic link, refused"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }, "not a regular file, refused"},
      {"hard link", [&] { fs::create_hard_link(victim, log); }, "has other hard links, refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ResetRoot();
    testsupport::WriteFile(victim, "precious\n");
    c.plant();
    const auto copy = logger::CommandLogCopy::Open();
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error().Message(), "open " + log + ": " + c.reason);
    // victim is unchanged, which shows that nothing was written through a link to it.
    EXPECT_EQ(testsupport::ReadFile(victim), "precious\n");
    EXPECT_FALSE(fs::exists(victim + "-new"));
  }
}

}  // namespace
