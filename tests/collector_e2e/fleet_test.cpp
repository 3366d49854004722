// The collector as the fleet uses it: the real rvx_api and thousands of
// clients send to the real rvx_collector, which keeps everything in a real
// ClickHouse server started once for this binary.

#include "collector_e2e/fleet_fixture.hpp"
#include "collector_e2e/uploader.hpp"
#include "common/helpers.hpp"
#include "common/result.hpp"
#include "dbservice/service.hpp"
#include "support/certs.hpp"
#include "support/eventually.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace collectortest {
namespace {

using namespace std::chrono_literals;

// The calendar day before the local date of `unixSeconds` in `zone`, as the
// C library has it (the collector uses ICU).
std::string yesterdayIn(const char* zone, long long unixSeconds) {
  // The copy in keep is needed because setenv may overwrite the string that getenv returned.
  const char* saved = std::getenv("TZ");
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("TZ", zone, 1);
  ::tzset();
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  // mktime normalizes the date, so day 1 of a month becomes day 0 and rolls back to the last day
  // of the previous month.
  local.tm_mday -= 1;
  // Noon, with tm_isdst left to mktime, keeps the result away from midnights that a DST change
  // removes or repeats.
  local.tm_hour = 12;
  local.tm_isdst = -1;
  std::mktime(&local);
  // Sixteen bytes hold "YYYY-MM-DD" and its terminator for any four-digit year.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  // The caller's TZ is put back so later time conversions in this binary use the original zone.
  if (saved != nullptr) {
    ::setenv("TZ", keep.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  return buf;
}

// The file holds the id behind an "ID-" prefix, but the first test expects the upload's server_id
// without that prefix.
void writeSystemId(const std::string& id) {
  testsupport::WriteFile(vars::SystemIdPath,
                         "<?xml version=\"1.0\"?><params><param><value><struct>"
                         "<member><name>system_id</name><value><string>ID-" +
                             id + "</string></value></member></struct></value></param></params>");
}

// Yesterday's store on this host: one answering site and one failing with two kinds of errors.
void writeYesterdaysStore() {
  auto store = dbservice::New(common::GetDBPath(true));
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE((*store)->Init({"https://shop.test/", "https://down.test/"}));
  // The first test expects count_all 5, successful 2, failed 2 and undone 1 from these rows; the
  // two shop.test times of 3000000 and 1000000 average to 2000000, which the upload reports as
  // 2000, and the two down.test errors give error_counts [2] with codes [500,523].
  const std::vector<common::Result> results = {
      {"https://shop.test/", 3000000, "200 OK", 200, false, true},
      {"https://shop.test/", 1000000, "200 OK", 200, false, true},
      {"https://down.test/", 0, "500 Internal Server Error", 500, true, true},
      {"https://down.test/", 0, "523 Origin Is Unreachable", 523, true, true},
      {"https://down.test/", 0, "", 0, false, false},
  };
  // An ASSERT inside this void helper only leaves the helper, so callers go on even after a failed
  // write.
  for (const auto& r : results) ASSERT_TRUE((*store)->UpdateStatistic({r}));
  ASSERT_TRUE((*store)->Close());
}

// Runs `f` when it goes out of scope.
class OnScopeExit {
 public:
  // Copying is deleted so that each callback runs exactly once, when its one owner is destroyed.
  explicit OnScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnScopeExit() { f_(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  std::function<void()> f_;
};

// Runs the real rvx_api binary and returns its exit status together with the output it wrote.
testsupport::ProgramRun sendClickHouse() {
  return testsupport::RunProgram(RVX_API_BINARY, {"rvx_api", "--send-clickhouse"});
}

TEST_F(Fleet, TheProductsUploadBecomesItsServersYesterdayAndADaySentAgainReplacesIt) {
  testsupport::ResetRoot();
  writeSystemId("1000010000");
  writeYesterdaysStore();
  // Over HTTPS, as the product posts, to a collector behind the fleet's own
  // authority, which upload.json names; the root is reset by the next test.
  testsupport::TestAuthority authority;
  ASSERT_TRUE(authority.Made());
  using Kind = testsupport::TestAuthority::Kind;
  // A zone far ahead of UTC can give a different calendar day than UTC does, which is why the
  // expected day is computed with yesterdayIn instead of being written out.
  startCollector(R"("tls_certificate":")" + authority.CertFile(Kind::Valid) + R"(","tls_key":")" +
                 authority.KeyFile(Kind::Valid) +
                 R"(","servers":[{"id":"1000010000","time_zone":"Pacific/Kiritimati"}])");
  // The upload target is removed on every way out of this test, including an early return from a
  // failed ASSERT.
  const OnScopeExit removeTarget([] { std::filesystem::remove(vars::UploadSettingsPath); });
  testsupport::WriteFile(vars::UploadSettingsPath,
                         R"({"url":")" + url("https") + R"(","ca_file":")" + authority.CaFile() + R"("})");

  const auto first = sendClickHouse();
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  const std::string uploads = table("uploads");
  // The 200 answer can arrive before the row is visible, so the count is polled; on failure the
  // count and the collector's log are printed.
  ASSERT_TRUE(testsupport::Eventually([&] { return number("SELECT count() FROM " + uploads) == 1; }))
      << query("SELECT count() FROM " + uploads) << testsupport::ReadFile(tmp_.File("collector.log"));
  // The day is derived from the collector's own receipt time, so a midnight passing between
  // sending and checking cannot make the test disagree.
  const long long receivedAt = number("SELECT toUInt32(received_at) FROM " + uploads);
  // duration_urls lists only the answering site and error_urls only the failing one, matching the
  // store written above.
  EXPECT_EQ(query("SELECT server_id, day, source, count_all, count_successful, count_failed, count_undone, "
                  "average_time, duration_urls, duration_times, error_urls, error_counts, error_codes FROM " +
                  uploads + " FORMAT TabSeparated"),
            "1000010000\t" + yesterdayIn("Pacific/Kiritimati", receivedAt) +
                "\t127.0.0.1\t5\t2\t2\t1\t2000\t['https://shop.test/']\t[2000]\t['https://down.test/']\t[2]"
                "\t[[500,523]]\n");

  // The same day sent again: one row, the later one.
  const auto again = sendClickHouse();
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  // Both receipts stay as separate rows until a merge, so the raw count is 2 while FINAL collapses
  // them to 1.
  ASSERT_TRUE(testsupport::Eventually([&] { return number("SELECT count() FROM " + uploads) == 2; }));
  EXPECT_EQ(number("SELECT count() FROM " + uploads + " FINAL"), 1);
  // The comparison yields 1 only if the row FINAL keeps has the highest received_us of all the
  // rows.
  EXPECT_EQ(number("SELECT received_us = (SELECT max(received_us) FROM " + uploads + ") FROM " + uploads + " FINAL"),
            1);

  // Without its identifier the host sends "unknown": refused and recorded,
  // and the known server's day stays as it was.
  std::filesystem::remove(vars::SystemIdPath);
  const auto unknown = sendClickHouse();
  // rvx_api exits with status 1 when its report is refused.
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_NE(unknown.out.find("Report didn't send succesfully: 403 Forbidden"), std::string::npos) << unknown.out;
  const std::string refusals = table("refusals");
  ASSERT_TRUE(testsupport::Eventually([&] { return number("SELECT count() FROM " + refusals) == 1; }));
  EXPECT_EQ(query("SELECT status, server_id, reason FROM " + refusals + " FORMAT TabSeparated"),
            "403\tunknown\tserver_id is \"unknown\"\n");
  // The refusal wrote only to refusals, so the known server still has one row under FINAL.
  EXPECT_EQ(number("SELECT count() FROM " + uploads + " FINAL"), 1);

  // The certificate is verified: against the system's authorities alone the
  // collector's is refused before anything is sent.
  writeSystemId("1000010000");
  // Without ca_file, only the system's authorities are consulted, and they do not include the test
  // authority.
  testsupport::WriteFile(vars::UploadSettingsPath, R"({"url":")" + url("https") + R"("})");
  const auto untrusted = sendClickHouse();
  EXPECT_EQ(untrusted.exitStatus, 1);
  EXPECT_NE(untrusted.out.find("Post request to " + url("https") + " failed: "), std::string::npos) << untrusted.out;
  // The raw count staying at 2 shows that no third row arrived from the failed attempt.
  EXPECT_EQ(number("SELECT count() FROM " + uploads), 2);
  // Terminate returning 0 means the collector shut down cleanly.
  EXPECT_EQ(collector_.Terminate(), 0);
}

TEST_F(Fleet, RefusalsAreAnsweredOverHttpsAndRecordedWithTheirReason) {
  testsupport::TestAuthority authority;
  ASSERT_TRUE(authority.Made());
  using Kind = testsupport::TestAuthority::Kind;
  startCollector(R"("tls_certificate":")" + authority.CertFile(Kind::Valid) + R"(","tls_key":")" +
                 authority.KeyFile(Kind::Valid) +
                 R"(","allow":["127.0.0.1","127.0.0.2"],"max_upload_bytes":4096,)"
                 R"("servers":[{"id":"berlin-1","time_zone":"Europe/Berlin","addresses":["127.0.0.1"]}])");
  const std::string ca = authority.CaFile();
  struct Case {
    const char* what;
    std::string body;
    const char* from;
    // The status is a long because PostAll reports each status as a long.
    long status;
    const char* reason;  // the start of the recorded reason
  };
  // The oversized body names an unregistered server, yet its recorded reason is the size, so the
  // size is checked before the server.
  const std::vector<Case> cases = {
      {"a registered server from its address", UploadBody("berlin-1"), "127.0.0.1", 200, nullptr},
      {"not JSON", "{\"server_id\":", "127.0.0.1", 400, "body is not JSON"},
      {"a key out of place", R"({"count_all":0})", "127.0.0.1", 400, "body is not one object"},
      {"too large", UploadBody("big-1") + std::string(5000, ' '), "127.0.0.1", 413, "body is over"},
      {"forged: a registered server from another address", UploadBody("berlin-1"), "127.0.0.2", 403,
       "server berlin-1 is not registered at 127.0.0.2"},
      {"unknown", UploadBody("unknown"), "127.0.0.1", 403, "server_id is \"unknown\""},
      {"a source outside the allowed networks", UploadBody("berlin-1"), "127.0.0.3", 403,
       "source 127.0.0.3 is not allowed"},
  };
  for (const auto& c : cases) {
    // One connection posts this single body from c.from, trusting the test authority; the two
    // empty fields are the client certificate and key, which this test does not present.
    const auto statuses = PostAll(url("https"), {c.body}, PostOptions{1, c.from, ca, {}, {}});
    EXPECT_EQ(statuses.at(0), c.status) << c.what;
  }
  const std::string refusals = table("refusals");
  // Six refusals are expected, one for each case with a reason; the accepted upload records none.
  ASSERT_TRUE(testsupport::Eventually([&] { return number("SELECT count() FROM " + refusals) == 6; }))
      << query("SELECT * FROM " + refusals);
  for (const auto& c : cases) {
    if (c.reason == nullptr) continue;
    // Matching status, reason prefix and source together makes sure each refusal is attributed to
    // its own case.
    EXPECT_EQ(number("SELECT count() FROM " + refusals + " WHERE status = " + std::to_string(c.status) +
                     " AND startsWith(reason, '" + c.reason + "') AND source = '" + c.from + "'"),
              1)
        << c.what;
  }
  // Only the accepted upload reached uploads; the forged and oversized bodies did not.
  EXPECT_EQ(query("SELECT server_id, source FROM " + table("uploads") + " FINAL FORMAT TabSeparated"),
            "berlin-1\t127.0.0.1\n");
  EXPECT_EQ(collector_.Terminate(), 0);
}

TEST_F(Fleet, WithClientCertificatesEachServerIsOnlyTheOneItsCertificateNames) {
  testsupport::ResetRoot();
  writeSystemId("client-1");
  writeYesterdaysStore();
  testsupport::TestAuthority authority;
  testsupport::TestAuthority stranger;
  ASSERT_TRUE(authority.Made() && stranger.Made());
  using Kind = testsupport::TestAuthority::Kind;
  // Registered at another address: with certificates, addresses do not matter.
  startCollector(R"("tls_certificate":")" + authority.CertFile(Kind::Valid) + R"(","tls_key":")" +
                 authority.KeyFile(Kind::Valid) + R"(","client_ca":")" + authority.CaFile() +
                 R"(","servers":[{"id":"client-1","time_zone":"UTC","addresses":["127.0.0.9"]}])");

  // The real rvx_api presents the certificate upload.json names.
  const OnScopeExit removeTarget([] { std::filesystem::remove(vars::UploadSettingsPath); });
  // upload.json adds the client certificate and key that rvx_api presents.
  testsupport::WriteFile(vars::UploadSettingsPath, R"({"url":")" + url("https") + R"(","ca_file":")" +
                                                       authority.CaFile() + R"(","client_certificate":")" +
                                                       authority.CertFile(Kind::Client) + R"(","client_key":")" +
                                                       authority.KeyFile(Kind::Client) + R"("})");
  // This upload from rvx_api is the first row for client-1, and the first case below adds the
  // second.
  const auto sent = sendClickHouse();
  ASSERT_EQ(sent.exitStatus, 0) << sent.out << sent.err << testsupport::ReadFile(tmp_.File("collector.log"));

  struct Case {
    const char* what;
    std::string server;
    const char* from;
    Kind certificate;
    const testsupport::TestAuthority* issuer;  // nullptr: none presented
    long status;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"its own certificate from any address", "client-1", "127.0.0.2", Kind::Client, &authority, 200, nullptr},
      {"another server's identifier", "berlin-1", "127.0.0.1", Kind::Client, &authority, 403,
       "client certificate is for client-1, client-1.fleet.test, not server berlin-1"},
      {"no certificate", "client-1", "127.0.0.1", Kind::Client, nullptr, 403, "no client certificate"},
      {"a certificate of another authority", "client-1", "127.0.0.1", Kind::Client, &stranger, 403,
       "client certificate is not accepted: "},
      {"an expired certificate", "client-1", "127.0.0.1", Kind::Expired, &authority, 403,
       "client certificate is not accepted: "},
  };
  for (const auto& c : cases) {
    PostOptions options{1, c.from, authority.CaFile(), {}, {}};
    // A null issuer leaves both fields empty, so no certificate is presented.
    if (c.issuer != nullptr) {
      options.clientCertificate = c.issuer->CertFile(c.certificate);
      options.clientKey = c.issuer->KeyFile(c.certificate);
    }
    EXPECT_EQ(PostAll(url("https"), {UploadBody(c.server)}, options).at(0), c.status) << c.what;
  }
  const std::string refusals = table("refusals");
  // Four refusals are expected, one for each case that is answered 403.
  ASSERT_TRUE(testsupport::Eventually([&] { return number("SELECT count() FROM " + refusals) == 4; }))
      << query("SELECT * FROM " + refusals);
  for (const auto& c : cases) {
    if (c.reason == nullptr) continue;
    EXPECT_GE(number("SELECT count() FROM " + refusals + " WHERE status = 403 AND startsWith(reason, '" + c.reason +
                     "') AND source = '" + c.from + "'"),
              1)
        << c.what;
  }
  const std::string uploads = table("uploads");
  // rvx_api's row and the first case's row make two raw rows, and FINAL keeps the later one, which
  // came from 127.0.0.2.
  ASSERT_TRUE(testsupport::Eventually([&] { return number("SELECT count() FROM " + uploads) == 2; }));
  EXPECT_EQ(query("SELECT server_id, source FROM " + uploads + " FINAL FORMAT TabSeparated"), "client-1\t127.0.0.2\n");
  EXPECT_EQ(collector_.Terminate(), 0);
}

// bodies[i] pairs with the id added on the i-th pass, which matches ids[i] only when ids starts
// empty, and the crash test relies on that.
std::vector<std::string> bodiesFor(const std::string& prefix, int n, std::vector<std::string>& ids) {
  std::vector<std::string> bodies;
  for (int i = 0; i < n; ++i) {
    ids.push_back(prefix + std::to_string(i));
    bodies.push_back(UploadBody(ids.back()));
  }
  return bodies;
}

TEST_F(Fleet, EveryUploadAnswered200IsCountedOnceThroughABurstAndCrashes) {
  startCollector("");
  const std::string uploads = table("uploads");

  // The fleet's midnight: thousands of uploads at hundreds of connections.
  std::vector<std::string> burstIds;
  const auto burst = bodiesFor("burst-", 2000, burstIds);
  // 2000 bodies are posted over 300 connections to the plain URL.
  const auto statuses = PostAll(url(), burst, PostOptions{300, {}, {}, {}, {}});
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200L), 2000);
  // FINAL giving exactly 2000 shows that every server of the burst is stored once.
  ASSERT_TRUE(testsupport::Eventually([&] { return number("SELECT count() FROM " + uploads + " FINAL") == 2000; }));

  // Another burst, during which ClickHouse goes down and the collector is
  // killed; both come back.
  std::vector<std::string> ids;
  const auto bodies = bodiesFor("crash-", 3000, ids);
  // Callbacks update the counter, which the main thread polls while the burst runs; the set
  // changes only under mu and is read only after join.
  std::atomic<int> answered200{0};
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::thread sender([&] {
    (void)PostAll(url(), bodies, PostOptions{200, {}, {}, {}, {}}, [&](std::size_t i, long status) {
      if (status != 200) return;
      const std::lock_guard lock(mu);
      acknowledged.insert(ids[i]);
      ++answered200;
    });
  });
  // ClickHouse is stopped only after 300 uploads have been acknowledged, which puts the outage in
  // the middle of the burst.
  ASSERT_TRUE(testsupport::Eventually([&] { return answered200.load() >= 300; }));
  clickHouse->Stop(true);
  // The count must still reach 1200 with ClickHouse down, so the collector keeps answering 200
  // without it.
  ASSERT_TRUE(testsupport::Eventually([&] { return answered200.load() >= 1200; }));
  // Kill gives no clean shutdown, unlike Terminate.
  collector_.Kill();
  sender.join();
  // If every upload had been answered, the kill would have come after the burst and tested
  // nothing.
  ASSERT_LT(acknowledged.size(), ids.size()) << "the collector was killed before the burst ended";

  ASSERT_TRUE(clickHouse->Start());
  // The collector restarts with the same configuration and log.
  ASSERT_TRUE(collector_.Start(tmp_.File("collector.json"), tmp_.File("collector.log")));
  const std::string crashRows = uploads + " FINAL WHERE startsWith(server_id, 'crash-')";
  std::set<std::string> kept;
  // Polling continues for up to 60 seconds until every acknowledged id is stored; std::includes
  // needs sorted ranges, which std::set provides, and kept may also hold ids that were never
  // answered.
  const bool allThere = testsupport::Eventually(
      [&] {
        kept.clear();
        const std::string answer = query("SELECT server_id FROM " + crashRows + " FORMAT TabSeparated");
        // Each line of the TabSeparated answer is one server_id.
        std::size_t pos = 0;
        while (pos < answer.size()) {
          const auto nl = answer.find('\n', pos);
          kept.insert(answer.substr(pos, nl - pos));
          pos = nl + 1;
        }
        return std::includes(kept.begin(), kept.end(), acknowledged.begin(), acknowledged.end());
      },
      60s);
  ASSERT_TRUE(allThere) << kept.size() << " kept of " << acknowledged.size() << " acknowledged";
  // In one query: uploads spooled but never answered may still be arriving.
  EXPECT_EQ(number("SELECT count() - uniqExact(server_id) FROM " + crashRows), 0) << "none twice";
  for (const auto& id : kept) ASSERT_TRUE(id.starts_with("crash-")) << id;
  // The kill lost no pin: each server answered 200 is still bound to its address.
  std::vector<std::string> forged;
  for (const auto& id : acknowledged) forged.push_back(UploadBody(id));
  const auto refused = PostAll(url(), forged, PostOptions{50, "127.0.0.2", {}, {}, {}});
  EXPECT_EQ(std::count(refused.begin(), refused.end(), 403L), static_cast<long>(forged.size()));
  // The first burst's 2000 rows survive the outage and the kill.
  EXPECT_EQ(number("SELECT count() FROM " + uploads + " FINAL WHERE startsWith(server_id, 'burst-')"), 2000);
  EXPECT_EQ(collector_.Terminate(), 0);
}

}  // namespace
}  // namespace collectortest
