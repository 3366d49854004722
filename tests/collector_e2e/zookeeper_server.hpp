#pragma once

// Debian's ZooKeeper as a standalone server of the test's own: loopback, a
// free port, its data in a temporary directory, no admin server.

#include "support/tempdir.hpp"

#include <sys/types.h>

namespace collectortest {

class ZooKeeperServer {
 public:
  ZooKeeperServer();
  ~ZooKeeperServer();
  ZooKeeperServer(const ZooKeeperServer&) = delete;
  ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

  // Starts it and waits until it serves requests; false when it did not.
  bool Start();
  int Port() const { return port_; }

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace collectortest
