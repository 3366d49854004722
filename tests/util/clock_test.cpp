#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace util {
namespace {

TEST(LogStampTest, LocalDateAndTimeWithEveryFieldPadded) {
  // Each test case runs in a process of its own, so the zone set here stays here.
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  EXPECT_EQ(LogStamp(std::chrono::system_clock::from_time_t(0)), "1970/01/01 05:30:00");
  EXPECT_EQ(LogStamp(std::chrono::system_clock::from_time_t(1709251199) + std::chrono::milliseconds(999)),
            "2024/03/01 05:29:59");
}

}  // namespace
}  // namespace util
