/*
 * Moves probe outcomes from the workers to the store through one writer thread that writes them in
 * batches. hand queues an outcome, blocking while kRoom outcomes wait. run wakes on the first
 * outcome or a full batch, lingers up to kLinger for kBatch, then swaps the queue out and writes
 * it unlocked. Finish closes the queue, wakes both sides and joins the writer. Once closed, or
 * when the thread could not start, callers write their outcomes themselves.
 */
#include "rvx/recorder.hpp"

#include "rvx/pinger.hpp"
#include "rvxsentry/sentry.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace rvx {

Recorder::Recorder(dbservice::DBService& db) : db_(db) {
  queue_.reserve(kRoom);
  try {
    writer_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    closed_ = true;
    rvxsentry::Capture(util::Error::New(
        fmt::format("cannot start the writer of the probe run, outcomes are recorded by the probes: {}", e.what())));
  }
}

Recorder::~Recorder() { Finish(); }

void Recorder::Record(common::Result result) { hand(Outcome{std::move(result), std::nullopt}); }

void Recorder::Record(common::Result result, common::ProbeDetail detail) {
  hand(Outcome{std::move(result), std::move(detail)});
}

void Recorder::Finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_one();
  room_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Recorder::hand(Outcome outcome) {
  std::unique_lock lock(mu_);
  // Blocks a worker while the queue is full.
  room_.wait(lock, [this] { return closed_ || queue_.size() < kRoom; });
  if (closed_) {
    lock.unlock();
    write(outcome);
    return;
  }
  queue_.push_back(std::move(outcome));
  // The writer is woken only at the first outcome, which starts its linger, or when a batch is
  // full.
  const bool wake = queue_.size() == 1 || queue_.size() == kBatch;
  lock.unlock();
  if (wake) ready_.notify_one();
}

void Recorder::write(const Outcome& outcome) {
  auto recorded =
      outcome.detail ? db_.UpdateStatistic(outcome.result, *outcome.detail) : db_.UpdateStatistic(outcome.result);
  if (recorded) return;
  ReportRunError(recorded.error());
}

void Recorder::run() {
  std::vector<Outcome> batch;
  batch.reserve(kRoom);
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (!closed_ && queue_.size() < kBatch) {
      ready_.wait_for(lock, kLinger, [this] { return closed_ || queue_.size() >= kBatch; });
    }
    // Finish waits for this: whatever was queued before the close is written.
    if (queue_.empty()) return;
    // The swap hands back the cleared batch, which keeps its reserved capacity, as the new queue.
    batch.swap(queue_);
    lock.unlock();
    // The queue is empty now, so every waiting worker may add.
    room_.notify_all();
    for (const Outcome& outcome : batch) write(outcome);
    batch.clear();
    lock.lock();
  }
}

}  // namespace rvx
