#include "logger/logger.hpp"

#include "rvxsentry/client.hpp"
#include "rvxsentry/setup.hpp"
#include "support/clitext.hpp"
#include "support/sentry_receiver.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

using cliresponse::ResponseKind;

struct Outcome {
  int exitStatus = -1;
  std::string out;
};

// Runs `body` in a forked child with standard output captured and error
// reporting sent to `dsn`; a body that returns ends the child with status 0.
Outcome runForked(const std::string& dsn, const std::function<void()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    rvxsentry::ClientOptions options;
    options.dsn = dsn;
    rvxsentry::SetCurrentClient(std::make_shared<rvxsentry::Client>(options));
    body();
    std::fflush(stdout);
    _exit(0);
  }
  ::close(pipeFds[1]);
  Outcome outcome;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) outcome.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = testsupport::MaskTimestamps(outcome.out);
  return outcome;
}

TEST(Logger, EachEndOfARunPrintsOneEnvelopeLineWithItsExitStatus) {
  const auto error = util::Error::New("disk on fire <&>");
  struct Case {
    const char* name;
    std::function<void()> body;
    int exitStatus;
    std::string out;
    std::string reported;  // the error reporting received, "" for nothing
  };
  const std::vector<Case> cases = {
      {"response",
       [] { logger::LogResponse(cliresponse::NewSuccessResponse(ResponseKind::StatusResponse, "stopped", {})); },
       0, "{\"context\":{},\"result\":\"success\",\"status\":\"stopped\",\"timestamp\":\"T\"}\n", ""},
      {"error with context",
       [&] { logger::LogErrorAndExit(error, {{"error", "Error while getting email: check config file"}}); },
       1,
       "{\"context\":{\"error\":\"Error while getting email: check config file\"},\"result\":\"%(error)s\","
       "\"status\":\"\",\"timestamp\":\"T\"}\n",
       "disk on fire <&>"},
      {"unknown error hides the error's text", [&] { logger::LogUnknownErrorAndExit(error); }, 1,
       "{\"context\":{\"error\":\"Internal RVX error\"},\"result\":\"%(error)s\",\"status\":\"\",\"timestamp\":\"T\"}\n",
       "disk on fire <&>"},
      {"command error", [&] { logger::LogCommandErrorAndExit(error); }, 1,
       "{\"context\":{\"error\":\"Error while executing command\"},\"result\":\"%(error)s\",\"status\":\"\","
       "\"timestamp\":\"T\"}\n",
       "disk on fire <&>"},
      {"response that cannot be encoded",
       [] {
         logger::LogResponse(
             cliresponse::NewSuccessResponse(ResponseKind::ReportResponse, cliresponse::RawJson{"{"}, {}));
       },
       1, "{\"context\":{\"error\":\"Internal RVX error\"},\"result\":\"%(error)s\",\"status\":\"\",\"timestamp\":\"T\"}\n",
       "json: value of \"report\" is not valid JSON"},
  };
  testsupport::SentryReceiver receiver;
  ASSERT_TRUE(receiver.Running());
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = runForked(receiver.Dsn(), c.body);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus);
    EXPECT_EQ(outcome.out, c.out);
    // Delivery was waited for before the process ended.
    const auto requests = receiver.Requests();
    ASSERT_EQ(requests.size(), seen + (c.reported.empty() ? 0 : 1));
    if (c.reported.empty()) continue;
    const auto values = testsupport::EventOf(requests[seen++])["exception"]["values"];
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back()["value"], c.reported);
  }
}

}  // namespace
