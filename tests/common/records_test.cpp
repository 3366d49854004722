#include "common/durationreport.hpp"
#include "common/errorreport.hpp"
#include "common/fullreport.hpp"
#include "common/summaryreport.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace common {
namespace {

// Exact text of an all-zero report with empty lists; several tests compare against it byte for
// byte.
constexpr char kZeroReport[] =
    R"({"summary_report":{"count_all":0,"count_successful":0,"count_failed":0,"count_undone":0,"average_time":0},)"
    R"("error_report":[],"duration_report":[]})";

// A std::nullopt entry stands for an absent entry, written as null.
ErrorReportList errorList(std::vector<std::optional<ErrorReport>> entries = {}) { return entries; }
DurationReportList durationList(std::vector<std::optional<DurationReport>> entries = {}) { return entries; }

// Only the codes are compared, because descriptions are not kept by a read.
std::vector<std::int64_t> codesOf(const ErrorReport& report) {
  std::vector<std::int64_t> codes;
  for (const HTTPError& err : report.HTTPErrors) codes.push_back(err.Code);
  return codes;
}

TEST(ErrorReportJson, WritesCodesJoinedWithoutDescriptions) {
  const ErrorReport report{
      "https://a.example/?x=<1>&y", 7, {{500, "500 Internal Server Error"}, {404, "404 Not Found"}}};
  // The codes keep their given order ("500,404"), and an empty code list is written as "".
  EXPECT_EQ(MarshalJSON(report),
            R"({"url":"https://a.example/?x=\u003c1\u003e\u0026y","count_errors":7,"code":"500,404"})");
  EXPECT_EQ(MarshalJSON(ErrorReport{"u", 1, {}}), R"({"url":"u","count_errors":1,"code":""})");
}

TEST(ErrorReportJson, ReadBackKeepsUrlCountAndCodeOrderButLosesDescriptions) {
  const ErrorReport written{"https://a.example/<&>", 9, {{523, "523 Origin Is Unreachable"}, {404, "x"}, {500, "y"}}};
  ErrorReport read;
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(written), read).has_value());
  EXPECT_EQ(read.URL, written.URL);
  EXPECT_EQ(read.CountErrors, 9);
  EXPECT_EQ(codesOf(read), (std::vector<std::int64_t>{523, 404, 500}));
  for (const HTTPError& err : read.HTTPErrors) EXPECT_EQ(err.Description, "");
}

TEST(ErrorReportJson, ReadsByItsOwnRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: the read succeeds
    std::int64_t count = 0;
    std::vector<std::int64_t> codes = {};
    std::string url = "u";
  };
  // count_errors is read as a double and truncated toward zero, so 2.9 gives 2 and -2.9 gives -2.
  // 9007199254740993 cannot be held by a double and rounds to 9007199254740992, and 1e300 gives
  // INT64_MIN. Fields are checked in the order count_errors, url, code. A later duplicate replaces
  // an earlier one, even with null. Each code piece takes an optional sign; an empty piece, a
  // space or a trailing comma fails with `parsing "<piece>": invalid syntax`, and 2^63 is out of
  // range.
  const std::vector<Case> cases = {
      {R"({"url":"u","count_errors":2,"code":"500,404"})", "", 2, {500, 404}},
      {R"({"url":"u","count_errors":2.9,"code":"500"})", "", 2, {500}},
      {R"({"url":"u","count_errors":-2.9,"code":"500"})", "", -2, {500}},
      {R"({"url":"u","count_errors":1e300,"code":"1"})", "", INT64_MIN, {1}},
      {R"({"url":"u","count_errors":9007199254740993,"code":"1"})", "", 9007199254740992, {1}},
      {R"({"url":"u","count_errors":1,"code":"+5,-7,0"})", "", 1, {5, -7, 0}},
      {R"({"code":"1","extra":[{}],"count_errors":3,"url":"u"})", "", 3, {1}},
      {R"({"url":"a","url":"b","count_errors":1,"code":"1"})", "", 1, {1}, "b"},
      {R"({"url":"u","count_errors":"2","code":"1"})", "count_errors is not float64"},
      {R"({"url":"u","count_errors":null,"code":"1"})", "count_errors is not float64"},
      {R"({"url":"u","code":"1"})", "count_errors is not float64"},
      {R"({"Count_Errors":1,"url":"u","code":"1"})", "count_errors is not float64"},
      {R"({"count_errors":1,"code":"1"})", "url is not string"},
      {R"({"count_errors":1,"url":5,"code":"1"})", "url is not string"},
      {R"({"count_errors":1,"url":"u","url":null,"code":"1"})", "url is not string"},
      {R"({"count_errors":1,"URL":"u","code":"1"})", "url is not string"},
      {R"({"count_errors":1,"url":"u"})", "code is not string"},
      {R"({"count_errors":1,"url":"u","code":500})", "code is not string"},
      {R"({"count_errors":1,"url":"u","code":""})", R"(parsing "": invalid syntax)"},
      {R"({"count_errors":1,"url":"u","code":"500, 404"})", R"(parsing " 404": invalid syntax)"},
      {R"({"count_errors":1,"url":"u","code":"500,"})", R"(parsing "": invalid syntax)"},
      {R"({"count_errors":1,"url":"u","code":"5x"})", R"(parsing "5x": invalid syntax)"},
      {R"({"count_errors":1,"url":"u","code":"+-5"})", R"(parsing "+-5": invalid syntax)"},
      {R"({"count_errors":1,"url":"u","code":"9223372036854775808"})",
       R"(parsing "9223372036854775808": value out of range)"},
      {"null", "count_errors is not float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ErrorReport report;
    const auto res = UnmarshalJSON(c.text, report);
    if (!c.error.empty()) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(report.URL, c.url);
    EXPECT_EQ(report.CountErrors, c.count);
    EXPECT_EQ(codesOf(report), c.codes);
  }
}

TEST(ErrorReportJson, OwnMessagesCarryATraceAndParseErrorsPassThrough) {
  ErrorReport report;
  const auto missing = UnmarshalJSON(R"({"count_errors":1})", report);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Trace(), nullptr);
  // An array, a bare string, trailing text, a number too large for a double and empty input all
  // fail in the JSON parse itself, reported as Kind::Parse.
  for (const std::string_view text : {"[1]", "\"x\"", R"({"url":"u"} x)", R"({"count_errors":1e400})", ""}) {
    SCOPED_TRACE(text);
    const auto res = UnmarshalJSON(text, report);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().GetKind(), util::Kind::Parse);
  }
}

TEST(ErrorReportJson, EmptyCodeListDoesNotSurviveARoundTrip) {
  ErrorReport read;
  // The empty code list is written as "", and reading "" fails, so such a report cannot be read
  // back.
  EXPECT_FALSE(UnmarshalJSON(MarshalJSON(ErrorReport{"u", 3, {}}), read).has_value());
}

TEST(RecordValidity, SingleRecordsFollowTheirRules) {
  // An error report needs a count above zero, with or without codes; a duration report only needs
  // a non-negative time.
  EXPECT_TRUE(IsValid(DurationReport{"", 0}));
  EXPECT_FALSE(IsValid(DurationReport{"u", -1}));
  EXPECT_TRUE(IsValid(ErrorReport{"u", 1, {}}));
  EXPECT_FALSE(IsValid(ErrorReport{"u", 0, {{500, ""}}}));
  EXPECT_FALSE(IsValid(ErrorReport{"u", -1, {}}));
  EXPECT_TRUE(IsValid(SummaryReport{}));
  EXPECT_TRUE(IsValid(SummaryReport{1, 5, 5, 5, 0}));  // the sum is not checked
  // Pointers to members set one summary field at a time to -1, so each field's own check is
  // exercised.
  for (std::int64_t SummaryReport::*field :
       {&SummaryReport::CountAll, &SummaryReport::CountSuccessful, &SummaryReport::CountFailed,
        &SummaryReport::CountUndone, &SummaryReport::AverageTime}) {
    SummaryReport s;
    s.*field = -1;
    EXPECT_FALSE(IsValid(s));
  }
}

TEST(RecordValidity, FullReportRulesTakeAbsentPartsAsFaults) {
  const SummaryReport busy{10, 7, 3, 0, 1500};
  struct Case {
    std::string name;
    FullReport report;
    bool valid;
  };
  // The summary must be present, while the lists may be absent or empty; every entry in a list
  // must be present; error entries need failures counted in the summary, and duration entries need
  // successes; negative times fail anywhere.
  const std::vector<Case> cases = {
      {"zero summary, empty lists", {SummaryReport{}, errorList(), durationList()}, true},
      {"zero summary, absent lists", {SummaryReport{}, std::nullopt, std::nullopt}, true},
      {"no summary", {std::nullopt, errorList(), durationList()}, false},
      {"empty day with a duration entry",
       {SummaryReport{}, errorList(), durationList({DurationReport{"u", 1}})},
       false},
      {"busy day", {busy, errorList({ErrorReport{"e", 3, {}}}), durationList({DurationReport{"u", 1}})}, true},
      {"failed entry with no failures counted",
       {SummaryReport{10, 10, 0, 0, 1}, errorList({ErrorReport{"e", 3, {}}}), durationList()},
       false},
      {"error entry with zero count", {busy, errorList({ErrorReport{"e", 0, {}}}), durationList()}, false},
      {"duration entry without successes",
       {SummaryReport{10, 0, 10, 0, 0}, errorList(), durationList({DurationReport{"u", 5}})},
       false},
      {"absent error entry", {busy, errorList({std::nullopt}), durationList()}, false},
      {"absent duration entry", {busy, errorList(), durationList({std::nullopt})}, false},
      {"negative duration", {busy, errorList(), durationList({DurationReport{"u", -1}})}, false},
      {"negative summary time", {SummaryReport{0, 0, 0, 0, -1}, errorList(), durationList()}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValid(c.report), c.valid) << c.name;
  }
}

TEST(FullReportJson, WritesTheAllZeroReportExactly) {
  const FullReport zero{SummaryReport{}, errorList(), durationList()};
  EXPECT_EQ(MarshalJSON(zero), kZeroReport);
}

TEST(FullReportJson, WritesPartsInFieldOrderAndAbsentPartsAsNull) {
  const FullReport report{SummaryReport{5, 3, 2, 1, 1234}, errorList({ErrorReport{"e", 2, {{500, "d"}}}, std::nullopt}),
                          durationList({DurationReport{"d\xE2\x80\xA8", 99}})};
  EXPECT_EQ(MarshalJSON(report),
            R"({"summary_report":{"count_all":5,"count_successful":3,"count_failed":2,"count_undone":1,)"
            R"("average_time":1234},"error_report":[{"url":"e","count_errors":2,"code":"500"},null],)"
            R"("duration_report":[{"url":"d\u2028","average_time":99}]})");
  // A default FullReport has every part absent, written as null.
  EXPECT_EQ(MarshalJSON(FullReport{}), R"({"summary_report":null,"error_report":null,"duration_report":null})");
}

TEST(FullReportJson, ReadsWhatItWrites) {
  const FullReport report{SummaryReport{5, 3, 2, 1, 1234}, errorList({ErrorReport{"<e&>", 2, {{500, ""}, {404, ""}}}}),
                          durationList({DurationReport{"d", 99}, DurationReport{"\xC3\xA9", 0}})};
  FullReport read;
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(report), read).has_value());
  // Comparing the rewritten text checks every field at once; the URL's "<&>" reads back unescaped.
  EXPECT_EQ(MarshalJSON(read), MarshalJSON(report));
  EXPECT_EQ((*read.Errors)[0]->URL, "<e&>");

  FullReport zero;
  ASSERT_TRUE(UnmarshalJSON(kZeroReport, zero).has_value());
  EXPECT_EQ(MarshalJSON(zero), kZeroReport);
  EXPECT_TRUE(IsValid(zero));
}

TEST(FullReportJson, ReadsNullOrMissingPartsAsAbsent) {
  struct Case {
    std::string text;
    std::string rewritten;
  };
  // "{}" and "null" both give all parts absent. Keys match regardless of case, unknown keys are
  // ignored, missing summary fields are 0, and a repeated key replaces the earlier value whole, so
  // "summary_report":null after a summary leaves none.
  const std::vector<Case> cases = {
      {"{}", R"({"summary_report":null,"error_report":null,"duration_report":null})"},
      {"null", R"({"summary_report":null,"error_report":null,"duration_report":null})"},
      {R"({"summary_report":null,"error_report":null,"duration_report":[null]})",
       R"({"summary_report":null,"error_report":null,"duration_report":[null]})"},
      {R"({"SUMMARY_REPORT":{"Count_All":4},"other":1,"error_report":[null,{"url":"u","count_errors":1,"code":"1"}]})",
       R"({"summary_report":{"count_all":4,"count_successful":0,"count_failed":0,"count_undone":0,"average_time":0},)"
       R"("error_report":[null,{"url":"u","count_errors":1,"code":"1"}],"duration_report":null})"},
      {R"({"duration_report":[{"url":"a","average_time":1}],"duration_report":[{"url":"b"}]})",
       R"({"summary_report":null,"error_report":null,"duration_report":[{"url":"b","average_time":0}]})"},
      {R"({"summary_report":{"count_all":1},"summary_report":null})",
       R"({"summary_report":null,"error_report":null,"duration_report":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FullReport report;
    const auto res = UnmarshalJSON(c.text, report);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(MarshalJSON(report), c.rewritten);
  }
  FullReport noSummary;
  ASSERT_TRUE(UnmarshalJSON(R"({"error_report":[],"duration_report":[]})", noSummary).has_value());
  // The read succeeds without a summary; only IsValid rejects it.
  EXPECT_FALSE(IsValid(noSummary));
}

TEST(FullReportJson, RefusesTextThatDoesNotFitTheRecord) {
  // Unlike count_errors, summary counts must be whole numbers, so 1.5 is refused; entries and
  // parts of the wrong shape, a top-level array and trailing text are refused too.
  const std::vector<std::string> bad = {
      R"({"error_report":[{"url":"u","count_errors":1,"code":"5x"}]})",
      R"({"error_report":[5]})",
      R"({"summary_report":{"count_all":"1"}})",
      R"({"summary_report":{"count_all":1.5}})",
      R"({"summary_report":[]})",
      R"({"duration_report":{"url":"u"}})",
      R"({"duration_report":[{"url":1}]})",
      "[]",
      kZeroReport + std::string(" trailing"),
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    FullReport report;
    EXPECT_FALSE(UnmarshalJSON(text, report).has_value());
  }
  FullReport report;
  const auto res = UnmarshalJSON(R"({"error_report":[{"url":"u","count_errors":1,"code":"5x"}]})", report);
  // An error inside a nested error report comes out with its message unchanged.
  EXPECT_EQ(res.error().Message(), R"(parsing "5x": invalid syntax)");
}

TEST(FullReportJson, FirstValueModeReadsTheLeadingReportOnly) {
  FullReport report;
  // Only the first JSON value is read, and whatever follows it is ignored.
  ASSERT_TRUE(UnmarshalFirstJSON(kZeroReport + std::string("\n{garbage"), report).has_value());
  EXPECT_EQ(MarshalJSON(report), kZeroReport);

  for (const std::string_view blank : {"", " \n\t "}) {
    FullReport empty;
    // Blank input succeeds with every part absent, which IsValid then rejects.
    ASSERT_TRUE(UnmarshalFirstJSON(blank, empty).has_value());
    EXPECT_FALSE(empty.Summary.has_value());
    EXPECT_FALSE(empty.Errors.has_value());
    EXPECT_FALSE(empty.Durations.has_value());
    EXPECT_FALSE(IsValid(empty));
  }
  FullReport broken;
  // A value cut off in the middle still fails.
  EXPECT_FALSE(UnmarshalFirstJSON(R"({"summary_report":)", broken).has_value());
}

}  // namespace
}  // namespace common
