#include "rvxsentry/sentry.hpp"
#include "rvxsentry/setup.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/sentry_receiver.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using testsupport::EventOf;
using testsupport::kDeliveryWait;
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
    script("version", "n=$(cat " + log_ + " 2>/dev/null | grep -c version)\necho version >>" + log_ +
                          "\nprintf '1.%s.0\\n' \"$n\"\n");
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

TEST_F(InitTest, RunsTheStepsInOrderAndTagsEveryEventWithTheirOutputWithoutTheLineEnd) {
  ASSERT_TRUE(rvxsentry::Init(setup_).has_value());
  // The version script runs once: its output is the release and the tag.
  EXPECT_EQ(ReadFile(log_), "version\nsystemid\narch\nhostname -I\n");

  // The service's rules (which the receiver applies) drop a release or tag
  // with a line end or a trailing blank.
  const Json event = sendOne();
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["release"], "1.0.0");
  EXPECT_EQ(event["tags"], (Json{{"Architecture", "x86_64"},
                                 {"Project", "rvxkit"},
                                 {"Version", "1.0.0"},
                                 {"Hostname", "10.0.0.5 192.168.1.2"}}));
  EXPECT_EQ(event["user"]["id"], "ID-1000010000");
}

TEST_F(InitTest, ReleaseAndTagsLoseTrailingWhiteSpaceAndTagsKeepAtMost200Characters) {
  struct Case {
    const char* name;
    std::string output;    // what the commands print
    std::string expected;  // the tag value and release that arrive
  };
  const std::string a200(200, 'a');
  // "é" is two bytes: 200 characters are 400 bytes, and no sequence is split.
  std::string e201;
  for (int i = 0; i < 201; ++i) e201 += "\xc3\xa9";
  const Case cases[] = {
      {"CRLF and tabs", "2.0.1\t \r\n", "2.0.1"},
      {"inner blanks kept", "10.0.0.5  10.0.0.6 \n\n", "10.0.0.5  10.0.0.6"},
      {"exactly 200", a200 + "\n", a200},
      {"201 cut to 200", a200 + "b\n", a200},
      {"blank at the cut dropped", std::string(199, 'a') + " bc", std::string(199, 'a')},
      {"multi-byte characters counted whole", e201, e201.substr(0, 400)},
  };
  // The event sent after every command printed `output`.
  const auto eventFor = [&](const std::string& output) -> Json {
    const std::string file = dir_.File("output");
    WriteFile(file, output);
    script("version", "cat " + file + "\n");
    script("arch", "cat " + file + "\n");
    script("hostname", "cat " + file + "\n");
    EXPECT_TRUE(rvxsentry::Init(setup_).has_value());
    rvxsentry::Capture(util::Error::New("boom"));
    EXPECT_TRUE(rvxsentry::Flush(kDeliveryWait));
    const auto requests = receiver_.Requests();
    if (requests.empty()) return nullptr;
    EXPECT_TRUE(requests.back()["error"].is_null()) << requests.back()["error"];
    return EventOf(requests.back());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json event = eventFor(c.output);
    ASSERT_FALSE(event.is_null());
    EXPECT_EQ(event["release"], c.expected);
    EXPECT_EQ(
        event["tags"],
        (Json{{"Architecture", c.expected}, {"Project", "rvxkit"}, {"Version", c.expected}, {"Hostname", c.expected}}));
  }
  // Blanks alone (`hostname -I` without any address): no release, and tags
  // the service keeps.
  const Json event = eventFor(" \n");
  ASSERT_FALSE(event.is_null());
  EXPECT_FALSE(event.contains("release"));
  EXPECT_EQ(
      event["tags"],
      (Json{{"Architecture", "unknown"}, {"Project", "rvxkit"}, {"Version", "unknown"}, {"Hostname", "unknown"}}));
}

TEST_F(InitTest, CommandsThatHangOrFloodAreKilledAtTheirBound) {
  using namespace std::chrono_literals;
  setup_.versionLimit = 300ms;
  setup_.hostCommandLimit = 300ms;
  const std::string pidFile = dir_.File("left");
  // Each hang leaves a grandchild behind that only the group kill ends.
  const std::string hang = "sleep 30 & echo $! >" + pidFile + "\nwait\n";
  const std::string ok = "printf 'x\\n'\n";
  struct Case {
    const char* name;
    std::string version;
    std::string arch;
    std::string hostname;
    std::string error;  // "" when Init succeeds
  };
  const Case cases[] = {
      {"version hangs", hang, ok, ok, dir_.File("version") + " killed: still running after 300 ms"},
      {"arch hangs", ok, hang, ok, dir_.File("arch") + " killed: still running after 300 ms"},
      {"version floods", "exec yes\n", ok, ok, dir_.File("version") + " killed: output over 65536 bytes"},
      {"hostname hangs", ok, ok, hang, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(pidFile.c_str());
    script("version", c.version);
    script("arch", c.arch);
    script("hostname", c.hostname);
    const auto started = std::chrono::steady_clock::now();
    const auto done = rvxsentry::Init(setup_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(done ? "" : done.error().Message(), c.error);
    if (c.error.empty()) {
      rvxsentry::Capture(util::Error::New("boom"));
      ASSERT_TRUE(rvxsentry::Flush(kDeliveryWait));
      EXPECT_EQ(EventOf(receiver_.Requests().back())["tags"]["Hostname"], "unknown");
    }
    const std::string left = ReadFile(pidFile);
    if (left.empty()) continue;
    const pid_t pid = std::stoi(left);
    EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ProcessEnded(pid); }, 10s));
  }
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
