#include "daystorefixture.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

using namespace rvxcli_test;

// The manual page is written by hand beside the usage text: a command or an
// option added to one and not the other is how they drift apart.
TEST(RvxManual, NamesEveryCommandAndOptionOfTheUsage) {
  const CliRun help = RunCli({"--help"});
  ASSERT_EQ(help.exitStatus, 0) << help.err;
  const std::string page = testsupport::ReadFile(std::string(RVX_SOURCE_DIR) + "/docs/man/rvx.1.scd");
  ASSERT_FALSE(page.empty());

  // "rvx alerts [test]" names the command alerts and its command test.
  std::set<std::string> commands;
  std::set<std::string> subcommands;
  const std::regex synopsis(R"((?:^usage: |^ +)rvx ([a-z]+)(?: \[?([a-z]+)\]?(?: |$))?)", std::regex::multiline);
  for (std::sregex_iterator m(help.out.begin(), help.out.end(), synopsis), end; m != end; ++m) {
    commands.insert((*m)[1].str());
    if ((*m)[2].matched) subcommands.insert((*m)[1].str() + " " + (*m)[2].str());
  }
  EXPECT_GE(commands.size(), 6u) << help.out;
  for (const std::string& command : commands) {
    EXPECT_NE(page.find("\n*rvx " + command), std::string::npos) << "rvx " << command << " is not in the synopsis";
    EXPECT_NE(page.find("\n*" + command + "*"), std::string::npos) << command << " has no entry in the commands";
  }
  EXPECT_EQ(subcommands, std::set<std::string>{"alerts test"});
  for (const std::string& command : subcommands) {
    EXPECT_NE(page.find("\n*" + command + "*"), std::string::npos) << command << " has no entry in the commands";
  }

  const auto from = page.find("\n# OPTIONS\n");
  ASSERT_NE(from, std::string::npos);
  const std::string entries = page.substr(from, page.find("\n# ", from + 1) - from);
  std::set<std::string> options;
  const std::regex option(R"(-(?:-[a-z]+|h)\b)");
  for (std::sregex_iterator m(help.out.begin(), help.out.end(), option), end; m != end; ++m) options.insert(m->str());
  EXPECT_GE(options.size(), 11u) << help.out;
  for (const std::string& name : options) {
    EXPECT_NE(entries.find("*" + name + "*"), std::string::npos) << name << " has no entry in the manual's options";
  }
}

}  // namespace
