// The public InitSentry with the built-in DSN (127.0.0.1:38111 in test builds)
// and the fixed paths under the build's root, driven through a real program.

#include "support/sentry_receiver.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Json = nlohmann::json;
using testsupport::EventOf;
using testsupport::SentryReceiver;
using testsupport::SentryReceiverOptions;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Outcome {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// Runs the test program with `arg`, PATH led by `pathFirst`, both output streams captured.
Outcome runProgram(const std::string& arg, const std::string& pathFirst) {
  Outcome outcome;
  int out[2];
  int err[2];
  // The pipes are close-on-exec, so the child gets only the copies that the dup2 file actions
  // place on descriptors 1 and 2, and it does not keep the parent's ends.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return outcome;
  std::vector<std::string> env;
  // Every environment entry except PATH is copied unchanged; PATH is rebuilt below so that the
  // child looks in pathFirst before the inherited directories.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PATH=")) continue;
    env.emplace_back(*e);
  }
  const char* path = std::getenv("PATH");
  // For example, pathFirst "/tmp/x" with PATH "/usr/bin" gives "PATH=/tmp/x:/usr/bin"; with no
  // PATH set, "/usr/bin:/bin" follows pathFirst instead.
  env.push_back("PATH=" + pathFirst + ":" + (path ? path : "/usr/bin:/bin"));
  std::vector<char*> envp;
  // envp points into the strings held by env, so env must not grow or go away before posix_spawn
  // has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = RVX_SENTRY_INIT_PROGRAM;
  std::string argument = arg;
  char* argv[] = {program.data(), argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so the program sees end of input at once and never waits
  // on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must be closed here; otherwise the reads below would never see end of
  // file, because a writer would stay open after the child exits.
  close(out[1]);
  close(err[1]);
  if (rc == 0) {
    // Both streams are drained together, so a child that fills one pipe while the test blocks on
    // the other cannot deadlock.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // A finished stream is marked with fd -1, which poll skips; a hang-up also sets revents,
        // and the read then returns 0.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    // The child is reaped only after both pipes are closed, and the wait is retried when a signal
    // interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Only a normal exit yields its code; a child ended by a signal leaves -1, as does a failed
    // spawn.
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(out[0]);
  close(err[0]);
  return outcome;
}

void writeScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// One line: "YYYY/MM/DD HH:MM:SS <failure>\n".
bool isFatalLine(const std::string& text) {
  const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  // shape is 20 characters, so the text needs at least 22: the stamp, one character of failure and
  // the line end, as in "2030/06/15 12:00:00 x\n".
  if (text.size() <= shape.size() + 1 || text.back() != '\n') return false;
  // The only newline must be the last character, so two log lines fail the check.
  if (text.find('\n') != text.size() - 1) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // Each 'd' position wants a digit; every other position must match shape's character exactly.
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

class InitSentryTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetRoot();
    // Stand-ins for the system's commands where the programs take them
    // from (the prefixed /usr/bin, before the host's own in /bin); the
    // programs' PATH holds nothing.
    writeScript(vars::UsrBinDir + "arch", "printf 'testarch\\n'\n");
    writeScript(vars::UsrBinDir + "hostname", "[ \"$*\" = \"-I\" ] || exit 9\nprintf '127.0.0.1 \\n'\n");
  }

  // An empty directory that each test puts first on the program's PATH.
  TempDir bin_;
};

TEST_F(InitSentryTest, MissingVersionScriptEndsTheProcessWithOneLogLine) {
  // ResetRoot puts the build's companion scripts in place.
  unlink(vars::VersionScriptPath.c_str());
  const Outcome outcome = runProgram("init", bin_.Path().string());
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(isFatalLine(outcome.err)) << outcome.err;
}

TEST_F(InitSentryTest, FailingVersionScriptOrArchEndsTheProcessWithItsExitStatus) {
  struct Case {
    const char* name;
    std::string version;
    std::string arch;
    std::string ending;
  };
  const Case cases[] = {
      {"version script", "exit 3\n", "printf 'testarch\\n'\n", " exit status 3\n"},
      {"arch", "printf '1.0\\n'\n", "exit 4\n", " exit status 4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case swaps both scripts; the failing command's exit status must end the single log
    // line.
    writeScript(vars::VersionScriptPath, c.version);
    writeScript(vars::UsrBinDir + "arch", c.arch);
    const Outcome outcome = runProgram("init", bin_.Path().string());
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(isFatalLine(outcome.err)) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with(c.ending)) << outcome.err;
  }
}

TEST_F(InitSentryTest, SendErrorDeliversToTheBuiltInDsnWithTheHostTags) {
  SentryReceiverOptions options;
  // The receiver must take port 38111, the port this test expects the built-in DSN to point at; if
  // that port is in use, the test cannot run.
  options.port = 38111;
  SentryReceiver receiver(options);
  ASSERT_TRUE(receiver.Running()) << "port 38111 is taken";
  writeScript(vars::VersionScriptPath, "printf '9.9.9\\n'\n");
  // The system id file is written so that the event's user id can be checked below.
  WriteFile(vars::SystemIdPath,
            "<?xml version=\"1.0\"?><params><param><value><struct><member><name>system_id</name>"
            "<value><string>ID-1000010000</string></value></member></struct></value></param></params>");

  const Outcome outcome = runProgram("send", bin_.Path().string());
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  // A successful send leaves both output streams empty.
  EXPECT_EQ(outcome.err, "");

  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0]["error"].is_null()) << requests[0]["error"];
  const Json event = EventOf(requests[0]);
  EXPECT_EQ(event["release"], "9.9.9");
  EXPECT_EQ(
      event["tags"],
      (Json{{"Architecture", "testarch"}, {"Project", "rvxkit"}, {"Version", "9.9.9"}, {"Hostname", "127.0.0.1"}}));
  EXPECT_EQ(event["user"]["id"], "ID-1000010000");
  const Json& values = event["exception"]["values"];
  // The wrapped error arrives as two exception values: the root cause first, then the wrapping
  // message.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["value"], "root cause");
  EXPECT_EQ(values[1]["value"], "command failed");
}

}  // namespace
