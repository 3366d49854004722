/*
 * Sets up and tears down the loopback-site fixture, builds the refused and unresolvable URLs, and
 * runs one check case, comparing its exit status, its start and each expected fragment.
 */
#include "checkfixture.hpp"

#include "support/tempdir.hpp"

namespace rvxcli_test {

void LoopbackSiteTest::SetUp() {
  testsupport::ResetRoot();
  ASSERT_TRUE(site_.Started());
}

void LoopbackSiteTest::TearDown() { testsupport::ResetRoot(); }

std::string LoopbackSiteTest::Refused() {
  return "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()) + "/";
}

std::string LoopbackSiteTest::Unresolvable() const {
  return "http://site.test:" + std::to_string(site_.Port()) + "/status/200";
}

CliRun ExpectCheckCase(const CheckCase& c) {
  SCOPED_TRACE(c.name);
  CliRun run = RunCli(c.args);
  EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
  // An empty `start` compares an empty prefix with itself, so it matches any output.
  EXPECT_EQ(run.out.substr(0, c.start.size()), c.start) << run.out;
  for (const std::string& text : c.says) EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  return run;
}

}  // namespace rvxcli_test
