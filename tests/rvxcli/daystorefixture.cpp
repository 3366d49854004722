/*
 * Writes a sample day's store through the real store service, with known outcomes per site, and
 * runs the built `rvx` binary for the CLI tests.
 */
#include "daystorefixture.hpp"

#include "common/helpers.hpp"
#include "dbservice/service.hpp"
#include "support/outcomes.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rvxcli_test {

namespace {

using namespace std::chrono_literals;

using testsupport::Detail;
using testsupport::Outcome;

// A certificate that ends `days` days and an hour from now.
common::Certificate endingIn(int days) {
  // The expiry time is given to the certificate as whole seconds since the epoch.
  const auto notAfter = std::chrono::system_clock::now() + std::chrono::days(days) + 1h;
  return common::Certificate{std::chrono::duration_cast<std::chrono::seconds>(notAfter.time_since_epoch()).count(),
                             "O=Test Issuer,CN=Test Issuing CA"};
}

}  // namespace

std::string WriteSampleDay() {
  const std::string path = common::GetDBPath(false);
  auto store = dbservice::New(path);
  EXPECT_TRUE(store);
  // On failure the path is still returned, so the caller's later steps have a path to report,
  // while the EXPECT above has already failed the test.
  if (!store) return path;
  EXPECT_TRUE((*store)->Init({kFast, kSlow, kDown, kUnprobed}));
  const auto record = [&](const common::Result& r, const common::ProbeDetail& d) {
    auto updated = (*store)->UpdateStatistic({r, d});
    EXPECT_TRUE(updated) << updated.error().Message();
  };
  // The down site gets three refusals recorded as 523 and then one success. The third argument of
  // Outcome matches the detail's time in microseconds, for example 30 ms as 30'000.
  for (int i = 0; i < 3; ++i) record(Outcome(kDown, 523, 0), Detail(1ms, common::Cause::Refused));
  record(Outcome(kDown, 200, 30'000), Detail(30ms, common::Cause::None));
  // Five slow probes run from 800 ms to 1200 ms in steps of 100 ms, each with a certificate ending
  // in 10 days.
  for (int ms = 800; ms <= 1200; ms += 100) {
    record(Outcome(kSlow, 200, ms * 1000), Detail(std::chrono::milliseconds(ms), common::Cause::None, endingIn(10)));
  }
  for (int i = 0; i < 5; ++i) record(Outcome(kFast, 200, 20'000), Detail(20ms, common::Cause::None, endingIn(200)));
  // The unprobed site is recorded with only its URL set and no detail.
  common::Result undone;
  undone.URL = kUnprobed;
  EXPECT_TRUE((*store)->UpdateStatistic({undone}));
  EXPECT_TRUE((*store)->Close());
  return path;
}

CliRun RunCli(const std::vector<std::string>& args, std::chrono::seconds limit) {
  // argv[0] is set to "rvx", so callers pass only the arguments.
  std::vector<std::string> argv = {"rvx"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testsupport::ProgramRun run = testsupport::RunProgram(RVX_CLI_BINARY, argv, limit);
  return CliRun{run.exitStatus, run.out, run.err};
}

}  // namespace rvxcli_test
