#include "scanner/alerting.hpp"

#include "support/eventually.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// The rules a run is handed, as {down_after, up_after}.
std::pair<int, int> rulesOf(const probe::RunHooks& hooks) {
  return {hooks.tracking.rules.downAfter, hooks.tracking.rules.upAfter};
}

TEST(AlertingTest, TheAlertsFileIsReadAgainWhenItChangesAndAnUnusableChangeKeepsTheSettingsBefore) {
  testsupport::ResetRoot();
  testsupport::TempDir dir;
  const std::string delivered = dir.File("delivered");
  std::vector<std::string> printed;
  scanner::Alerting alerting([&printed](std::string_view line) { printed.emplace_back(line); });

  // No file: the default rules, and nothing to send to.
  probe::RunHooks hooks = alerting.HooksForRun();
  EXPECT_EQ(rulesOf(hooks), std::make_pair(2, 1));
  EXPECT_FALSE(hooks.hostFault);

  // A destination written while the daemon runs: the next run sends to it.
  WriteFile(vars::AlertsPath, R"({"down_after": 3, "command": ["/bin/sh", "-c", "cat >>)" + delivered + R"("]})");
  hooks = alerting.HooksForRun();
  EXPECT_EQ(rulesOf(hooks), std::make_pair(3, 1));
  ASSERT_TRUE(hooks.hostFault);
  hooks.hostFault(util::Error::New("no name server answered"));
  hooks.ended(true);
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return ReadFile(delivered).find("no name server answered") != std::string::npos; }));

  // A change that cannot be used is said once; the settings before stay.
  WriteFile(vars::AlertsPath, R"({"down_after": 0})");
  for (int run = 0; run < 2; ++run) {
    hooks = alerting.HooksForRun();
    EXPECT_EQ(rulesOf(hooks), std::make_pair(3, 1));
    EXPECT_TRUE(hooks.hostFault);
  }
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], "ERROR: the changed alerts file cannot be used; the settings read before stay: " +
                            vars::AlertsPath + ": \"down_after\" wants a whole number of at least 1");

  // Mended without a destination: its rules, and the alerts off.
  WriteFile(vars::AlertsPath, R"({"down_after": 5})");
  hooks = alerting.HooksForRun();
  EXPECT_EQ(rulesOf(hooks), std::make_pair(5, 1));
  EXPECT_FALSE(hooks.hostFault);
  EXPECT_EQ(printed.size(), 1u);
}

}  // namespace
