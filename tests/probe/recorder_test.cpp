/*
 * Tests probe::Recorder against a KeepingStore that records, for each write, the URL, whether a
 * detail came with it, the writing thread and the size of its group. Senders call Record, from one
 * thread or many. Groups reach the store's UpdateStatistics on a thread other than the caller's,
 * and Finish drains what is left. Shutting the store's gate holds a group in the middle of its
 * write so later outcomes pile up. This lets the tests check grouping, sender back-pressure
 * through WaitingSenders, error reporting, and writes made on the caller's own thread after
 * Finish.
 */
#include "probe/recorder.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using probe::Recorder;

// A store that keeps what it was handed: the URL, whether a detail came with
// it, the thread that recorded it and the size of the group it came in. It
// fails for the URL "bad", and holds every group while its gate is shut.
class KeepingStore final : public dbservice::DBService {
 public:
  struct Write {
    std::string url;
    bool withDetail = false;
    std::thread::id thread;
    std::size_t group = 0;
  };

  // The call is counted before waiting at the gate, so Entered already shows a group that Shut is
  // holding. One answer comes back per outcome, in order. A "bad" URL gets an error answer and
  // never lands in writes_.
  std::vector<util::Expected<void>> UpdateStatistics(std::span<const common::Outcome> outcomes) override {
    std::unique_lock lock(mu_);
    ++entered_;
    // The wait releases mu_ while the gate is shut, so Open, Writes and Entered can still run from
    // the test thread.
    gate_.wait(lock, [this] { return !shut_; });
    std::vector<util::Expected<void>> answers;
    for (const common::Outcome& o : outcomes) {
      if (o.result.URL == "bad") {
        answers.emplace_back(util::Unexpected(util::Error::New("disk I/O error")));
        continue;
      }
      // The group is the size of the whole span, so an outcome that failed still counts toward the
      // group size of its neighbours.
      writes_.push_back(Write{o.result.URL, o.detail.has_value(), std::this_thread::get_id(), outcomes.size()});
      answers.emplace_back();
    }
    return answers;
  }

  void Shut() {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  // The lock is dropped before notify_all, so the woken writer can take mu_ at once.
  void Open() {
    {
      std::lock_guard lock(mu_);
      shut_ = false;
    }
    gate_.notify_all();
  }
  std::vector<Write> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Groups handed over so far, the one held at the gate among them.
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

  util::Expected<void> Close() override { return {}; }
  util::Expected<common::SummaryReport> GetSummaryReport() override { return common::SummaryReport{}; }
  util::Expected<std::vector<common::DurationReport>> GetTopDurationReports(std::int64_t) override {
    return std::vector<common::DurationReport>{};
  }
  util::Expected<std::vector<common::ErrorReport>> GetTopErrorReports(std::int64_t) override {
    return std::vector<common::ErrorReport>{};
  }
  util::Expected<std::vector<std::string>> GetUrls() override { return std::vector<std::string>{}; }
  util::Expected<void> Init(const std::vector<std::string>&) override { return {}; }
  util::Expected<void> InitFrom(const dbservice::UrlSource&) override { return {}; }
  util::Expected<bool> IsInitialized() override { return true; }

 private:
  std::mutex mu_;
  std::condition_variable gate_;
  bool shut_ = false;
  int entered_ = 0;
  std::vector<Write> writes_;
};

// Builds a finished Outcome with no detail. Callers emplace a detail where a test needs one.
common::Outcome outcome(std::string url) {
  common::Outcome o;
  o.result.URL = std::move(url);
  o.result.Done = true;
  return o;
}

// Eight senders each hand over 500 URLs of the form "s/i", with a detail on the even ones. After
// the joins and Finish, all 4000 must be written once each.
TEST(Recorder, RecordsEveryOutcomeOnceInTheOrderEachSenderHandedItOver) {
  constexpr int kSenders = 8;
  constexpr int kEach = 500;
  KeepingStore store;
  Recorder recorder(store);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        auto o = outcome(std::to_string(s) + "/" + std::to_string(i));
        if (i % 2 == 0) o.detail.emplace();
        recorder.Record(std::move(o));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  recorder.Finish();

  const auto writes = store.Writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kSenders * kEach));
  // next[s] is the index expected next from sender s. After "3/0" and "3/1" it holds 2, so a write
  // of "3/3" at that point fails.
  std::vector<int> next(kSenders, 0);
  for (const auto& w : writes) {
    const auto slash = w.url.find('/');
    const int s = std::stoi(w.url.substr(0, slash));
    const int i = std::stoi(w.url.substr(slash + 1));
    EXPECT_EQ(i, next[static_cast<std::size_t>(s)]++) << w.url;
    EXPECT_EQ(w.withDetail, i % 2 == 0) << w.url;
    // Finish is called from this thread, yet no write may come from it.
    EXPECT_NE(w.thread, std::this_thread::get_id());
  }
}

TEST(Recorder, AFewOutcomesAreRecordedWithoutWaitingForABatchOrTheEnd) {
  KeepingStore store;
  Recorder recorder(store);
  recorder.Record(outcome("https://a.example"));
  // Eventually polls, and Finish is never called, so the single outcome must be written by the
  // recorder on its own.
  ASSERT_TRUE(testsupport::Eventually([&] { return !store.Writes().empty(); }));
  EXPECT_EQ(store.Writes().size(), 1U);
}

TEST(Recorder, AFailedWriteIsReportedAndTheOthersAreRecorded) {
  KeepingStore store;
  testing::internal::CaptureStdout();
  {
    // The recorder is destroyed at the closing brace. The test expects that to write what is
    // queued and to print the failed write to stdout.
    Recorder recorder(store);
    recorder.Record(outcome("https://a.example"));
    recorder.Record(outcome("bad"));
    recorder.Record(outcome("https://b.example"));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: disk I/O error\n");
  const auto writes = store.Writes();
  ASSERT_EQ(writes.size(), 2U);
  EXPECT_EQ(writes[0].url, "https://a.example");
  EXPECT_EQ(writes[1].url, "https://b.example");
}

// "first" is held at the shut gate as a group of one. The kRoom outcomes sent meanwhile must then
// arrive together as one group of kRoom.
TEST(Recorder, OutcomesWaitingWhileAGroupIsWrittenAreRecordedTogetherAsTheNextGroup) {
  KeepingStore store;
  store.Shut();
  Recorder recorder(store);
  recorder.Record(outcome("first"));
  // Waiting until the writer is inside the store with "first" ensures that none of the later
  // outcomes can join its group.
  ASSERT_TRUE(testsupport::Eventually([&] { return store.Entered() == 1; }));
  for (std::size_t i = 0; i < Recorder::kRoom; ++i) recorder.Record(outcome(std::to_string(i)));
  store.Open();
  recorder.Finish();
  const auto writes = store.Writes();
  ASSERT_EQ(writes.size(), Recorder::kRoom + 1);
  EXPECT_EQ(writes[0].group, 1U);
  for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_EQ(writes[i].group, Recorder::kRoom) << i;
}

TEST(Recorder, SendersWaitWhileTheStoreFallsBehind) {
  // Four times the room is sent while the store is shut, so the sender must block long before it
  // is done.
  constexpr std::size_t kSent = 4 * Recorder::kRoom;
  KeepingStore store;
  store.Shut();
  Recorder recorder(store);
  std::atomic<std::size_t> handed{0};
  std::thread sender([&] {
    for (std::size_t i = 0; i < kSent; ++i) {
      recorder.Record(outcome(std::to_string(i)));
      ++handed;
    }
  });
  // A count of one means the only sender is now blocked inside Record.
  ASSERT_TRUE(testsupport::Eventually([&] { return recorder.WaitingSenders() == 1; }));
  // The queue, and the batch the writer holds at the shut gate.
  EXPECT_LE(handed.load(), 2 * Recorder::kRoom);
  // The sender got at least a full queue in before it had to wait.
  EXPECT_GE(handed.load(), Recorder::kRoom);
  store.Open();
  sender.join();
  recorder.Finish();
  // Once the gate opens, every one of the 4 * kRoom outcomes is still written.
  EXPECT_EQ(store.Writes().size(), kSent);
}

// Finish may be called twice. After it, Record writes on the caller's own thread at once, so
// Writes shows the outcome without polling.
TEST(Recorder, AnOutcomeHandedOverAfterTheFinishIsRecordedByItsSender) {
  KeepingStore store;
  Recorder recorder(store);
  recorder.Finish();
  recorder.Finish();
  recorder.Record(outcome("https://late.example"));
  const auto writes = store.Writes();
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes[0].thread, std::this_thread::get_id());
}

}  // namespace
