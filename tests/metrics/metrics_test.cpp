/*
 * Writes a day's store with known probe outcomes, then checks three things about the text from
 * `rvx metrics`: its exact lines, the bucket shape of one latency histogram, and that promtool
 * accepts it. It also checks the error for a day with no store. A last test writes the configured
 * textfile into a collector directory and confirms that a spawned node exporter serves it. The
 * fixture resets the root and writes the store before each test, and resets the root again
 * afterwards. External programs are started by absolute path with posix_spawn, and their output is
 * captured in files under the fixture's temporary directory.
 */
#include "common/helpers.hpp"
#include "common/probedetail.hpp"
#include "dbservice/runs.hpp"
#include "dbservice/service.hpp"
#include "metrics/textfile.hpp"
#include "support/eventually.hpp"
#include "support/outcomes.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// posix_spawn takes the environment explicitly; passing this one gives the children the test's
// environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kFast = "https://fast.example/";
const std::string kDown = "https://down.example/";
// Every character a label value must escape, and a byte that is not UTF-8.
const std::string kHostile = "https://odd.example/?q=\"a\\b\"\n\xff";

using testsupport::Detail;
using testsupport::Outcome;

// The first field surfaces as rvx_site_certificate_expiry_timestamp_seconds 1893456000 in the
// expected output.
const common::Certificate kCertificate{1893456000, "CN=Test CA"};

// Today's store as the daemon writes it: a fast site with a certificate, a
// refused one, and one whose URL needs every escape.
void writeDay() {
  // This is the store the CLI reads when run without --day, which is how the first test runs it.
  auto store = dbservice::New(common::GetDBPath(false));
  ASSERT_TRUE(store);
  // Three registered URLs give the expected rvx_sites 3.
  ASSERT_TRUE((*store)->Init({kFast, kDown, kHostile}));
  // Four 20 ms successes and one 40 ms success give a latency count of 5 and a sum of 4 × 0.02 +
  // 0.04 = 0.12.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(
        (*store)->UpdateStatistic({Outcome(kFast, 200, 20'000), Detail(20ms, common::Cause::None, kCertificate)}));
  ASSERT_TRUE(
      (*store)->UpdateStatistic({Outcome(kFast, 200, 40'000), Detail(40ms, common::Cause::None, kCertificate)}));
  // Three refused probes give both the failure outcome count of 3 and the refused-cause count of 3
  // for kDown.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE((*store)->UpdateStatistic({Outcome(kDown, 523, 0), Detail(1ms, common::Cause::Refused)}));
  ASSERT_TRUE((*store)->UpdateStatistic({Outcome(kHostile, 200, 9'000), Detail(9ms, common::Cause::None)}));
  // A result carrying only its URL is recorded as undone, which gives rvx_undone_probes_total 1
  // and kDown's undone outcome of 1.
  common::Result undone;
  undone.URL = kDown;
  ASSERT_TRUE((*store)->UpdateStatistic({undone}));
  // The store is closed before RecordRun, which is given the path rather than this handle.
  ASSERT_TRUE((*store)->Close());
  // Two runs; the later one ended last, at 1.5 s past 1800000000.
  ASSERT_TRUE(dbservice::RecordRun(common::GetDBPath(false), {1'799'999'000'000'000, 1'799'999'004'000'000, 2}));
  // The times are in microseconds: ending at 1,800,000,001,500,000 gives a last-run timestamp of
  // 1800000001.5. Starting at 1,799,999,999,250,000 gives a duration of 2.25 s.
  ASSERT_TRUE(dbservice::RecordRun(common::GetDBPath(false), {1'799'999'999'250'000, 1'800'000'001'500'000, 0}));
}

// `argv` with its standard input from `inFile` and its output in `outFile`;
// the exit status.
int runWithFiles(const std::vector<std::string>& argv, const std::string& inFile, const std::string& outFile) {
  // Standard input is opened read-only from inFile, and standard output is created or truncated
  // with mode 0600.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This must come after the open of descriptor 1, since it copies that descriptor onto 2 and puts
  // stderr into the same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a full path. It returns an error number
  // rather than setting errno.
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // -1 marks a spawn failure or a death by signal, so neither can pass as exit status 0.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The line must have a newline on both sides to match whole. "rvx_runs_total 2" therefore does not
// match "rvx_runs_total 23", and the text's first line can never match.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

class MetricsTest : public testing::Test {
 protected:
  // The root is reset before writeDay, so the store is written into an empty root.
  void SetUp() override {
    testsupport::ResetRoot();
    writeDay();
  }
  void TearDown() override { testsupport::ResetRoot(); }

  testsupport::TempDir dir_;
};

TEST_F(MetricsTest, TheDayPassesPromtoolWithItsFigures) {
  // The line checks below rely on the store that SetUp wrote for today.
  const testsupport::ProgramRun run = testsupport::RunProgram(RVX_CLI_BINARY, {"rvx", "metrics"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string& text = run.out;
  for (const std::string& line : std::vector<std::string>{
           "rvx_sites 3",
           "rvx_undone_probes_total 1",
           "rvx_runs_total 2",
           "rvx_site_up{url=\"" + kFast + "\"} 1",
           "rvx_site_up{url=\"" + kDown + "\"} 0",
           "rvx_host_faults_total 2",
           "rvx_last_run_timestamp_seconds 1800000001.5",
           "rvx_last_run_duration_seconds 2.25",
           "rvx_site_probes_total{url=\"" + kFast + "\",outcome=\"success\"} 5",
           "rvx_site_probes_total{url=\"" + kDown + "\",outcome=\"failure\"} 3",
           "rvx_site_probes_total{url=\"" + kDown + "\",outcome=\"undone\"} 1",
           "rvx_site_failures_total{url=\"" + kDown + "\",cause=\"refused\"} 3",
           "rvx_site_latency_seconds_bucket{url=\"" + kFast + "\",le=\"+Inf\"} 5",
           "rvx_site_latency_seconds_count{url=\"" + kFast + "\"} 5",
           "rvx_site_latency_seconds_sum{url=\"" + kFast + "\"} 0.12",
           "rvx_site_phase_mean_seconds{url=\"" + kFast + "\",phase=\"tls\"} 0.003",
           "rvx_site_certificate_expiry_timestamp_seconds{url=\"" + kFast + "\"} 1893456000",
           "rvx_site_probes_total{url=\"https://odd.example/?q=\\\"a\\\\b\\\"\\n\xEF\xBF\xBD\",outcome=\"success\"} 1",
       }) {
    // On failure, prints the missing line and the whole text.
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  }
  // The store's buckets: 20 ms and 40 ms each between the two bounds of
  // their own bucket, so a quantile interpolates within 10 %.
  std::istringstream lines(text);
  std::string line;
  std::vector<std::pair<double, double>> fast;
  const std::string prefix = "rvx_site_latency_seconds_bucket{url=\"" + kFast + "\",le=\"";
  while (std::getline(lines, line)) {
    // Skips other series and the +Inf bucket, leaving only kFast's finite bounds.
    if (!line.starts_with(prefix) || line.find("+Inf") != std::string::npos) continue;
    const std::string rest = line.substr(prefix.size());
    // The bound is read up to the closing quote and the count after the space; for example,
    // `le="0.05"} 4` gives (0.05, 4).
    fast.emplace_back(std::stod(rest.substr(0, rest.find('"'))), std::stod(rest.substr(rest.find(' ') + 1)));
  }
  // Exactly four finite bounds are expected.
  ASSERT_EQ(fast.size(), 4u) << text;
  // The counts are cumulative: none lie below 20 ms, four once the 20 ms bucket is reached, still
  // four at the next bound, and five once a bound reaches 40 ms.
  EXPECT_EQ(fast[0].second, 0);
  EXPECT_EQ(fast[1].second, 4);
  EXPECT_EQ(fast[2].second, 4);
  EXPECT_EQ(fast[3].second, 5);
  EXPECT_LT(fast[0].first, 0.02);
  EXPECT_GE(fast[1].first, 0.02);
  // With fast[0] below 0.02 and fast[1] at least 0.02, a ratio under 1.11 keeps the bucket holding
  // 20 ms narrower than about 11 % of its lower bound.
  EXPECT_LT(fast[1].first, fast[0].first * 1.11);
  EXPECT_LT(fast[2].first, 0.04);
  EXPECT_GE(fast[3].first, 0.04);

  const std::string in = dir_.File("metrics.prom");
  const std::string out = dir_.File("promtool.out");
  // The temporary stream is flushed and closed at the end of this statement, before promtool opens
  // the file.
  std::ofstream(in) << text;
  // promtool reads the metrics on standard input; exit status 0 means it accepted them, and its
  // output is shown otherwise.
  EXPECT_EQ(runWithFiles({"/usr/bin/promtool", "check", "metrics"}, in, out), 0) << readFile(out);
}

// A day with no store must exit with status 1 and name that day on standard error.
TEST_F(MetricsTest, NoStoreForTheDayIsSaid) {
  const testsupport::ProgramRun run =
      testsupport::RunProgram(RVX_CLI_BINARY, {"rvx", "metrics", "--day", "2001-02-03"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("no store for 2001-02-03"), std::string::npos) << run.err;
}

// The curl write callback appends each chunk and reports every byte as taken; a smaller return
// would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The body of GET `url`; "" when nothing answered.
std::string scrape(const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  long code = 0;
  // A failed transfer or a non-200 answer both yield "", which is what the retry below treats as
  // not ready yet.
  if (curl_easy_perform(curl) != CURLE_OK) body.clear();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  return code == 200 ? body : "";
}

// Binding to port 0 lets the kernel pick a free loopback port, which is read back with
// getsockname. The socket is then closed so the exporter can bind that port.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(MetricsTest, TheConfiguredTextfileIsServedByNodeExporter) {
  const std::string collector = dir_.File("textfile");
  std::filesystem::create_directory(collector);
  // The settings are read from this fixed path.
  const std::string settings = vars::MetricsConfigPath;
  // No settings, nothing to do.
  ASSERT_TRUE(metrics::WriteConfiguredTextfile(settings, common::GetDBPath(false)));
  EXPECT_TRUE(std::filesystem::is_empty(collector));
  // The settings file is JSON naming the collector directory under "textfile_directory".
  std::ofstream(settings) << R"({"textfile_directory": ")" << collector << R"("})";
  auto written = metrics::WriteConfiguredTextfile(settings, common::GetDBPath(false));
  ASSERT_TRUE(written) << written.error().Message();
  // Only the file itself is left: no temporary file beside it.
  std::vector<std::string> names;
  // Collects every entry's name, so any leftover temporary file would show in the comparison.
  for (const auto& entry : std::filesystem::directory_iterator(collector)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"rvx.prom"});
  // Requires the others-read bit on rvx.prom.
  EXPECT_EQ(std::filesystem::status(collector + "/rvx.prom").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::others_read);

  const int port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string log = dir_.File("node_exporter.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The exporter's stdout and stderr both go to the log, which is printed if it never answers.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // With default collectors off and only the textfile collector on, the served metrics come from
  // the written file plus the exporter's own.
  const std::vector<std::string> argv = {"/usr/bin/prometheus-node-exporter", "--web.listen-address=" + listen,
                                         "--collector.disable-defaults", "--collector.textfile",
                                         "--collector.textfile.directory=" + collector};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  std::string body;
  // Retries until the exporter is listening and answers 200 with a body.
  EXPECT_TRUE(testsupport::Eventually([&] {
    body = scrape("http://" + listen + "/metrics");
    return !body.empty();
  })) << readFile(log);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The served line carries its labels in name order, outcome before url, unlike the CLI's own
  // output.
  EXPECT_NE(body.find("rvx_site_probes_total{outcome=\"failure\",url=\"" + kDown + "\"} 3"), std::string::npos) << body;
  EXPECT_NE(body.find("rvx_site_latency_seconds_count{url=\"" + kFast + "\"} 5"), std::string::npos) << body;
  // A file the collector could not parse shows as an error on its own metric.
  EXPECT_NE(body.find("node_textfile_scrape_error 0"), std::string::npos) << body;
}

}  // namespace
