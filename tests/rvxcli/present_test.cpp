/*
 * Tests the helpers that turn probe figures into text for people: microsecond durations, days left
 * on a certificate, aligned table columns, escaped terminal output, slowest-phase and failure
 * wording, and the HTML report. The pure helpers are fed hand-built values. The HTML tests first
 * write a real store with dbservice (writeStore or recordProbe) and close it. Only then do they
 * open the store through InsightReader, render it with page, cut the page at its section markers
 * and compare where each site's data-url row falls.
 */
#include "present.hpp"

#include "common/probedetail.hpp"
#include "common/result.hpp"
#include "dbservice/insight.hpp"
#include "dbservice/service.hpp"
#include "htmlreport.hpp"
#include "support/tempdir.hpp"
#include "terminal.hpp"
#include "texttable.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// The cases walk each unit boundary. 999.4 µs still rounds to 999µs, but 999.6 rounds to 1000 and
// so switches to 1.0ms. 125,000,000 µs is 125 s, shown as 2m05s with the seconds padded to two
// digits. An empty optional prints a dash.
TEST(PresentTest, TimesReadAsPeopleWriteThem) {
  struct Case {
    std::optional<double> micros;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "-"},
                                         {0, "0µs"},
                                         {850.4, "850µs"},
                                         {999.4, "999µs"},
                                         {999.6, "1.0ms"},
                                         {12'345, "12.3ms"},
                                         {99'940, "99.9ms"},
                                         {250'000, "250ms"},
                                         {1'240'000, "1.24s"},
                                         {12'300'000, "12.3s"},
                                         {125'000'000, "2m05s"}}) {
    // An empty optional cannot be streamed, so the failure message shows -1 in its place.
    EXPECT_EQ(insightcli::FormatMicros(c.micros), c.want) << (c.micros ? *c.micros : -1);
  }
}

// Columns as wide as their widest cell in code points ("µs" is two bytes of
// one column), figures right-aligned, no blanks after a row's last word.
TEST(PresentTest, TableColumnsFitTheirWidestCell) {
  using Align = insightcli::TextTable::Align;
  // The 6 in DAY's entry is a minimum width: its widest cell is its own three-letter heading, yet
  // the heading line pads it to six before LAST. After both Measure calls the widths are NAME 6
  // from "longer", P50 5 from "850µs", DAY 6 and LAST 4.
  insightcli::TextTable table({{"NAME", Align::Left}, {"P50", Align::Right}, {"DAY", Align::Left, 6}, {"LAST"}});
  table.Measure({"a", "850µs", "x", "y"});
  table.Measure({"longer", "1.2s"});
  // Columns are separated by two blanks, and P50 is right-aligned in 5. NAME padded to 6, plus the
  // gap, plus P50's own padding puts six spaces between NAME and P50.
  EXPECT_EQ(table.Headings(), "NAME      P50  DAY     LAST");
  EXPECT_EQ(table.Line({"a", "850µs", "x", "y"}), "a       850µs  x       y");
  EXPECT_EQ(table.Line({"longer", "1.2s"}), "longer   1.2s");
  EXPECT_EQ(table.Line({"b"}), "b");
  // An over-long cell is not cut. It pushes the rest of the row right, so "9", still right-aligned
  // in P50's five columns, follows after the two-blank gap: six blanks in all.
  EXPECT_EQ(table.Line({"much longer than measured", "9"}), "much longer than measured      9");
}

TEST(PresentTest, ControlCharactersReachTheTerminalOnlyAsVisibleEscapes) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The NUL case is built with an explicit length of 7, because a plain literal would end the
  // string at the NUL.
  for (const Case& c : std::vector<Case>{
           {"404 Gone Fishing", "404 Gone Fishing"},
           {"caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"},
           {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
           {"\x1b]52;c;Y2xpcA==\x1b\\", "\\x1b]52;c;Y2xpcA==\\x1b\\\\"},
           {"a\rb\nc\td\x7f", "a\\x0db\\x0ac\\x09d\\x7f"},
           {std::string("nul\0end", 7), "nul\\x00end"},
           {"csi\u009b2J", "csi\\u{009b}2J"},
           {"raw \x9b byte \xff", "raw \\x9b byte \\xff"},
           {"evil\u202egnp.exe \u2066x\u2069 \u200f", "evil\\u{202e}gnp.exe \\u{2066}x\\u{2069} \\u{200f}"},
           {"a\\x1b", "a\\\\x1b"},
       }) {
    EXPECT_EQ(insightcli::TerminalSafe(c.text), c.want) << c.want;
  }
}

// The difference in seconds is floored to whole days. 20 days and 5 s gives 20, and one hour gives
// 0. A single second past the end already gives -1 rather than 0, and three days past gives -3.
TEST(PresentTest, DaysLeftCountWholeDaysAndGoNegativeOnceExpired) {
  const std::int64_t now = 1'900'000'000;
  EXPECT_EQ(insightcli::DaysLeft(now + 86400 * 20 + 5, now), 20);
  EXPECT_EQ(insightcli::DaysLeft(now + 3600, now), 0);
  EXPECT_EQ(insightcli::DaysLeft(now - 1, now), -1);
  EXPECT_EQ(insightcli::DaysLeft(now - 86400 * 3, now), -3);
}

// A default SiteInsight yields no slowest phase. Transfer is derived as the total minus the four
// earlier phases: 5000 − (100 + 200 + 300 + 400) = 4000, which outweighs first byte's 400.
TEST(PresentTest, SlowestPhaseIncludesTheTransferOfTheBody) {
  dbservice::SiteInsight s;
  EXPECT_FALSE(insightcli::SlowestPhase(s));
  s.answered = 4;
  // dns, connect, tls, first byte, total
  s.phases = {{{100, {}}, {200, {}}, {300, {}}, {400, {}}, {5'000, {}}}};
  ASSERT_TRUE(insightcli::SlowestPhase(s));
  EXPECT_EQ(insightcli::SlowestPhase(s)->name, "transfer");
  EXPECT_DOUBLE_EQ(insightcli::SlowestPhase(s)->mean, 4'000);
  // With first byte at 4500 the four phases add up to 5100, more than the total, so transfer falls
  // below zero and first byte becomes the slowest.
  s.phases[3].mean = 4'500;
  EXPECT_EQ(insightcli::SlowestPhase(s)->name, "first byte");
}

TEST(PresentTest, LastFailureSaysTheCauseOrTheAnswer) {
  dbservice::SiteInsight s;
  EXPECT_EQ(insightcli::LastFailureText(s), "");
  s.lastCause = common::Cause::Refused;
  s.lastCode = 523;
  EXPECT_EQ(insightcli::LastFailureText(s), "connection refused — recorded as 523");
  s.lastCause = common::Cause::HttpStatus;
  s.lastCode = 503;
  EXPECT_EQ(insightcli::LastFailureText(s), "HTTP 503");
  s.lastCause = common::Cause::BodyCutOff;
  s.lastCode = 200;
  EXPECT_EQ(insightcli::LastFailureText(s), "body cut off after HTTP 200");
}

// A plain http URL never marks TLS. The phase where the cause arose is still marked reached, and
// the phases after it are not: a missing host stops at DNS, an expired certificate at connect and
// a timeout at TLS. Failures at the HTTP level reach every phase.
TEST(PresentTest, PhasesAfterTheCauseAreNotReachedAndTheFailingOneNotPassed) {
  using dbservice::Phase;
  struct Case {
    std::string url;
    common::Cause cause;
    bool responded;
    std::string reached;  // one letter per phase: d, c, t, f; '-' where not reached
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"http://a.test/", common::Cause::None, true, "dc-f", "200 OK"},
      {"https://a.test/", common::Cause::None, true, "dctf", "200 OK"},
      {"https://a.test/", common::Cause::NoSuchHost, false, "d---", "no such host — recorded as 523 X"},
      {"http://a.test/", common::Cause::Refused, false, "d---", "connection refused — recorded as 523 X"},
      {"https://a.test/", common::Cause::CertExpired, false, "dc--", "certificate expired — recorded as 523 X"},
      {"https://a.test/", common::Cause::ResponseTimeout, false, "dct-", "no response in time — recorded as 523 X"},
      {"https://a.test/", common::Cause::HttpStatus, true, "dctf", "HTTP 523 X"},
      {"http://a.test/", common::Cause::BodyCutOff, true, "dc-f", "body cut off after HTTP 523 X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + std::string(common::CauseKey(c.cause)));
    common::Result r;
    r.URL = c.url;
    r.HasError = c.cause != common::Cause::None;
    r.Status = r.HasError ? "523 X" : "200 OK";
    common::ProbeDetail d;
    d.cause = c.cause;
    d.responded = c.responded;
    std::string reached;
    const Phase phases[] = {Phase::Dns, Phase::Connect, Phase::Tls, Phase::FirstByte};
    // "dctf"[i] takes the letter of phase i from the string literal, in the order of the phases
    // array.
    for (std::size_t i = 0; i < 4; ++i) reached += insightcli::PhaseReached(phases[i], r, d) ? "dctf"[i] : '-';
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(insightcli::OutcomeText(r, d), c.outcome);
  }
}

// A store at `path` with `urls`, each answered once in 1 ms with a
// certificate that ends at `notAfter` from `issuer`.
void writeStore(const std::string& path, const std::vector<std::string>& urls, std::int64_t notAfter,
                const std::string& issuer) {
  auto store = dbservice::New(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Init(urls));
  for (const auto& url : urls) {
    common::Result r{
        .URL = url, .Duration = 1'000'000, .Status = "200 OK", .StatusCode = 200, .HasError = false, .Done = true};
    common::ProbeDetail d;
    d.responded = true;
    d.phases.total = std::chrono::milliseconds(1);
    d.certificate = common::Certificate{notAfter, issuer};
    ASSERT_TRUE((*store)->UpdateStatistic({r, d}));
  }
  ASSERT_TRUE((*store)->Close());
}

// Renders the store at `path` for the fixed day "2030-01-15", with the markup-looking "<host>" as
// second field and `now` as the report's clock. On a failed open or render it records the failure
// and returns an empty string, so the caller's searches fail instead of crashing.
std::string page(const std::string& path, std::int64_t now) {
  auto reader = dbservice::InsightReader::Open(path);
  EXPECT_TRUE(reader);
  if (!reader) return "";
  auto html = insightcli::HtmlReport({"2030-01-15", "<host>", now}, *reader);
  EXPECT_TRUE(html) << html.error().Message();
  return html ? *html : "";
}

// Each search resumes one character after the previous match, so overlapping matches are counted
// too.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PresentTest, HtmlEscapingLeavesNoMarkupFromSites) {
  EXPECT_EQ(insightcli::EscapeHtml(R"(http://x/?a=<script>&b="'")"),
            "http://x/?a=&lt;script&gt;&amp;b=&quot;&#39;&quot;");
  testsupport::TempDir dir;
  // A notAfter of 1 against a report time of 0 leaves the certificate within its last day. The
  // page therefore lists it together with its issuer.
  writeStore(dir.File("db.sqlite"), {"http://evil.example/<img src=x onerror=alert(1)>"}, 1, "CN=<b>bold</b>");
  const std::string html = page(dir.File("db.sqlite"), 0);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(html.find("<host>"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(html.find("CN=&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
}

// All 23 certificates end in 5 days. The section shows 20 rows and one line for the remaining 23 −
// 20 = 3, while the summary card still counts all 23.
TEST(PresentTest, CertificateListIsCutWithAnotherLineForTheRest) {
  testsupport::TempDir dir;
  const std::string path = dir.File("db.sqlite");
  std::vector<std::string> urls;
  for (int i = 0; i < 23; ++i) urls.push_back("https://site" + std::to_string(i) + ".example/");
  writeStore(path, urls, 86400 * 5, "CN=ca");
  const std::string html = page(path, 0);
  const auto section = html.substr(html.find(R"(<section id="certificates">)"));
  const auto certificates = section.substr(0, section.find("</section>"));
  EXPECT_EQ(count(certificates, "<tr class=\"site-row\""), 20u) << certificates;
  EXPECT_NE(certificates.find("3 more certificates: "), std::string::npos) << certificates;
  EXPECT_NE(html.find(R"(<div class="value">23</div><div class="label">certificates failing or ending)"),
            std::string::npos);

  // Up to the cut, every certificate is listed and nothing more is said.
  testsupport::TempDir few;
  writeStore(few.File("db.sqlite"), {urls.begin(), urls.begin() + 20}, 86400 * 5, "CN=ca");
  const std::string whole = page(few.File("db.sqlite"), 0);
  EXPECT_EQ(whole.find("more certificates"), std::string::npos);
}

// One probe of `url` that ended at `at` with a certificate ending at
// `notAfter`: a success, or a failure for `cause`.
void recordProbe(dbservice::DBService& store, const std::string& url, std::int64_t at, std::int64_t notAfter,
                 common::Cause cause) {
  const bool ok = cause == common::Cause::None;
  common::Result r{.URL = url,
                   .Duration = ok ? 1'000'000 : 0,
                   .Status = ok ? "200 OK" : "523 Origin Is Unreachable",
                   .StatusCode = ok ? 200 : 523,
                   .HasError = !ok,
                   .Done = true};
  common::ProbeDetail d;
  d.responded = ok;
  d.cause = cause;
  d.phases.total = std::chrono::milliseconds(1);
  d.finishedAt = std::chrono::system_clock::time_point(std::chrono::seconds(at));
  d.certificate = common::Certificate{notAfter, "CN=ca"};
  ASSERT_TRUE(store.UpdateStatistic({r, d}));
}

// The most urgent certificates lead the section and are counted: the
// expired ones, then those for another name however far their end, then
// those ending soon. One for another name that a later probe saw fine is
// not listed.
TEST(PresentTest, CertificateSectionLeadsWithExpiredAndWrongNameCertificates) {
  constexpr std::int64_t kNow = 1'900'000'000;
  constexpr std::int64_t kDay = 86400;
  struct Probe {
    std::string url;
    std::int64_t endsInDays;
    common::Cause cause;
    std::int64_t ago;  // seconds before now
  };
  const std::vector<Probe> probes = {
      {"https://soon.example/", 20, common::Cause::None, 60},
      {"https://urgent.example/", 3, common::Cause::None, 60},
      {"https://wrong.example/", 300, common::Cause::CertWrongName, 60},
      {"https://expired.example/", -2, common::Cause::CertExpired, 60},
      {"https://fine.example/", 300, common::Cause::None, 60},
      {"https://fixed.example/", 300, common::Cause::CertWrongName, 120},
      {"https://fixed.example/", 300, common::Cause::None, 60},
  };
  testsupport::TempDir dir;
  const std::string path = dir.File("db.sqlite");
  {
    auto store = dbservice::New(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Init({"https://soon.example/", "https://urgent.example/", "https://wrong.example/",
                                "https://expired.example/", "https://fine.example/", "https://fixed.example/"}));
    // Each probe ends `ago` seconds before kNow with a certificate ending endsInDays days after
    // kNow. fixed.example's probes are recorded in list order, the wrong-name one first.
    for (const Probe& p : probes) recordProbe(**store, p.url, kNow - p.ago, kNow + p.endsInDays * kDay, p.cause);
    ASSERT_TRUE((*store)->Close());
  }
  const std::string html = page(path, kNow);
  const auto start = html.find(R"(<section id="certificates">)");
  ASSERT_NE(start, std::string::npos);
  const std::string section = html.substr(start, html.find("</section>", start) - start);
  const auto row = [&section](const std::string& url) { return section.find(R"(data-url=")" + url + "\""); };
  // Because npos is the largest size_t, EXPECT_LT proves only that the earlier row exists. The
  // chain, together with the check below that soon.example is present, establishes all four rows
  // and their order.
  EXPECT_LT(row("https://expired.example/"), row("https://wrong.example/")) << section;
  EXPECT_LT(row("https://wrong.example/"), row("https://urgent.example/")) << section;
  EXPECT_LT(row("https://urgent.example/"), row("https://soon.example/")) << section;
  EXPECT_NE(row("https://soon.example/"), std::string::npos) << section;
  EXPECT_EQ(row("https://fine.example/"), std::string::npos) << section;
  EXPECT_EQ(row("https://fixed.example/"), std::string::npos) << section;
  for (const char* problem : {">expired<", ">for another name<", ">ends soon<"}) {
    EXPECT_NE(section.find(problem), std::string::npos) << problem;
  }
  // The card counts 4: expired, wrong name, urgent and soon, but neither fine nor fixed.
  EXPECT_NE(html.find(R"(<div class="card bad"><div class="value">4</div><div class="label">certificates failing)"),
            std::string::npos);
}

}  // namespace
