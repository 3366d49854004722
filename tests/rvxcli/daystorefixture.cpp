#include "daystorefixture.hpp"

#include "common/helpers.hpp"
#include "dbservice/service.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rvxcli_test {

namespace {

using namespace std::chrono_literals;

common::Result outcome(const std::string& url, std::int64_t code, std::int64_t micros) {
  common::Result r;
  r.URL = url;
  r.Done = true;
  r.StatusCode = code;
  r.Status = code == 200 ? "200 OK" : "523 Origin Is Unreachable";
  r.HasError = code != 200;
  r.Duration = code == 200 ? micros * 1000 : 0;
  return r;
}

common::ProbeDetail detail(std::chrono::microseconds total, common::Cause cause, std::int64_t certDays) {
  common::ProbeDetail d;
  d.cause = cause;
  d.responded = cause == common::Cause::None;
  d.phases = {.dns = 2ms, .connect = 1ms, .tls = 3ms, .firstByte = total - 8ms, .total = total};
  d.finishedAt = std::chrono::system_clock::now();
  if (certDays != 0) {
    d.certificate = common::Certificate{std::chrono::duration_cast<std::chrono::seconds>(
                                            (d.finishedAt + std::chrono::days(certDays) + 1h).time_since_epoch())
                                            .count(),
                                        "O=Test Issuer,CN=Test Issuing CA"};
  }
  return d;
}

}  // namespace

std::string WriteSampleDay() {
  const std::string path = common::GetDBPath(false);
  auto store = dbservice::New(path);
  EXPECT_TRUE(store);
  if (!store) return path;
  EXPECT_TRUE((*store)->Init({kFast, kSlow, kDown, kUnprobed}));
  const auto record = [&](const common::Result& r, const common::ProbeDetail& d) {
    auto updated = (*store)->UpdateStatistic(r, d);
    EXPECT_TRUE(updated) << updated.error().Message();
  };
  for (int i = 0; i < 3; ++i) record(outcome(kDown, 523, 0), detail(1ms, common::Cause::Refused, 0));
  record(outcome(kDown, 200, 30'000), detail(30ms, common::Cause::None, 0));
  for (int ms = 800; ms <= 1200; ms += 100) {
    record(outcome(kSlow, 200, ms * 1000), detail(std::chrono::milliseconds(ms), common::Cause::None, 10));
  }
  for (int i = 0; i < 5; ++i) record(outcome(kFast, 200, 20'000), detail(20ms, common::Cause::None, 200));
  common::Result undone;
  undone.URL = kUnprobed;
  EXPECT_TRUE((*store)->UpdateStatistic(undone));
  EXPECT_TRUE((*store)->Close());
  return path;
}

CliRun RunCli(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> argv = {"rvx"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testsupport::ProgramRun run = testsupport::RunProgram(RVX_CLI_BINARY, argv, limit);
  return CliRun{run.exitStatus, run.out, run.err};
}

}  // namespace rvxcli_test
