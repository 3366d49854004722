#pragma once

// The real rvx_api run as the control panel runs it, under the test root,
// with PATH holding only fake service managers (and the few real tools the
// program needs at every start), and a fake cron interpreter at its fixed
// path. Each fake records its name and arguments in calls.txt and prints one
// line on each stream. A test may instead have a fake systemctl that really
// runs the built daemon as a service.

#include "support/program.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The failure envelopes whose context is fixed, with "T" for the timestamp.
inline const std::string kCommandErrorEnvelope =
    R"({"context":{"error":"Error while executing command"},"result":"%(error)s","status":"","timestamp":"T"})";
inline const std::string kInternalErrorEnvelope =
    R"({"context":{"error":"Internal RVX error"},"result":"%(error)s","status":"","timestamp":"T"})";

// The failure envelope with `error` (already JSON-escaped) as its message.
std::string FailureEnvelope(const std::string& error);
// A success envelope with the value key `key` and its JSON `value`.
std::string SuccessEnvelope(const std::string& key, const std::string& value);

// Checks that `out` is exactly the `expected` envelope lines, each followed
// by "\n": valid JSON equal to the expected one, "timestamp" a string of the
// Unix seconds of the run, and the raw text (key order included) equal once
// the timestamp's digits read "T".
void ExpectEnvelopes(const testsupport::ProgramRun& run, const std::vector<std::string>& expected);

class Cli : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs rvx_api with `args`, argv[0] being the program's path.
  testsupport::ProgramRun Run(const std::vector<std::string>& args);
  // Runs rvx_api with the whole argument vector `argv`.
  testsupport::ProgramRun RunArgv(const std::vector<std::string>& argv);

  // (Re)writes the fake at `path`; `extra` is shell text run after its output.
  void WriteFake(const std::string& path, const std::string& name, const std::string& extra = "");
  // The file whose presence selects systemctl over service.
  void MakeSystemctlProbe();
  // Selects systemctl and makes its fake a service manager that runs the
  // built daemon: "start" launches it in the background, away from the
  // caller's streams, with the service manager's search path and its output
  // in DaemonOutput(); "stop" sends it SIGTERM and returns once it has ended
  // (or after a minute). Every call is recorded as by the other fakes.
  // TearDown kills a daemon that is still running.
  void UseSystemctlThatRunsTheDaemon();
  // What the daemon wrote on its standard output and error.
  std::string DaemonOutput() const;
  // The daemon's exit status as the fake's waiter saw it (128 + the signal
  // when a signal ended it); nullopt while it runs or before it started.
  std::optional<int> DaemonExitStatus() const;

  // Whether, within `limit`, the lock probe finds the daemon's lock held by
  // another process (`held`) or free; a probe that fails answers neither.
  static bool WaitForLock(bool held, std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::string CallsFile() const { return tmp_.File("calls.txt"); }
  // The recorded command lines, in order.
  std::vector<std::string> Calls() const;
  // The command log's records without their date and time.
  std::vector<std::string> LogLines() const;

  testsupport::TempDir tmp_;
  std::string bin_;
  std::string savedPath_;
  long startedAt_ = 0;
};

}  // namespace e2e
