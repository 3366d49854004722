#pragma once

// What the tests of `rvx check` and `rvx check --plugin` run against: a
// fresh root with a loopback site, and a table of runs with what each must
// show.

#include "daystorefixture.hpp"
#include "support/httpd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rvxcli_test {

class LoopbackSiteTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A URL of a loopback port nothing listens on.
  static std::string Refused();
  // A URL of the site under a name no resolver answers for (once the test
  // has pointed the probes at a silent name server).
  std::string Unresolvable() const;

  testsupport::SiteServer site_;
};

struct CheckCase {
  std::string name;
  std::vector<std::string> args;
  int exitStatus;
  std::vector<std::string> says;  // anywhere in the output
  std::string start{};            // what the output starts with ("" for anything)
};

// Runs the built `rvx` with the case's arguments, checks its exit status and
// output, and hands the run back for further checks.
CliRun ExpectCheckCase(const CheckCase& c);

}  // namespace rvxcli_test
