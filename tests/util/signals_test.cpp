/*
 * Checks that each live SignalQueue or stop-signal subscription gets every SIGTERM and SIGINT sent
 * to the process, that an ended or stopped one gets none, and that an unread queue keeps only its
 * first signal. A second queue, the witness, is read first so the test knows the signal was handed
 * out before checking the one under test.
 */
#include "util/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace {

using namespace std::chrono_literals;

// Before main, so no thread of this binary can take a stop signal itself.
[[maybe_unused]] const bool kBlocked = (util::BlockStopSignals(), true);

// A failed ASSERT here only returns from this helper, and the calling test goes on.
void sendToSelf(int sig) { ASSERT_EQ(::kill(::getpid(), sig), 0); }

TEST(SignalsTest, EverySubscriberGetsEverySignal) {
  util::SignalQueue daemon;
  util::SignalQueue run1;
  util::SignalQueue run2;
  for (int sig : {SIGTERM, SIGINT}) {
    sendToSelf(sig);
    EXPECT_EQ(daemon.WaitFor(10s), sig);
    EXPECT_EQ(run1.WaitFor(10s), sig);
    EXPECT_EQ(run2.WaitFor(10s), sig);
  }
}

TEST(SignalsTest, EndedSubscriptionIsNotCalledAgain) {
  std::atomic<int> calls = 0;
  util::SignalSubscription sub = util::SubscribeStopSignals([&](int) { ++calls; });
  util::SignalQueue witness;
  sendToSelf(SIGTERM);
  ASSERT_EQ(witness.WaitFor(10s), SIGTERM);
  EXPECT_EQ(calls, 1);

  sub.Unsubscribe();
  sendToSelf(SIGTERM);
  ASSERT_EQ(witness.WaitFor(10s), SIGTERM);
  EXPECT_EQ(calls, 1);
}

TEST(SignalsTest, QueueKeepsTheFirstUnreadSignalAndDropsLaterOnes) {
  util::SignalQueue slow;
  util::SignalQueue witness;
  sendToSelf(SIGTERM);
  ASSERT_EQ(witness.WaitFor(10s), SIGTERM);
  sendToSelf(SIGINT);
  ASSERT_EQ(witness.WaitFor(10s), SIGINT);

  // SIGINT came while SIGTERM was still unread, so it was dropped and the queue is left empty.
  EXPECT_EQ(slow.Wait(), SIGTERM);
  EXPECT_EQ(slow.WaitFor(50ms), std::nullopt);
}

TEST(SignalsTest, StoppedQueueMissesLaterSignals) {
  util::SignalQueue stopped;
  util::SignalQueue witness;
  stopped.Stop();
  sendToSelf(SIGINT);
  ASSERT_EQ(witness.WaitFor(10s), SIGINT);
  EXPECT_EQ(stopped.WaitFor(50ms), std::nullopt);
}

TEST(SignalsDeathTest, SignalWithoutSubscriberEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child has no subscriber, so the signal ends it, and pause keeps it alive until then.
  EXPECT_EXIT(
      {
        sendToSelf(SIGTERM);
        ::pause();
      },
      testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
