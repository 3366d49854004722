/*
 * Tests rvxsentry::Client against a local SentryReceiver, which records each HTTP request it gets
 * as JSON: path, auth, envelope header, status, an error field, and the event read with EventOf.
 * Each test builds a client from optionsFor(receiver), captures errors, then calls Flush to wait
 * for the client's sender before reading the recorded requests and the GetStats counters. Stalled
 * and rejecting receivers, a closed port, a manual clock and a bad DSN show how the client behaves
 * on queue overflow, time-outs, refused connections, rate limits and disabled reporting.
 */
#include "rvxsentry/client.hpp"

#include "rvxsentry/sentry.hpp"
#include "rvxsentry/setup.hpp"
#include "support/manualclock.hpp"
#include "support/sentry_receiver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using testsupport::EventOf;
using testsupport::kDeliveryWait;
using testsupport::SentryReceiver;
using testsupport::SentryReceiverOptions;

// The release "1.2.3" set here is what PostsOneEnvelopePerErrorWithAuthAndScope expects to find in
// the event.
rvxsentry::ClientOptions optionsFor(const SentryReceiver& receiver) {
  rvxsentry::ClientOptions options;
  options.dsn = receiver.Dsn();
  options.release = "1.2.3";
  return options;
}

// Every request well formed, and the events in them.
std::vector<Json> eventsOf(const std::vector<Json>& requests) {
  std::vector<Json> events;
  for (const auto& r : requests) {
    // A non-null error marks a request the receiver could not read. EXPECT, not ASSERT, is used so
    // that every request is still checked and counted.
    EXPECT_TRUE(r["error"].is_null()) << r["error"];
    events.push_back(EventOf(r));
  }
  return events;
}

// noinline and the empty asm with a memory clobber keep each of these three functions as a real
// frame. Without them the captured trace could lose readConfig, loadSettings or startCommand,
// which ThreeLevelCauseChainArrivesRootFirstWithParentLinks looks for by name.
[[gnu::noinline]] util::Error readConfig() {
  auto err = util::Error::New("can't open file", util::Kind::System);
  asm volatile("" ::: "memory");
  return err;
}
[[gnu::noinline]] util::Error loadSettings() {
  // Each Wrap adds one layer. startCommand therefore yields a three-layer chain whose root is the
  // System error from readConfig.
  auto err = util::Error::Wrap(readConfig(), "Error check config");
  asm volatile("" ::: "memory");
  return err;
}
[[gnu::noinline]] util::Error startCommand() {
  auto err = util::Error::Wrap(loadSettings(), "start failed");
  asm volatile("" ::: "memory");
  return err;
}

// These auth and path values hold only if the receiver's DSN names project 42 with this public
// key. The tags and user set on the client must appear in the single event.
TEST(ClientTest, PostsOneEnvelopePerErrorWithAuthAndScope) {
  SentryReceiver receiver;
  ASSERT_TRUE(receiver.Running());
  rvxsentry::Client client(optionsFor(receiver));
  ASSERT_TRUE(client.Enabled());
  client.SetTag("Project", "rvxkit");
  client.SetTag("Architecture", "x86_64");
  client.SetUser("ID-1000010000");

  client.Capture(util::Error::New("boom"));
  ASSERT_TRUE(client.Flush(kDeliveryWait));

  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& r = requests[0];
  ASSERT_TRUE(r["error"].is_null()) << r["error"];
  EXPECT_EQ(r["path"], "/api/42/envelope/");
  EXPECT_EQ(r["auth"]["sentry_version"], "7");
  EXPECT_EQ(r["auth"]["sentry_key"], "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(r["auth"]["sentry_client"].get<std::string>().starts_with("rvxkit.rvxsentry/"));
  EXPECT_EQ(r["header"]["dsn"], receiver.Dsn());

  const Json event = EventOf(r);
  EXPECT_EQ(event["event_id"], r["header"]["event_id"]);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["release"], "1.2.3");
  EXPECT_EQ(event["tags"], (Json{{"Project", "rvxkit"}, {"Architecture", "x86_64"}}));
  EXPECT_EQ(event["user"]["id"], "ID-1000010000");
  ASSERT_EQ(event["exception"]["values"].size(), 1u);
  EXPECT_EQ(event["exception"]["values"][0]["type"], "Error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "boom");
  EXPECT_TRUE(event["exception"]["values"][0].contains("stacktrace"));

  // queued counts accepted captures, not the current queue length: it stays at 1 after the event
  // has been sent.
  const auto stats = client.GetStats();
  EXPECT_EQ(stats.queued, 1u);
  EXPECT_EQ(stats.sent, 1u);
}

TEST(ClientTest, ThreeLevelCauseChainArrivesRootFirstWithParentLinks) {
  SentryReceiver receiver;
  ASSERT_TRUE(receiver.Running());
  rvxsentry::Client client(optionsFor(receiver));
  client.Capture(startCommand());
  ASSERT_TRUE(client.Flush(kDeliveryWait));

  const auto events = eventsOf(receiver.Requests());
  ASSERT_EQ(events.size(), 1u);
  const Json& values = events[0]["exception"]["values"];
  ASSERT_EQ(values.size(), 3u);
  const char* texts[] = {"can't open file", "Error check config", "start failed"};
  const char* functions[] = {"readConfig", "loadSettings", "startCommand"};
  // Values are root first, so exception_id is 2 - i. For i = 0 ("can't open file") the id is 2
  // with parent 1; for i = 1 it is id 1 with parent 0; for i = 2 ("start failed") it is id 0 with
  // no parent. Every layer reports SystemError because the wrappers take the root's kind.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(values[i]["type"], "SystemError");
    EXPECT_EQ(values[i]["value"], texts[i]);
    EXPECT_EQ(values[i]["mechanism"]["exception_id"], 2 - i);
    if (i < 2) {
      EXPECT_EQ(values[i]["mechanism"]["parent_id"], 1 - i);
    } else {
      EXPECT_FALSE(values[i]["mechanism"].contains("parent_id"));
    }
    const Json& frames = values[i]["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    bool found = false;
    for (const auto& f : frames) {
      // A substring match is used because a frame's function name may carry more than the bare
      // name.
      if (f.value("function", "").find(functions[i]) != std::string::npos) {
        found = true;
        EXPECT_TRUE(f.value("filename", "").ends_with("client_test.cpp"));
        EXPECT_GT(f.value("lineno", 0), 0);
      }
    }
    EXPECT_TRUE(found) << frames.dump(1);
  }
}

// Capture(std::nullopt) is not ignored: it yields one error-level event with a fixed text.
TEST(ClientTest, CaptureWithoutAnErrorStillSendsOneEventSayingSo) {
  SentryReceiver receiver;
  ASSERT_TRUE(receiver.Running());
  rvxsentry::Client client(optionsFor(receiver));
  client.Capture(std::nullopt);
  ASSERT_TRUE(client.Flush(kDeliveryWait));

  const auto events = eventsOf(receiver.Requests());
  ASSERT_EQ(events.size(), 1u);
  const Json& values = events[0]["exception"]["values"];
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["value"], "capture was called without an error");
  EXPECT_EQ(events[0]["level"], "error");
}

TEST(ClientTest, ThirtyTwoThreadsCapturingAtOnceAllArrive) {
  SentryReceiver receiver;
  ASSERT_TRUE(receiver.Running());
  rvxsentry::Client client(optionsFor(receiver));
  constexpr int kThreads = 32;
  // The barrier releases all 32 threads at once, so their captures race on the client's queue.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value, so each thread keeps its own number while the loop goes on.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      client.Capture(util::Error::New("worker " + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(client.Flush(kDeliveryWait));

  // The default queue holds more than 32 events, so none is dropped.
  const auto events = eventsOf(receiver.Requests());
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads));
  std::set<std::string> texts;
  std::set<std::string> ids;
  for (const auto& e : events) {
    texts.insert(e["exception"]["values"][0]["value"].get<std::string>());
    ids.insert(e["event_id"].get<std::string>());
  }
  // 32 distinct texts show that no capture was lost or sent twice. 32 distinct ids show that each
  // event got its own event_id.
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
  const auto stats = client.GetStats();
  EXPECT_EQ(stats.queued, static_cast<std::uint64_t>(kThreads));
  EXPECT_EQ(stats.sent, static_cast<std::uint64_t>(kThreads));
  EXPECT_EQ(stats.droppedQueueFull, 0u);
}

TEST(ClientTest, CapturesBeyondTheQueueAreDroppedAndCounted) {
  SentryReceiverOptions stalled;
  stalled.stall = true;
  SentryReceiver receiver(stalled);
  ASSERT_TRUE(receiver.Running());
  auto options = optionsFor(receiver);
  // With a stalled receiver the sender never finishes, so at most 4 + 1 = 5 captures can be
  // accepted and at least 27 are refused.
  options.queueCapacity = 4;
  rvxsentry::Client client(options);
  constexpr int kThreads = 32;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      client.Capture(util::Error::New("flood"));
    });
  }
  for (auto& t : threads) t.join();

  // The sender holds at most one event (stuck on the stalled receiver), the
  // queue four; every other capture is refused and counted.
  const auto stats = client.GetStats();
  // Each capture is counted exactly once, either as queued or as droppedQueueFull.
  EXPECT_EQ(stats.queued + stats.droppedQueueFull, static_cast<std::uint64_t>(kThreads));
  EXPECT_LE(stats.queued, 5u);
  EXPECT_GE(stats.droppedQueueFull, static_cast<std::uint64_t>(kThreads - 5));
}

TEST(ClientTest, FlushIsBoundedWhenTheReceiverNeverAnswers) {
  SentryReceiverOptions stalled;
  stalled.stall = true;
  SentryReceiver receiver(stalled);
  ASSERT_TRUE(receiver.Running());
  // The client is held in a unique_ptr so that reset() can time its destruction on its own.
  auto client = std::make_unique<rvxsentry::Client>(optionsFor(receiver));
  client->Capture(util::Error::New("stuck"));

  const auto started = std::chrono::steady_clock::now();
  // Flush returns false when the wait runs out with the event still unsent. The 7 s bound leaves
  // slack for scheduling.
  EXPECT_FALSE(client->Flush(5s));
  const auto flushed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(flushed, 5s);
  EXPECT_LT(flushed, 7s);

  // Ending the client cuts the stalled transfer short instead of waiting for
  // its own time-out.
  const auto stopping = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
}

TEST(ClientTest, FlushReturnsWhenTheServiceIsUnreachable) {
  // A loopback port nobody listens on: bind one, note it, close it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in bind lets the system pick a free port. getsockname then reads back which port it
  // chose.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);

  rvxsentry::ClientOptions options;
  options.dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/42";
  rvxsentry::Client client(options);
  client.Capture(util::Error::New("nobody listens"));
  // A refused connection still ends the delivery, so Flush reports true and the event counts as
  // failed, not pending.
  EXPECT_TRUE(client.Flush(kDeliveryWait));
  EXPECT_EQ(client.GetStats().failed, 1u);
}

struct LimitCase {
  const char* name;
  int status;
  std::vector<std::string> headers;
  // limitsErrors says whether this answer should stop error events, rather than only transactions.
  bool limitsErrors;
};

TEST(ClientTest, RateLimitedAnswersDropEventsWhileTheLimitLasts) {
  const LimitCase cases[] = {
      {"429 with Retry-After", 429, {"Retry-After: 60"}, true},
      {"bare 429", 429, {}, true},
      {"429 with X-Sentry-Rate-Limits for errors",
       429,
       {"Retry-After: 60", "X-Sentry-Rate-Limits: 60:error:organization"},
       true},
      {"200 announcing a limit for all", 200, {"X-Sentry-Rate-Limits: 60::organization"}, true},
      {"429 limiting only transactions", 429, {"Retry-After: 60", "X-Sentry-Rate-Limits: 60:transaction:key"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SentryReceiverOptions opts;
    // The receiver rejects only its first request, with the case's status and headers. Later
    // requests are answered normally.
    opts.reject = 1;
    opts.rejectStatus = c.status;
    opts.rejectHeaders = c.headers;
    SentryReceiver receiver(opts);
    ASSERT_TRUE(receiver.Running());
    rvxsentry::Client client(optionsFor(receiver));

    client.Capture(util::Error::New("first"));
    ASSERT_TRUE(client.Flush(kDeliveryWait));
    client.Capture(util::Error::New("second"));
    client.Capture(util::Error::New("third"));
    ASSERT_TRUE(client.Flush(kDeliveryWait));

    const auto requests = receiver.Requests();
    const auto stats = client.GetStats();
    if (c.limitsErrors) {
      EXPECT_EQ(requests.size(), 1u);
      // For a 429, the rejected first event also counts as rate limited, so the drop count is 1 +
      // 2 = 3. For the 200 case the first event was accepted and only the next two are dropped.
      // Either way only one request reaches the receiver.
      EXPECT_EQ(stats.droppedRateLimited, c.status == 429 ? 3u : 2u);
    } else {
      EXPECT_EQ(requests.size(), 3u);
      // With a transaction-only limit the events keep flowing. All three requests arrive, and the
      // first one is rejected, so sent is 2.
      EXPECT_EQ(stats.sent, 2u);
    }
  }
}

TEST(ClientTest, EventsFlowAgainOnceTheLimitHasPassed) {
  SentryReceiverOptions opts;
  opts.reject = 1;
  // Retry-After: 1 limits sending for one second on the client's clock.
  opts.rejectHeaders = {"Retry-After: 1"};
  SentryReceiver receiver(opts);
  ASSERT_TRUE(receiver.Running());
  testsupport::ManualClock clock(std::chrono::system_clock::now());
  auto options = optionsFor(receiver);
  options.clock = &clock;
  rvxsentry::Client client(options);
  client.Capture(util::Error::New("rejected"));
  ASSERT_TRUE(client.Flush(kDeliveryWait));
  client.Capture(util::Error::New("dropped"));
  ASSERT_TRUE(client.Flush(kDeliveryWait));
  // The manual clock is advanced instead of sleeping. 1500 ms passes the 1 s limit, so "delivered"
  // is sent while "dropped" never reached the receiver.
  clock.Advance(1500ms);
  client.Capture(util::Error::New("delivered"));
  ASSERT_TRUE(client.Flush(kDeliveryWait));

  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["status"], 429);
  EXPECT_EQ(EventOf(requests[1])["exception"]["values"][0]["value"], "delivered");
  EXPECT_EQ(requests[1]["status"], 200);
  // Events are stamped by the client's clock.
  EXPECT_EQ(EventOf(requests[1])["timestamp"], rvxsentry::FormatTimestamp(clock.Now()));
}

TEST(ClientTest, UnparsableDsnTurnsReportingOff) {
  rvxsentry::ClientOptions options;
  // "not-a-key" is not a 32-digit hex key, so ParseDsn fails and the client stays disabled.
  options.dsn = "https://not-a-key@host/42";
  rvxsentry::Client client(options);
  EXPECT_FALSE(client.Enabled());
  client.SetTag("Project", "rvxkit");
  client.Capture(util::Error::New("nowhere to go"));
  client.Capture(std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  // A disabled client has nothing to wait for. Flush returns true at once, and every counter stays
  // zero.
  EXPECT_TRUE(client.Flush(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  const auto stats = client.GetStats();
  EXPECT_EQ(stats.queued + stats.sent + stats.failed + stats.droppedQueueFull, 0u);
}

TEST(ClientTest, ProcessWideCaptureBeforeSetUpDoesNothing) {
  // This clears any process-wide client another test may have set. Capture, Flush and SendError
  // must then act as no-ops, and Flush returns true.
  rvxsentry::SetCurrentClient(nullptr);
  rvxsentry::Capture(util::Error::New("too early"));
  rvxsentry::Capture(std::nullopt);
  EXPECT_TRUE(rvxsentry::Flush(1s));
  rvxsentry::SendError(util::Error::New("too early"));
  EXPECT_EQ(rvxsentry::CurrentClient(), nullptr);
}

}  // namespace
