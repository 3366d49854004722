/*
 * Exercises the SQLite-backed alert queue. An alert is added once for several destinations. Each
 * destination then fetches its own due deliveries by time and marks them as retried, sent or
 * failed. A reopened queue over the same file must see exactly that state. The last test covers
 * the queue's other records: sites noted as down, warnings already given and a single optional
 * host fault value.
 */
#include "alerts/queue.hpp"

#include "support/tempdir.hpp"

#include <gtest/gtest.h>

namespace {

using alerts::Alert;
using alerts::Event;
using alerts::Queue;

// Every alert in these tests differs only by URL; the 523 comes back as alert.code below, showing
// the stored fields survive a round trip.
Alert down(std::string url) {
  return Alert{Event::Down, std::move(url), 1800000000, "refused", 523, "web1", "", false};
}

// Keeps the due order, since MarkRetry, MarkSent and MarkFailed take the ids of exactly the items
// a Due call returned.
std::vector<std::int64_t> ids(const std::vector<alerts::DueItem>& items) {
  std::vector<std::int64_t> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

// Each destination keeps its own delivery: one failing is tried again
// later while the other is done, and a queue opened anew (a restart) sees
// exactly what was left.
TEST(AlertQueue, DeliveriesSurviveReopeningAndEachDestinationKeepsItsOwn) {
  testsupport::TempDir dir;
  const std::string path = dir.File("q.sqlite");
  {
    auto q = Queue::Open(path);
    ASSERT_TRUE(q) << q.error().Message();
    ASSERT_TRUE(q->Add(down("https://a.example/"), {"mail", "webhook"}, 1000));
    ASSERT_TRUE(q->Add(down("https://b.example/"), {"mail", "webhook"}, 1000));
    // At 999, one below the 1000 passed to Add, nothing is due for mail yet.
    auto none = q->Due("mail", 999, 100);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto mail = q->Due("mail", 1000, 100);
    ASSERT_TRUE(mail);
    ASSERT_EQ(mail->size(), 2U);
    // Items come back in the order they were added: b, added second, is second.
    EXPECT_EQ((*mail)[1].alert.url, "https://b.example/");
    EXPECT_EQ((*mail)[1].alert.code, 523);
    // Records a first attempt at 1000 and puts both mail deliveries off until 3000, which NextDue
    // and the attempt count confirm after the reopen.
    ASSERT_TRUE(q->MarkRetry("mail", ids(*mail), "connection refused", 1000, 3000));
    auto hook = q->Due("webhook", 1000, 100);
    ASSERT_TRUE(hook);
    // Marking is per destination: this touches only the webhook rows and leaves the mail rows
    // retrying.
    ASSERT_TRUE(q->MarkSent("webhook", ids(*hook), 1000));
  }
  // The first queue has gone out of scope, so this open reads only what was written to the file.
  auto q = Queue::Open(path);
  ASSERT_TRUE(q);
  // Even far in the future no webhook delivery comes back, because a sent delivery is never due
  // again.
  auto hook = q->Due("webhook", 10000, 100);
  ASSERT_TRUE(hook);
  EXPECT_TRUE(hook->empty());
  auto next = q->NextDue("mail");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value_or(0), 3000);
  auto mail = q->Due("mail", 3000, 100);
  ASSERT_TRUE(mail);
  ASSERT_EQ(mail->size(), 2U);
  EXPECT_EQ((*mail)[0].attempts, 1);
  EXPECT_EQ((*mail)[0].firstAttempt.value_or(0), 1000);
  // A second attempt that ends as failed takes the deliveries out of the schedule, so NextDue has
  // no time left for mail.
  ASSERT_TRUE(q->MarkFailed("mail", ids(*mail), "connection refused", 3000));
  auto after = q->NextDue("mail");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());

  // Lists all four deliveries (two alerts times two destinations), finished ones included; the
  // first two rows pin down the listing's order.
  auto listed = q->List(0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4U);
  EXPECT_EQ((*listed)[0].alert.url, "https://b.example/");
  EXPECT_EQ((*listed)[0].destination, "mail");
  EXPECT_EQ((*listed)[0].state, "failed");
  EXPECT_EQ((*listed)[0].attempts, 2);
  EXPECT_EQ((*listed)[0].lastError, "connection refused");
  EXPECT_EQ((*listed)[1].state, "sent");
}

// Alerts of one run wait for the run's end (or their hold) so they leave as one digest.
TEST(AlertQueue, ReleaseMakesHeldAlertsDueButNotRetries) {
  testsupport::TempDir dir;
  auto q = Queue::Open(dir.File("q.sqlite"));
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Add(down("https://a.example/"), {"mail"}, 1000));
  // Alert a is now a retry due at 90000, and b is added with its time at 60000; Release(2000) must
  // pull only b forward and leave a's retry time alone.
  ASSERT_TRUE(q->MarkRetry("mail", {1}, "refused", 1000, 90000));
  ASSERT_TRUE(q->Add(down("https://b.example/"), {"mail"}, 60000));
  ASSERT_TRUE(q->Release(2000));
  auto due = q->Due("mail", 2000, 100);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1U);
  EXPECT_EQ((*due)[0].alert.url, "https://b.example/");
}

// Each check reads a value back through the same queue: a down site with its notice time, a
// warning keyed by URL, kind and number, and the optional host fault.
TEST(AlertQueue, RemembersWhatWasSaid) {
  testsupport::TempDir dir;
  auto q = Queue::Open(dir.File("q.sqlite"));
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->SetDown({"https://a.example/", 100, "refused", 523, 5000}));
  ASSERT_TRUE(q->Noticed("https://a.example/", 9000));
  auto down = q->DownSites();
  ASSERT_TRUE(down);
  ASSERT_EQ(down->size(), 1U);
  // Noticed overwrote the notice time with 9000.
  EXPECT_EQ((*down)[0].lastNotice, 9000);
  ASSERT_TRUE(q->ClearDown("https://a.example/"));
  down = q->DownSites();
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->empty());

  ASSERT_TRUE(q->Warned("https://a.example/", "soon", 777));
  // Only the same URL, kind and number match; the value_or defaults make a failed lookup fail each
  // expectation too.
  EXPECT_TRUE(q->WasWarned("https://a.example/", "soon", 777).value_or(false));
  EXPECT_FALSE(q->WasWarned("https://a.example/", "soon", 778).value_or(true));
  EXPECT_FALSE(q->WasWarned("https://a.example/", "expired", 777).value_or(true));

  ASSERT_TRUE(q->SetHostFault(42));
  // HostFault returns an optional inside the result, hence the two value_or calls.
  EXPECT_EQ(q->HostFault().value_or(std::nullopt).value_or(0), 42);
  ASSERT_TRUE(q->SetHostFault(std::nullopt));
  // Setting nullopt clears the stored value, not just hides it.
  EXPECT_FALSE(q->HostFault().value_or(1).has_value());
}

}  // namespace
