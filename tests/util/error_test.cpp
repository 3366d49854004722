#include "util/error.hpp"

#include <boost/stacktrace.hpp>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

util::Expected<int> failsWith(util::Error err) { return util::Unexpected(std::move(err)); }

util::Expected<int> passesOn(util::Error err) {
  RVX_TRY_ASSIGN(int value, failsWith(std::move(err)));
  return value + 1;
}

TEST(ErrorTest, WrapJoinsMessageAndCauseWithColon) {
  auto root = util::Error::New("connection refused");
  auto wrapped = util::Error::Wrap(root, "Post request to http://x failed");
  EXPECT_EQ(wrapped.Message(), "Post request to http://x failed: connection refused");
  EXPECT_EQ(wrapped.OwnMessage(), "Post request to http://x failed");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "connection refused");
  EXPECT_NE(wrapped.Trace(), nullptr);
}

TEST(ErrorTest, WithTraceKeepsTextAndKind) {
  auto err = util::Error::WithTrace(util::Error::Plain("database is not initialized", util::Kind::NotInitialized));
  EXPECT_EQ(err.Message(), "database is not initialized");
  EXPECT_TRUE(util::Is(err, util::Kind::NotInitialized));
  EXPECT_NE(err.Trace(), nullptr);
}

TEST(ErrorTest, KindIsFoundThroughTheCauseChain) {
  auto err = util::Error::Wrap(util::Error::Wrap(util::Error::New("n must be > 0", util::Kind::BadTopNumber), "b"), "a");
  EXPECT_EQ(err.Message(), "a: b: n must be > 0");
  EXPECT_TRUE(util::Is(err, util::Kind::BadTopNumber));
  EXPECT_FALSE(util::Is(err, util::Kind::NotInitialized));
}

TEST(ErrorTest, PlainErrorHasNoTrace) {
  EXPECT_EQ(util::Error::Plain("can't find file x").Trace(), nullptr);
}

TEST(ErrorTest, TryAssignReturnsTheErrorUnchanged) {
  auto result = passesOn(util::Error::New("boom"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "boom");
}

TEST(ErrorTest, ErrnoErrorNamesTheOperation) {
  auto err = util::Error::FromErrno(ENOENT, "open /nowhere");
  EXPECT_EQ(err.Message(), "open /nowhere: No such file or directory");
  EXPECT_TRUE(util::Is(err, util::Kind::System));
}

TEST(ErrorTest, TraceSymbolisesToThisFile) {
  auto err = util::Error::New("x");
  ASSERT_NE(err.Trace(), nullptr);
  ASSERT_GT(err.Trace()->size(), 0u);
  EXPECT_NE((*err.Trace())[0].source_file().find("error_test.cpp"), std::string::npos);
}

}  // namespace
