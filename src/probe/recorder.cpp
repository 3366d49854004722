/*
 * Outcomes from many threads reach the store through one writer thread. Record queues each
 * outcome, holding the sender while kRoom wait. It wakes the writer on the first outcome and again
 * when a group fills. run waits for a full group, or for the oldest outcome to reach kGroupAge. It
 * takes the whole queue and passes it to write in spans of at most kGroup. Finish closes the
 * queue, wakes everyone and joins the writer; after that, Record writes on the caller's thread.
 */
#include "probe/recorder.hpp"

#include "probe/pinger.hpp"
#include "rvxsentry/sentry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace probe {

namespace {

// Outcomes in one transaction at most. The benchmark's baseline is built
// with groups of one: a transaction per outcome.
#ifndef RVX_RECORDER_GROUP
#define RVX_RECORDER_GROUP 256
#endif
// Capped at kRoom, since a batch never holds more than kRoom outcomes.
constexpr std::size_t kGroup = std::min<std::size_t>(RVX_RECORDER_GROUP, Recorder::kRoom);

}  // namespace

Recorder::Recorder(dbservice::DBService& db, std::string storePath) : db_(db), storePath_(std::move(storePath)) {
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

void Recorder::Finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Only the writer waits on ready_; every held sender is released and, seeing closed_, writes its
  // outcome itself.
  ready_.notify_one();
  room_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Recorder::Record(common::Outcome outcome) {
  std::unique_lock lock(mu_);
  const auto room = [this] { return closed_ || queue_.size() < kRoom; };
  if (!room()) {
    ++waitingSenders_;
    room_.wait(lock, room);
    --waitingSenders_;
  }
  if (closed_) {
    lock.unlock();
    write({&outcome, 1});
    return;
  }
  // The age of a group counts from its first outcome, not from the latest one.
  if (queue_.empty()) oldest_ = std::chrono::steady_clock::now();
  queue_.push_back(std::move(outcome));
  // The first outcome starts the writer's age wait, and a full group ends it early; other pushes
  // need no wake-up.
  const bool wake = queue_.size() == 1 || queue_.size() == kGroup;
  lock.unlock();
  if (wake) ready_.notify_one();
}

std::size_t Recorder::WaitingSenders() {
  std::lock_guard lock(mu_);
  return waitingSenders_;
}

void Recorder::write(std::span<const common::Outcome> group) {
  for (const util::Expected<void>& answer : db_.UpdateStatistics(group)) {
    if (answer) continue;
    if (util::Is(answer.error(), dbservice::kNotInitialized) && !storePath_.empty()) {
      std::error_code ec;
      // When existence cannot be checked (ec set), the error is reported per outcome as usual.
      if (!std::filesystem::exists(storePath_, ec) && !ec) {
        std::call_once(vanished_, [&] {
          ReportRunError(util::Error::Wrap(
              answer.error(),
              "the day's store " + storePath_ + " vanished during the run, its outcomes from here on are lost"));
        });
        continue;
      }
    }
    ReportRunError(answer.error());
  }
}

void Recorder::run() {
  std::vector<common::Outcome> batch;
  batch.reserve(kRoom);
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    // The group fills while its oldest outcome is young enough.
    ready_.wait_until(lock, oldest_ + kGroupAge, [this] { return closed_ || queue_.size() >= kGroup; });
    // Finish waits for this: whatever was queued before the close is written.
    if (queue_.empty()) return;
    // The swap leaves the queue empty and gives it the emptied batch's capacity. Writing then
    // happens unlocked, so senders keep queueing meanwhile.
    batch.swap(queue_);
    lock.unlock();
    room_.notify_all();
    const std::span<const common::Outcome> taken(batch);
    // With kGroup 100 and 256 outcomes taken, this writes 100, 100, then 56.
    for (std::size_t at = 0; at < taken.size(); at += kGroup)
      write(taken.subspan(at, std::min(kGroup, taken.size() - at)));
    batch.clear();
    lock.lock();
  }
}

}  // namespace probe
