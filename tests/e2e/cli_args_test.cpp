// rvx_api's command line: the shared table of argument cases run against the
// real program, and the usage text.

#include "e2e/cli_fixture.hpp"
#include "rvx_api/options.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace e2e {
namespace {

nlohmann::json loadCases() {
  std::ifstream in(RVX_SHARED_TESTDATA_DIR "/cli_args_cases.json");
  return nlohmann::json::parse(in, nullptr, false);
}

TEST_F(Cli, ArgumentTableGivesTheParsersOutcome) {
  const nlohmann::json table = loadCases();
  ASSERT_FALSE(table.is_discarded());
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // argv0 comes from each case because the rejection texts name the program as it was called.
    std::vector<std::string> argv{c["argv0"].get<std::string>()};
    for (const auto& arg : c["args"]) argv.push_back(arg.get<std::string>());
    const auto run = RunArgv(argv);
    if (c["parse_ok"].get<bool>()) {
      // What runs afterwards is the commands' business; here only that the
      // parser let the line through.
      EXPECT_NE(run.exitStatus, apicli::kRejectedExitStatus) << run.err;
      // An accepted line must not print the parser's usage listing.
      EXPECT_EQ(run.err.find("Usage of"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.exitStatus, c["exit_status"].get<int>());
      EXPECT_EQ(run.err, c["stderr"].get<std::string>());
      // A rejected line must match both the exit status and the whole of stderr, and must print
      // nothing to stdout.
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST_F(Cli, NoOptionPrintsTheUsageTextAndFails) {
  const std::string listing = loadCases()["usage_listing"];
  // An empty argument list, an empty option value and an option set to false each count as no
  // option.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"rvx_api"}, std::vector<std::string>{"./bin/rvx_api", "--config-change="},
        std::vector<std::string>{"rvx_api", "-start=false"}}) {
    const auto run = RunArgv(argv);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    // The expected first line is argv[0] followed directly by "[RVX interface]", so the caller's
    // own spelling of the program appears in it.
    EXPECT_EQ(run.err, "Usage: " + argv[0] + "[RVX interface]\n" + listing);
  }
}

TEST_F(Cli, PositionalArgumentsAloneEndQuietly) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "-start"},
        std::vector<std::string>{"--", "-stop"}, std::vector<std::string>{"-"}}) {
    const auto run = Run(args);
    EXPECT_EQ(run.exitStatus, 0) << args[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  // No command was invoked for any of these lines.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(Cli, VersionAloneIsAnsweredAndEveryOtherFormStaysRejected) {
  const auto run = Run({"--version"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, std::string("rvx_api ") + vars::kVersion + "\n");
  EXPECT_EQ(run.err, "");
  // It is not one of the parser's options: the listing is unchanged and
  // every other spelling is refused as before.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-version"}, std::vector<std::string>{"--version=true"},
        std::vector<std::string>{"--version", "--status"}, std::vector<std::string>{"--status", "--version"}}) {
    const auto rejected = Run(args);
    EXPECT_EQ(rejected.exitStatus, apicli::kRejectedExitStatus) << args[0];
    EXPECT_EQ(rejected.err,
              "flag provided but not defined: -version\nUsage of " RVX_API_BINARY ":\n" + apicli::UsageListing())
        << args[0];
  }
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace e2e
