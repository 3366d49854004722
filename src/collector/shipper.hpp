#pragma once

// Moves the spool's closed segments into ClickHouse, oldest first, each one
// insert per table, retried until ClickHouse has it; only then is the
// segment removed. A crash between the insert and the removal sends the
// segment again: the rows are the same (same key, same version), so the
// replacing tables keep one of each.

#include "clickhouse/client.hpp"
#include "spool/spool.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace collector {

class Shipper {
 public:
  // Writes a line of the log (ClickHouse down, back again).
  using Log = std::function<void(const std::string&)>;

  Shipper(spool::Spool& spool, clickhouse::Endpoint endpoint, std::string database, int retentionDays, Log log);
  ~Shipper();
  Shipper(const Shipper&) = delete;
  Shipper& operator=(const Shipper&) = delete;

  void Start();
  // Ends the thread at once; what is not shipped stays in the spool.
  void Stop();

 private:
  void loop();
  bool shipOne(clickhouse::Client& client, const std::string& segment);
  // Waits `d` or until Stop; false when stopping.
  bool pause(std::chrono::milliseconds d);

  spool::Spool& spool_;
  clickhouse::Endpoint endpoint_;
  std::string database_;
  int retentionDays_;
  Log log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace collector
