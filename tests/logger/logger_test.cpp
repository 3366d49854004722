#include "logger/logger.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

namespace {

using cliresponse::ResponseKind;

struct Outcome {
  int exitStatus = -1;
  std::string out;
};

// Runs `body` in a forked child with standard output captured; a body that
// returns ends the child with status 0.
Outcome runForked(const std::function<void()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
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
  outcome.out = std::regex_replace(outcome.out, std::regex(R"("timestamp":"[0-9]+")"), R"("timestamp":"T")");
  return outcome;
}

TEST(Logger, EachEndOfARunPrintsOneEnvelopeLineWithItsExitStatus) {
  const auto error = util::Error::New("disk on fire <&>");
  struct Case {
    const char* name;
    std::function<void()> body;
    int exitStatus;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"response",
       [] { logger::LogResponse(cliresponse::NewSuccessResponse(ResponseKind::StatusResponse, "stopped", {})); },
       0, "{\"context\":{},\"result\":\"success\",\"status\":\"stopped\",\"timestamp\":\"T\"}\n"},
      {"error with context",
       [&] { logger::LogErrorAndExit(error, {{"error", "Error while getting email: check config file"}}); },
       1,
       "{\"context\":{\"error\":\"Error while getting email: check config file\"},\"result\":\"%(error)s\","
       "\"status\":\"\",\"timestamp\":\"T\"}\n"},
      {"unknown error hides the error's text", [&] { logger::LogUnknownErrorAndExit(error); }, 1,
       "{\"context\":{\"error\":\"Internal RVX error\"},\"result\":\"%(error)s\",\"status\":\"\",\"timestamp\":\"T\"}\n"},
      {"command error", [&] { logger::LogCommandErrorAndExit(error); }, 1,
       "{\"context\":{\"error\":\"Error while executing command\"},\"result\":\"%(error)s\",\"status\":\"\","
       "\"timestamp\":\"T\"}\n"},
      {"response that cannot be encoded",
       [] {
         logger::LogResponse(
             cliresponse::NewSuccessResponse(ResponseKind::ReportResponse, cliresponse::RawJson{"{"}, {}));
       },
       1, "{\"context\":{\"error\":\"Internal RVX error\"},\"result\":\"%(error)s\",\"status\":\"\",\"timestamp\":\"T\"}\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = runForked(c.body);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(outcome.out, c.out) << c.name;
  }
}

}  // namespace
