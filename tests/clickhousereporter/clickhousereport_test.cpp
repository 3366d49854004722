/*
 * Checks how an upload record is built from a report and turned into JSON. NewClickHouseReport
 * pairs a report, held by its address, with a server identifier read from the identifier file;
 * MarshalJSON and IsValid then work on the report referred to. The tests cover the identifier's
 * fallback to unknown, the flat output layout with durations first, the refusal of incomplete
 * reports, and validity.
 */
#include "clickhousereporter/clickhousereport.hpp"

#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace clickhousereporter {
namespace {

std::string systemIdFile(const std::string& value) {
  // Another member precedes system_id, so the identifier must be found by member name, not by
  // position.
  return "<?xml version=\"1.0\"?><params><param><value><struct>"
         "<member><name>username</name><value><string>admin</string></value></member>"
         "<member><name>system_id</name><value><string>" +
         value + "</string></value></member></struct></value></param></params>";
}

TEST(NewClickHouseReportTest, TakesTheServerIdentifierOrUnknown) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no identifier file
    std::string expected;
  };
  const std::string idAbc = systemIdFile("ID-abc");
  const std::string noPrefix = systemIdFile("abc");
  const std::string prefixOnly = systemIdFile("ID-");
  const Case cases[] = {
      {"identifier file", idAbc.c_str(), "abc"},
      {"no identifier file", nullptr, "unknown"},
      {"identifier without prefix", noPrefix.c_str(), "unknown"},
      {"prefix alone", prefixOnly.c_str(), "unknown"},
      {"not XML", "<params", "unknown"},
  };
  // One report serves every case, and the record must hold its very address: the test compares
  // pointers, not contents.
  const common::FullReport report;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ResetRoot();
    // Without an identifier file, or with one lacking text after the ID- prefix or not parsing as
    // XML, the identifier falls back to unknown.
    if (c.file != nullptr) testsupport::WriteFile(vars::SystemIdPath, c.file);

    const auto record = NewClickHouseReport(report);

    EXPECT_EQ(record.Report, &report);
    EXPECT_EQ(record.ServerID, c.expected);
  }
}

TEST(ClickHouseReportJsonTest, IsOneFlatObjectWithDurationsBeforeErrors) {
  common::FullReport report;
  report.Summary = common::SummaryReport{7, 4, 2, 1, 1500};
  report.Errors.emplace();
  report.Errors->push_back(common::ErrorReport{
      "https://a.example/?x=<1>&y", 2, {{500, "500 Internal Server Error"}, {404, "404 Not Found"}}});
  report.Durations.emplace();
  report.Durations->push_back(common::DurationReport{"https://b.example/", 2000});
  report.Durations->push_back(common::DurationReport{"https://c.example/", 1000});

  const auto text = MarshalJSON(ClickHouseReport{&report, "srv-\"1\""});

  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(
      *text,
      R"({"server_id":"srv-\"1\"","count_all":7,"count_successful":4,"count_failed":2,"count_undone":1,)"
      R"("average_time":1500,"duration_report":[{"url":"https://b.example/","average_time":2000},)"
      R"({"url":"https://c.example/","average_time":1000}],)"
      R"("error_report":[{"url":"https://a.example/?x=\u003c1\u003e\u0026y","count_errors":2,"code":"500,404"}]})");
}

TEST(ClickHouseReportJsonTest, ReportWithoutSummaryIsRefusedNotWritten) {
  common::FullReport report;
  report.Errors.emplace();
  report.Durations.emplace();

  // Both calls must return an error and no text.
  const auto noSummary = MarshalJSON(ClickHouseReport{&report, "x"});
  const auto noReport = MarshalJSON(ClickHouseReport{nullptr, "x"});

  ASSERT_FALSE(noSummary);
  EXPECT_EQ(noSummary.error().Message(), "SummaryReport field must not be nil");
  ASSERT_FALSE(noReport);
  EXPECT_EQ(noReport.error().Message(), "FullReport field must not be nil");
}

TEST(ClickHouseReportJsonTest, ValidityIsThatOfTheReportReferredTo) {
  common::FullReport zero;
  zero.Summary = common::SummaryReport{};
  // A copy of the zero report plus an error entry for one failure that the summary does not count
  // and that lists no code; the test expects it to be invalid.
  common::FullReport failedWithoutFailures = zero;
  failedWithoutFailures.Errors.emplace();
  failedWithoutFailures.Errors->push_back(common::ErrorReport{"a", 1, {}});

  EXPECT_TRUE(IsValid(ClickHouseReport{&zero, "x"}));
  EXPECT_FALSE(IsValid(ClickHouseReport{&failedWithoutFailures, "x"}));
  EXPECT_FALSE(IsValid(ClickHouseReport{nullptr, "x"}));
}

}  // namespace
}  // namespace clickhousereporter
