#pragma once

// The built rvx_scanner as the service manager runs it: no arguments, the
// service manager's search path, standard input on the null device, standard
// output and error into files the test reads afterwards.

#include "support/tempdir.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Where Debian puts the preload library of libfaketime, under which tests run
// the daemon on a sped-up clock; empty when it is not installed.
std::string FakeTimeLibrary();

class ScannerProcess {
 public:
  // Starts the daemon with the test's environment plus `extraEnv`
  // ("NAME=value" entries, which win over the inherited ones); with
  // `addressSpace`, under that limit of its address space in bytes
  // (RLIMIT_AS, set by prlimit, which then runs the daemon in its place).
  explicit ScannerProcess(const std::vector<std::string>& extraEnv = {},
                          std::optional<std::uint64_t> addressSpace = std::nullopt);
  // The daemon's process ID; -1 when it did not start.
  pid_t Pid() const { return pid_; }
  // Kills a daemon that is still running and reaps it.
  ~ScannerProcess();
  ScannerProcess(const ScannerProcess&) = delete;
  ScannerProcess& operator=(const ScannerProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const;
  // The wait status once the daemon has ended, or nullopt when it is still
  // running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A readable account of a wait status for assertion messages.
std::string DescribeStatus(const std::optional<int>& status);

}  // namespace e2e
