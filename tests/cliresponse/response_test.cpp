/*
 * Tests the CLI response envelope. The constructors put the value under the kind's key beside
 * result, context and a timestamp, and MarshalJSON writes one object with its keys in byte order
 * and its strings escaped for embedding in HTML. A record brings its own writer, so the members
 * inside it keep their order. withoutTimestamp checks and masks the single timestamp, so each case
 * can compare the whole text.
 */
#include "cliresponse/response.hpp"

#include "support/clitext.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>

namespace {

using cliresponse::CliResponse;
using cliresponse::Record;
using cliresponse::ResponseKind;

// A record of the caller's package, found by RecordOf through its type.
struct Limits {
  std::int64_t top = 0;
  std::string email;
};

void WriteJSON(util::json::Writer& writer, const Limits& limits) {
  // Members are written top then email, and the expected text keeps that order.
  writer.BeginObject().Key("top").Int(limits.top).Key("email").String(limits.email).EndObject();
}

// The envelope's text with the timestamp's digits replaced by T, after
// checking that they are the current time.
std::string withoutTimestamp(const CliResponse& envelope) {
  const std::time_t before = std::time(nullptr);
  const std::string json = envelope.MarshalJSON();
  std::vector<long long> seen;
  // Replaces each timestamp's digits by T and collects the values found into seen.
  std::string masked = testsupport::MaskTimestamps(json, &seen);
  EXPECT_EQ(seen.size(), 1u) << json;
  for (long long seconds : seen) {
    // The timestamp may not be later than a time read before marshalling, so it is fixed when the
    // envelope is built. Sixty seconds of slack allows for a slow run.
    EXPECT_LE(seconds, before);
    EXPECT_GE(seconds, before - 60);
  }
  return masked;
}

TEST(Envelope, MembersAreWrittenInKeyOrderWithTheTimestampQuoted) {
  struct Case {
    const char* name;
    std::function<CliResponse()> build;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"status", [] { return cliresponse::NewSuccessResponse(ResponseKind::StatusResponse, "started", {}); },
       R"({"context":{},"result":"success","status":"started","timestamp":"T"})"},
      {"config sorts before context",
       [] { return cliresponse::NewSuccessResponse(ResponseKind::ConfigResponse, "Config changed", {}); },
       R"({"config":"Config changed","context":{},"result":"success","timestamp":"T"})"},
      {"email", [] { return cliresponse::NewSuccessResponse(ResponseKind::EmailResponse, "", {}); },
       R"({"context":{},"email":"","result":"success","timestamp":"T"})"},
      {"report record with date",
       [] {
         auto e = cliresponse::NewSuccessResponse(ResponseKind::ReportResponse, Record{[](util::json::Writer& w) {
                                                    w.BeginObject().Key("summary_report").BeginObject();
                                                    // The record writes b before a, and the envelope
                                                    // keeps that order; it sorts only its own keys.
                                                    w.Key("b").Int(1).Key("a").Int(2).EndObject().EndObject();
                                                  }},
                                                  {});
         e.response["date"] = "2020-09-01";
         return e;
       },
       R"({"context":{},"date":"2020-09-01","report":{"summary_report":{"b":1,"a":2}},"result":"success","timestamp":"T"})"},
      {"record kept by value and written by its own writer",
       [] {
         Limits limits{4, "<a@b>"};
         auto e = cliresponse::NewSuccessResponse(ResponseKind::ConfigResponse, cliresponse::RecordOf(limits), {});
         // Changed after the envelope is built, yet the expected top is 4, which shows that
         // RecordOf kept its own copy.
         limits.top = 5;
         return e;
       },
       R"({"config":{"top":4,"email":"\u003ca@b\u003e"},"context":{},"result":"success","timestamp":"T"})"},
      {"warning comes last",
       [] {
         auto e = cliresponse::NewSuccessResponse(ResponseKind::StatusResponse, "started", {});
         // A key added to the map takes its place by byte order, which is last here.
         e.response["warning"] = "Email is empty";
         return e;
       },
       R"({"context":{},"result":"success","status":"started","timestamp":"T","warning":"Email is empty"})"},
      {"failure",
       [] {
         // A failure puts an empty value under status and the placeholder %(error)s as result.
         return cliresponse::NewFailureResponse({{"error", "Error while generating report"}});
       },
       R"({"context":{"error":"Error while generating report"},"result":"%(error)s","status":"","timestamp":"T"})"},
      {"internal error", [] { return cliresponse::NewUnknownErrorResponse(ResponseKind::StatusResponse); },
       R"({"context":{"error":"Internal RVX error"},"result":"%(error)s","status":"","timestamp":"T"})"},
      {"internal error of another kind keeps its key",
       [] { return cliresponse::NewUnknownErrorResponse(ResponseKind::ReportResponse); },
       R"({"context":{"error":"Internal RVX error"},"report":"","result":"%(error)s","timestamp":"T"})"},
      {"context member of the response map is replaced",
       [] {
         auto e = cliresponse::NewSuccessResponse(ResponseKind::StatusResponse, "stopped", {{"b", "2"}, {"a", "1"}});
         // The context argument replaces a context key set in the map, and its members come out
         // sorted, a before b.
         e.response["context"] = "shadowed";
         return e;
       },
       R"({"context":{"a":"1","b":"2"},"result":"success","status":"stopped","timestamp":"T"})"},
      {"keys sort by byte",
       [] {
         // Byte order puts Z (0x5A) before z (0x7A), and both before a key whose first byte is
         // above 0x7F.
         auto e = cliresponse::NewSuccessResponse(ResponseKind::StatusResponse, "x",
                                                  {{"\xc3\xa9", "1"}, {"Z", "2"}, {"z", "3"}});
         return e;
       },
       "{\"context\":{\"Z\":\"2\",\"z\":\"3\",\"\xc3\xa9\":\"1\"},\"result\":\"success\",\"status\":\"x\","
       "\"timestamp\":\"T\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutTimestamp(c.build()), c.want) << c.name;
  }
}

TEST(Envelope, StringsAreEscapedForEmbeddingInHtml) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong "/"
  };
  for (const Case& c : cases) {
    // Each input is checked both inside context and as the envelope's value.
    const auto envelope = cliresponse::NewFailureResponse({{"error", c.in}});
    const std::string json = withoutTimestamp(envelope);
    EXPECT_EQ(json, R"({"context":{"error":)" + c.want + R"(},"result":"%(error)s","status":"","timestamp":"T"})");
    const auto value = withoutTimestamp(cliresponse::NewSuccessResponse(ResponseKind::EmailResponse, c.in, {}));
    EXPECT_EQ(value, R"({"context":{},"email":)" + c.want + R"(,"result":"success","timestamp":"T"})");
  }
}

TEST(Envelope, KindsSelectTheirValueKeys) {
  EXPECT_EQ(cliresponse::ValueKey(ResponseKind::StatusResponse), "status");
  EXPECT_EQ(cliresponse::ValueKey(ResponseKind::ReportResponse), "report");
  EXPECT_EQ(cliresponse::ValueKey(ResponseKind::ConfigResponse), "config");
  EXPECT_EQ(cliresponse::ValueKey(ResponseKind::EmailResponse), "email");
  // A kind outside the four known values ends the process.
  EXPECT_DEATH(cliresponse::ValueKey(static_cast<ResponseKind>(4)), "");
}

}  // namespace
