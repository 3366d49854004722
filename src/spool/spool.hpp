#pragma once

// A directory of append-only segment files where each accepted record is
// made durable before its sender hears so: records submitted together are
// written together and synced once (group commit). A segment is closed once
// it holds enough records or is old enough; closed segments are handed on
// and removed once their records are elsewhere. Each record is framed with
// its length and a CRC-32, so a record cut short by a crash is found and
// dropped when the spool is opened again (it was never acknowledged).

#include "util/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace spool {

struct Options {
  std::string dir;
  std::size_t maxBytes = std::size_t{1} << 30;  // over this, Submit refuses
  std::size_t segmentRecords = 10000;
  std::chrono::milliseconds segmentAge{1000};
};

class Spool {
 public:
  // Called on the writer thread once the record is synced (true) or cannot
  // be kept (false). It must be short.
  using Done = std::function<void(bool kept)>;

  // Opens (creating) the spool in `options.dir`: segments a crash left open
  // are cut after their last whole record and closed. Starts the writer.
  static util::Expected<std::unique_ptr<Spool>> Open(Options options);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Queues `record` for the next group commit; false (and `done` never
  // called) when the spool is over its bound or stopping.
  bool Submit(std::string record, Done done);

  // The closed segments, oldest first, as paths.
  std::vector<std::string> ClosedSegments() const;

  // Waits until a segment is closed or `limit` passes.
  void WaitForClosed(std::chrono::milliseconds limit);

  // The records of the closed segment at `path`, in their order.
  static util::Expected<std::vector<std::string>> ReadSegment(const std::string& path);

  // Removes a closed segment whose records are kept elsewhere now.
  util::Expected<void> Remove(const std::string& path);

  // Bytes held: closed segments and the open one.
  std::size_t Bytes() const;

  // Ends the writer after one last commit of what was submitted; the open
  // segment is closed.
  void Stop();

 private:
  struct Pending {
    std::string record;
    Done done;
  };

  explicit Spool(Options options);
  util::Expected<void> recover();
  void writerLoop();
  util::Expected<void> openSegment();
  void closeSegment();
  bool commit(std::deque<Pending>& batch);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable closed_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::size_t bytes_ = 0;
  std::uint64_t nextSeq_ = 1;
  std::uint64_t closedCount_ = 0;
  std::thread writer_;

  // Writer thread only.
  int fd_ = -1;
  int dirFd_ = -1;
  std::string openPath_;
  std::size_t openRecords_ = 0;
  std::size_t openBytes_ = 0;
  std::chrono::steady_clock::time_point openedAt_;
};

}  // namespace spool
