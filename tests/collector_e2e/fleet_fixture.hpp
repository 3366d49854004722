#pragma once

// The tests' fleet: one ClickHouse server for the whole binary (started by
// the first suite, stopped after the binary's last test) and, per test, a database of its
// own and an rvx_collector sending into it.

#include "collector_e2e/clickhouse_server.hpp"
#include "collector_e2e/collector_process.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace collectortest {

class Fleet : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;

  // Writes the collector's settings with `extra` members and starts it.
  void startCollector(const std::string& extra, const std::string& listen = "127.0.0.1:0");
  // The upload URL of the running collector.
  std::string url(const std::string& scheme = "http") const;
  // `sql`'s answer from the test's ClickHouse.
  std::string query(const std::string& sql) const;
  // A number that `sql` gives, or -1.
  long long number(const std::string& sql) const;
  // `name` in the test's database.
  std::string table(const char* name) const { return database_ + "." + name; }
  // Runs the built rvx_collector with `args` after --config.
  struct Run {
    int exitStatus;
    std::string out;
    std::string err;
  };
  Run runCollector(const std::vector<std::string>& args) const;

  static ClickHouseServer* clickHouse;
  testsupport::TempDir tmp_;
  CollectorProcess collector_;
  std::string database_;
};

}  // namespace collectortest
