/*
 * Tests the common helpers: calendar dates and per-day file names under a chosen time zone, file
 * existence checks, probing a lock file, and reading the server identifier from the system
 * identifier XML. ScopedTz puts TZ in force for one case and restores it, so cases in different
 * zones can share a loop. ServerIdTest calls ResetRoot before each test; the failure test relies
 * on the identifier file being absent at its start. Lock tests use LockHolder as a second holder
 * of the file, locked or merely open.
 */
#include "common/helpers.hpp"

#include "support/lockholder.hpp"
#include "support/manualclock.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::LocalTime;

// Sets TZ for the scope and restores the previous value afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied at once because a later setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    // An unset TZ is restored as unset rather than set to some value, so later tests see the same
    // zone as before.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// US Eastern rules written out, so the test needs no time-zone database:
// 2024 switches on 10 March (23-hour day) and 3 November (25-hour day).
constexpr const char kEastern[] = "EST5EDT,M3.2.0,M11.1.0";

// A local wall-clock time in `tz`, whether the day before is asked for, and the date string
// expected.
struct DateCase {
  const char* tz;
  int year, month, day, hour, minute;
  bool yesterday;
  const char* want;
};

TEST(GetDateTest, GivesTheLocalCalendarDayOrTheOneBefore) {
  // GetDate gives the calendar day before, not the date 24 hours earlier: at 00:30 on 11 March
  // 2024, 24 hours back is 23:30 on 9 March, yet the answer is 10 March. In POSIX TZ rules a
  // negative offset lies east, so "XYZ-14" is UTC+14, where 00:30 on 1 March is still 29 February
  // in UTC and 1 March is the answer.
  const DateCase cases[] = {
      {kEastern, 2024, 3, 1, 0, 0, true, "2024-02-29"},
      {kEastern, 2023, 3, 1, 12, 0, true, "2023-02-28"},
      {kEastern, 2024, 1, 1, 0, 5, true, "2023-12-31"},
      {kEastern, 2024, 3, 1, 23, 59, false, "2024-03-01"},
      {kEastern, 2024, 12, 31, 23, 59, false, "2024-12-31"},
      // The day after a 23-hour day, just after midnight: 24 hours earlier is two dates back.
      {kEastern, 2024, 3, 11, 0, 30, true, "2024-03-10"},
      // Late on a 25-hour day: 24 hours earlier is still the same date.
      {kEastern, 2024, 11, 3, 23, 30, true, "2024-11-02"},
      {kEastern, 2024, 11, 4, 0, 30, true, "2024-11-03"},
      // Far east of UTC the local date is a day ahead of the UTC date.
      {"XYZ-14", 2024, 3, 1, 0, 30, false, "2024-03-01"},
      {"XYZ-14", 2024, 3, 1, 0, 30, true, "2024-02-29"},
      // Far west of UTC it is a day behind.
      {"XYZ12", 2024, 2, 29, 23, 30, false, "2024-02-29"},
  };
  for (const DateCase& c : cases) {
    // The zone is in force while `now` is built and while GetDate runs, then restored at the end
    // of each case.
    ScopedTz tz(c.tz);
    const auto now = LocalTime(c.year, c.month, c.day, c.hour, c.minute);
    EXPECT_EQ(common::GetDate(c.yesterday, now), c.want)
        << c.tz << " " << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute
        << " yesterday=" << c.yesterday;
  }
}

// The database name follows the yesterday flag and uses "rvx-db-", while the report name always
// takes the day before (29 February for 1 March) and uses "rvx_report-"; the last checks pin the
// data directory and that joining adds no double slash.
TEST(GetDateTest, PerDayPathsUseTheirOwnNamePatterns) {
  ScopedTz tz(kEastern);
  const auto now = LocalTime(2024, 3, 1, 12, 0);
  EXPECT_EQ(common::GetDBPath(false, now), vars::DataDir + "rvx-db-2024-03-01.sqlite");
  EXPECT_EQ(common::GetDBPath(true, now), vars::DataDir + "rvx-db-2024-02-29.sqlite");
  EXPECT_EQ(common::GetReportPath(now), vars::DataDir + "rvx_report-2024-02-29.json");
  EXPECT_TRUE(common::GetDBPath(false, now).ends_with("/var/hvq/rvx/rvx-db-2024-03-01.sqlite"));
  EXPECT_EQ(common::GetReportPath(now).find("//"), std::string::npos);
}

TEST(GetDateTest, TheStoreOfTheDayBeforeIsNamedAfterTheCalendarDayBefore) {
  // The daemon's own path for the day before, whatever the clock says now.
  const auto now = LocalTime(2024, 3, 1, 0, 5);
  // No ScopedTz here: the check holds in whatever zone the process runs in.
  EXPECT_EQ(common::GetDBPathBefore(common::GetDBPath(false, now)), common::GetDBPath(true, now));
  struct Case {
    std::string path;
    std::optional<std::string> before;
  };
  // The date is parsed from the name: 2028 is a leap year, giving 29 February, and 2030 gives 28
  // February; a relative name stays relative; an impossible date, malformed digits, another
  // prefix, another extension or an empty path give nullopt.
  const std::vector<Case> cases = {
      {"/d/rvx-db-2030-01-01.sqlite", "/d/rvx-db-2029-12-31.sqlite"},
      {"/d/rvx-db-2028-03-01.sqlite", "/d/rvx-db-2028-02-29.sqlite"},
      {"rvx-db-2030-03-01.sqlite", "rvx-db-2030-02-28.sqlite"},
      {"/d/rvx-db-2030-02-30.sqlite", std::nullopt},
      {"/d/rvx-db-2030-1-011.sqlite", std::nullopt},
      {"/d/other-2030-01-01.sqlite", std::nullopt},
      {"/d/rvx-db-2030-01-01.db", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(common::GetDBPathBefore(c.path), c.before) << c.path;
}

TEST(FileExistsTest, AnswersExistenceAndReportsOtherFailures) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.File("file"), "x");
  std::filesystem::create_symlink(dir.File("nowhere"), dir.File("dangling"));

  // Both functions follow the same rules: a directory exists, and a dangling symlink does not
  // because the check follows the link.
  for (auto* fn : {&common::IsFileExists, &common::IsDatabaseExists}) {
    EXPECT_EQ(fn(dir.File("file")), true);
    EXPECT_EQ(fn(dir.Path().string()), true);
    EXPECT_EQ(fn(dir.File("missing")), false);
    EXPECT_EQ(fn(dir.File("dangling")), false);

    // A regular file used as a directory is a failure of the test, not an absence.
    auto through = fn(dir.File("file") + "/child");
    // ENOTDIR is an error with a trace, and its message reads "stat <path>: <system message>".
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().Message(), "stat " + dir.File("file") + "/child: Not a directory");
    EXPECT_NE(through.error().Trace(), nullptr);
  }
}

// Probing a missing lock file creates it with mode 0600 and reports it free; the mask drops the
// file-type bits.
TEST(HasLockTest, MissingFileIsCreatedPrivateAndFree) {
  testsupport::TempDir dir;
  const std::string path = dir.File("rvx.lock");
  EXPECT_EQ(common::HasLock(path), false);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(HasLockTest, LockHeldByAnotherProcessIsReportedAsHeld) {
  testsupport::TempDir dir;
  const std::string path = dir.File("rvx.lock");
  {
    // The holder takes the lock; both probes must see it held, so a probe neither takes nor breaks
    // an existing lock.
    testsupport::LockHolder holder(path, /*lock=*/true);
    ASSERT_TRUE(holder.Ready());
    EXPECT_EQ(common::HasLock(path), true);
    // Probing twice must not steal or disturb the holder's lock.
    EXPECT_EQ(common::HasLock(path), true);
  }
  // Once the holder is gone its lock is released and the same file reads as free.
  EXPECT_EQ(common::HasLock(path), false);
}

TEST(HasLockTest, FileMerelyOpenElsewhereIsFree) {
  testsupport::TempDir dir;
  const std::string path = dir.File("rvx.lock");
  // Only a lock counts as held; a file just kept open elsewhere is free.
  testsupport::LockHolder holder(path, /*lock=*/false);
  ASSERT_TRUE(holder.Ready());
  EXPECT_EQ(common::HasLock(path), false);
}

TEST(HasLockTest, ProbeNeverKeepsTheLock) {
  testsupport::TempDir dir;
  const std::string path = dir.File("rvx.lock");
  ASSERT_EQ(common::HasLock(path), false);
  // The holder can lock right after a probe, so the probe released whatever it took.
  testsupport::LockHolder holder(path, /*lock=*/true);
  EXPECT_TRUE(holder.Ready());
}

TEST(HasLockTest, MissingDirectoryIsAnError) {
  testsupport::TempDir dir;
  const std::string path = dir.File("no-such-dir/rvx.lock");
  auto held = common::HasLock(path);
  ASSERT_FALSE(held);
  // With the directory missing the open fails with ENOENT, reported as an error rather than as
  // free.
  EXPECT_EQ(held.error().Message(), "open " + path + ": No such file or directory");
}

// A system identifier file as the host's registration writes it: an XML-RPC
// params document. Members before system_id carry values that a careless
// expression would pick up first.
std::string systemIdFile(const std::string& value) {
  // The value is spliced in unescaped, so cases can place CDATA, entities or nested elements
  // inside the string.
  return R"(<?xml version="1.0"?>
<params>
<param>
<value><struct>
<member>
<name>checksum</name>
<value><string>ID-decoy</string></value>
</member>
<member>
<name>fields</name>
<value><array><data>
<value><string>system_id</string></value>
<value><string>os_release</string></value>
</data></array></value>
</member>
<member>
<name>system_id</name>
<value><string>)" +
         value + R"(</string></value>
</member>
<member>
<name>username</name>
<value><string>ID-after</string></value>
</member>
</struct></value>
</param>
</params>
)";
}

class ServerIdTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::ResetRoot(); }
};

TEST_F(ServerIdTest, TakesTheSystemIdMemberWithoutItsPrefix) {
  testsupport::WriteFile(vars::SystemIdPath, systemIdFile("ID-1000010000"));
  // GetServerID drops the "ID-" prefix; GetSystemIDOrEmpty returns the whole value.
  EXPECT_EQ(common::GetServerID(), "1000010000");
  EXPECT_EQ(common::GetSystemIDOrEmpty(), "ID-1000010000");
}

TEST_F(ServerIdTest, ValueIsTakenWholeAndTestedAgainstThePattern) {
  struct Case {
    const char* value;
    const char* want;  // the identifier, or the error's message
    bool ok;
  };
  // The value is the element's whole text: CDATA and entities are decoded and joined
  // ("ID-a<![CDATA[b&c]]>d&amp;e" gives "ab&cd&e") and whitespace is kept. The pattern's dot does
  // not match a newline, so a newline anywhere after "ID-" fails, as do a leading space and a bare
  // "ID-", because ".+" needs at least one character.
  const Case cases[] = {
      {"ID-abc", "abc", true},
      {"ID-x", "x", true},
      {"ID-a<![CDATA[b&c]]>d&amp;e", "ab&cd&e", true},
      {"ID-a b\t", "a b\t", true},
      {"abc", "system_id='abc' must match regex `^ID-.+$`", false},
      {"ID-", "system_id='ID-' must match regex `^ID-.+$`", false},
      {"", "system_id='' must match regex `^ID-.+$`", false},
      {" ID-abc", "system_id=' ID-abc' must match regex `^ID-.+$`", false},
      {"ID-abc\n", "system_id='ID-abc\n' must match regex `^ID-.+$`", false},
      {"ID-a\nb", "system_id='ID-a\nb' must match regex `^ID-.+$`", false},
  };
  for (const Case& c : cases) {
    testsupport::WriteFile(vars::SystemIdPath, systemIdFile(c.value));
    auto id = common::GetServerID();
    if (c.ok) {
      EXPECT_EQ(id, std::string(c.want)) << c.value;
      EXPECT_EQ(common::GetSystemIDOrEmpty(), "ID-" + std::string(c.want));
    } else {
      ASSERT_FALSE(id) << c.value;
      EXPECT_EQ(id.error().Message(), c.want);
      EXPECT_NE(id.error().Trace(), nullptr);
      // Any failure makes GetSystemIDOrEmpty answer with an empty string.
      EXPECT_EQ(common::GetSystemIDOrEmpty(), "");
    }
  }
}

TEST_F(ServerIdTest, DeepNestingIsReadWithoutExhaustingTheStack) {
  // Far deeper than a recursive walk's stack allows.
  constexpr int kDepth = 300'000;
  std::string open;
  std::string close;
  // 300,000 nested <b> elements around the value.
  for (int i = 0; i < kDepth; ++i) {
    open += "<b>";
    close += "</b>";
  }
  testsupport::WriteFile(vars::SystemIdPath, systemIdFile("ID-" + open + "deep" + close));
  EXPECT_EQ(common::GetServerID(), "deep");

  // Without a system_id member the lookup fails, and the name given as the second argument is the
  // one the message shows.
  const auto elsewhere = common::ServerIDFromXML("<params>" + open + close + "</params>", "deep.xml");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Message(), "Can't find //member[name='system_id']/value/string node in file 'deep.xml'");
}

TEST_F(ServerIdTest, FailuresNameTheirCause) {
  const std::string path = vars::SystemIdPath;
  const std::string expr = "//member[name='system_id']/value/string";

  auto missing = common::GetServerID();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "can't find file " + path);
  // A missing file carries no trace, unlike the pattern failures above.
  EXPECT_EQ(missing.error().Trace(), nullptr);
  EXPECT_EQ(common::GetSystemIDOrEmpty(), "");

  testsupport::WriteFile(path, "<params><param>");
  auto broken = common::GetServerID();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("Can't parse file " + path + ": ")) << broken.error().Message();

  testsupport::WriteFile(
      path, R"(<params><member><name>system</name><value><string>ID-x</string></value></member></params>)");
  // The member's name must equal "system_id"; "system" does not match.
  auto noMember = common::GetServerID();
  ASSERT_FALSE(noMember);
  EXPECT_EQ(noMember.error().Message(), "Can't find " + expr + " node in file '" + path + "'");
  EXPECT_EQ(noMember.error().Trace(), nullptr);

  // The value must sit in value/string, not straight under the member.
  testsupport::WriteFile(path, R"(<params><member><name>system_id</name><string>ID-x</string></member></params>)");
  EXPECT_FALSE(common::GetServerID());

  // Replacing the parent directory with a regular file makes stat fail with ENOTDIR; that failure
  // is passed on with a prefix rather than read as a missing file.
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  testsupport::WriteFile(std::filesystem::path(path).parent_path().string(), "not a directory");
  auto unreadable = common::GetServerID();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "File existence checking error: stat " + path + ": Not a directory");
}

}  // namespace
