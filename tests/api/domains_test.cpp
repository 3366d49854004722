#include "api/domains.hpp"

#include "rvx/domainscollector.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

void writeScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

std::string errorOf(const util::Expected<void>& result) { return result ? "" : result.error().Message(); }

TEST(RunGetDomainsTest, ErrorNamesHowTheScriptEnded) {
  TempDir dir;
  const std::string script = dir.File("get_domains.py");
  const struct {
    const char* body;
    std::string error;
  } cases[] = {
      {"exit 0\n", ""},
      {"exit 1\n", "exit status 1"},
      {"kill -KILL $$\n", "signal: killed"},
      {"kill -TERM $$\n", "signal: terminated"},
  };
  for (const auto& c : cases) {
    writeScript(script, c.body);
    EXPECT_EQ(errorOf(api::RunGetDomains(script, api::kGetDomainsLimit)), c.error) << c.body;
  }
}

TEST(RunGetDomainsTest, HangingScriptIsKilledAtItsBoundOrAtTheStop) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string script = dir.File("get_domains.py");
  writeScript(script, "sleep 30\n");

  const auto bounded = api::RunGetDomains(script, 300ms);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().Message(), script + " killed: still running after 300 ms");

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto stopped = api::RunGetDomains(script, api::kGetDomainsLimit, stop.get_token());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), script + " killed: stop requested");
}

TEST(RunGetDomainsTest, ScriptsThatCannotStartNameTheCause) {
  TempDir dir;
  const std::string missing = dir.File("missing.py");
  EXPECT_EQ(errorOf(api::RunGetDomains(missing, api::kGetDomainsLimit)),
            "fork/exec " + missing + ": No such file or directory");

  const std::string notExecutable = dir.File("plain.py");
  WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(errorOf(api::RunGetDomains(notExecutable, api::kGetDomainsLimit)),
            "fork/exec " + notExecutable + ": Permission denied");

  // The first line chooses the interpreter; a missing one is a start failure too.
  const std::string badInterpreter = dir.File("bad.py");
  WriteFile(badInterpreter, "#!/nonexistent/python3\n");
  chmod(badInterpreter.c_str(), 0755);
  EXPECT_EQ(errorOf(api::RunGetDomains(badInterpreter, api::kGetDomainsLimit)),
            "fork/exec " + badInterpreter + ": No such file or directory");
}

TEST(RunGetDomainsTest, ScriptGetsNoArgumentsNullStreamsAndOurEnvironment) {
  TempDir dir;
  const std::string script = dir.File("get_domains.py");
  const std::string report = dir.File("report");
  // $$ stays the script's own process inside $(...), so these are its streams.
  writeScript(script,
              "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
              "printf '%s\\n' \"$#\" \"$fds\" \"$RVX_TEST_MARK\" \"$PWD\" > " +
                  report + "\n");
  setenv("RVX_TEST_MARK", "inherited", 1);
  auto result = api::RunGetDomains(script, api::kGetDomainsLimit);
  unsetenv("RVX_TEST_MARK");
  ASSERT_TRUE(result) << result.error().Message();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(ReadFile(report), "0\n/dev/null\n/dev/null\n/dev/null\ninherited\n" + std::string(cwd) + "\n");
}

// The installed script, run where the daemon runs it, writes a list that the
// collector reads back.
TEST(RunGetDomainsTest, InstalledScriptWritesTheListTheCollectorReads) {
  testsupport::ResetRoot();
  WriteFile(std::string(vars::kRootPrefix) + "/etc/nginx/conf.d/sites.conf",
            "server { listen 443 ssl; server_name b.example; }\n"
            "server { listen 80; server_name a.example _; }\n");
  auto result = api::RunGetDomains();
  ASSERT_TRUE(result) << result.error().Message();

  std::vector<std::string> urls;
  rvx::DomainCollector collector([&](const std::string& url) -> util::Expected<void> {
    urls.push_back(url);
    return {};
  });
  ASSERT_TRUE(collector.Start());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a.example", "https://b.example"}));
}

}  // namespace
