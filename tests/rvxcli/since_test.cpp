/*
 * Builds two days of stores by hand, one 24 hours before the other, and checks the report's "since
 * yesterday" section that compares them: sites newly failing, p95 times that rose, and
 * certificates crossing a day threshold. writeDay writes each day through dbservice into the store
 * path for that day's date. The fixture resets the root before and after each test, so no day
 * leaks into another test. A last test checks that views spanning two days show control characters
 * of a stored URL as escapes.
 */
#include "common/helpers.hpp"
#include "daystorefixture.hpp"
#include "dbservice/service.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace rvxcli_test;
using namespace std::chrono_literals;

// One site's day: its successes' time, failures, and its certificate's end
// counted from the probes' moment.
struct SiteDay {
  // `left` is how long the certificate still runs after the probes' moment. Without it no
  // certificate is recorded.
  SiteDay(std::string u, std::chrono::milliseconds t, int f = 0, std::optional<std::chrono::hours> left = std::nullopt)
      : url(std::move(u)), time(t), failures(f), certificateLeft(left) {}
  std::string url;
  std::chrono::milliseconds time{0};
  int failures = 0;
  std::optional<std::chrono::hours> certificateLeft;
};

void writeDay(std::chrono::system_clock::time_point at, const std::vector<SiteDay>& sites) {
  auto store = dbservice::New(common::GetDBPath(false, at));
  ASSERT_TRUE(store);
  std::vector<std::string> urls;
  for (const SiteDay& s : sites) urls.push_back(s.url);
  ASSERT_TRUE((*store)->Init(urls));
  for (const SiteDay& s : sites) {
    common::Result r;
    r.URL = s.url;
    r.Done = true;
    common::ProbeDetail d;
    d.finishedAt = at;
    d.phases.total = s.time;
    // The certificate end is the probes' moment plus `left`, in seconds since the epoch.
    if (s.certificateLeft) {
      d.certificate = common::Certificate{
          std::chrono::duration_cast<std::chrono::seconds>((at + *s.certificateLeft).time_since_epoch()).count(),
          "CN=CA"};
    }
    // A failing site writes the same refused outcome `failures` times and skips the success path,
    // so it has no duration and no response.
    if (s.failures > 0) {
      r.StatusCode = 523;
      r.Status = "523 Origin Is Unreachable";
      r.HasError = true;
      d.cause = common::Cause::Refused;
      for (int i = 0; i < s.failures; ++i) ASSERT_TRUE((*store)->UpdateStatistic({r, d}));
      continue;
    }
    r.StatusCode = 200;
    r.Status = "200 OK";
    // Duration is stored in nanoseconds, converted from the site's milliseconds.
    r.Duration = std::chrono::nanoseconds(s.time).count();
    d.responded = true;
    ASSERT_TRUE((*store)->UpdateStatistic({r, d}));
  }
  ASSERT_TRUE((*store)->Close());
}

class SinceYesterdayTest : public testing::Test {
 protected:
  void SetUp() override { testsupport::ResetRoot(); }
  void TearDown() override { testsupport::ResetRoot(); }

  // The report's "since yesterday" section.
  std::string section() {
    const std::string page = dir_.File("report.html");
    const CliRun run = RunCli({"report", "--html", page});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::string html = testsupport::ReadFile(page);
    // The result is empty when the section is missing, so the tests' searches fail.
    const auto start = html.find("id=\"since-yesterday\"");
    if (start == std::string::npos) return "";
    return html.substr(start, html.find("</section>", start) - start);
  }

  testsupport::TempDir dir_;
};

// The part of `text` from `heading` to the next heading.
std::string part(const std::string& text, const std::string& heading) {
  const auto start = text.find(heading);
  if (start == std::string::npos) return "";
  // Searching from start + 1 skips a heading tag at start itself. With no later heading, the
  // length runs past the end and substr keeps the rest.
  return text.substr(start, text.find("<h3>", start + 1) - start);
}

TEST_F(SinceYesterdayTest, NewFailuresRisenP95AndCertificatesPastAThreshold) {
  const auto now = std::chrono::system_clock::now();
  const std::string failing = "https://newly-failing.example/";
  const std::string stillFailing = "https://still-failing.example/";
  const std::string slower = "https://slower.example/";
  const std::string bitSlower = "https://bit-slower.example/";
  const std::string fastNoise = "https://fast-noise.example/";  // three times, but by 2 ms
  const std::string under30 = "https://under-30.example/";
  const std::string under7 = "https://under-7.example/";
  const std::string expired = "https://expired.example/";
  const std::string farOff = "https://far-off.example/";
  // stillFailing fails on both days and so is not new. failing succeeds yesterday and fails once
  // today.
  writeDay(now - 24h, {{failing, 20ms},
                       {stillFailing, 0ms, 2},
                       {slower, 100ms},
                       {bitSlower, 100ms},
                       {fastNoise, 1ms},
                       {under30, 20ms, 0, 30 * 24h + 1h},
                       {under7, 20ms, 0, 7 * 24h + 1h},
                       {expired, 20ms, 0, 1h},
                       {farOff, 20ms, 0, 90 * 24h}});
  // p95 goes from 100 to 200 ms for slower, but only from 100 to 140 ms for bitSlower and from 1
  // to 3 ms for fastNoise; with one entry counted, only slower has risen. under30, under7 and
  // expired drop below 30 days, 7 days and zero, while farOff moves from 90 to 89 days and crosses
  // nothing.
  writeDay(now, {{failing, 0ms, 1},
                 {stillFailing, 0ms, 2},
                 {slower, 200ms},
                 {bitSlower, 140ms},
                 {fastNoise, 3ms},
                 {under30, 20ms, 0, 29 * 24h + 1h},
                 {under7, 20ms, 0, 6 * 24h + 1h},
                 {expired, 20ms, 0, -23h},
                 {farOff, 20ms, 0, 89 * 24h}});
  const std::string since = section();
  const std::string newly = part(since, "Newly failing");
  EXPECT_NE(newly.find("Newly failing (1)"), std::string::npos) << since;
  EXPECT_NE(newly.find(failing), std::string::npos) << newly;
  const std::string risen = part(since, "p95 risen");
  EXPECT_NE(risen.find("(1)"), std::string::npos) << risen;
  EXPECT_NE(risen.find(slower), std::string::npos) << risen;
  EXPECT_EQ(risen.find(fastNoise), std::string::npos) << risen;
  const std::string certificates = part(since, "Certificates past");
  EXPECT_NE(certificates.find("(3)"), std::string::npos) << certificates;
  // Each crossing site must be followed in the text by the threshold it passed.
  for (const auto& [url, threshold] :
       {std::pair{under30, "under 30 days"}, std::pair{under7, "under 7 days"}, std::pair{expired, "expired"}}) {
    const auto at = certificates.find(url);
    ASSERT_NE(at, std::string::npos) << url << certificates;
    EXPECT_NE(certificates.find(threshold, at), std::string::npos) << url << certificates;
  }
  EXPECT_EQ(certificates.find(farOff), std::string::npos) << certificates;
}

TEST_F(SinceYesterdayTest, WithoutTheDayBeforeItSaysSo) {
  writeDay(std::chrono::system_clock::now(), {{"https://only.example/", 20ms}});
  EXPECT_NE(section().find("No store of the day before"), std::string::npos);
}

// A tenant's URL from an older store, before names with control characters
// were left out, reaches the terminal as visible escapes in every view across
// days.
TEST_F(SinceYesterdayTest, ViewsAcrossDaysShowControlCharactersAsEscapes) {
  // The URL holds raw escape and bell bytes and is stored on both days, so each two-day view reads
  // it from both stores.
  const std::string hostile = "https://evil.example/\x1b]0;owned\x07\x1b[2J";
  const auto now = std::chrono::system_clock::now();
  writeDay(now - 24h, {{hostile, 0ms, 1}});
  writeDay(now, {{hostile, 0ms, 1}});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sites", "--days", "2"},
                                               std::vector<std::string>{"history", hostile, "--days", "2"}}) {
    const CliRun run = RunCli(args);
    // No raw ESC byte may reach stdout, and the URL must appear with each control byte written as
    // \xNN.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << args[0] << ": " << run.out;
    EXPECT_NE(run.out.find("https://evil.example/\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos)
        << args[0] << ": " << run.out;
  }
}

}  // namespace
