/*
 * Tests a task counter: Add raises it, Done lowers it, and Wait or WaitFor return once it is zero,
 * with WaitFor's result telling whether that happened in time.
 */
#include "util/waitgroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitReturnsOnceEveryTaskIsDone) {
  util::WaitGroup group;
  std::atomic<int> finished = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    group.Add();
    threads.emplace_back([&] {
      ++finished;
      group.Done();
    });
  }
  group.Wait();
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(group.Count(), 0);
  // Wait can return before each lambda has finished, so the threads still have to be joined.
  for (auto& t : threads) t.join();
}

TEST(WaitGroupTest, WaitForTimesOutWhileATaskRuns) {
  util::WaitGroup group;
  EXPECT_TRUE(group.WaitFor(0ms));
  group.Add(2);
  group.Done();
  // One task is still counted, so this times out.
  EXPECT_FALSE(group.WaitFor(20ms));
  group.Done();
  EXPECT_TRUE(group.WaitFor(0ms));
}

TEST(WaitGroupDeathTest, NegativeCountAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  util::WaitGroup group;
  EXPECT_DEATH(group.Done(), "negative count");
}

}  // namespace
