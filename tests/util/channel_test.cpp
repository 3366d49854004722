/*
 * Exercises util::Channel, a bounded queue shared by threads: Send waits while it is full and
 * returns false once it is closed, while Receive returns std::nullopt once it is closed and empty,
 * or, in its stop_token form, when a stop is requested. The tests cover ordering through a
 * one-slot channel, a blocked sender freed by Close, stop handling, and a many-to-many run that
 * hangs if a wake-up is lost.
 */
#include "util/channel.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ValuesComeOutInOrderAndCloseDrainsFirst) {
  // Capacity 1 makes the sender wait on every value, so order is checked across each hand-off
  // rather than from a filled buffer.
  util::Channel<std::string> ch(1);
  std::thread sender([&] {
    for (const char* v : {"a", "b", "c"}) EXPECT_TRUE(ch.Send(v));
    ch.Close();
  });
  std::vector<std::string> got;
  while (auto v = ch.Receive()) got.push_back(*v);
  sender.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(ch.Send("late"));
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, SenderWaitsWhileFullUntilCloseReleasesIt) {
  util::Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  // Starting at true means the later EXPECT_FALSE shows that Send really returned false, not that
  // the thread never assigned.
  bool second = true;
  EXPECT_EQ(ch.WaitingSenders(), 0u);
  std::thread blocked([&] { second = ch.Send(2); });
  // Waits until the thread is parked inside Send; closing earlier would only test a Send on an
  // already closed channel.
  ASSERT_TRUE(testsupport::Eventually([&] { return ch.WaitingSenders() == 1; }));
  ch.Close();
  blocked.join();
  EXPECT_EQ(ch.WaitingSenders(), 0u);
  EXPECT_FALSE(second);
  // The value accepted before Close is still delivered after it; only then does Receive report the
  // channel closed.
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, ReceiveGivesUpOnStop) {
  util::Channel<int> ch(1);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(ch.Receive(stop.get_token()), std::nullopt);
  stopper.join();

  // A stop wins over a value that is ready; the value stays for others.
  ASSERT_TRUE(ch.Send(7));
  // The token is already stopped, so Receive returns std::nullopt at once even with 7 queued, and
  // 7 stays in the channel.
  EXPECT_EQ(ch.Receive(stop.get_token()), std::nullopt);
  std::stop_source fresh;
  EXPECT_EQ(ch.Receive(fresh.get_token()), 7);
  ch.Close();
  EXPECT_EQ(ch.Receive(fresh.get_token()), std::nullopt);
}

TEST(ChannelTest, ManySendersAndReceiversPassEveryValueOnceWithARefillMark) {
  // One waiter is woken per value, and senders only at the low mark: a lost
  // wake-up would leave this test hanging with values in the channel.
  constexpr int kSenders = 3;
  constexpr int kPerSender = 2000;
  // Even-numbered receivers use plain Receive and odd ones the token form, so both waiting paths
  // take part; the token of never is never stopped.
  util::Channel<int> ch(8, 2);
  std::vector<std::vector<int>> got(4);
  std::stop_source never;
  {
    std::vector<std::jthread> receivers;
    for (std::size_t r = 0; r < got.size(); ++r) {
      receivers.emplace_back([&, r] {
        for (;;) {
          auto v = r % 2 == 0 ? ch.Receive() : ch.Receive(never.get_token());
          if (!v) return;
          got[r].push_back(*v);
        }
      });
    }
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
          for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(ch.Send(s * kPerSender + i));
        });
      }
    }
    ch.Close();
  }
  std::vector<int> all;
  for (const auto& part : got) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kSenders * kPerSender));
  // Sender s sends s*2000 to s*2000+1999, so together the values are 0 to 5999 without gaps; after
  // sorting, all[i] == i for each i means each one arrived exactly once.
  for (int i = 0; i < kSenders * kPerSender; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
}

}  // namespace
