// The daemon writing its metrics for node_exporter's textfile collector
// after each run, into the directory /etc/rvx/metrics.json names.

#include "e2e/scannerprocess.hpp"
#include "support/dnsd.hpp"
#include "support/domainsscript.hpp"
#include "support/eventually.hpp"
#include "support/httpd.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

// A file that does not exist yet reads as an empty string, so the polling below keeps waiting
// instead of failing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TextfileTest, TheDaemonWritesTheMetricsAfterEachRun) {
  testsupport::ResetRoot();
  testsupport::SiteServer site;
  ASSERT_TRUE(site.Started());
  testsupport::TempDir dir;
  const std::string list = dir.File("list.csv");
  testsupport::InstallDomainsScript(list, dir.File("runs"), dir.File("fail"));
  const std::string ok = site.Url("/status/200");
  // A loopback port that refuses connections, so this probe fails and is counted with
  // outcome="failure".
  const std::string refused = fmt::format("http://127.0.0.1:{}/", testsupport::RefusedPort());
  // No name server answers: the named site's probe is a fault of this host.
  testsupport::WriteResolvConf("127.0.53.99");
  // site.test can only be resolved through the name server that never answers, so this probe is
  // counted as "undone" and as a host fault.
  const std::string named = fmt::format("http://site.test:{}/", site.Port());
  testsupport::WriteFile(list, ok + "\n" + refused + "\n" + named + "\n");
  testsupport::WriteFile(vars::ConfigPath, R"({"ping_interval":1,"ping_connections":2,"ping_timeout":2})");
  const std::string collector = dir.File("textfile");
  std::filesystem::create_directory(collector);
  // The doubled braces are literal braces in fmt's format string.
  testsupport::WriteFile(vars::MetricsConfigPath, fmt::format(R"({{"textfile_directory":"{}"}})", collector));

  e2e::ScannerProcess scanner;
  ASSERT_TRUE(scanner.Started());
  const std::string file = collector + "/rvx.prom";
  const std::string failed = fmt::format("rvx_site_probes_total{{url=\"{}\",outcome=\"failure\"}} 1\n", refused);
  // The refused site's failure line appears only once a run has finished, so the file is checked
  // against the lines below only after it is found.
  EXPECT_TRUE(testsupport::Eventually([&] { return readFile(file).find(failed) != std::string::npos; }))
      << readFile(file) << scanner.Stdout() << scanner.Stderr();
  const std::string text = readFile(file);
  // The leading "\n" anchors a metric name to the start of a line, so it cannot match as the tail
  // of a longer name; the duration line checks only the name, since its value varies.
  for (const std::string& line :
       {fmt::format("rvx_site_latency_seconds_count{{url=\"{}\"}} 1\n", ok),
        fmt::format("rvx_site_probes_total{{url=\"{}\",outcome=\"undone\"}} 1\n", named),
        fmt::format("rvx_site_up{{url=\"{}\"}} 1\n", ok), std::string("\nrvx_runs_total 1\n"),
        std::string("\nrvx_host_faults_total 1\n"), std::string("\nrvx_last_run_duration_seconds ")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  scanner.Signal(SIGTERM);
  scanner.Wait(30s);
  // The host fault is also reported on the daemon's standard output, and that file is read only
  // after it has ended.
  EXPECT_NE(scanner.Stdout().find("probe not run for a fault of this host"), std::string::npos) << scanner.Stdout();
  testsupport::ResetRoot();
}

}  // namespace
