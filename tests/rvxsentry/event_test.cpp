#include "rvxsentry/event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace {

using Json = nlohmann::json;

// Each layer of the chain arises in its own function, so each trace ends there.
[[gnu::noinline]] util::Error rootCause() {
  auto err = util::Error::New("connection refused", util::Kind::Timeout);
  asm volatile("" ::: "memory");  // keeps this frame: no tail call into New
  return err;
}

[[gnu::noinline]] util::Error middleLayer() {
  auto err = util::Error::Wrap(rootCause(), "Post request to http://x failed");
  asm volatile("" ::: "memory");
  return err;
}

[[gnu::noinline]] util::Error outerLayer() {
  auto err = util::Error::Wrap(middleLayer(), "send report");
  asm volatile("" ::: "memory");
  return err;
}

// exception.values of an event for `err`.
Json exceptionValues(const util::Error& err) {
  const rvxsentry::PendingEvent event{rvxsentry::NewEventId(), std::chrono::system_clock::now(), err, nullptr, nullptr};
  return Json::parse(rvxsentry::EventPayload(event, ""))["exception"]["values"];
}

// True when `text` has the shape of `pattern`: 'd' is a digit, 'h' a
// lower-case hex digit, '*' one or more lower-case hex digits, others literal.
bool shaped(std::string_view text, std::string_view pattern) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::size_t t = 0;
  for (char p : pattern) {
    if (p == '*') {
      if (t >= text.size() || !hex(text[t])) return false;
      while (t < text.size() && hex(text[t])) ++t;
      continue;
    }
    if (t >= text.size()) return false;
    const char c = text[t++];
    if (p == 'd' ? !(c >= '0' && c <= '9') : p == 'h' ? !hex(c) : c != p) return false;
  }
  return t == text.size();
}

// The index of the last frame whose function mentions `name`, or -1.
int frameOf(const Json& stacktrace, const std::string& name) {
  const Json& frames = stacktrace["frames"];
  for (int i = static_cast<int>(frames.size()) - 1; i >= 0; --i) {
    if (frames[i].value("function", "").find(name) != std::string::npos) return i;
  }
  return -1;
}

TEST(EventTest, CauseChainIsListedRootFirstAndLinkedToItsWrapper) {
  const Json values = exceptionValues(outerLayer());
  ASSERT_EQ(values.size(), 3u);

  EXPECT_EQ(values[0]["value"], "connection refused");
  EXPECT_EQ(values[1]["value"], "Post request to http://x failed");
  EXPECT_EQ(values[2]["value"], "send report");
  for (const auto& v : values) EXPECT_EQ(v["type"], "TimeoutError");

  // The captured error is exception 0; each cause points at the error wrapping it.
  EXPECT_EQ(values[2]["mechanism"]["exception_id"], 0);
  EXPECT_FALSE(values[2]["mechanism"].contains("parent_id"));
  EXPECT_EQ(values[1]["mechanism"]["exception_id"], 1);
  EXPECT_EQ(values[1]["mechanism"]["parent_id"], 0);
  EXPECT_EQ(values[0]["mechanism"]["exception_id"], 2);
  EXPECT_EQ(values[0]["mechanism"]["parent_id"], 1);
  for (const auto& v : values) EXPECT_TRUE(v["mechanism"].contains("type"));
}

TEST(EventTest, EachLayerCarriesTheTraceWhereItAroseOldestFrameFirst) {
  const Json values = exceptionValues(outerLayer());
  ASSERT_EQ(values.size(), 3u);
  const char* arose[] = {"rootCause", "middleLayer", "outerLayer"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(arose[i]);
    ASSERT_TRUE(values[i].contains("stacktrace"));
    const Json& st = values[i]["stacktrace"];
    const int at = frameOf(st, arose[i]);
    ASSERT_GE(at, 0) << st.dump(1);
    // Oldest first: the test body calls the layer, so it comes before it, and
    // the layer's frame is at the young end of the list.
    const int caller = frameOf(st, "TestBody");
    ASSERT_GE(caller, 0);
    EXPECT_LT(caller, at);
    EXPECT_GE(at, static_cast<int>(st["frames"].size()) - 3);

    const Json& frame = st["frames"][at];
    EXPECT_TRUE(frame.value("filename", "").ends_with("event_test.cpp")) << frame.dump();
    EXPECT_GT(frame.value("lineno", 0), 0);
    for (const auto& f : st["frames"]) {
      EXPECT_TRUE(shaped(f["instruction_addr"].get<std::string>(), "0x*")) << f;
    }
  }
  // A deeper layer's trace is not the same as its wrapper's.
  EXPECT_EQ(frameOf(values[2]["stacktrace"], "rootCause"), -1);
}

TEST(EventTest, LayerWithoutTraceHasNoStacktrace) {
  const Json values =
      exceptionValues(util::Error::Plain("database is not initialized", util::Kind{"NotInitializedError"}));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["type"], "NotInitializedError");
  EXPECT_EQ(values[0]["value"], "database is not initialized");
  EXPECT_FALSE(values[0].contains("stacktrace"));
  EXPECT_EQ(values[0]["mechanism"]["exception_id"], 0);
}

TEST(EventTest, PayloadCarriesScopeReleaseAndRequiredFields) {
  auto scope = std::make_shared<rvxsentry::Scope>();
  scope->tags = {{"Project", "rvxkit"}, {"Version", "1.2.3\n"}};
  scope->userId = "ID-1000010000";
  rvxsentry::PendingEvent event{rvxsentry::NewEventId(), std::chrono::system_clock::now(), util::Error::New("boom"),
                                nullptr, scope};
  const Json payload = Json::parse(rvxsentry::EventPayload(event, "1.2.3\n"));
  EXPECT_EQ(payload["event_id"], event.eventId);
  EXPECT_EQ(payload["level"], "error");
  EXPECT_EQ(payload["platform"], "native");
  EXPECT_EQ(payload["release"], "1.2.3\n");
  EXPECT_EQ(payload["tags"]["Version"], "1.2.3\n");
  EXPECT_EQ(payload["user"]["id"], "ID-1000010000");
  EXPECT_TRUE(shaped(payload["timestamp"].get<std::string>(), "dddd-dd-ddTdd:dd:dd.dddZ")) << payload["timestamp"];
}

TEST(EventTest, EnvelopeIsHeaderItemHeaderAndPayloadOfTheStatedLength) {
  const auto dsn = rvxsentry::ParseDsn("https://0123456789abcdef0123456789abcdef@host/42");
  ASSERT_TRUE(dsn.has_value());
  rvxsentry::PendingEvent event{rvxsentry::NewEventId(), std::chrono::system_clock::now(),
                                util::Error::New("line one\nline two \xff"), nullptr, nullptr};
  const std::string payload = rvxsentry::EventPayload(event, "");
  const std::string envelope = rvxsentry::Envelope(event, payload, *dsn, std::chrono::system_clock::now());

  const auto first = envelope.find('\n');
  const auto second = envelope.find('\n', first + 1);
  const Json header = Json::parse(envelope.substr(0, first));
  const Json item = Json::parse(envelope.substr(first + 1, second - first - 1));
  EXPECT_EQ(header["event_id"], event.eventId);
  EXPECT_EQ(header["dsn"], dsn->text);
  EXPECT_TRUE(header.contains("sent_at"));
  EXPECT_EQ(item["type"], "event");
  const std::size_t length = item["length"];
  ASSERT_EQ(envelope.size(), second + 1 + length + 1);
  EXPECT_EQ(envelope.back(), '\n');
  // Invalid UTF-8 in an error text is replaced, not a reason to lose the event.
  const Json body = Json::parse(envelope.substr(second + 1, length));
  EXPECT_EQ(body["exception"]["values"][0]["value"].get<std::string>().substr(0, 18), "line one\nline two ");
  EXPECT_FALSE(body.contains("release"));
}

TEST(EventTest, EventIdsAreRandomVersion4Uuids) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = rvxsentry::NewEventId();
    ASSERT_TRUE(shaped(id, "hhhhhhhhhhhh4hhhhhhhhhhhhhhhhhhh")) << id;
    ASSERT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
