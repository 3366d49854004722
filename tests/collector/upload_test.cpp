/*
 * Checks ParseUpload against the exact JSON that the reporter's own MarshalJSON produces, and
 * against bodies that each break one rule of that format. The format is strict: one object with
 * keys in a fixed order, integer counts, a non-empty server id, and code lists as comma-separated
 * integers. The counts must also agree with the entry lists, and UploadLimits bounds the bytes,
 * entries and URL lengths. Failures are told apart by error kind, kInvalidUpload or
 * kUploadTooLarge.
 */
#include "collector/upload.hpp"

#include "clickhousereporter/clickhousereport.hpp"

#include <gtest/gtest.h>

namespace collector {
namespace {

// What the product's own writer sends for a day with one slow site and one
// failing one, with text that needs escaping.
std::string productUpload() {
  // The summary fields are count all, successful, failed, undone and average time, in the order
  // the assertion below reads them back.
  common::FullReport report;
  report.Summary = common::SummaryReport{10, 7, 3, 0, 1500};
  report.Durations.emplace();
  // The URL holds non-ASCII UTF-8 bytes and the characters <, > and &, so the round trip covers
  // the writer's escaping.
  report.Durations->push_back(common::DurationReport{"https://ex\xc3\xa4mple.test/<a&b>", 2100});
  report.Errors.emplace();
  // Only the numeric codes come back, in the order given; the text beside each code is not carried
  // over.
  report.Errors->push_back(common::ErrorReport{"https://down.test/", 3, {{500, "500 x"}, {404, "404 y"}}});
  const clickhousereporter::ClickHouseReport upload{&report, "1000010000"};
  return *clickhousereporter::MarshalJSON(upload);
}

TEST(Upload, TheProductsOwnUploadReadsBackWhole) {
  // Default UploadLimits must accept the product's own output.
  const auto up = ParseUpload(productUpload(), UploadLimits{});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->serverId, "1000010000");
  EXPECT_EQ(
      (std::vector<std::int64_t>{up->countAll, up->countSuccessful, up->countFailed, up->countUndone, up->averageTime}),
      (std::vector<std::int64_t>{10, 7, 3, 0, 1500}));
  ASSERT_EQ(up->durations.size(), 1u);
  EXPECT_EQ(up->durations[0].url, "https://ex\xc3\xa4mple.test/<a&b>");
  EXPECT_EQ(up->durations[0].averageTime, 2100);
  ASSERT_EQ(up->errors.size(), 1u);
  EXPECT_EQ(up->errors[0].url, "https://down.test/");
  EXPECT_EQ(up->errors[0].countErrors, 3);
  EXPECT_EQ(up->errors[0].codes, (std::vector<std::int64_t>{500, 404}));

  // An all-zero day with empty lists is valid, and the parser accepts "unknown" as a server id.
  const auto empty = ParseUpload(
      R"({"server_id":"unknown","count_all":0,"count_successful":0,"count_failed":0,"count_undone":0,"average_time":0,"duration_report":[],"error_report":[]})",
      UploadLimits{});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->serverId, "unknown");
}

// Builds a body with the top-level keys in the order the parser demands, so a case can alter one
// part and keep the rest valid.
std::string withTop(const std::string& serverId, const std::string& counts, const std::string& durations,
                    const std::string& errors) {
  return R"({"server_id":)" + serverId + "," + counts + R"(,"duration_report":)" + durations + R"(,"error_report":)" +
         errors + "}";
}
const std::string kCounts = R"("count_all":4,"count_successful":2,"count_failed":2,"count_undone":0,"average_time":9)";
const std::string kDur = R"([{"url":"a","average_time":1}])";
// The code list mixes a negative value with a leading plus sign.
const std::string kErr = R"([{"url":"b","count_errors":2,"code":"500,-1,+7"}])";

TEST(Upload, RefusesEveryBreakOfTheFormat) {
  struct Case {
    const char* what;
    std::string body;
    // Most cases expect the generic invalid-upload kind; only the size cases override it.
    util::Kind kind = kInvalidUpload;
  };
  // In the count-as-a-string case, kCounts.substr(13) cuts the 13 characters of the first member,
  // "count_all":4, and keeps the comma that follows it. 9223372036854775808 is 2^63, one above the
  // largest signed 64-bit value. The three cases before the UTF-8 ones are well-formed JSON whose
  // lists contradict the counts: entries when nothing was probed, errors with no failures, and
  // durations with no successes.
  const std::vector<Case> cases = {
      {"not JSON", "{\"server_id\":", kInvalidUpload},
      {"two values", withTop(R"("s")", kCounts, kDur, kErr) + " 1"},
      {"array", "[]"},
      {"keys out of order",
       R"({"count_all":4,"server_id":"s","count_successful":2,"count_failed":2,"count_undone":0,"average_time":9,"duration_report":[],"error_report":[]})"},
      {"a key more", withTop(R"("s")", kCounts, kDur, kErr).insert(1, R"("day":"2024-01-01",)")},
      {"a key repeated", withTop(R"("s")", kCounts + R"(,"count_all":4)", kDur, kErr)},
      {"count as a string", withTop(R"("s")", R"("count_all":"4")" + kCounts.substr(13), kDur, kErr)},
      {"count with a fraction",
       withTop(R"("s")", R"("count_all":4.5,"count_successful":2,"count_failed":2,"count_undone":0,"average_time":9)",
               kDur, kErr)},
      {"negative count",
       withTop(R"("s")", R"("count_all":4,"count_successful":2,"count_failed":2,"count_undone":-1,"average_time":9)",
               kDur, kErr)},
      {"count past 64 bits",
       withTop(
           R"("s")",
           R"("count_all":9223372036854775808,"count_successful":2,"count_failed":2,"count_undone":0,"average_time":9)",
           kDur, kErr)},
      {"server id a number", withTop("17", kCounts, kDur, kErr)},
      {"server id empty", withTop(R"("")", kCounts, kDur, kErr)},
      {"server id with a line break", withTop(R"("a\nb")", kCounts, kDur, kErr)},
      {"lists null", withTop(R"("s")", kCounts, "null", kErr)},
      {"duration entry keys swapped", withTop(R"("s")", kCounts, R"([{"average_time":1,"url":"a"}])", kErr)},
      {"error entry without code", withTop(R"("s")", kCounts, kDur, R"([{"url":"b","count_errors":2}])")},
      {"error count zero", withTop(R"("s")", kCounts, kDur, R"([{"url":"b","count_errors":0,"code":"500"}])")},
      {"codes with a space", withTop(R"("s")", kCounts, kDur, R"([{"url":"b","count_errors":2,"code":"500, 404"}])")},
      {"empty code", withTop(R"("s")", kCounts, kDur, R"([{"url":"b","count_errors":2,"code":""}])")},
      {"code past 64 bits",
       withTop(R"("s")", kCounts, kDur, R"([{"url":"b","count_errors":2,"code":"99999999999999999999"}])")},
      {"url a number", withTop(R"("s")", kCounts, R"([{"url":1,"average_time":1}])", kErr)},
      {"entries on a day without probes",
       withTop(R"("s")", R"("count_all":0,"count_successful":0,"count_failed":0,"count_undone":0,"average_time":0)",
               "[]", kErr)},
      {"errors without failures",
       withTop(R"("s")", R"("count_all":4,"count_successful":4,"count_failed":0,"count_undone":0,"average_time":9)",
               kDur, kErr)},
      {"durations without successes",
       withTop(R"("s")", R"("count_all":4,"count_successful":0,"count_failed":4,"count_undone":0,"average_time":9)",
               kDur, kErr)},
      {"invalid UTF-8 byte", withTop("\"s\xff\"", kCounts, kDur, kErr)},
      {"overlong UTF-8", withTop("\"s\xc0\xaf\"", kCounts, kDur, kErr)},
      {"lone high surrogate escape", withTop(R"("s\ud800")", kCounts, kDur, kErr)},
      {"lone low surrogate escape", withTop(R"("s\udc00x")", kCounts, kDur, kErr)},
      {"body over the bound", withTop(R"("s")", kCounts, kDur, kErr) + std::string(2000, ' '), kUploadTooLarge},
      {"too many entries",
       withTop(R"("s")", kCounts,
               R"([{"url":"a","average_time":1},{"url":"a","average_time":1},)"
               R"({"url":"a","average_time":1}])",
               kErr),
       kUploadTooLarge},
      {"url over the bound",
       withTop(R"("s")", kCounts, R"([{"url":")" + std::string(300, 'u') + R"(","average_time":1}])", kErr),
       kUploadTooLarge},
  };
  // Small limits keep the size cases short. The base body plus 2000 spaces exceeds 1000 bytes,
  // three duration entries exceed two, and a 300-byte URL exceeds 200.
  UploadLimits limits;
  limits.maxBytes = 1000;
  limits.maxEntries = 2;
  limits.maxUrlBytes = 200;
  // The base fixture, here with a valid surrogate-pair escape in the server id, must pass these
  // same limits, so each case fails only for its own change.
  ASSERT_TRUE(ParseUpload(withTop(R"("s\ud83d\ude00")", kCounts, kDur, kErr), limits)) << "the fixture itself is valid";
  for (const auto& c : cases) {
    const auto up = ParseUpload(c.body, limits);
    ASSERT_FALSE(up) << c.what;
    // util::Is checks the error's kind, so an oversized body must not be reported as merely
    // invalid.
    EXPECT_TRUE(util::Is(up.error(), c.kind)) << c.what << ": " << up.error().Message();
    EXPECT_FALSE(up.error().Message().empty()) << c.what;
  }
}

TEST(Upload, CodesKeepTheReadersSignsAndOrder) {
  const auto up = ParseUpload(withTop(R"("s")", kCounts, kDur, kErr), UploadLimits{});
  ASSERT_TRUE(up) << up.error().Message();
  // "500,-1,+7" becomes 500, -1, 7: the minus sign is kept, the plus sign dropped, and the order
  // unchanged.
  EXPECT_EQ(up->errors.at(0).codes, (std::vector<std::int64_t>{500, -1, 7}));
}

}  // namespace
}  // namespace collector
