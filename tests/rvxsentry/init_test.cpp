#include "rvxsentry/sentry.hpp"
#include "rvxsentry/setup.hpp"
#include "support/sentry_receiver.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// How long a test waits for delivery it expects. The first event symbolises
// its stack traces from the debug information, which under a sanitizer on a
// loaded machine can outlast the production 5-second flush.
constexpr auto kDeliveryWait = 60s;
using testsupport::EventOf;
using testsupport::ReadFile;
using testsupport::SentryReceiver;
using testsupport::TempDir;
using testsupport::WriteFile;

// Scripts standing in for the version script, arch and hostname. Each notes
// its run in a log, so the tests see the order of the steps.
class InitTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(receiver_.Running());
    log_ = dir_.File("runs.log");
    // The version script prints a different version on each run, so the
    // release and the "Version" tag show which run they came from.
    script("version", "n=$(cat " + log_ + " 2>/dev/null | grep -c version)\necho version >>" + log_ + "\nprintf '1.%s.0\\n' \"$n\"\n");
    script("arch", "echo arch >>" + log_ + "\nprintf 'x86_64\\n'\n");
    script("hostname", "echo \"hostname $*\" >>" + log_ + "\nprintf '10.0.0.5 192.168.1.2 \\n'\n");
    setup_.client.dsn = receiver_.Dsn();
    setup_.versionCommand = {dir_.File("version")};
    setup_.archCommand = {dir_.File("arch")};
    setup_.hostnameCommand = {dir_.File("hostname"), "-I"};
    setup_.systemId = [this] {
      WriteFile(log_, ReadFile(log_) + "systemid\n");
      return std::string("ID-1000010000");
    };
  }

  void TearDown() override { rvxsentry::SetCurrentClient(nullptr); }

  void script(const std::string& name, const std::string& body) {
    WriteFile(dir_.File(name), "#!/bin/sh\n" + body);
    chmod(dir_.File(name).c_str(), 0755);
  }

  // Sends one error through the process-wide client and gives its event.
  Json sendOne() {
    rvxsentry::Capture(util::Error::New("boom"));
    EXPECT_TRUE(rvxsentry::Flush(kDeliveryWait));
    const auto requests = receiver_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return nullptr;
    EXPECT_TRUE(requests[0]["error"].is_null()) << requests[0]["error"];
    return EventOf(requests[0]);
  }

  SentryReceiver receiver_;
  TempDir dir_;
  std::string log_;
  rvxsentry::Setup setup_;
};

TEST_F(InitTest, RunsTheStepsInOrderAndTagsEveryEventWithTheirOutputUnchanged) {
  ASSERT_TRUE(rvxsentry::Init(setup_).has_value());
  EXPECT_EQ(ReadFile(log_), "version\nsystemid\narch\nversion\nhostname -I\n");

  const Json event = sendOne();
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["release"], "1.0.0\n");
  EXPECT_EQ(event["tags"], (Json{{"Architecture", "x86_64\n"},
                                 {"Project", "rvxkit"},
                                 {"Version", "1.1.0\n"},
                                 {"Hostname", "10.0.0.5 192.168.1.2 \n"}}));
  EXPECT_EQ(event["user"]["id"], "ID-1000010000");
}

TEST_F(InitTest, FailingOrMissingHostnameGivesUnknown) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "failing");
    script("hostname", "exit 1\n");
    if (missing) setup_.hostnameCommand = {dir_.File("no-such-hostname"), "-I"};
    ASSERT_TRUE(rvxsentry::Init(setup_).has_value());
    rvxsentry::Capture(util::Error::New("boom"));
    ASSERT_TRUE(rvxsentry::Flush(kDeliveryWait));
  }
  const auto requests = receiver_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(EventOf(r)["tags"]["Hostname"], "unknown");
}

TEST_F(InitTest, UnreadableSystemIdentifierLeavesTheUserEmpty) {
  setup_.systemId = [] { return std::string(); };
  ASSERT_TRUE(rvxsentry::Init(setup_).has_value());
  const Json event = sendOne();
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event.value("/user/id"_json_pointer, std::string()), "");
}

TEST_F(InitTest, FailingArchOrVersionScriptIsReturnedUnchanged) {
  struct Case {
    const char* name;
    std::string version;  // script body; "" leaves the script missing
    std::string arch;
    std::string expected;
  };
  const std::string okVersion = "printf '1.0\\n'\n";
  const std::string failsSecondTime =
      "if [ -e " + dir_.File("ran") + " ]; then exit 5; fi\ntouch " + dir_.File("ran") + "\nprintf '1.0\\n'\n";
  const Case cases[] = {
      {"version script exits 3", "exit 3\n", "printf 'x86_64\\n'\n", "exit status 3"},
      {"arch exits 4", okVersion, "exit 4\n", "exit status 4"},
      {"second version run fails", failsSecondTime, "printf 'x86_64\\n'\n", "exit status 5"},
      {"version script killed", "kill -9 $$\n", "printf 'x86_64\\n'\n", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.File("ran").c_str());
    script("version", c.version);
    script("arch", c.arch);
    const auto done = rvxsentry::Init(setup_);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().Message(), c.expected);
  }

  setup_.versionCommand = {dir_.File("no-such-version.py")};
  const auto missing = rvxsentry::Init(setup_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("no-such-version.py"), std::string::npos) << missing.error().Message();
}

TEST_F(InitTest, UnparsableDsnLeavesReportingOffAndTheProgramRunning) {
  setup_.client.dsn = "https://0123456789abcdef0123456789abcdef@host:99999/42";
  ASSERT_TRUE(rvxsentry::Init(setup_).has_value());
  ASSERT_NE(rvxsentry::CurrentClient(), nullptr);
  EXPECT_FALSE(rvxsentry::CurrentClient()->Enabled());
  rvxsentry::SendError(util::Error::New("boom"));
  rvxsentry::SendError(std::nullopt);
  EXPECT_TRUE(rvxsentry::Flush(1s));
  EXPECT_TRUE(receiver_.Requests().empty());
}

}  // namespace
