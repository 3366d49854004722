/*
 * Tests the configuration record's file functions. parseConfig merges JSON text into an existing
 * record. WriteConfig merges a change over the current file while holding a ".lock" file, then
 * replaces the file whole. ReadConfig falls back to the defaults when the file is absent or its
 * text is refused. Each case from a shared JSON table and an inline table runs through all three.
 * Other tests cover file modes and ownership, error messages, racing readers and writers, and the
 * wrappers that read the fixed vars::ConfigPath.
 */
#include "api/config.hpp"

#include "api/configinternal.hpp"
#include "support/tempdir.hpp"
#include "util/filelock.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace api {

// Printed by gtest when a comparison fails.
void PrintTo(const RVXConfig& config, std::ostream* os) { *os << MarshalJSON(config); }

namespace {

namespace fs = std::filesystem;

// The compact text MarshalJSON gives for DefaultConfig, keys in the record's order; the fixed-path
// tests compare whole strings against it.
constexpr char kDefaultsText[] =
    R"({"ping_interval":30,"ping_connections":10,"ping_timeout":10,"report_top":4,"report_email":""})";

// The all-zero, empty-email record, the starting point of the "over zero" results.
RVXConfig zero() { return RVXConfig{}; }

// Masks off the file type bits, leaving permission, set-id and sticky bits for comparison with
// values like 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in `dir`, sorted, to see that no temporary file is left behind.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a directory holds after changes: the file and the changes' lock file.
const std::vector<std::string> kFileAndLock = {"config.json", "config.json.lock"};

// Each test gets a fresh temporary directory; path_ lies inside it and does not exist until a test
// writes it.
class ConfigFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  const std::string path_ = dir_.File("config.json");
};

// overDefaults is the record after parsing input into DefaultConfig, and overZero after parsing
// into the zero record. For a refused input both stay as they started, because a failed parse
// leaves the record untouched.
struct SharedCase {
  std::string name;
  std::string input;
  bool ok;
  RVXConfig overDefaults;
  RVXConfig overZero;
};

// at() throws on a missing key, so an incomplete table row fails the test instead of reading as
// zero.
RVXConfig configFrom(const nlohmann::json& j) {
  return RVXConfig{j.at("ping_interval").get<std::int64_t>(), j.at("ping_connections").get<std::int64_t>(),
                   j.at("ping_timeout").get<std::int64_t>(), j.at("report_top").get<std::int64_t>(),
                   j.at("report_email").get<std::string>()};
}

// Each row's input is given as hex digit pairs and decoded two at a time, so "7b7d" becomes "{}";
// a lone trailing digit is dropped by the i + 1 < size bound.
std::vector<SharedCase> loadSharedCases() {
  std::ifstream in(std::string(RVX_SHARED_TESTDATA_DIR) + "/config_cases.json");
  EXPECT_TRUE(in.good()) << "config_cases.json not found";
  // Parsed without exceptions; unreadable JSON gives an empty list, which the caller's
  // ASSERT_FALSE(cases.empty()) reports.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  std::vector<SharedCase> cases;
  if (doc.is_discarded()) return cases;
  for (const auto& c : doc.at("cases")) {
    std::string input;
    const std::string hex = c.at("input_hex").get<std::string>();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      input += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    cases.push_back({c.at("name").get<std::string>(), input, c.at("ok").get<bool>(),
                     configFrom(c.at("result_over_defaults")), configFrom(c.at("result_over_zero"))});
  }
  return cases;
}

// with copies a record, applies one change and returns the copy, so each row spells out only the
// keys it alters.
std::vector<SharedCase> specCases() {
  const RVXConfig d = DefaultConfig();
  auto with = [](RVXConfig c, auto change) {
    change(c);
    return c;
  };
  // Notable rows: over zero, "negative and zero values" shows only the interval, because
  // ping_connections is already 0; key names match regardless of case; unknown keys are skipped;
  // 2.0 is refused like 2.5; and any text around or after the single object is refused.
  return {
      {"empty object", "{}", true, d, zero()},
      {"one key", R"({"report_top":7})", true, with(d, [](RVXConfig& c) { c.ReportTop = 7; }),
       with(zero(), [](RVXConfig& c) { c.ReportTop = 7; })},
      {"negative and zero values", R"({"ping_interval":-5,"ping_connections":0})", true,
       with(d,
            [](RVXConfig& c) {
              c.PingInterval = -5;
              c.PingConnections = 0;
            }),
       with(zero(), [](RVXConfig& c) { c.PingInterval = -5; })},
      {"capital key", R"({"PING_INTERVAL":15})", true, with(d, [](RVXConfig& c) { c.PingInterval = 15; }),
       with(zero(), [](RVXConfig& c) { c.PingInterval = 15; })},
      {"unknown key", R"({"other":1})", true, d, zero()},
      {"escaped e-mail", R"({"report_email":"a\u003cb\u003e\u0026c"})", true,
       with(d, [](RVXConfig& c) { c.ReportEmail = "a<b>&c"; }),
       with(zero(), [](RVXConfig& c) { c.ReportEmail = "a<b>&c"; })},
      {"string for an integer", R"({"ping_interval":"5"})", false, d, zero()},
      {"fraction", R"({"ping_timeout":2.5})", false, d, zero()},
      {"whole number with fraction part", R"({"ping_timeout":2.0})", false, d, zero()},
      {"string report_top", R"({"report_top":"4"})", false, d, zero()},
      {"trailing text", R"({"report_top":4} more)", false, d, zero()},
      {"two values", R"({"report_top":4}{"report_top":5})", false, d, zero()},
      {"plain text", "plain text", false, d, zero()},
      {"nothing", "", false, d, zero()},
      {"white space", " \n", false, d, zero()},
      {"truncated", R"({"ping_interval":30,"ping_conn)", false, d, zero()},
  };
}

TEST_F(ConfigFileTest, TextsReadAndMergeAsTheTableSays) {
  std::vector<SharedCase> cases = loadSharedCases();
  ASSERT_FALSE(cases.empty());
  for (SharedCase& c : specCases()) cases.push_back(std::move(c));

  for (const SharedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The record in memory, whether or not the text was refused.
    RVXConfig merged = DefaultConfig();
    // Parses into a record that already holds the defaults, which is how a change merges over the
    // current values.
    EXPECT_EQ(parseConfig(c.input, merged).has_value(), c.ok);
    EXPECT_EQ(merged, c.overDefaults);
    RVXConfig parsed;
    EXPECT_EQ(parseConfig(c.input, parsed).has_value(), c.ok);
    EXPECT_EQ(parsed, c.overZero);

    // A change on an absent file: written merged over the defaults, or refused with nothing written.
    fs::remove(path_);
    // A change to an absent file merges over the defaults, not zero, and creates the file with
    // mode 0600.
    const auto written = WriteConfig(path_, c.input);
    EXPECT_EQ(written.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(testsupport::ReadFile(path_), MarshalJSON(c.overDefaults));
      EXPECT_EQ(modeOf(path_), 0600);
    } else {
      EXPECT_FALSE(fs::exists(path_));
      // A refused change still carries a trace in its error.
      EXPECT_NE(written.error().Trace(), nullptr);
    }

    // The same text as the file's content: the record read, or the defaults without error.
    testsupport::WriteFile(path_, c.input);
    // Reading merges the file over zero. Text that a change would refuse reads as the defaults
    // with no error.
    const auto read = ReadConfig(path_);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(*read, c.ok ? c.overZero : DefaultConfig());
  }
  // After every case has been written, only the file and its lock remain, so no temporary file is
  // left behind.
  EXPECT_EQ(namesIn(dir_.Path()), kFileAndLock);
}

TEST_F(ConfigFileTest, AbsentFileReadsAsTheDefaultsAndIsNotCreated) {
  const auto read = ReadConfig(path_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, DefaultConfig());
  EXPECT_EQ(MarshalJSON(*read), kDefaultsText);
  EXPECT_FALSE(fs::exists(path_));

  // A missing parent directory also counts as an absent file.
  const auto noDir = ReadConfig(dir_.File("missing/config.json"));
  ASSERT_TRUE(noDir.has_value());
  EXPECT_EQ(*noDir, DefaultConfig());
}

// A refused change must leave both the bytes and the mode unchanged. The last text sets a valid
// key before a bad one, so a refusal discards the whole change.
TEST_F(ConfigFileTest, RefusedChangeLeavesTheFileAsItWas) {
  const std::string original = "{\"ping_interval\": 12,\n \"report_email\": \"x\"}\n";
  testsupport::WriteFile(path_, original);
  ::chmod(path_.c_str(), 0640);
  for (const std::string_view text : {R"({"ping_timeout":2.5})", R"({"report_top":"4"})", "[1]",
                                      R"({"report_top":4} x)", R"({"ping_interval":5,"ping_timeout":2.5})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(WriteConfig(path_, text).has_value());
    EXPECT_EQ(testsupport::ReadFile(path_), original);
  }
  EXPECT_EQ(modeOf(path_), 0640);
  EXPECT_EQ(namesIn(dir_.Path()), kFileAndLock);
}

// The existing file is read over zero, so keys it lacks are written as 0. The result is one
// compact line in the record's key order, replacing the original spacing.
TEST_F(ConfigFileTest, ChangeMergesOverTheFileAndRewritesItCompactly) {
  testsupport::WriteFile(path_, "{\"ping_interval\": 12,\n \"report_email\": \"x\"}\n");
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(WriteConfig(path_, R"({"report_top":9})").has_value());
  EXPECT_EQ(testsupport::ReadFile(path_),
            R"({"ping_interval":12,"ping_connections":0,"ping_timeout":0,"report_top":9,"report_email":"x"})");
  EXPECT_EQ(modeOf(path_), 0644);  // an existing file keeps its mode

  // "null" and an unknown key are accepted as changes that set nothing, yet the file is still
  // rewritten in compact form.
  for (const std::string_view text : {"null", R"({"other":1})"}) {
    ASSERT_TRUE(WriteConfig(path_, text).has_value());
    EXPECT_EQ(testsupport::ReadFile(path_),
              R"({"ping_interval":12,"ping_connections":0,"ping_timeout":0,"report_top":9,"report_email":"x"})");
  }
  ASSERT_TRUE(WriteConfig(path_, R"({"report_email":"<ops>&co"})").has_value());
  EXPECT_NE(testsupport::ReadFile(path_).find(R"("report_email":"\u003cops\u003e\u0026co")"), std::string::npos);
  EXPECT_EQ(ReadConfig(path_)->ReportEmail, "<ops>&co");
}

// The string "5" makes the whole file unreadable, so its report_top of 99 is lost and the change
// lands on the defaults.
TEST_F(ConfigFileTest, DamagedFileIsReplacedByTheDefaultsMergedWithTheChange) {
  testsupport::WriteFile(path_, R"({"ping_interval":"5","report_top":99})");
  ASSERT_TRUE(WriteConfig(path_, R"({"report_email":"ops"})").has_value());
  EXPECT_EQ(testsupport::ReadFile(path_),
            R"({"ping_interval":30,"ping_connections":10,"ping_timeout":10,"report_top":4,"report_email":"ops"})");
}

// Only root can hand the file to uid and gid 65534; the replacement must keep that owner rather
// than take the writer's.
TEST_F(ConfigFileTest, ReplacedFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  testsupport::WriteFile(path_, "{}");
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(WriteConfig(path_, R"({"report_top":1})").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

// A directory at the path cannot be read as a file; the message is a specific one, not the generic
// "Error check config".
TEST_F(ConfigFileTest, UnreadableFileIsAnErrorAndNothingIsWritten) {
  fs::create_directory(path_);  // a directory where the file should be
  const auto read = ReadConfig(path_);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().Message(), "Error check config");
  const auto written = WriteConfig(path_, R"({"report_top":1})");
  ASSERT_FALSE(written.has_value());
  // The change fails with the same message as the read and leaves the directory in place.
  EXPECT_EQ(written.error().Message(), read.error().Message());
  EXPECT_TRUE(fs::is_directory(path_));
}

// A write does not create the missing directory.
TEST_F(ConfigFileTest, MissingDirectoryIsNotCreatedByAChange) {
  const std::string path = dir_.File("missing/config.json");
  const auto written = WriteConfig(path, R"({"report_top":1})");
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(fs::exists(dir_.File("missing")));
}

// Unlike a missing directory, a path component that is a regular file fails the existence check
// itself. That is an error, not the defaults.
TEST_F(ConfigFileTest, PathThroughARegularFileFailsTheExistenceTest) {
  testsupport::WriteFile(dir_.File("etc"), "not a directory");
  const std::string path = dir_.File("etc/config.json");
  const auto read = ReadConfig(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "Error check config");
  EXPECT_NE(read.error().Trace(), nullptr);
  const auto written = WriteConfig(path, "{}");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message(), "Error check config");
  EXPECT_EQ(testsupport::ReadFile(dir_.File("etc")), "not a directory");
}

// The daemon reads the file at midnight while the panel may be changing it.
TEST_F(ConfigFileTest, ReaderRacingAWriterSeesOnlyWholeConfigurations) {
  // The reader must always see one of these two records whole, never a mix or a partly written
  // file.
  const RVXConfig first{1, 2, 3, 4, "first@example.com"};
  const RVXConfig second{5, 6, 7, 8, std::string(64 * 1024, 'x')};  // large, so a write takes many syscalls
  ASSERT_TRUE(WriteConfig(path_, MarshalJSON(first)).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> writeFailures{0};
  // Alternates 200 writes, so most reads overlap a replacement in progress.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      if (!WriteConfig(path_, MarshalJSON(i % 2 == 0 ? second : first))) ++writeFailures;
    }
    done = true;
  });
  int reads = 0;
  int torn = 0;
  // The million-read cap keeps the loop finite if the writer thread never sets done.
  while (!done && reads < 1'000'000) {
    const auto read = ReadConfig(path_);
    // A failed read counts as torn too, since a half-written file would be refused.
    if (!read || (*read != first && *read != second)) ++torn;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(writeFailures, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(namesIn(dir_.Path()), kFileAndLock);
}

TEST_F(ConfigFileTest, ConcurrentChangesOfDifferentKeysAllLand) {
  // Each change reads, merges and writes the whole file; only the lock keeps
  // one from overwriting another's key.
  const std::vector<std::string> keys = {"ping_interval", "ping_connections", "ping_timeout", "report_top"};
  // Each round starts from all zeros. Five writers set four keys to the round number plus the
  // e-mail, and all five values must be present afterwards.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WriteConfig(path_, MarshalJSON(RVXConfig{0, 0, 0, 0, ""})).has_value());
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (const std::string& key : keys) {
      writers.emplace_back([&, key] {
        if (!WriteConfig(path_, "{\"" + key + "\":" + std::to_string(round) + "}")) ++failures;
      });
    }
    writers.emplace_back([&] {
      if (!WriteConfig(path_, R"({"report_email":"ops"})")) ++failures;
    });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    const auto read = ReadConfig(path_);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (RVXConfig{round, round, round, round, "ops"}));
  }
}

// Holds the change lock from this thread; Busy() false means it was actually taken.
TEST_F(ConfigFileTest, ChangeWaitsWhileAnotherChangeHoldsTheLock) {
  auto held = util::FileLock::TryAcquire(path_ + ".lock");
  ASSERT_TRUE(held.has_value());
  ASSERT_FALSE(held->Busy());
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set before Release, so if WriteConfig returns with released still false, the change did not
    // wait for the lock.
    released = true;
    (void)held->Release();
  });
  const auto written = WriteConfig(path_, R"({"report_top":9})");
  EXPECT_TRUE(released);
  holder.join();
  ASSERT_TRUE(written.has_value()) << written.error().Message();
  EXPECT_EQ(ReadConfig(path_).value_or(RVXConfig{}).ReportTop, 9);
}

// Tests of the functions that read the fixed configuration path.
class FixedConfigTest : public ::testing::Test {
 protected:
  // Resets the test root before each test; the first expectations below rely on finding no file at
  // vars::ConfigPath.
  void SetUp() override { testsupport::ResetRoot(); }
};

TEST_F(FixedConfigTest, GetConfigGivesTheDefaultsForAnAbsentOrDamagedFile) {
  // GetConfig returns text: the defaults for an absent or unreadable file, and otherwise the file
  // merged over zero, with & escaped.
  EXPECT_EQ(GetConfig().value_or("error"), kDefaultsText);
  testsupport::WriteFile(vars::ConfigPath, "not json");
  EXPECT_EQ(GetConfig().value_or("error"), kDefaultsText);
  testsupport::WriteFile(vars::ConfigPath, R"({"report_top":7,"report_email":"a&b"})");
  EXPECT_EQ(GetConfig().value_or("error"),
            R"({"ping_interval":0,"ping_connections":0,"ping_timeout":0,"report_top":7,"report_email":"a\u0026b"})");
}

// A directory at the fixed path gives GetConfig its own message rather than the defaults.
TEST_F(FixedConfigTest, GetConfigNamesAnUnreadableFileCorrupted) {
  fs::create_directories(vars::ConfigPath);
  const auto text = GetConfig();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "RVXConfig is absent or corrupted");
  EXPECT_NE(text.error().Trace(), nullptr);
}

// Replacing the configuration directory with a file makes the existence check fail for all four
// readers alike.
TEST_F(FixedConfigTest, ConfigDirectoryThatIsAFileFailsEveryRead) {
  const std::string dir = fs::path(vars::ConfigPath).parent_path().string();
  fs::remove_all(dir);
  testsupport::WriteFile(dir, "x");
  EXPECT_EQ(GetConfig().error().Message(), "Error check config");
  EXPECT_EQ(ReadConfig(vars::ConfigPath).error().Message(), "Error check config");
  EXPECT_EQ(getTopNumber().error().Message(), "Error check config");
  EXPECT_EQ(GetReceiverEmail().error().Message(), "Error check config");
}

// getTopNumber and GetReceiverEmail return what the file holds: 0, -3 and a non-address pass
// unchanged, and an absent file gives the defaults 4 and "".
TEST_F(FixedConfigTest, TopNumberAndEmailAreHandedOnUnchecked) {
  EXPECT_EQ(getTopNumber().value_or(-1), 4);
  EXPECT_EQ(GetReceiverEmail().value_or("error"), "");
  testsupport::WriteFile(vars::ConfigPath, R"({"report_top":0,"report_email":"not an address"})");
  EXPECT_EQ(getTopNumber().value_or(-1), 0);
  EXPECT_EQ(GetReceiverEmail().value_or("error"), "not an address");
  testsupport::WriteFile(vars::ConfigPath, R"({"report_top":-3})");
  EXPECT_EQ(getTopNumber().value_or(-1), -3);
}

}  // namespace
}  // namespace api
