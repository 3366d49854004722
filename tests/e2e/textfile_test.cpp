// The daemon writing its metrics for node_exporter's textfile collector
// after each run, into the directory /etc/rvx/metrics.json names.

#include "e2e/scannerprocess.hpp"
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
  const std::string refused = fmt::format("http://127.0.0.1:{}/", testsupport::RefusedPort());
  testsupport::WriteFile(list, ok + "\n" + refused + "\n");
  testsupport::WriteFile(vars::ConfigPath, R"({"ping_interval":1,"ping_connections":2,"ping_timeout":2})");
  const std::string collector = dir.File("textfile");
  std::filesystem::create_directory(collector);
  testsupport::WriteFile(vars::MetricsConfigPath, fmt::format(R"({{"textfile_directory":"{}"}})", collector));

  e2e::ScannerProcess scanner;
  ASSERT_TRUE(scanner.Started());
  const std::string file = collector + "/rvx.prom";
  const std::string failed = fmt::format("rvx_site_probes_total{{url=\"{}\",outcome=\"failure\"}} 1\n", refused);
  EXPECT_TRUE(testsupport::Eventually([&] { return readFile(file).find(failed) != std::string::npos; }))
      << readFile(file) << scanner.Stdout() << scanner.Stderr();
  const std::string text = readFile(file);
  EXPECT_NE(text.find(fmt::format("rvx_site_latency_seconds_count{{url=\"{}\"}} 1\n", ok)), std::string::npos) << text;
  scanner.Signal(SIGTERM);
  scanner.Wait(30s);
  EXPECT_EQ(scanner.Stdout(), "");
  testsupport::ResetRoot();
}

}  // namespace
