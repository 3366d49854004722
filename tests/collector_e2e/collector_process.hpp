#pragma once

// The built rvx_collector run as its service manager runs it: a settings
// file, output to a log file, SIGTERM to stop; and SIGKILL to crash it.

#include <sys/types.h>

#include <string>

namespace collectortest {

class CollectorProcess {
 public:
  CollectorProcess() = default;
  ~CollectorProcess();
  CollectorProcess(const CollectorProcess&) = delete;
  CollectorProcess& operator=(const CollectorProcess&) = delete;

  // Starts `rvx_collector --config settingsPath` with its output appended
  // to `logPath`, and waits until it says it listens; false when it did not.
  bool Start(const std::string& settingsPath, const std::string& logPath);
  // The port it said it listens on.
  int Port() const { return port_; }
  // SIGTERM and its exit status (-1 when a signal ended it).
  int Terminate();
  // SIGKILL, reaped.
  void Kill();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

}  // namespace collectortest
