/*
 * Tests util::Post against a local StatsReceiver, whose reply is chosen by the answer query
 * parameter: the final status and head fields, headOnly returning at the end of the head while a
 * full request waits for a body until stopped, and a timeout reported as Kind::Timeout.
 */
#include "util/httppost.hpp"

#include "support/eventually.hpp"
#include "support/stats_receiver.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>

namespace util {
namespace {

using namespace std::chrono_literals;
using testsupport::StatsReceiver;

// A fixed JSON body, one extra header and a 30 s timeout; the "?answer=" value picks the
// receiver's reply.
PostRequest requestTo(const StatsReceiver& receiver, const std::string& answer) {
  PostRequest request;
  request.url = receiver.Url() + "?answer=" + answer;
  request.contentType = "application/json";
  request.body = "{}";
  request.headers = {"X-Probe: 1"};
  request.timeout = 30s;
  return request;
}

TEST(PostTest, AnswersWithTheFinalStatusAndHeadFields) {
  StatsReceiver receiver("200", 0);
  ASSERT_TRUE(receiver.Started());

  const auto answer = Post(requestTo(receiver, "201"));

  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->code, 201);
  // status is the code followed by the reason phrase.
  EXPECT_EQ(answer->status, "201 Created");
  EXPECT_EQ(answer->Field("content-type"), "text/plain");
  // Field gives std::nullopt for a header that is absent.
  EXPECT_EQ(answer->Field("X-Missing"), std::nullopt);
  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Body, "{}");
  EXPECT_EQ(StatsReceiver::Header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(StatsReceiver::Header(requests[0], "X-Probe"), "1");
  // The receiver saw no Expect value on the request.
  EXPECT_EQ(StatsReceiver::Header(requests[0], "Expect"), "");
}

TEST(PostTest, HeadOnlyEndsAtTheHeadWhileAWholeAnswerWaitsForItsBody) {
  StatsReceiver receiver("200", 0);
  ASSERT_TRUE(receiver.Started());
  auto request = requestTo(receiver, "headonly");
  // With headOnly set, Post returns as soon as the head is complete, without waiting for the body.
  request.headOnly = true;

  const auto head = Post(request);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->code, 200);

  // The body promised never comes: only a stop ends the wait.
  request.headOnly = false;
  std::stop_source stop;
  auto whole = std::async(std::launch::async, [&] { return Post(request, stop.get_token()); });
  // Waiting until the receiver holds the second request ensures the stop comes while Post waits
  // for the body, not before it connects.
  ASSERT_TRUE(testsupport::Eventually([&] { return receiver.Requests().size() == 2; }));
  // A zero wait still timing out shows Post is blocked at this point.
  EXPECT_EQ(whole.wait_for(0s), std::future_status::timeout);
  stop.request_stop();
  const auto stopped = whole.get();
  ASSERT_FALSE(stopped);
  // A stopped request fails with exactly "stopped" as its message.
  EXPECT_EQ(stopped.error().Message(), "stopped");
}

TEST(PostTest, TimeOutIsATimeoutError) {
  StatsReceiver receiver("silent", 0);
  ASSERT_TRUE(receiver.Started());
  auto request = requestTo(receiver, "silent");
  // Against the silent receiver only the 200 ms timeout can end the request.
  request.timeout = 200ms;

  const auto answer = Post(request);

  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), Kind::Timeout)) << answer.error().Message();
}

}  // namespace
}  // namespace util
