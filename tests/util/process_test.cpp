/*
 * Exercises the child-process helpers: RunQuiet and RunCapture run a command to its end under a
 * Bounds of time and output size, SpawnPiped with DrainPiped and Wait or WaitFor give step-by-step
 * control of a piped child, and BoundedChild::Start followed by Finish streams output chunks and
 * returns the raw wait status. Errors are checked by their exact message text, which names the
 * exit status, the signal, the start failure or the bound reached, and by their Kind. Some tests
 * change process-wide signal state or leave grandchildren running, and they restore or kill these
 * themselves.
 */
#include "util/process.hpp"

#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/tempdir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using util::Argv;
using namespace std::chrono_literals;

// Bounds no test below reaches.
const util::Bounds kLoose{30s, 8 << 20};

// Turns success into the empty string, so each case can state its expected outcome as one text in
// which "" means the command succeeded.
std::string errorOf(const util::Expected<void>& result) { return result ? "" : result.error().Message(); }

TEST(ProcessTest, ExitStatusAndSignalsAreNamedInTheError) {
  struct Case {
    Argv argv;
    std::string error;
  };
  // The signal cases have the shell send the signal to its own PID ($$), so the wait status
  // carries a signal rather than an exit code.
  const Case cases[] = {
      {{"true"}, ""},
      {{"false"}, "exit status 1"},
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {{"sh", "-c", "kill -INT $$"}, "signal: interrupt"},
      {{"sh", "-c", "kill -HUP $$"}, "signal: hangup"},
  };
  for (const Case& c : cases) {
    // The last argument is the part that differs between cases, so it identifies a failing case in
    // the report.
    EXPECT_EQ(errorOf(util::RunQuiet(c.argv, kLoose)), c.error) << c.argv.back();
  }
}

TEST(ProcessTest, StartFailuresNameTheProgramAndTheCause) {
  testsupport::TempDir dir;
  const std::string notExecutable = dir.File("plain");
  // Left without the execute bit, so exec fails with "Permission denied" even though the content
  // is a valid script.
  testsupport::WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
  // A file without a "#!" line is not run through a shell.
  const std::string noShebang = dir.File("noshebang");
  testsupport::WriteFile(noShebang, "exit 0\n");
  // Executable but without a "#!" line, so the expected error is "Exec format error" and not a
  // successful run through a shell.
  chmod(noShebang.c_str(), 0755);

  // A path is run as given and its failure gets the "fork/exec" prefix, while a bare name is
  // looked up in $PATH and a miss gets the "executable file not found" form.
  EXPECT_EQ(errorOf(util::RunQuiet({dir.File("missing")}, kLoose)),
            "fork/exec " + dir.File("missing") + ": No such file or directory");
  EXPECT_EQ(errorOf(util::RunQuiet({"rvx-no-such-program"}, kLoose)),
            "exec: \"rvx-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(errorOf(util::RunQuiet({notExecutable}, kLoose)), "fork/exec " + notExecutable + ": Permission denied");
  EXPECT_EQ(errorOf(util::RunQuiet({noShebang}, kLoose)), "fork/exec " + noShebang + ": Exec format error");
  // Exec of a directory is expected to fail with "Permission denied".
  EXPECT_EQ(errorOf(util::RunQuiet({dir.Path().string()}, kLoose)),
            "fork/exec " + dir.Path().string() + ": Permission denied");
  // An empty argument list must fail; its message is not checked.
  EXPECT_FALSE(util::RunQuiet({}, kLoose));

  auto piped = util::SpawnPiped({dir.File("missing")});
  ASSERT_FALSE(piped);
  // SpawnPiped reports a start failure as Kind::System rather than as a message-only error.
  EXPECT_TRUE(util::Is(piped.error(), util::Kind::System));
}

TEST(ProcessTest, ArgumentsArePassedVerbatimWithoutAShell) {
  // printf reuses "%s|" for every argument, so each argument is followed by "|": the empty last
  // argument gives the closing "||", and "$HOME", "*" and the quotes arrive unchanged.
  auto out = util::RunCapture({"printf", "%s|", "a b", "$HOME", "*", "'q'", ""}, kLoose);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "a b|$HOME|*|'q'||");
}

TEST(ProcessTest, CaptureReadsTheWholeOutputAndDropsStandardError) {
  // 3,000,000 bytes is far more than a pipe holds, so capture must keep reading until the end; it
  // stays below kLoose's limit of 8 << 20 = 8,388,608 bytes.
  auto big = util::RunCapture({"head", "-c", "3000000", "/dev/zero"}, kLoose);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->size(), 3000000u);

  auto mixed = util::RunCapture({"sh", "-c", "echo out; echo err >&2"}, kLoose);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, "out\n");

  // On a non-zero exit the output read so far is dropped and only the status text is returned.
  auto failed = util::RunCapture({"sh", "-c", "echo partial; exit 4"}, kLoose);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 4");
}

TEST(ProcessTest, StandardInputIsTheNullDevice) {
  // A child that reads its input meets the end at once instead of waiting.
  auto out = util::RunCapture({"sh", "-c", "if read line; then echo got; else echo eof; fi"}, kLoose);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "eof\n");
}

TEST(ProcessTest, ChildGetsNoStrayDescriptorsNoBlockedOrIgnoredSignals) {
  // A descriptor without close-on-exec would be inherited by a plain fork and exec; the child
  // checks that /proc/$$/fd/<leaked> does not exist.
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigset_t old;
  // Blocked masks and ignored dispositions are inherited across exec, so they are changed here to
  // see whether the spawner resets them in the child.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe = {};
  sigaction(SIGPIPE, &ignore, &oldPipe);

  // All three children run before the parent's state is restored at 122, and the checks come after
  // it, so a failed ASSERT cannot leave the signal state changed.
  auto fdCheck = util::RunQuiet({"sh", "-c", "[ ! -e /proc/$$/fd/" + std::to_string(leaked) + " ]"}, kLoose);
  // grep reads its own status, where SigBlk and SigIgn are hexadecimal masks on consecutive lines.
  auto status = util::RunCapture({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, kLoose);
  // If SIGTERM stayed blocked, the kill would only be pending and the shell would sleep and exit
  // 0; the expected "signal: terminated" proves it was delivered.
  auto terminated = util::RunQuiet({"sh", "-c", "kill -TERM $$; sleep 5"}, kLoose);

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);

  EXPECT_TRUE(fdCheck) << fdCheck.error().Message();
  ASSERT_TRUE(status);
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
  // The space in the format also matches the newline between the two status lines.
  ASSERT_EQ(std::sscanf(status->c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << *status;
  EXPECT_EQ(blocked, 0u);
  // Only the classic signals count: the C library's own real-time signals
  // are its business.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u);
  EXPECT_EQ(errorOf(terminated), "signal: terminated");
}

TEST(ProcessTest, DrainReadsBothStreamsAtOnceSoAFullErrorPipeCannotStall) {
  // 1 MB on standard error before anything on standard output: reading
  // standard output first would wait for ever.
  auto child = util::SpawnPiped({"sh", "-c", "head -c 1000000 /dev/zero >&2; echo done"});
  ASSERT_TRUE(child) << child.error().Message();
  std::string out;
  std::size_t errBytes = 0;
  // Chunks arrive tagged with their stream; here standard output is kept and standard error is
  // only counted.
  auto drained = util::DrainPiped(*child, [&](util::Stream s, std::string_view chunk) {
    if (s == util::Stream::Out) {
      out.append(chunk);
    } else {
      errBytes += chunk.size();
    }
  });
  ASSERT_TRUE(drained) << drained.error().Message();
  // The inner true means both streams reached their end; the pipes are then closed, so Valid() is
  // false.
  EXPECT_TRUE(*drained);
  EXPECT_FALSE(child->out.Valid());
  EXPECT_FALSE(child->err.Valid());
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(errBytes, 1000000u);
  // DrainPiped does not reap the child, so Wait is still needed and reports success.
  EXPECT_EQ(errorOf(util::Wait(child->pid)), "");
}

TEST(ProcessTest, DrainAndWaitGiveUpAtTheirBoundAndLeaveTheChildToTheCaller) {
  auto child = util::SpawnPiped({"sleep", "30"});
  ASSERT_TRUE(child);
  // The 50 ms deadline passes with sleep still running: the result is a success holding false, and
  // the pipe is left open.
  auto drained = util::DrainPiped(
      *child, [](util::Stream, std::string_view) {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ASSERT_TRUE(drained);
  EXPECT_FALSE(*drained);
  EXPECT_TRUE(child->out.Valid());

  // WaitFor's timeout is an error of Kind::Timeout and leaves the child running, so the test must
  // kill it and reap it itself.
  auto waited = util::WaitFor(child->pid, std::chrono::milliseconds(50));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(util::Is(waited.error(), util::Kind::Timeout));

  kill(child->pid, SIGKILL);
  EXPECT_EQ(errorOf(util::WaitFor(child->pid, std::chrono::seconds(30))), "signal: killed");
}

// Each case records the grandchild's PID, then waits for that process to end, which shows the kill
// reached the whole group and not only sh.
TEST(BoundedChildTest, ABoundReachedKillsTheWholeProcessGroupAndNamesTheBound) {
  testsupport::TempDir dir;
  const std::string pidFile = dir.File("grandchild");
  // The shell starts a grandchild that would outlive it, notes its PID and
  // waits: only killing the group ends both.
  const Argv hanging = {"sh", "-c", "sleep 30 & echo $! >" + pidFile + "; wait"};
  struct Case {
    const char* name;
    Argv argv;
    std::chrono::milliseconds timeout;
    std::size_t maxOutput;
    bool stopAfterAMoment;
    std::string error;
    bool timeoutKind;
  };
  // Only the time bound gives a Timeout-kind error; the output bound (yes floods standard output
  // past 100000 bytes) and the stop request give other kinds.
  const Case cases[] = {
      {"time", hanging, 300ms, 1024, false, "sh killed: still running after 300 ms", true},
      {"output",
       {"sh", "-c", "sleep 30 & echo $! >" + pidFile + "; yes"},
       30s,
       100000,
       false,
       "sh killed: output over 100000 bytes",
       false},
      {"stop", hanging, 30s, 1024, true, "sh killed: stop requested", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file keeps a PID from the previous case from passing this one.
    std::remove(pidFile.c_str());
    std::stop_source stop;
    const util::Bounds bounds{c.timeout, c.maxOutput, stop.get_token()};
    // Only the stop case requests a stop, 300 ms after the run starts; the thread is joined in
    // every case.
    std::thread stopper([&] {
      if (!c.stopAfterAMoment) return;
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto out = util::RunCapture(c.argv, bounds);
    // Ten seconds is well under the 30-second sleep, so the run must have ended because of the
    // bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    stopper.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.error);
    EXPECT_EQ(util::Is(out.error(), util::Kind::Timeout), c.timeoutKind);
    const std::string grandchild = testsupport::ReadFile(pidFile);
    ASSERT_FALSE(grandchild.empty());
    EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ProcessEnded(std::stoi(grandchild)); }, 10s));
  }

  // A stop requested before the start starts nothing.
  std::stop_source stopped;
  stopped.request_stop();
  // With the token already stopped nothing is started, so touch never creates the file.
  const auto notStarted = util::RunQuiet({"touch", dir.File("ran")}, {30s, 0, stopped.get_token()});
  ASSERT_FALSE(notStarted);
  EXPECT_EQ(notStarted.error().Message(), "touch not started: stop requested");
  EXPECT_FALSE(std::filesystem::exists(dir.File("ran")));
}

TEST(BoundedChildTest, PipesHeldByAProcessLeftBehindAreReadOnlyUntilTheyGoSilent) {
  testsupport::TempDir dir;
  const std::string pidFile = dir.File("grandchild");
  // sh exits at once, but the background sleep keeps the inherited pipes open, so they never reach
  // end of file.
  auto child = util::BoundedChild::Start({"sh", "-c", "echo started; echo oops >&2; sleep 30 & echo $! >" + pidFile},
                                         util::Piped::OutAndErr, {30s, 1024});
  ASSERT_TRUE(child) << child.error().Message();
  std::string out;
  std::string err;
  const auto started = std::chrono::steady_clock::now();
  const auto status = child->Finish(
      [&](util::Stream s, std::string_view chunk) { (s == util::Stream::Out ? out : err).append(chunk); });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status) << status.error().Message();
  // The status is sh's own, 0; the leftover holder of the pipes does not change it.
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out, "started\n");
  EXPECT_EQ(err, "oops\n");
  // Finish keeps reading for at least kQuietAfterExit after the exit and gives up within
  // kAfterExitLimit, plus slack for a slow machine.
  EXPECT_GE(took, util::kQuietAfterExit);
  EXPECT_LT(took, util::kAfterExitLimit + 5s);
  // Left running: it may be a daemon the command started.
  const pid_t grandchild = std::stoi(testsupport::ReadFile(pidFile));
  // Finish does not kill the grandchild, so the test kills it itself.
  EXPECT_FALSE(testsupport::ProcessEnded(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(BoundedChildTest, EachPipedStreamEndsWithAnEmptyChunkAndTheExitStatusIsGiven) {
  auto child =
      util::BoundedChild::Start({"sh", "-c", "printf a; printf b >&2; exit 3"}, util::Piped::OutAndErr, {30s, 1024});
  ASSERT_TRUE(child);
  std::vector<std::string> chunks;
  // Each stream ends with an empty chunk.
  const auto status = child->Finish([&](util::Stream s, std::string_view chunk) {
    chunks.push_back((s == util::Stream::Out ? "out:" : "err:") + std::string(chunk));
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(util::DescribeWaitStatus(*status), "exit status 3");
  // Sorted because the order between the two streams is not fixed.
  std::sort(chunks.begin(), chunks.end());
  EXPECT_EQ(chunks, (std::vector<std::string>{"err:", "err:b", "out:", "out:a"}));
}

TEST(ProcessTest, WaitStatusTexts) {
  EXPECT_EQ(util::DescribeWaitStatus(0), "");
  // 2 << 8 = 512 holds exit code 2 in bits 8 to 15, the field WEXITSTATUS reads.
  EXPECT_EQ(util::DescribeWaitStatus(2 << 8), "exit status 2");
  // The low seven bits give signal 11, and 0x80 is the core-dump flag, which adds "(core dumped)".
  EXPECT_EQ(util::DescribeWaitStatus(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  // A signal number without a named description is shown by its number.
  EXPECT_EQ(util::DescribeWaitStatus(40), "signal: signal 40");
}

}  // namespace
