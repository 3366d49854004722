/*
 * Tests api::RunGetDomains, which runs the URL-list script as a child process. The tests cover the
 * error text for each way the script can end, and the successful run whose last standard-error
 * line becomes its note. A hanging script is killed at the time bound or when a stop is requested.
 * Scripts that cannot start are named, and the test checks which streams, arguments and
 * environment the child gets. The last test runs the installed script over a sample nginx
 * configuration and reads its list back through probe::DomainCollector.
 */
#include "api/domains.hpp"

#include "probe/domainscollector.hpp"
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

// Every script is a shell script marked executable, whatever its .py name.
void writeScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// Turns success into an empty string so that each case compares a single string.
template <typename T>
std::string errorOf(const util::Expected<T>& result) {
  return result ? "" : result.error().Message();
}

// Errors read "the URL-list script <path> failed: " plus how it ended, then ": " and the last
// non-blank standard-error line when there is one.
TEST(RunGetDomainsTest, ErrorNamesTheScriptHowItEndedAndItsLastLineOfStandardError) {
  TempDir dir;
  const std::string script = dir.File("get_domains.py");
  const std::string failed = "the URL-list script " + script + " failed: ";
  // 3000 x's followed by "y" make 3001 characters; only the last 512 (511 x's and the y) are kept,
  // as the last case expects.
  const std::string longLine(3000, 'x');
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"exit 0\n", ""},
      {"echo chatter >&2\nexit 0\n", ""},
      {"exit 1\n", failed + "exit status 1"},
      {"kill -KILL $$\n", failed + "signal: killed"},
      {"kill -TERM $$\n", failed + "signal: terminated"},
      // The last line that says something, without its line end; what the
      // script wrote on standard output is not read.
      {"echo listed\nprintf 'Traceback\\nOSError: [Errno 28] No space left on device\\r\\n\\n  \\n' >&2\nexit 3\n",
       failed + "exit status 3: OSError: [Errno 28] No space left on device"},
      {"printf 'first\\nno line end' >&2\nexit 1\n", failed + "exit status 1: no line end"},
      // Any amount of output is taken; a long line is kept by its end.
      {"yes chatter | head -c 10000000 >&2\necho " + longLine + "y >&2\nexit 1\n",
       failed + "exit status 1: " + longLine.substr(0, 511) + "y"},
  };
  // Each case rewrites the same script before running it.
  for (const auto& c : cases) {
    writeScript(script, c.body);
    EXPECT_EQ(errorOf(api::RunGetDomains(script, api::kGetDomainsLimit)), c.error) << c.body;
  }
}

// On success the value is the last non-blank standard-error line, without its line end. A script
// that writes nothing there gives "", and standard output is ignored.
TEST(RunGetDomainsTest, ASuccessfulScriptsLastLineOfStandardErrorIsItsNote) {
  TempDir dir;
  const std::string script = dir.File("get_domains.py");
  writeScript(script, "exit 0\n");
  EXPECT_EQ(api::RunGetDomains(script, api::kGetDomainsLimit).value_or("failed"), "");
  writeScript(script, "echo listed\nprintf 'early\\nno site found; looked in /etc/nginx\\n\\n' >&2\nexit 0\n");
  EXPECT_EQ(api::RunGetDomains(script, api::kGetDomainsLimit).value_or("failed"),
            "no site found; looked in /etc/nginx");
}

// The 300 ms bound and the stop request must both end a script that would sleep for 30 seconds,
// each with its own message.
TEST(RunGetDomainsTest, HangingScriptIsKilledAtItsBoundOrAtTheStop) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string script = dir.File("get_domains.py");
  writeScript(script, "sleep 30\n");

  const auto bounded = api::RunGetDomains(script, 300ms);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().Message(),
            "the URL-list script " + script + " failed: " + script + " killed: still running after 300 ms");

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  // The 10-second limit shows the stop ended the run long before the script's sleep would have.
  const auto started = std::chrono::steady_clock::now();
  const auto stopped = api::RunGetDomains(script, api::kGetDomainsLimit, stop.get_token());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(),
            "the URL-list script " + script + " failed: " + script + " killed: stop requested");
}

// Start failures read "fork/exec <path>: " plus the system's error text: no such file, permission
// denied, or a missing interpreter reported as no such file.
TEST(RunGetDomainsTest, ScriptsThatCannotStartNameTheCause) {
  TempDir dir;
  const std::string missing = dir.File("missing.py");
  EXPECT_EQ(errorOf(api::RunGetDomains(missing, api::kGetDomainsLimit)),
            "the URL-list script " + missing + " failed: fork/exec " + missing + ": No such file or directory");

  const std::string notExecutable = dir.File("plain.py");
  WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(errorOf(api::RunGetDomains(notExecutable, api::kGetDomainsLimit)),
            "the URL-list script " + notExecutable + " failed: fork/exec " + notExecutable + ": Permission denied");

  // The first line chooses the interpreter; a missing one is a start failure too.
  const std::string badInterpreter = dir.File("bad.py");
  WriteFile(badInterpreter, "#!/nonexistent/python3\n");
  chmod(badInterpreter.c_str(), 0755);
  EXPECT_EQ(
      errorOf(api::RunGetDomains(badInterpreter, api::kGetDomainsLimit)),
      "the URL-list script " + badInterpreter + " failed: fork/exec " + badInterpreter + ": No such file or directory");
}

// The report shows $# is 0, standard input and output are /dev/null, standard error is a pipe, and
// the child keeps our environment and working directory.
TEST(RunGetDomainsTest, ScriptGetsNoArgumentsNullInputAndOutputAPipedErrorAndOurEnvironment) {
  TempDir dir;
  const std::string script = dir.File("get_domains.py");
  const std::string report = dir.File("report");
  // $$ stays the script's own process inside $(...), so these are its streams.
  writeScript(script,
              "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
              "printf '%s\\n' \"$#\" \"$fds\" \"$RVX_TEST_MARK\" \"$PWD\" > " +
                  report + "\n");
  // Unset straight after the run so that other tests do not inherit the mark.
  setenv("RVX_TEST_MARK", "inherited", 1);
  auto result = api::RunGetDomains(script, api::kGetDomainsLimit);
  unsetenv("RVX_TEST_MARK");
  ASSERT_TRUE(result) << result.error().Message();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string streams = ReadFile(report);
  // The script name does not count in $#, so the report starts with 0 and then the three stream
  // targets.
  EXPECT_TRUE(streams.starts_with("0\n/dev/null\n/dev/null\npipe:[")) << streams;
  EXPECT_TRUE(streams.ends_with("]\ninherited\n" + std::string(cwd) + "\n")) << streams;
}

// The installed script, run where the daemon runs it, writes a list that the
// collector reads back.
TEST(RunGetDomainsTest, InstalledScriptWritesTheListTheCollectorReads) {
  // Places an nginx configuration under the test root, where the installed script looks when
  // RunGetDomains runs it with no arguments.
  testsupport::ResetRoot();
  WriteFile(std::string(vars::kRootPrefix) + "/etc/nginx/conf.d/sites.conf",
            "server { listen 443 ssl; server_name b.example; }\n"
            "server { listen 80; server_name a.example _; }\n");
  auto result = api::RunGetDomains();
  ASSERT_TRUE(result) << result.error().Message();

  std::vector<std::string> urls;
  // Records each URL the collector hands over and reports success, so every listed URL is kept.
  probe::DomainCollector collector([&](const std::string& url) -> util::Expected<void> {
    urls.push_back(url);
    return {};
  });
  ASSERT_TRUE(collector.Start());
  // The port 443 ssl server gives https, port 80 gives http, and the catch-all name "_" gives no
  // URL.
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a.example", "https://b.example"}));
}

}  // namespace
