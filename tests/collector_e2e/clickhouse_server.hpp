#pragma once

// A real ClickHouse server of the test's own: loopback, free ports, its
// config, data and log directories in a temporary directory. Started once
// per test binary (it takes a second to start and seconds to stop).

#include "support/tempdir.hpp"

#include <sys/types.h>

#include <string>

namespace collectortest {

class ClickHouseServer {
 public:
  static constexpr const char* kUser = "rvx";
  static constexpr const char* kPassword = "test-password";

  ClickHouseServer();
  ~ClickHouseServer();
  ClickHouseServer(const ClickHouseServer&) = delete;
  ClickHouseServer& operator=(const ClickHouseServer&) = delete;

  // Adds `xml` (a whole <yandex> document) to the server's configuration as
  // config.d/`name`, for the next start.
  void AddConfig(const std::string& name, const std::string& xml);

  // Starts the server and waits until it answers; false when it did not.
  bool Start();
  // SIGKILL (`hard`) or SIGTERM, then waits for it to end.
  void Stop(bool hard = false);
  bool Running() const { return pid_ > 0; }

  // The URL of its HTTP interface, ending in "/".
  std::string Url() const;
  // Its native protocol's port, which other servers' clusters name.
  int TcpPort() const { return tcpPort_; }
  // Runs `sql` as kUser; the answer's body, or "ERROR: ..." when it failed.
  std::string Query(const std::string& sql) const;

 private:
  testsupport::TempDir dir_;
  int httpPort_ = 0;
  int tcpPort_ = 0;
  pid_t pid_ = -1;
};

// A port nobody listens on now.
int FreePort();

}  // namespace collectortest
