/*
 * Runs `rvx sites` against stores written for the test, and the other commands for argument and
 * help checks. It checks the JSON, the table, colour on a terminal, damaged counters, that the
 * store is left unchanged, and the usage and help text. Most tests use the fixture's sample day,
 * whose path SetUp keeps in path_. The state tests write their own day with writeStatesDay
 * instead. onTerminal runs the binary under a pseudo-terminal, since colour depends on where
 * stdout goes.
 */
#include "common/helpers.hpp"
#include "daystorefixture.hpp"
#include "dbservice/service.hpp"
#include "support/tempdir.hpp"
#include "util/sqlite.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// environ is copied, with NO_COLOR filtered, into the child's environment for posix_spawn.
extern char** environ;

namespace {

using namespace rvxcli_test;

// These are the sites of writeStatesDay; kNever only ever gets an unfinished outcome.
const std::string kBackUp = "https://back-up.example/";
const std::string kDownNow = "https://down-now.example/";
const std::string kOnce = "https://once.example/";
const std::string kNever = "http://never.example/";

// Text after the last newline is dropped, so output ending in a newline yields exactly its lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class SitesTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetRoot();
    path_ = WriteSampleDay();
  }
  std::string path_;
};

TEST_F(SitesTest, JsonListsTheSitesWorstFirstWithTheirFigures) {
  const CliRun run = RunCli({"sites", "--json"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto sites = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(sites.is_array()) << run.out;
  ASSERT_EQ(sites.size(), 4u);
  std::vector<std::string> order;
  for (const auto& s : sites) order.push_back(s.at("url"));
  // Worst first: the failing site, then the slow one, the fast one, and the one never probed.
  EXPECT_EQ(order, (std::vector<std::string>{kDown, kSlow, kFast, kUnprobed}));

  const auto& down = sites[0];
  EXPECT_EQ(down.at("count_failed"), 3);
  EXPECT_EQ(down.at("count_successful"), 1);
  EXPECT_EQ(down.at("last_failure").at("cause"), "refused");
  EXPECT_EQ(down.at("last_failure").at("code"), 523);
  EXPECT_EQ(down.at("causes").at("refused"), 3);

  const auto& slow = sites[1];
  // 800..1200 ms: the nearest-rank p95 of five is the slowest, within 5 %.
  EXPECT_NEAR(slow.at("p95_us").get<double>(), 1'200'000, 60'000);
  EXPECT_NEAR(slow.at("p50_us").get<double>(), 1'000'000, 50'000);
  EXPECT_EQ(slow.at("slowest_phase").at("name"), "first byte");
  EXPECT_EQ(slow.at("certificate").at("days_left"), 10);
  EXPECT_EQ(slow.at("certificate").at("issuer"), "O=Test Issuer,CN=Test Issuing CA");
  EXPECT_EQ(slow.at("phases").at("tls").at("mean_us"), 3000);

  EXPECT_NEAR(sites[2].at("p50_us").get<double>(), 20'000, 1'000);
  EXPECT_EQ(sites[3].at("count_undone"), 1);
  EXPECT_TRUE(sites[3].at("p50_us").is_null());
  EXPECT_TRUE(sites[3].at("last_failure").is_null());
}

TEST_F(SitesTest, TableForPeopleHasOneLinePerSiteAndNoColourInAPipe) {
  ::unsetenv("NO_COLOR");
  // NO_COLOR was cleared above, so the lack of colour comes only from stdout being a pipe.
  const CliRun run = RunCli({"sites"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out.find('\033'), std::string::npos);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(run.out.substr(start, end - start));
  }
  // One summary line, one heading line and one line per site.
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_NE(lines[0].find("4 sites, 0 down now, 15 outcomes, 1 failing, 1 certificates ending within 30 days"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("STATE")) << lines[1];
  // Back up after its failures.
  EXPECT_TRUE(lines[2].starts_with("up ")) << lines[2];
  EXPECT_NE(lines[2].find(kDown), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("connection refused — recorded as 523"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(kSlow), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("first byte"), std::string::npos) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("10d")) << lines[3];
  EXPECT_NE(lines[4].find(kFast), std::string::npos) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("not yet probed")) << lines[5];
  EXPECT_NE(lines[5].find(kUnprobed), std::string::npos) << lines[5];
}

// `rvx sites` with its standard output on a terminal, and what it printed.
std::string onTerminal(bool noColor) {
  int master = -1;
  int slave = -1;
  // On failure the message itself is returned, so the caller's expectation prints it.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes its stdout to the slave side and does not keep the master, which only the
  // parent reads.
  posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, master);
  std::vector<std::string> env;
  // Any NO_COLOR from the test's environment is dropped and then set only when asked, so each call
  // decides it alone.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("NO_COLOR=")) env.emplace_back(*e);
  }
  if (noColor) env.emplace_back("NO_COLOR=1");
  std::vector<char*> envp;
  // envp points into env's strings, which stay alive through the posix_spawn call.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "rvx";
  char arg1[] = "sites";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, RVX_CLI_BINARY, &actions, nullptr, argv, envp.data());
  // After this the parent closes its copy of the slave. Once the child exits no writer holds the
  // terminal, and the read loop below ends.
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  std::string out;
  if (spawned == 0) {
    char buf[4096];
    // The terminal reports EIO once the program has closed its side.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    // waitpid reaps the child; its status is not checked.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  return out;
}

TEST_F(SitesTest, ColourOnATerminalUnlessNoColorIsSet) {
  const std::string coloured = onTerminal(false);
  // The colour starts the line, before its state.
  EXPECT_NE(coloured.find("\033[31mup "), std::string::npos) << coloured;
  // Escapes 31 and 33 are the standard red and yellow foreground colours. Each must start one of
  // the "up" lines.
  EXPECT_NE(coloured.find("\033[33mup "), std::string::npos) << coloured;
  const std::string plain = onTerminal(true);
  EXPECT_NE(plain.find(kDown), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
}

TEST_F(SitesTest, ImpossibleCountersAreADamagedStoreNotANegativeCount) {
  // Each site's counters fit, their sum over the sites does not; then one site's do not either.
  for (const std::string set : {"count_undone = 4611686018427387904", "count_successful = 9223372036854775807"}) {
    {
      // The first pass sets count_undone to 2^62 on every row: each row fits in a signed 64-bit
      // integer, but two rows added already reach 2^63. The second pass, applied on top of the
      // first, puts the 64-bit maximum in count_successful, so a single row's counters no longer
      // add up either. The inner braces close the database before rvx opens it.
      auto db = util::sqlite::Open(path_);
      ASSERT_TRUE(db);
      ASSERT_TRUE(util::sqlite::Exec(db->get(), ("UPDATE stats SET " + set + ";").c_str()));
    }
    const CliRun run = RunCli({"sites"});
    // Each pass must end with exit status 1 and "store damaged" on stderr.
    EXPECT_EQ(run.exitStatus, 1) << set << "\n" << run.out;
    EXPECT_NE(run.err.find("store damaged"), std::string::npos) << set << "\n" << run.err;
  }
}

TEST_F(SitesTest, StoreIsOnlyRead) {
  const auto before = std::filesystem::last_write_time(path_);
  const auto size = std::filesystem::file_size(path_);
  // No writer has it open: rvx leaves no log or shared-memory file of its own.
  ASSERT_FALSE(std::filesystem::exists(path_ + "-wal"));
  ASSERT_EQ(RunCli({"sites"}).exitStatus, 0);
  EXPECT_EQ(std::filesystem::last_write_time(path_), before);
  EXPECT_EQ(std::filesystem::file_size(path_), size);
  // Neither the log nor the shared-memory side file may appear after a run that only reads.
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path_ + "-shm"));
}

// Today's store with a site down now, one back up, one failed once and one
// never probed, their outcomes ending at `at` + i seconds.
std::string writeStatesDay(std::int64_t at) {
  const std::string path = common::GetDBPath(false);
  auto store = dbservice::New(path);
  EXPECT_TRUE(store);
  if (!store) return path;
  EXPECT_TRUE((*store)->Init({kBackUp, kDownNow, kOnce, kNever}));
  // i runs across all sites, so outcomes end one second apart in play order: back-up at at+0..4,
  // down-now at at+5..9, once at at+10..12.
  std::int64_t i = 0;
  const auto play = [&](const std::string& url, std::string_view kinds) {
    for (char kind : kinds) {
      // A failure is a 503 status with no duration, and a success is 200 with 5 ms in nanoseconds.
      // Both count as responded.
      common::Result r{.URL = url, .Duration = 0, .Status = "", .StatusCode = 200, .HasError = false, .Done = true};
      common::ProbeDetail d;
      d.finishedAt = std::chrono::system_clock::time_point(std::chrono::seconds(at + i++));
      if (kind == 'F') {
        r.Status = "503 Service Unavailable";
        r.StatusCode = 503;
        r.HasError = true;
        d.cause = common::Cause::HttpStatus;
      } else {
        r.Status = "200 OK";
        r.Duration = 5'000'000;
      }
      d.responded = true;
      EXPECT_TRUE((*store)->UpdateStatistic({r, d}));
    }
  };
  // The site back up failed more of the day than the one down now.
  play(kBackUp, "FFFFS");
  play(kDownNow, "SSSFF");
  play(kOnce, "SSF");
  common::Result undone;
  undone.URL = kNever;
  // kNever gets a Result holding only its URL, which the store counts as undone.
  EXPECT_TRUE((*store)->UpdateStatistic({undone}));
  EXPECT_TRUE((*store)->Close());
  return path;
}

TEST_F(SitesTest, TheSitesDownNowLeadWithTheirStateAndSince) {
  // 2030-01-15 10:00 local time, so SINCE and the offsets are known.
  std::tm tm{};
  tm.tm_year = 2030 - 1900;
  tm.tm_mday = 15;
  tm.tm_hour = 10;
  // tm_isdst = -1 lets mktime decide whether summer time applies. The value-initialised tm leaves
  // the month at January and the minutes at zero.
  tm.tm_isdst = -1;
  const std::int64_t at = std::mktime(&tm);
  // The sample day's store is removed so that the day read holds only writeStatesDay's four sites.
  std::filesystem::remove(path_);
  writeStatesDay(at);

  const CliRun table = RunCli({"sites"});
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  const auto lines = linesOf(table.out);
  ASSERT_EQ(lines.size(), 6u) << table.out;
  EXPECT_NE(lines[0].find("4 sites, 1 down now, "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("STATE  ")) << lines[1];
  EXPECT_NE(lines[1].find("SINCE"), std::string::npos) << lines[1];
  // The down site's run of failures began with its 9th outcome (at + 8).
  EXPECT_TRUE(lines[2].starts_with("down ")) << lines[2];
  // SINCE shows the start of the failure run to the minute.
  EXPECT_NE(lines[2].find("2030-01-15 10:00  " + kDownNow), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("up ")) << lines[3];
  EXPECT_NE(lines[3].find(kBackUp), std::string::npos) << lines[3];
  // One failure after its successes leaves it up.
  EXPECT_TRUE(lines[4].starts_with("up ")) << lines[4];
  EXPECT_NE(lines[4].find(kOnce), std::string::npos) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("not yet probed  -  ")) << lines[5];

  const CliRun down = RunCli({"sites", "--down"});
  ASSERT_EQ(down.exitStatus, 0) << down.err;
  const auto downLines = linesOf(down.out);
  // With --down only the summary, the heading and the down site remain.
  ASSERT_EQ(downLines.size(), 3u) << down.out;
  EXPECT_NE(downLines[0].find("4 sites, 1 down now, "), std::string::npos) << downLines[0];
  EXPECT_NE(downLines[2].find(kDownNow), std::string::npos) << downLines[2];

  const CliRun json = RunCli({"sites", "--json"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  const auto sites = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(sites.is_array() && sites.size() == 4u) << json.out;
  EXPECT_EQ(sites[0].at("url"), kDownNow);
  EXPECT_EQ(sites[0].at("state"), "down");
  // consecutive counts the current run. That is two failures for down-now, and one success for
  // back-up after its four failures.
  EXPECT_EQ(sites[0].at("consecutive"), 2);
  const std::string since = sites[0].at("since");
  // Local time with its offset: the same instant whatever the zone.
  EXPECT_TRUE(since.starts_with("2030-01-15T10:00:08")) << since;
  // 25 characters: 19 for date and time plus six for an offset such as +01:00.
  EXPECT_EQ(since.size(), 25u) << since;
  // down-now's last success is its third outcome, at at+7.
  EXPECT_EQ(sites[0].at("last_success").get<std::string>().substr(0, 19), "2030-01-15T10:00:07");
  EXPECT_EQ(sites[1].at("state"), "up");
  EXPECT_EQ(sites[1].at("since").get<std::string>().substr(0, 19), "2030-01-15T10:00:04");
  EXPECT_EQ(sites[1].at("consecutive"), 1);
  EXPECT_EQ(sites[3].at("url"), kNever);
  EXPECT_EQ(sites[3].at("state"), "unknown");
  EXPECT_TRUE(sites[3].at("since").is_null());
  EXPECT_TRUE(sites[3].at("last_success").is_null());
  EXPECT_EQ(sites[3].at("consecutive"), 0);

  const CliRun downJson = RunCli({"sites", "--down", "--json"});
  const auto downSites = nlohmann::json::parse(downJson.out, nullptr, false);
  ASSERT_TRUE(downSites.is_array() && downSites.size() == 1u) << downJson.out;
  EXPECT_EQ(downSites[0].at("url"), kDownNow);
}

TEST_F(SitesTest, OtherDaysAndWrongArguments) {
  // A well-formed day without a store is a runtime error, status 1, and looking for it must not
  // create its file.
  const CliRun missing = RunCli({"sites", "--day", "2001-01-01"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("no store for 2001-01-01"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path_).parent_path() / "rvx-db-2001-01-01.sqlite"));

  // Each of these is a usage error, status 2, with the usage on stderr. They cover no command, an
  // impossible or path-like date, a flag missing its value, a flag or argument the command does
  // not take, check without a URL or with a zero timeout, and an unknown command.
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"sites", "--day", "2001-02-30"},
                                                                {"sites", "--day", "../../etc/passwd"},
                                                                {"sites", "--day"},
                                                                {"sites", "--html", "x.html"},
                                                                {"sites", "extra"},
                                                                {"report", "--down", "--html", "x.html"},
                                                                {"report", "--day", "2001-01-01"},
                                                                {"check"},
                                                                {"check", "--timeout", "0", "http://x/"},
                                                                {"fly"}}) {
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.exitStatus, 2) << (args.empty() ? "" : args[0]) << " " << run.err;
    EXPECT_NE(run.err.find("usage: rvx sites"), std::string::npos);
  }
  // --help alone prints the same usage on stdout and succeeds.
  const CliRun help = RunCli({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("usage: rvx sites"), std::string::npos);
}

TEST(RvxSitesEmpty, ADayWithoutSitesSaysWhereTheSitesComeFrom) {
  testsupport::ResetRoot();
  auto store = dbservice::New(common::GetDBPath(false));
  ASSERT_TRUE(store);
  // The store is initialised with no sites, and the reset releases it before rvx reads the file.
  ASSERT_TRUE((*store)->Init({}));
  store->reset();
  const CliRun run = RunCli({"sites"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The single stderr line names the day and says the domains file is not there now. It also names
  // the domains script.
  EXPECT_NE(run.err.find("no site in the store of " + common::GetDate(false)), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(vars::DomainsPath + " (not there now)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(vars::GetDomainsScriptPath), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  // Sites in the store: not a word of it.
  testsupport::ResetRoot();
  WriteSampleDay();
  EXPECT_EQ(RunCli({"sites"}).err, "");
}

TEST(RvxHelp, EveryCommandShowsItsOwnUsageAndTheVersionIsShown) {
  const std::vector<std::string> commands{"sites", "check", "report"};
  for (const std::string& command : commands) {
    // Wherever --help stands, and whatever else is given, nothing runs.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {command, "--help"}, {command, "-h"}, {command, "--json", "http://127.0.0.1:9/", "--help"}}) {
      const CliRun run = RunCli(args);
      EXPECT_EQ(run.exitStatus, 0) << command << " " << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(run.out.starts_with("usage: rvx " + command + " ")) << run.out;
      // Besides the opening usage line, the text holds the command's own indented entry and no
      // usage line of another command.
      EXPECT_NE(run.out.find("\n  " + command + " "), std::string::npos) << run.out;
      for (const std::string& other : commands) {
        if (other != command) {
          EXPECT_EQ(run.out.find("rvx " + other + " "), std::string::npos) << run.out;
        }
      }
    }
  }
  // An unknown command stays a usage error even with --help.
  const CliRun unknown = RunCli({"fly", "--help"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_NE(unknown.err.find("unknown command \"fly\""), std::string::npos) << unknown.err;

  const CliRun version = RunCli({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  // --version prints the program name and vars::kVersion on one line.
  EXPECT_EQ(version.out, std::string("rvx ") + vars::kVersion + "\n");
}

}  // namespace
