/*
 * Runs the rvx report command against the sample day of daystorefixture and inspects the HTML file
 * it writes. One test checks that the page is self-contained and names each sample site with its
 * state. The other loads the page in headless Chromium and reads the sections from the DOM after
 * its scripts ran. SetUp resets the root and writes the sample day before each test.
 */
#include "daystorefixture.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace rvxcli_test;

constexpr const char kChromium[] = "/usr/bin/chromium";

class ReportTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetRoot();
    WriteSampleDay();
  }

  // Writes the report and returns its text.
  std::string writeReport() {
    const CliRun run = RunCli({"report", "--html", page_});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // Besides writing the file, the command prints its path on stdout followed by one newline.
    EXPECT_EQ(run.out, page_ + "\n");
    return testsupport::ReadFile(page_);
  }

  testsupport::TempDir dir_;
  // Members are built in declaration order, so dir_ already exists when page_ takes a file name
  // from it.
  const std::string page_ = dir_.File("report.html");
};

TEST_F(ReportTest, PageHoldsEverythingItShows) {
  const std::string html = writeReport();
  // None of these may appear, so the page loads no script, style, image or frame from anywhere
  // else. The policy checked next forbids any source by default.
  for (const char* foreign : {"<script", "<link", "<img", "<iframe", "src=", "href=", "url("}) {
    EXPECT_EQ(html.find(foreign), std::string::npos) << foreign;
  }
  EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
  for (const std::string& url : {kDown, kSlow, kFast, kUnprobed}) {
    EXPECT_NE(html.find("data-url=\"" + url + "\""), std::string::npos) << url;
  }
  EXPECT_NE(html.find("connection refused — recorded as 523"), std::string::npos);
  EXPECT_NE(html.find("<svg class=\"latency\""), std::string::npos);
  // Each site's state now beside it: back up after its failures, or never probed.
  const auto article = [&html](const std::string& url) {
    const auto at = html.find("<article class=\"site\" data-url=\"" + url + "\"");
    // A missing article gives an empty string, so the searches below fail their expectations.
    return at == std::string::npos ? std::string() : html.substr(at, html.find("</article>", at) - at);
  };
  EXPECT_NE(article(kDown).find(R"(<span class="state good">up since )"), std::string::npos) << article(kDown);
  EXPECT_NE(article(kUnprobed).find(R"(<span class="state">not yet probed</span>)"), std::string::npos)
      << article(kUnprobed);
  EXPECT_NE(html.find("down now"), std::string::npos);
}

// The text between the element whose opening tag holds `marker` and the
// next `</section>`.
std::string section(const std::string& dom, const std::string& marker) {
  const auto start = dom.find(marker);
  if (start == std::string::npos) return "";
  return dom.substr(start, dom.find("</section>", start) - start);
}

TEST_F(ReportTest, HeadlessChromiumRendersItWithoutErrors) {
  // The test is skipped rather than failed when the browser is not an executable at that path.
  if (::access(kChromium, X_OK) != 0) {
    GTEST_SKIP() << kChromium << " is missing: install Debian's chromium (scripts/install-deps.sh) for this test";
  }
  writeReport();
  testsupport::TempDir profile;
  // --dump-dom prints the DOM after the page's scripts ran. The profile lives in a temporary
  // directory, and the run is given 90 seconds.
  const testsupport::ProgramRun run = testsupport::RunProgram(
      kChromium,
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.Path().string(),
       "--enable-logging=stderr", "--v=0", "--dump-dom", "file://" + page_},
      std::chrono::seconds(90));
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // A console message (a script error, a blocked request) is logged as CONSOLE.
  EXPECT_EQ(run.err.find("CONSOLE"), std::string::npos) << run.err;
  const std::string& dom = run.out;

  const std::string failing = section(dom, "id=\"failing\"");
  EXPECT_NE(failing.find(kDown), std::string::npos) << failing;
  // The failure share is written to one decimal with a spaced percent sign.
  EXPECT_NE(failing.find("75.0 %"), std::string::npos) << failing;
  EXPECT_EQ(failing.find(kFast), std::string::npos);

  const std::string slowest = section(dom, "id=\"slowest\"");
  // The slow site's row must come before the fast one's.
  EXPECT_LT(slowest.find(kSlow), slowest.find(kFast)) << slowest;
  EXPECT_NE(slowest.find("<svg class=\"phases\""), std::string::npos);

  const std::string certificates = section(dom, "id=\"certificates\"");
  EXPECT_NE(certificates.find(kSlow), std::string::npos) << certificates;
  // A cell holding just 10 is the slow site's certificate days left.
  EXPECT_NE(certificates.find(">10<"), std::string::npos) << certificates;
  EXPECT_EQ(certificates.find(kFast), std::string::npos);

  const std::string sites = section(dom, "id=\"sites\"");
  for (const std::string& url : {kDown, kSlow, kFast, kUnprobed}) {
    EXPECT_NE(sites.find("<h3>" + url + "</h3>"), std::string::npos) << url;
  }
  // The summary holds the site count, a cell with just 4 for the sample day.
  EXPECT_NE(section(dom, "id=\"summary\"").find(">4<"), std::string::npos);
}

}  // namespace
