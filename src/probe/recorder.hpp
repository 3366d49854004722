#pragma once

// The one writer of a probe run's outcomes. The workers and the watcher hand
// each outcome over and go on; one thread records them in the day's store,
// in the order they were handed over, a group of them per transaction (each
// outcome in a savepoint of its own, dbservice::DBService::UpdateStatistics).
// Ten workers queueing for the store's single connection spent more on the
// lock's waits and wake-ups than on the writes themselves, and a transaction
// per outcome wrote the log's pages of the site's rows once per outcome
// instead of once per group.

#include "common/outcome.hpp"
#include "dbservice/service.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace probe {

class Recorder {
 public:
  // Outcomes in one transaction at most, and outcomes waiting at most
  // besides the group being written: a store slower than the probes holds
  // the workers back instead of filling memory.
  static constexpr std::size_t kRoom = 256;
  // How long an outcome waits at most for its group to be committed. A
  // crash loses the outcomes not committed yet: those of this last moment.
  static constexpr std::chrono::milliseconds kGroupAge{100};

  // Starts the writer on `db`, which must outlive Finish. When no thread can
  // be started, every outcome is recorded on the thread that hands it over.
  // `storePath`, the file of `db`: once it has vanished, the outcomes that
  // find no store are said once, as that, instead of each on its own.
  explicit Recorder(dbservice::DBService& db, std::string storePath = "");
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Hands one outcome over. Waits while kRoom outcomes wait. After Finish it
  // is recorded on the caller's thread. A failure to record is reported
  // (error tracking and "ERROR: ..." on standard output) and the outcome is
  // lost.
  void Record(common::Outcome outcome);

  // Senders held in Record for room now, so that a test can wait for a
  // sender to be held instead of for a time; stale as soon as it is read.
  std::size_t WaitingSenders();

  // Records every outcome handed over so far, then stops the writer.
  // Returns when they are all recorded; calling it again does nothing.
  void Finish();

 private:
  // Records `group` in one transaction and says each outcome lost.
  void write(std::span<const common::Outcome> group);
  void run();

  dbservice::DBService& db_;
  std::string storePath_;
  std::once_flag vanished_;
  std::mutex mu_;
  std::condition_variable ready_;  // the writer's: outcomes wait, or the end
  std::condition_variable room_;   // the senders': room in the queue
  std::vector<common::Outcome> queue_;
  // When the oldest outcome of the queue was handed over.
  std::chrono::steady_clock::time_point oldest_;
  std::size_t waitingSenders_ = 0;
  // Set by Finish (or when the writer could not start): outcomes are no
  // longer queued.
  bool closed_ = false;
  std::thread writer_;
};

}  // namespace probe
