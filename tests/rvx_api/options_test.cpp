/*
 * Tests the rvx_api command-line parser against a shared JSON table and a few hand-written cases.
 * Each table row runs ParseArgs on its argv0 and args. A rejected row compares the error text and
 * the exit status. An accepted row compares every option's rendered value, the options actually
 * given and the positionals. Further tests pin the option order, QuoteText's escaping of rejected
 * values, the take-after-equals rule for string options, and the help text naming the program as
 * it was invoked.
 */
#include "rvx_api/options.hpp"

#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace {

using nlohmann::json;

json loadCases() {
  const std::string text = testsupport::ReadFile(std::string(RVX_SHARED_TESTDATA_DIR) + "/cli_args_cases.json");
  // Parsing with exceptions off turns bad JSON into a discarded value, which the test asserts
  // against instead of throwing.
  return json::parse(text, nullptr, false);
}

TEST(Options, EveryCommandLineOfTheTableHasItsExactOutcome) {
  const json data = loadCases();
  ASSERT_FALSE(data.is_discarded());
  ASSERT_FALSE(data["cases"].empty());
  EXPECT_EQ(apicli::UsageListing(), data["usage_listing"].get<std::string>());

  for (const json& c : data["cases"]) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const auto args = c["args"].get<std::vector<std::string>>();
    const auto parsed = apicli::ParseArgs(c["argv0"].get<std::string>(), args);

    // For a rejected row, the table's exit status must equal kRejectedExitStatus and its stderr
    // must match the error text exactly.
    if (!c["parse_ok"].get<bool>()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(c["exit_status"].get<int>(), apicli::kRejectedExitStatus);
      EXPECT_EQ(parsed.error().text, c["stderr"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;

    std::map<std::string, std::string> values;
    std::map<std::string, std::string> given;
    // values holds every option's rendered value. given keeps only the options listed in
    // parsed->given, so the row's "set" lists just those that appeared on the command line.
    for (const auto& entry : apicli::OptionTable()) {
      const std::string option(entry.name);
      values[option] = apicli::OptionValue(parsed->options, entry);
      if (std::find(parsed->given.begin(), parsed->given.end(), option) != parsed->given.end()) {
        given[option] = values[option];
      }
    }
    EXPECT_EQ(given, c["set"].get<decltype(given)>());
    EXPECT_EQ(values, c["values"].get<decltype(values)>());
    EXPECT_EQ(parsed->positional, c["positional"].get<std::vector<std::string>>());
  }
}

TEST(Options, TableHoldsTheNineOptionsInRegistrationOrder) {
  std::vector<std::string> names;
  for (const auto& entry : apicli::OptionTable()) names.emplace_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"start", "stop", "status", "report-generate", "report-get", "config-get",
                                             "email-get", "send-clickhouse", "config-change"}));
}

TEST(Options, RejectedValuesAreQuotedWithEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r\a\b\f\v", R"("\t\n\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff"
       "a",
       R"("\xffa")"},
      {"\xc3\xa1", "\"\xc3\xa1\""},             // printable non-ASCII stays
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong form is invalid
  };
  for (const Case& c : cases) EXPECT_EQ(apicli::QuoteText(c.in), c.out) << c.out;

  // An invalid byte in a boolean value is quoted as \xff in the error, and the usage follows it.
  const std::vector<std::string> args{"-stop=\xff"};
  const auto parsed = apicli::ParseArgs("rvx_api", args);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(
      parsed.error().text.starts_with("invalid boolean value \"\\xff\" for -stop: parse error\nUsage of rvx_api:\n"));
}

TEST(Options, StringOptionTakesValueAfterEqualsAndKeepsFurtherEquals) {
  // Only the first "=" splits the value, so the JSON keeps its own "=". Parsing stops at "word",
  // so "-stop" is positional and stopMonitoring stays false.
  const std::vector<std::string> args{"-config-change={\"a\":\"=\"}", "word", "-stop"};
  const auto parsed = apicli::ParseArgs("rvx_api", args);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->options.changeConfig, "{\"a\":\"=\"}");
  EXPECT_FALSE(parsed->options.stopMonitoring);
  EXPECT_EQ(parsed->positional, (std::vector<std::string>{"word", "-stop"}));
}

TEST(Options, HelpUsesTheProgramNameAsInvoked) {
  // "-h=1" asks for help too. Help comes back as an error whose text is the usage naming argv0
  // exactly as it was given.
  for (const std::string help : {"-h", "--help", "-h=1"}) {
    const std::vector<std::string> args{help};
    const auto parsed = apicli::ParseArgs("/usr/bin/rvx_api", args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text, "Usage of /usr/bin/rvx_api:\n" + apicli::UsageListing());
  }
}

}  // namespace
