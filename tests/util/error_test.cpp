/*
 * Checks util::Error and util::Expected: wrapped messages joined as "outer: inner", kinds found
 * anywhere along the cause chain, which constructors attach a stack trace (New, Wrap, WithTrace,
 * Traced; Plain does not), FromErrno's message and kind, and RVX_TRY_ASSIGN passing an error up
 * unchanged. The trace tests compare source file names, so they need a binary with the debug
 * information boost::stacktrace reads.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cerrno>

namespace {

// Always fails, giving passesOn an error to forward.
util::Expected<int> failsWith(util::Error err) { return util::Unexpected(std::move(err)); }

util::Expected<int> passesOn(util::Error err) {
  // On failure the macro returns the error from passesOn before value + 1 is reached.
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

// Kinds as a package names its own.
constexpr util::Kind kNotInitialized{"NotInitializedError"};
// Two separate kinds, so a test can show that Is matches one and not the other.
constexpr util::Kind kBadTopNumber{"BadTopNumberError"};

TEST(ErrorTest, WithTraceKeepsTextAndKind) {
  auto err = util::Error::WithTrace(util::Error::Plain("database is not initialized", kNotInitialized));
  EXPECT_EQ(err.Message(), "database is not initialized");
  EXPECT_TRUE(util::Is(err, kNotInitialized));
  EXPECT_NE(err.Trace(), nullptr);
}

TEST(ErrorTest, KindIsFoundThroughTheCauseChain) {
  // A three-deep chain: the kind given to the innermost New is still found from the outermost
  // error, while kinds absent from the chain, Kind::Generic included, are not.
  auto err = util::Error::Wrap(util::Error::Wrap(util::Error::New("n must be > 0", kBadTopNumber), "b"), "a");
  EXPECT_EQ(err.Message(), "a: b: n must be > 0");
  EXPECT_TRUE(util::Is(err, kBadTopNumber));
  EXPECT_FALSE(util::Is(err, kNotInitialized));
  EXPECT_FALSE(util::Is(err, util::Kind::Generic));
}

// Plain, unlike New, builds an error with no captured trace.
TEST(ErrorTest, PlainErrorHasNoTrace) { EXPECT_EQ(util::Error::Plain("can't find file x").Trace(), nullptr); }

TEST(ErrorTest, TryAssignReturnsTheErrorUnchanged) {
  auto result = passesOn(util::Error::New("boom"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "boom");
}

TEST(ErrorTest, TracedPassesAValueOnAndAnErrorUpWithATraceFromItsCaller) {
  // value_or(0) yielding 7 shows a value passes through Traced untouched.
  EXPECT_EQ(util::Traced(util::Expected<int>(7)).value_or(0), 7);

  const auto traced = util::Traced(util::Expected<int>(util::Unexpected(util::Error::Plain("gone", kNotInitialized))));
  ASSERT_FALSE(traced);
  EXPECT_EQ(traced.error().Message(), "gone");
  EXPECT_TRUE(util::Is(traced.error(), kNotInitialized));
  // The message stays "gone" and the kind is still found, while the original error becomes the
  // Cause and the trace is new.
  ASSERT_NE(traced.error().Cause(), nullptr);
  ASSERT_NE(traced.error().Trace(), nullptr);
  // The helper itself may stand first, inlined or not.
  const auto& trace = *traced.error().Trace();
  bool fromHere = false;
  // Only the first two frames are searched: when Traced is not inlined it can stand at index 0,
  // putting its caller in this file at index 1.
  for (std::size_t i = 0; i < std::min<std::size_t>(trace.size(), 2); ++i) {
    fromHere = fromHere || trace[i].source_file().find("error_test.cpp") != std::string::npos;
  }
  EXPECT_TRUE(fromHere);
}

TEST(ErrorTest, ErrnoErrorNamesTheOperation) {
  // The message is the given operation, a colon and the strerror text for ENOENT; the kind is
  // System.
  auto err = util::Error::FromErrno(ENOENT, "open /nowhere");
  EXPECT_EQ(err.Message(), "open /nowhere: No such file or directory");
  EXPECT_TRUE(util::Is(err, util::Kind::System));
}

TEST(ErrorTest, TraceSymbolisesToThisFile) {
  auto err = util::Error::New("x");
  ASSERT_NE(err.Trace(), nullptr);
  ASSERT_GT(err.Trace()->size(), 0u);
  // Frame 0 must lie in this file, so the trace starts at the caller of New and not inside the
  // error code.
  EXPECT_NE((*err.Trace())[0].source_file().find("error_test.cpp"), std::string::npos);
}

}  // namespace
