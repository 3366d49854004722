// rvx_api's query, report, configuration and upload commands, run as the
// control panel runs them.

#include "common/helpers.hpp"
#include "common/result.hpp"
#include "dbservice/service.hpp"
#include "e2e/cli_fixture.hpp"
#include "support/eventually.hpp"
#include "support/lockholder.hpp"
#include "support/processes.hpp"
#include "support/sentry_receiver.hpp"
#include "support/stats_receiver.hpp"
#include "vars/vars.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Passed to posix_spawn in the stop-signal test, so the spawned rvx_api gets this process's
// environment, including the PATH that SetUp narrowed to the fixture's bin directory.
extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The record -config-get prints when no change has been made. ExpectEnvelopes also compares the
// raw text, so the key order here must be the order rvx_api prints.
const std::string kDefaultConfig =
    R"({"ping_interval":30,"ping_connections":10,"ping_timeout":10,"report_top":4,"report_email":""})";
const std::string kConfigReadError = "Error while getting config: config is absent or corrupted";

// Yesterday's store as the daemon leaves it: one fast success, one error
// answer and one URL not probed in time.
void makeYesterday() {
  // The store at GetDBPath(true) is the one the report commands read here;
  // ReportFailuresNameTheirStep breaks the same path.
  auto store = dbservice::New(common::GetDBPath(true));
  ASSERT_TRUE(store) << store.error().Message();
  // Init is given the three URLs that the results below update, one each.
  ASSERT_TRUE((*store)->Init({"https://a.example", "https://b.example", "https://c.example"}));
  // Each result goes through its own UpdateStatistic call. From these three, the report test
  // expects count_all 3, count_failed 1 and a.example at the head of the duration report.
  for (const common::Result& r : {common::Result{"https://a.example", 1500000, "200 OK", 200, false, true},
                                  common::Result{"https://b.example", 0, "404 Not Found", 404, true, true},
                                  common::Result{"https://c.example", 0, "", 0, false, false}}) {
    ASSERT_TRUE((*store)->UpdateStatistic({r}));
  }
  // Closed before returning, so the rvx_api process started next opens a store whose writes are
  // finished.
  ASSERT_TRUE((*store)->Close());
}

// Makes the configuration file unreadable: a directory in its place.
void breakConfig() {
  // Removed first, because otherwise the path would still be a regular file and create_directories
  // could not put a directory there. Removing an absent path is not an error.
  fs::remove(vars::ConfigPath);
  fs::create_directories(vars::ConfigPath);
}

// Status follows whether another process holds a lock on the lock file, not whether the file
// exists or is open.
TEST_F(Cli, StatusFollowsWhetherAnotherProcessHoldsTheLock) {
  // The single-dash and double-dash spellings are both accepted. Nothing holds the lock yet.
  ExpectEnvelopes(Run({"-status"}), {SuccessEnvelope("status", R"("stopped")")});
  {
    // The file open but not locked: the daemon is not running.
    testsupport::LockHolder opened(vars::LockPath, false);
    ASSERT_TRUE(opened.Ready());
    ExpectEnvelopes(Run({"--status"}), {SuccessEnvelope("status", R"("stopped")")});
  }
  // Held until the end of the test, as a running daemon would hold it.
  testsupport::LockHolder daemon(vars::LockPath, true);
  ASSERT_TRUE(daemon.Ready());
  const auto run = Run({"-status"});
  EXPECT_EQ(run.exitStatus, 0);
  ExpectEnvelopes(run, {SuccessEnvelope("status", R"("started")")});
  // No recorded fake runs for a status query when no fake arch has been placed in the /usr/bin
  // directory.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(Cli, ArchAndHostnameRunFromUsrBinElseBinWhateverThePathPutsFirst) {
  // The caller's own arch and hostname, first in PATH, and one in /usr/bin
  // beside the host's real ones in /bin.
  WriteFake(bin_ + "/arch", "PATH's arch");
  WriteFake(bin_ + "/hostname", "PATH's hostname");
  WriteFake(vars::UsrBinDir + "arch", "/usr/bin's arch");
  // Only the /usr/bin fake records anything here: the PATH fakes never run, and hostname is the
  // host's /bin one. The trailing space is the fake's name followed by its empty argument list.
  ExpectEnvelopes(Run({"--status"}), {SuccessEnvelope("status", R"("stopped")")});
  EXPECT_EQ(Calls(), std::vector<std::string>{"/usr/bin's arch "});
  // With the /usr/bin fake gone, arch falls back to /bin's, which records nothing. The calls file
  // still holds only the first run's line, and PATH's arch is still not used.
  fs::remove(vars::UsrBinDir + "arch");
  ExpectEnvelopes(Run({"--status"}), {SuccessEnvelope("status", R"("stopped")")});
  EXPECT_EQ(Calls(), std::vector<std::string>{"/usr/bin's arch "});
}

// Each of -status, -start and -stop probes the lock first. When the probe cannot open the file,
// each answers with the internal error envelope and exit status 1, and runs no command.
TEST_F(Cli, LockThatCannotBeProbedIsAnInternalError) {
  // The lock's directory is a file: the probe cannot open the lock file.
  const fs::path runDir = fs::path(vars::LockPath).parent_path();
  // A plain file in the parent directory's place makes opening the lock fail without relying on
  // permissions, which a privileged run would bypass.
  fs::remove_all(runDir);
  WriteFile(runDir.string(), "");
  for (const char* option : {"-status", "-start", "-stop"}) {
    const auto run = Run({option});
    EXPECT_EQ(run.exitStatus, 1) << option;
    ExpectEnvelopes(run, {kInternalErrorEnvelope});
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(Cli, ConfigChangeMergesAndConfigGetPrintsTheRecord) {
  // Before any change the defaults are printed, and the email is an empty string.
  ExpectEnvelopes(Run({"-config-get"}), {SuccessEnvelope("config", kDefaultConfig)});
  ExpectEnvelopes(Run({"-email-get"}), {SuccessEnvelope("email", R"("")")});

  const auto changed = Run({"--config-change", R"({"report_top":7,"report_email":"ops<&>@example.com"})"});
  EXPECT_EQ(changed.exitStatus, 0);
  ExpectEnvelopes(changed, {SuccessEnvelope("config", R"("Config changed")")});
  // The --option=value form. The adjacent literals join into one argument, and only ping_interval
  // changes.
  ExpectEnvelopes(Run({"--config-change="
                       R"({"ping_interval":5})"}),
                  {SuccessEnvelope("config", R"("Config changed")")});

  const std::string email = R"("ops\u003c\u0026\u003e@example.com")";
  // Merged: report_top 7 from the first change survives the second change, and ping_interval 5
  // replaces the default 30.
  ExpectEnvelopes(Run({"-config-get"}),
                  {SuccessEnvelope("config", R"({"ping_interval":5,"ping_connections":10,"ping_timeout":10,)"
                                             R"("report_top":7,"report_email":)" +
                                                 email + "}")});
  ExpectEnvelopes(Run({"--email-get"}), {SuccessEnvelope("email", email)});
}

// Five callers change five different keys at the same moment. A lost update leaves its key at the
// previous value in the record read afterwards.
TEST_F(Cli, ConcurrentConfigChangesOfDifferentKeysAllLand) {
  const std::vector<std::string> keys = {"ping_interval", "ping_connections", "ping_timeout", "report_top",
                                         "report_email"};
  // Every round sets every key anew, so a value left from an earlier round shows that a change was
  // lost.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string value = std::to_string(round);
    std::vector<testsupport::ProgramRun> runs(keys.size());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string change =
          "{\"" + keys[i] + "\":" + (keys[i] == "report_email" ? "\"r" + value + "\"" : value) + "}";
      // runs is sized before any thread starts, so no element moves. Each thread writes only its
      // own runs[i] and captures its own copy of change.
      callers.emplace_back([this, &runs, i, change] { runs[i] = Run({"--config-change", change}); });
    }
    // All callers are joined before the checks, so the record read next follows every change.
    for (auto& caller : callers) caller.join();
    for (const auto& run : runs) ExpectEnvelopes(run, {SuccessEnvelope("config", R"("Config changed")")});
    ExpectEnvelopes(Run({"--config-get"}),
                    {SuccessEnvelope("config", R"({"ping_interval":)" + value + R"(,"ping_connections":)" + value +
                                                   R"(,"ping_timeout":)" + value + R"(,"report_top":)" + value +
                                                   R"(,"report_email":"r)" + value + R"("})")});
  }
}

// SIGTERM sent to rvx_api while it waits on a hanging version script must end rvx_api by that
// signal, and must also end the script and the background child the script started.
TEST_F(Cli, StopSignalEndsTheCliAndTheChildItWaitsFor) {
  const std::string sleepPath = fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep";
  const std::string pids = tmp_.File("pids");
  // A version script that hangs, with a process of its own started beside it.
  testsupport::WriteFile(vars::VersionScriptPath,
                         "#!/bin/sh\n" + sleepPath + " 600 &\necho $$ $! >" + pids + "\nwait\n");
  fs::permissions(vars::VersionScriptPath, fs::perms(0755));
  const std::string bin = RVX_API_BINARY;
  // posix_spawn takes non-const argument strings, hence the casts. The argument list ends with
  // nullptr.
  char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("--status"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three streams go to /dev/null, so no pipe to this test can keep a process alive or block a
  // write.
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t api = -1;
  ASSERT_EQ(posix_spawn(&api, bin.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::string started;
  // One write of the whole line: once it ends in "\n" both numbers are there.
  ASSERT_TRUE(testsupport::Eventually([&] { return (started = testsupport::ReadFile(pids)).ends_with("\n"); }));
  ::kill(api, SIGTERM);
  int status = 0;
  // WNOHANG inside Eventually reaps rvx_api without blocking forever if it does not end.
  ASSERT_TRUE(testsupport::Eventually([&] { return ::waitpid(api, &status, WNOHANG) == api; }));
  // Ended by SIGTERM itself, not by exiting with a status of its own.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

  std::istringstream in(started);
  pid_t script = 0;
  pid_t sleeper = 0;
  in >> script >> sleeper;
  // Both pids come from the script's line, and each process must be gone within ten seconds.
  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ProcessEnded(script); }, 10s));
  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ProcessEnded(sleeper); }, 10s));
}

TEST_F(Cli, ConfigurationFailuresAnswerWithTheirFixedMessages) {
  const std::string changeError =
      "Error while changing config: wrong config format passed or config file does not exist";
  // Malformed JSON fails with exit status 1 and leaves no configuration file behind.
  auto run = Run({"--config-change", "{not json"});
  EXPECT_EQ(run.exitStatus, 1);
  ExpectEnvelopes(run, {FailureEnvelope(changeError)});
  EXPECT_FALSE(fs::exists(vars::ConfigPath));

  // From here the configuration path is a directory, so every read of it fails.
  breakConfig();
  run = Run({"-config-get"});
  EXPECT_EQ(run.exitStatus, 1);
  ExpectEnvelopes(run, {FailureEnvelope(kConfigReadError)});
  run = Run({"-email-get"});
  EXPECT_EQ(run.exitStatus, 1);
  ExpectEnvelopes(run, {FailureEnvelope("Error while getting email: check config file")});
  // A well-formed change fails with the same text as a malformed one when the current file cannot
  // be read.
  run = Run({"-config-change", R"({"report_top":2})"});
  EXPECT_EQ(run.exitStatus, 1);
  ExpectEnvelopes(run, {FailureEnvelope(changeError)});
}

TEST_F(Cli, ReportGenerateWritesYesterdaysReportAndReportGetPrintsItWithTheDate) {
  makeYesterday();
  const std::string reportPath = common::GetReportPath();
  auto run = Run({"-report-generate"});
  EXPECT_EQ(run.exitStatus, 0);
  // The success value names the path the report was written to.
  ExpectEnvelopes(run, {SuccessEnvelope("report", "\"Report generated at " + reportPath + "\"")});
  const std::string written = ReadFile(reportPath);
  const auto report = nlohmann::json::parse(written, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << written;
  // Of makeYesterday's three results, only one is counted as failed.
  EXPECT_EQ(report["summary_report"]["count_all"], 3);
  EXPECT_EQ(report["summary_report"]["count_failed"], 1);
  EXPECT_EQ(report["duration_report"][0]["url"], "https://a.example");

  run = Run({"-report-get"});
  EXPECT_EQ(run.exitStatus, 0);
  // -report-get embeds the file's text as written under "report", with GetDate(true) under "date".
  // This envelope has no status key.
  ExpectEnvelopes(run, {R"({"context":{},"date":")" + common::GetDate(true) + R"(","report":)" + written +
                        R"(,"result":"success","timestamp":"T"})"});
}

TEST_F(Cli, ReportGetGeneratesAnAbsentReportAndReadsAnExistingOneUnchanged) {
  const std::string reportPath = common::GetReportPath();
  const std::string zeroReport =
      R"({"summary_report":{"count_all":0,"count_successful":0,"count_failed":0,"count_undone":0,)"
      R"("average_time":0},"error_report":[],"duration_report":[]})";
  // An empty store gives the all-zero report, with empty error and duration lists.
  const std::string expected = R"({"context":{},"date":")" + common::GetDate(true) + R"(","report":)" + zeroReport +
                               R"(,"result":"success","timestamp":"T"})";
  ExpectEnvelopes(Run({"-report-get"}), {expected});
  // Reading an absent report writes it first, in exactly this text.
  EXPECT_EQ(ReadFile(reportPath), zeroReport);

  // The store that appears afterwards does not change the report already written.
  makeYesterday();
  // The same output as before: an existing report file is read as it is, not regenerated from the
  // store.
  ExpectEnvelopes(Run({"-report-get"}), {expected});
  EXPECT_EQ(ReadFile(reportPath), zeroReport);
}

TEST_F(Cli, ReportFailuresNameTheirStep) {
  const std::string reportPath = common::GetReportPath();
  // A store file without tables cannot give a report.
  WriteFile(common::GetDBPath(true), "");
  // Both commands fail at the generation step, and neither leaves a report file behind.
  for (const char* option : {"-report-generate", "-report-get"}) {
    const auto run = Run({option});
    EXPECT_EQ(run.exitStatus, 1) << option;
    ExpectEnvelopes(run, {FailureEnvelope("Error while generating report")});
    EXPECT_FALSE(fs::exists(reportPath));
  }

  // A directory at the report path exists, so no report is generated, and reading it fails with
  // the content error instead.
  fs::create_directories(reportPath);
  auto run = Run({"-report-get"});
  EXPECT_EQ(run.exitStatus, 1);
  ExpectEnvelopes(run, {FailureEnvelope("Error while getting report content: check " + reportPath + " file")});
  // remove works here because the directory is empty.
  fs::remove(reportPath);

  // Parses, but more failures than probes.
  WriteFile(reportPath,
            R"({"summary_report":{"count_all":0,"count_successful":0,"count_failed":0,"count_undone":0,)"
            R"("average_time":0},"error_report":[{"url":"https://b.example","count_errors":1,"code":"404"}],)"
            R"("duration_report":[]})");
  run = Run({"-report-get"});
  EXPECT_EQ(run.exitStatus, 1);
  ExpectEnvelopes(run, {FailureEnvelope("Report has not valid structure: check " + reportPath + " file")});

  // A null summary_report parses as JSON but fails the same structure check.
  WriteFile(reportPath, R"({"summary_report":null})");
  run = Run({"-report-get"});
  EXPECT_EQ(run.exitStatus, 1);
  ExpectEnvelopes(run, {FailureEnvelope("Report has not valid structure: check " + reportPath + " file")});
}

// On success -send-clickhouse prints nothing on either stream and exits 0, while the receiver
// captures exactly one POST carrying the report.
TEST_F(Cli, SendClickhousePrintsNothingWhenTheServiceTakesTheReport) {
  makeYesterday();
  // The argument is the status the receiver answers with; the failure test below gives it 503.
  testsupport::StatsReceiver receiver("200");
  ASSERT_TRUE(receiver.Started());
  const auto run = Run({"-send-clickhouse"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Path, "/api/mirn-tavq");
  const auto body = nlohmann::json::parse(requests[0].Body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << requests[0].Body;
  // count_all 3 matches makeYesterday's three results.
  EXPECT_EQ(body["server_id"], "unknown");
  EXPECT_EQ(body["count_all"], 3);
}

TEST_F(Cli, SendClickhouseFailureCarriesTheWholeErrorText) {
  {
    testsupport::StatsReceiver receiver("503");
    ASSERT_TRUE(receiver.Started());
    const auto run = Run({"-send-clickhouse"});
    EXPECT_EQ(run.exitStatus, 1);
    // A rejected upload fails with the fixed text followed by the receiver's status line.
    ExpectEnvelopes(run, {FailureEnvelope("Report didn't send succesfully: 503 Service Unavailable")});
  }
  // Nobody listens on the endpoint any more.
  const auto run = Run({"-send-clickhouse"});
  EXPECT_EQ(run.exitStatus, 1);
  const auto envelope = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(envelope.is_discarded()) << run.out;
  const std::string error = envelope["context"]["error"];
  EXPECT_TRUE(error.starts_with("Post request to http://127.0.0.1:38112/api/mirn-tavq failed: ")) << error;
  // Something must follow the prefix, so the transport's reason is kept rather than dropped.
  EXPECT_GT(error.size(), std::string("Post request to http://127.0.0.1:38112/api/mirn-tavq failed: ").size());
}

// When several options are given, one of them runs. It is chosen by the program's option order,
// not by argv order.
TEST_F(Cli, OnlyTheFirstOptionInTableOrderRuns) {
  // -config-get runs although it is listed second.
  ExpectEnvelopes(Run({"-email-get", "-config-get"}), {SuccessEnvelope("config", kDefaultConfig)});
  // An empty configuration text counts as not given.
  ExpectEnvelopes(Run({"--config-change=", "-email-get"}), {SuccessEnvelope("email", R"("")")});
  // -report-generate runs instead of the change, so the configuration never gets report_top 1.
  ExpectEnvelopes(Run({"-config-change", R"({"report_top":1})", "-report-generate"}),
                  {SuccessEnvelope("report", "\"Report generated at " + common::GetReportPath() + "\"")});
  EXPECT_EQ(ReadFile(vars::ConfigPath).find(R"("report_top":1)"), std::string::npos);
}

TEST_F(Cli, FailingCommandsSendTheirErrorToErrorReporting) {
  testsupport::SentryReceiverOptions options;
  options.port = 38111;
  // Started before any run, on the port where the failing runs below send their reports.
  testsupport::SentryReceiver receiver(options);
  ASSERT_TRUE(receiver.Running());

  ExpectEnvelopes(Run({"-config-get"}), {SuccessEnvelope("config", kDefaultConfig)});
  // The success run above sent nothing.
  EXPECT_TRUE(receiver.Requests().empty()) << "a success sends nothing";

  const std::string reportPath = common::GetReportPath();
  WriteFile(reportPath, R"({"summary_report":null})");
  // The malformed report makes -report-get fail, which sends one event.
  EXPECT_EQ(Run({"-report-get"}).exitStatus, 1);
  // The failure waits for delivery before it prints and exits.
  auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["error"].is_null()) << requests[0]["error"];
  auto event = testsupport::EventOf(requests[0]);
  // The last exception value starts with the printed message and also carries the report's
  // content, so the event holds more than the envelope does.
  const std::string value = event["exception"]["values"].back()["value"];
  EXPECT_TRUE(value.starts_with("Report has not valid structure: check " + reportPath + " file")) << value;
  EXPECT_NE(value.find(R"("summary_report":null)"), std::string::npos) << value;
  // The event is tagged with the Project value.
  EXPECT_EQ(event["tags"]["Project"], "rvxkit");

  breakConfig();
  // A configuration read failure sends its own event, which raises the count to two.
  EXPECT_EQ(Run({"-config-get"}).exitStatus, 1);
  requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 2u);
  event = testsupport::EventOf(requests[1]);
  EXPECT_FALSE(event["exception"]["values"].empty());
}

// Makes every name look-up of the system resolver (glibc, which libcurl's
// own resolver thread uses) hang: this process's private mount namespace
// gets a resolv.conf naming a loopback name server that never answers. The
// real /etc is untouched: the bind mount is seen only by this process and
// its children, and undone when this object goes.
class SilentSystemResolver {
 public:
  // Binds a UDP socket on the name server's address, writes a resolv.conf that names only that
  // server, then bind-mounts that file over /etc/resolv.conf in a new mount namespace. Any step
  // that fails sets why_ and stops, leaving Ready false. Binding port 53 and unsharing usually
  // need privileges, hence the skip in the test below.
  explicit SilentSystemResolver(const testsupport::TempDir& dir) {
    // The socket stays open for the object's life. A bound port takes queries and drops them, so
    // the resolver waits out its timeout instead of getting a refusal at once.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.53.3", &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      why_ = std::string("cannot bind 127.0.53.3:53: ") + std::strerror(errno);
      return;
    }
    const std::string conf = dir.File("resolv.conf");
    // One attempt with a 30 second timeout, far beyond the bound the test below measures.
    WriteFile(conf, "nameserver 127.0.53.3\noptions timeout:30 attempts:1\n");
    // The recursive private remount of / comes before the bind mount, so the bind mount does not
    // propagate out of this namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::string("cannot give this process a resolv.conf of its own: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SilentSystemResolver() {
    // MNT_DETACH removes the bind mount even while something still uses the file. The socket is
    // closed whether or not setup succeeded.
    if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
    ::close(fd_);
  }
  // True only once the bind mount is in place; a successful bind alone is not enough.
  bool Ready() const { return mounted_; }
  const std::string& Why() const { return why_; }

 private:
  // The bound socket, or -1 until socket() succeeds.
  int fd_ = -1;
  // Tells the destructor whether there is a mount to undo.
  bool mounted_ = false;
  // The reason setup stopped, shown as the skip message.
  std::string why_;
};

TEST_F(Cli, FailureExitsWithinTheFlushBoundWhileErrorReportingStillResolvesAName) {
  SilentSystemResolver resolver(tmp_);
  // Skipped, not failed, where the process cannot bind the port or get a mount namespace.
  if (!resolver.Ready()) GTEST_SKIP() << resolver.Why();
  // The built-in DSN is an address; a proxy named in the environment is the
  // name error reporting must look up, and that look-up never ends.
  const char* noProxy = std::getenv("no_proxy");
  // Copied now, because unsetenv ends the pointer's validity.
  const std::string savedNoProxy = noProxy != nullptr ? noProxy : "";
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", "http://proxy.rvx-never-answers.test:3128", 1);
  // Runs rvx_api and returns its result together with the wall time the run took.
  const auto timed = [this](const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = Run(args);
    return std::make_pair(run, std::chrono::steady_clock::now() - start);
  };
  // What a run costs without reporting anything (start-up, the tag commands),
  // so that only the failure's own wait is measured.
  const auto [success, baseline] = timed({"--config-get"});
  // Malformed JSON makes the run fail, which sends an error report whose name lookup never ends.
  // The run must still exit.
  const auto [failure, took] = timed({"--config-change", "{not json"});
  ::unsetenv("http_proxy");
  if (noProxy != nullptr) ::setenv("no_proxy", savedNoProxy.c_str(), 1);

  EXPECT_EQ(success.exitStatus, 0) << success.err;
  EXPECT_EQ(failure.exitStatus, 1) << failure.err;
  // The failure may cost at most the five-second flush bound plus one second of slack over the
  // success run, well short of the resolver's 30 seconds.
  EXPECT_LT(took - baseline, std::chrono::seconds(5) + std::chrono::seconds(1));
}

}  // namespace
}  // namespace e2e
