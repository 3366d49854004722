/*
 * Tests per-site state tracking. A store opened with StateRules and a TransitionSink moves each
 * site between unknown, up and down as UpdateStatistic records outcomes with their ProbeDetail. It
 * keeps the result in site_state and publishes a Transition on each change. The fixture's open and
 * play feed sequences of outcome kinds at increasing seconds, and stateOf reads the row back over
 * its own connection. Further tests cover a failed transaction publishing nothing, a file without
 * site_state gaining it at the next outcome, ReadInsight on such a file, and CarryState copying
 * states into the next store.
 */
#include "dbservice/sitestate.hpp"

#include "dbservice/insight.hpp"
#include "dbservice/service.hpp"
#include "dbservice/storefixture.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using common::Cause;
using dbservice::SiteState;
using dbservice::Transition;
using storefixture::Failure;
using storefixture::Reader;
using storefixture::Success;
using storefixture::Undone;

const std::string kA = "https://a.example";
const std::string kB = "http://b.example";

// Keeps what it is told, as alerting would queue it.
class KeepingSink final : public dbservice::TransitionSink {
 public:
  // Appends every transition in publish order; tests clear published themselves between cases.
  void Publish(const Transition& t) override { published.push_back(t); }
  std::vector<Transition> published;
};

// One outcome of a sequence: 'S' success, 'F' failure (refused, 523), 'U' undone.
common::Result outcome(char kind, const std::string& url) {
  if (kind == 'S') return Success(url, 1000);
  if (kind == 'F') return Failure(url, 523, "523 Origin Is Unreachable");
  // Any character other than 'S' or 'F' gives an undone result with only the URL set.
  return Undone(url);
}

// Only a success has responded set. finishedAt is `at` seconds after the epoch, and those seconds
// are what since, last_success_at and last_outcome_at hold.
common::ProbeDetail detailAt(char kind, std::int64_t at) {
  common::ProbeDetail d;
  d.responded = kind == 'S';
  d.cause = kind == 'F' ? Cause::Refused : kind == 'U' ? Cause::Other : Cause::None;
  d.finishedAt = std::chrono::system_clock::time_point(std::chrono::seconds(at));
  return d;
}

// The row of site_state as stored, read on a connection of its own.
struct StateRow {
  std::string state;
  std::optional<std::int64_t> since;
  std::int64_t failed = 0;
  std::int64_t successful = 0;
  std::optional<std::int64_t> lastSuccess;
  std::int64_t lastAt = 0;
  std::string lastCause;
  std::int64_t lastCode = 0;
};

// Joins site_state to stats through stats_id to find the row by URL. Returns nullopt when the site
// has no state row or the query fails.
std::optional<StateRow> stateOf(const std::string& path, const std::string& url) {
  Reader reader(path);
  auto stmt = util::sqlite::Stmt::Prepare(
      reader.Db(),
      "SELECT st.state, st.since, st.consecutive_failed, st.consecutive_successful, st.last_success_at, "
      "st.last_outcome_at, st.last_cause, st.last_code FROM site_state st JOIN stats s ON s.id = st.stats_id "
      "WHERE s.url = ?;");
  EXPECT_TRUE(stmt) << stmt.error().Message();
  if (!stmt || !stmt->BindAll(url)) return std::nullopt;
  auto row = stmt->Step();
  if (!row || !*row) return std::nullopt;
  // since and last_success_at may be NULL, for example in an unknown state or before any success;
  // NULL becomes nullopt.
  const auto opt = [&](int c) -> std::optional<std::int64_t> {
    if (stmt->IsNull(c)) return std::nullopt;
    return *stmt->Int(c);
  };
  return StateRow{*stmt->Text(0), opt(1),        *stmt->Int(2),  *stmt->Int(3),
                  opt(4),         *stmt->Int(5), *stmt->Text(6), *stmt->Int(7)};
}

class SiteStateTest : public ::testing::Test {
 protected:
  // The store publishes into sink_, which the fixture owns and passes by address, so it must
  // outlive every store a test opens.
  std::unique_ptr<dbservice::DBService> open(const std::string& path, dbservice::StateRules rules,
                                             const std::vector<std::string>& urls = {kA, kB}) {
    auto store = dbservice::New(path, dbservice::StateTracking{rules, &sink_});
    EXPECT_TRUE(store) << store.error().Message();
    if (!store) return nullptr;
    auto init = (*store)->Init(urls);
    EXPECT_TRUE(init) << init.error().Message();
    return std::move(*store);
  }
  // Records `kinds` for `url`, the i-th outcome ending at second 1000 + i.
  void play(dbservice::DBService& store, const std::string& url, const std::string& kinds) {
    for (char kind : kinds) {
      // clock_ keeps counting across play calls, so a later call, even for another site, continues
      // the seconds instead of restarting at 1000.
      const std::int64_t at = 1000 + static_cast<std::int64_t>(clock_++);
      auto updated = store.UpdateStatistic({outcome(kind, url), detailAt(kind, at)});
      ASSERT_TRUE(updated) << updated.error().Message();
    }
  }

  testsupport::TempDir dir_;
  KeepingSink sink_;
  std::size_t clock_ = 0;
};

// As the cases show, the first rule is how many failures in a row take a site down and the second
// is how many successes bring it up. With {2, 1}, FF goes down and S goes up.
TEST_F(SiteStateTest, StateFollowsRunsOfEqualOutcomesByTheRules) {
  struct Case {
    dbservice::StateRules rules;
    std::string kinds;  // outcomes at seconds 1000, 1001, ...
    std::string state;  // as stored
    std::optional<std::int64_t> since;
    std::int64_t failed;
    std::int64_t successful;
    std::vector<std::pair<SiteState, SiteState>> transitions;
  };
  using S = SiteState;
  // Trace of SFFFS under {2, 1}: S at 1000 makes the site up since 1000. F at 1001 is one failure.
  // F at 1002 makes two, so it goes down since 1001. F at 1003 extends the run. S at 1004 brings
  // it up since 1004, with failures back to 0 and successes at 1.
  const std::vector<Case> cases = {
      // One failure from unknown is no verdict yet.
      {{2, 1}, "F", "unknown", std::nullopt, 1, 0, {}},
      // Down since the first failure of the run that made it down.
      {{2, 1}, "FF", "down", 1000, 2, 0, {{S::Unknown, S::Down}}},
      {{2, 1}, "S", "up", 1000, 0, 1, {{S::Unknown, S::Up}}},
      // A single failed probe never takes an up site down.
      {{2, 1}, "SFSF", "up", 1000, 1, 0, {{S::Unknown, S::Up}}},
      {{2, 1}, "SFFFS", "up", 1004, 0, 1, {{S::Unknown, S::Up}, {S::Up, S::Down}, {S::Down, S::Up}}},
      // Undone probes neither count nor break a run.
      {{2, 1}, "SFUUF", "down", 1001, 2, 0, {{S::Unknown, S::Up}, {S::Up, S::Down}}},
      {{2, 1}, "UUU", "", std::nullopt, 0, 0, {}},
      // Recovery confirmed only after up_after successes.
      {{3, 2}, "FFFS", "down", 1000, 0, 1, {{S::Unknown, S::Down}}},
      {{3, 2}, "FFFSS", "up", 1003, 0, 2, {{S::Unknown, S::Down}, {S::Down, S::Up}}},
      {{3, 2}, "FFSFFS", "unknown", std::nullopt, 0, 1, {}},
      // Rules below 1 count as 1.
      {{0, -5}, "FS", "up", 1001, 0, 1, {{S::Unknown, S::Down}, {S::Down, S::Up}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case uses its own file and starts with an empty sink and the clock at 0, so no state or
    // timestamp carries over from the previous case.
    const std::string path = dir_.File("case" + std::to_string(n++) + ".sqlite");
    sink_.published.clear();
    clock_ = 0;
    auto store = open(path, c.rules);
    play(*store, kA, c.kinds);
    const auto row = stateOf(path, kA);
    std::vector<std::pair<SiteState, SiteState>> transitions;
    for (const Transition& t : sink_.published) transitions.emplace_back(t.from, t.to);
    EXPECT_EQ(transitions, c.transitions) << c.kinds;
    // An empty expected state means no site_state row at all; undone outcomes alone never create
    // one.
    if (c.state.empty()) {
      EXPECT_FALSE(row) << c.kinds;
      continue;
    }
    ASSERT_TRUE(row) << c.kinds;
    EXPECT_EQ(row->state, c.state) << c.kinds;
    EXPECT_EQ(row->since, c.since) << c.kinds;
    EXPECT_EQ(row->failed, c.failed) << c.kinds;
    EXPECT_EQ(row->successful, c.successful) << c.kinds;
    // The other site had no outcome.
    EXPECT_FALSE(stateOf(path, kB)) << c.kinds;
  }
}

// A transition carries the cause and code of the outcome that completed it, while since stays at
// the first failure of the run.
TEST_F(SiteStateTest, TransitionsAndTheRowCarryTheOutcomeThatMadeThem) {
  const std::string path = dir_.File("day.sqlite");
  auto store = open(path, {2, 1});
  play(*store, kA, "SF");
  // The second failure's cause is set to DnsTimeout. The down transition reports this cause, not
  // the Refused cause of the failure at 1001 that began the run.
  ASSERT_TRUE(store->UpdateStatistic({Failure(kA, 408, "408 Request Timeout Error"), [] {
                                        auto d = detailAt('F', 1002);
                                        d.cause = Cause::DnsTimeout;
                                        return d;
                                      }()}));
  ASSERT_EQ(sink_.published.size(), 2u);
  const Transition& down = sink_.published[1];
  EXPECT_EQ(down.url, kA);
  EXPECT_EQ(down.from, SiteState::Up);
  EXPECT_EQ(down.to, SiteState::Down);
  EXPECT_EQ(down.since, 1001);
  EXPECT_EQ(down.cause, Cause::DnsTimeout);
  EXPECT_EQ(down.code, 408);
  // The first transition, to up, came from the success at 1000, so it has no cause and code 200.
  EXPECT_EQ(sink_.published[0].cause, Cause::None);
  EXPECT_EQ(sink_.published[0].code, 200);

  const auto row = stateOf(path, kA);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->lastSuccess, 1000);
  EXPECT_EQ(row->lastAt, 1002);
  EXPECT_EQ(row->lastCause, "dns_timeout");
  EXPECT_EQ(row->lastCode, 408);

  // An outcome recorded without its detail still counts, with no known cause.
  ASSERT_TRUE(store->UpdateStatistic({Failure(kB, 500, "500 Internal Server Error")}));
  ASSERT_TRUE(store->UpdateStatistic({Failure(kB, 500, "500 Internal Server Error")}));
  const auto b = stateOf(path, kB);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->state, "down");
  EXPECT_EQ(b->lastCause, "other");
  // kB's two failures reach the down threshold of 2, so its down transition is the last one
  // published.
  EXPECT_EQ(sink_.published.back().url, kB);
}

// Under rules {1, 1}, a single failure would take the up site down. The unchanged row and the
// absence of a new transition show that the failed transaction undid the state change and
// published nothing.
TEST_F(SiteStateTest, AnOutcomeRolledBackChangesNoStateAndPublishesNothing) {
  const std::string path = dir_.File("day.sqlite");
  auto store = open(path, {1, 1});
  play(*store, kA, "S");
  ASSERT_EQ(sink_.published.size(), 1u);
  // The insight table gone under the writer: the outcome's transaction fails
  // after the state was moved on in it.
  {
    Reader reader(path);
    ASSERT_TRUE(util::sqlite::Exec(reader.Db(), "DROP TABLE insight;"));
  }
  EXPECT_FALSE(store->UpdateStatistic({outcome('F', kA), detailAt('F', 2000)}));
  EXPECT_EQ(sink_.published.size(), 1u);
  const auto row = stateOf(path, kA);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "up");
  EXPECT_EQ(row->failed, 0);
}

// A file without site_state, reopened by New without StateTracking, still gets state tracking: the
// first UpdateStatistic creates the table.
TEST_F(SiteStateTest, AStoreMadeBeforeTheStateTableGetsItAtTheFirstOutcome) {
  const std::string path = dir_.File("old.sqlite");
  {
    auto store = open(path, {2, 1});
    ASSERT_TRUE(store->Close());
    Reader reader(path);
    ASSERT_TRUE(util::sqlite::Exec(reader.Db(), "DROP TABLE site_state;"));
  }
  // Read without the table: no site has a state.
  auto before = dbservice::ReadInsight(path);
  ASSERT_TRUE(before) << before.error().Message();
  ASSERT_EQ(before->size(), 2u);
  EXPECT_FALSE((*before)[0].now);

  auto store = dbservice::New(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->UpdateStatistic({outcome('S', kA), detailAt('S', 1000)}));
  ASSERT_TRUE((*store)->UpdateStatistic({outcome('F', kA), detailAt('F', 1001)}));
  auto after = dbservice::ReadInsight(path);
  ASSERT_TRUE(after) << after.error().Message();
  ASSERT_TRUE((*after)[0].now);
  const dbservice::SiteNow& now = *(*after)[0].now;
  EXPECT_EQ(now.state, SiteState::Up);
  // The success at 1000 made A up. One failure at 1001 left it up, with consecutiveFailed at 1 and
  // the Refused cause and code 523 from the detail.
  EXPECT_EQ(now.since, 1000);
  EXPECT_EQ(now.consecutiveFailed, 1);
  EXPECT_EQ(now.lastSuccessAt, 1000);
  EXPECT_EQ(now.lastOutcomeAt, 1001);
  EXPECT_EQ(now.lastCause, Cause::Refused);
  EXPECT_EQ(now.lastCode, 523);
  EXPECT_FALSE((*after)[1].now);
}

// In the earlier store, A runs S, F, F at 1000 to 1002 and is down since 1001. B fails once at
// 1003 and stays unknown, and gone succeeds at 1004. The later store lists new, B and A, but not
// gone.
TEST_F(SiteStateTest, TheNextDaysStoreCarriesTheStatesOfTheSitesStillListed) {
  const std::string yesterday = dir_.File("rvx-db-2030-01-01.sqlite");
  const std::string today = dir_.File("rvx-db-2030-01-02.sqlite");
  const std::string kGone = "https://gone.example";
  {
    // The block destroys the earlier store before the later one is opened.
    auto store = open(yesterday, {2, 1}, {kA, kB, kGone});
    play(*store, kA, "SFF");
    play(*store, kB, "F");
    play(*store, kGone, "S");
  }
  sink_.published.clear();
  const std::string kNew = "https://new.example";
  auto store = open(today, {2, 1}, {kNew, kB, kA});
  // Today's own outcome before the carry is kept.
  play(*store, kB, "S");
  // CarryState copies A's row and keeps the later store's own up state for B. It writes nothing
  // for gone, which is no longer listed, or for new, which had no state.
  ASSERT_TRUE(dbservice::CarryState(yesterday, today));

  const auto a = stateOf(today, kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, "down");
  EXPECT_EQ(a->since, 1001);
  EXPECT_EQ(a->failed, 2);
  EXPECT_EQ(a->lastSuccess, 1000);
  EXPECT_EQ(a->lastCause, "refused");
  EXPECT_EQ(stateOf(today, kB)->state, "up");
  EXPECT_FALSE(stateOf(today, kNew));
  EXPECT_FALSE(stateOf(today, kGone));

  // The carried run goes on: one success brings the site back up.
  play(*store, kA, "S");
  // Carrying published nothing. The two transitions are B's unknown to up in the later store and
  // A's down to up from this success, which meets up_after 1 on the carried run.
  ASSERT_EQ(sink_.published.size(), 2u);
  EXPECT_EQ(sink_.published[1].from, SiteState::Down);
  EXPECT_EQ(sink_.published[1].to, SiteState::Up);

  // No store the day before, or one without states: nothing to carry.
  EXPECT_TRUE(dbservice::CarryState(dir_.File("missing.sqlite"), today));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing.sqlite")));
}

}  // namespace
