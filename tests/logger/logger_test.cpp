/*
 * Checks that each way of ending a CLI run writes exactly one JSON envelope line and exits with
 * the expected status, and that each error ending also delivers the error's own text to error
 * reporting. Every case runs in a forked child through runForked, so a body that exits ends only
 * the child. The child's client reports to a local receiver. That receiver keeps every request
 * across cases, so the loop counts how many requests earlier cases have used.
 */
#include "logger/logger.hpp"

#include "rvxsentry/client.hpp"
#include "rvxsentry/setup.hpp"
#include "support/clitext.hpp"
#include "support/forked.hpp"
#include "support/sentry_receiver.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using cliresponse::ResponseKind;

// Runs `body` in a forked child with error reporting sent to `dsn`; the
// captured output has its timestamps masked.
testsupport::ForkedRun runForked(const std::string& dsn, const std::function<void()>& body) {
  // The client is created inside the child, so each case reports through a fresh client bound to
  // this receiver's DSN.
  auto run = testsupport::RunForked([&] {
    rvxsentry::ClientOptions options;
    options.dsn = dsn;
    rvxsentry::SetCurrentClient(std::make_shared<rvxsentry::Client>(options));
    body();
  });
  // The expected strings carry "T" as the timestamp, so the output compares equal only after
  // masking.
  run.out = testsupport::MaskTimestamps(run.out);
  return run;
}

TEST(Logger, EachEndOfARunPrintsOneEnvelopeLineWithItsExitStatus) {
  // One error is shared by the three error cases; its "<&>" must reach reporting exactly as
  // written, since the reported value is compared character for character.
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
       [] { logger::LogResponse(cliresponse::NewSuccessResponse(ResponseKind::StatusResponse, "stopped", {})); }, 0,
       "{\"context\":{},\"result\":\"success\",\"status\":\"stopped\",\"timestamp\":\"T\"}\n", ""},
      {"error with context",
       [&] {
         // The given context appears verbatim in the envelope's context. The unknown and command
         // cases instead put a fixed text there, and in all three the result is the "%(error)s"
         // placeholder.
         logger::LogErrorAndExit(error, {{"error", "Error while getting email: check config file"}});
       },
       1,
       "{\"context\":{\"error\":\"Error while getting email: check config file\"},\"result\":\"%(error)s\","
       "\"status\":\"\",\"timestamp\":\"T\"}\n",
       "disk on fire <&>"},
      {"unknown error hides the error's text", [&] { logger::LogUnknownErrorAndExit(error); }, 1,
       "{\"context\":{\"error\":\"Internal RVX "
       "error\"},\"result\":\"%(error)s\",\"status\":\"\",\"timestamp\":\"T\"}\n",
       "disk on fire <&>"},
      {"command error", [&] { logger::LogCommandErrorAndExit(error); }, 1,
       "{\"context\":{\"error\":\"Error while executing command\"},\"result\":\"%(error)s\",\"status\":\"\","
       "\"timestamp\":\"T\"}\n",
       "disk on fire <&>"},
  };
  // Every case's reporting check depends on the receiver, so the test stops here if it did not
  // start.
  testsupport::SentryReceiver receiver;
  ASSERT_TRUE(receiver.Running());
  // Counts the receiver's requests that earlier cases have already matched, because Requests()
  // returns everything received so far.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = runForked(receiver.Dsn(), c.body);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus);
    EXPECT_EQ(outcome.out, c.out);
    // Delivery was waited for before the process ended.
    const auto requests = receiver.Requests();
    // A case with no reported text must add no request, and one with text must add exactly one.
    // After the response case, 0 requests are expected; after "error with context", 1.
    ASSERT_EQ(requests.size(), seen + (c.reported.empty() ? 0 : 1));
    if (c.reported.empty()) continue;
    // seen++ moves past this case's request; the last exception value is the one compared.
    const auto values = testsupport::EventOf(requests[seen++])["exception"]["values"];
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back()["value"], c.reported);
  }
}

}  // namespace
