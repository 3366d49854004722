/*
 * Runs one jthread per destination. Each loop reads the wake counter, opens its own Queue on first
 * use, and lets pass send due alerts in batches until none remain. It then sleeps until the next
 * due time, a Wake or a stop. sending_ counts sends in flight under mu_, so the destructor can
 * wait up to stopGrace before abort_ cuts them. Failed batches are retried with a doubling
 * back-off and given up after giveUpAfter from their first attempt.
 */
#include "alerts/deliverer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace alerts {

namespace {

// With firstRetry 2000 and maxRetry 300000: 1 failure waits 2000 ms, 2 wait 4000, 8 wait 256000, 9
// wait 300000. Doubling stops once the cap is reached, so a large count cannot overflow.
Millis backoff(const Policy& policy, std::int64_t failures) {
  Millis wait = policy.firstRetry.count();
  for (std::int64_t i = 1; i < failures && wait < policy.maxRetry.count(); ++i) wait *= 2;
  return std::min<Millis>(wait, policy.maxRetry.count());
}

// 5000 gives "5 s", 1500 gives "1500 ms".
std::string seconds(Millis ms) {
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

}  // namespace

Deliverer::Deliverer(std::string queuePath, std::vector<std::unique_ptr<Destination>> destinations, Policy policy,
                     FailureReport report)
    : queuePath_(std::move(queuePath)),
      destinations_(std::move(destinations)),
      policy_(policy),
      report_(std::move(report)) {
  for (const auto& destination : destinations_) {
    Destination* d = destination.get();
    threads_.emplace_back([this, d](const std::stop_token& stop) { run(*d, stop); });
  }
}

Deliverer::~Deliverer() {
  // Order matters: stop the loops, wake the sleepers, give sends in flight stopGrace to end, then
  // cut them with abort_, then join.
  for (auto& thread : threads_) thread.request_stop();
  wake_.notify_all();
  {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, policy_.stopGrace, [this] { return sending_ == 0; });
  }
  abort_.request_stop();
  threads_.clear();
}

void Deliverer::Wake() {
  {
    std::lock_guard lock(mu_);
    // A counter, not a flag: a thread compares it with the value it read before its pass, so a
    // wake during the pass is not lost.
    ++wakes_;
  }
  wake_.notify_all();
}

std::vector<std::string> Deliverer::Names() const {
  std::vector<std::string> names;
  names.reserve(destinations_.size());
  for (const auto& d : destinations_) names.emplace_back(d->Name());
  return names;
}

void Deliverer::run(Destination& destination, const std::stop_token& stop) {
  std::optional<Queue> queue;
  while (!stop.stop_requested()) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      seen = wakes_;
    }
    // Used when the queue cannot be opened, so the open is tried again after firstRetry.
    Millis next = NowMillis() + policy_.firstRetry.count();
    if (!queue) {
      auto opened = Queue::Open(queuePath_);
      if (opened) {
        queue.emplace(std::move(*opened));
      } else {
        report_(util::Error::Wrap(std::move(opened).error(), "open the alert queue " + queuePath_));
      }
    }
    if (queue) next = pass(*queue, destination, stop);
    std::unique_lock lock(mu_);
    const auto wait = std::chrono::milliseconds(std::max<Millis>(0, next - NowMillis()));
    // Returns on stop, on the timeout, or when wakes_ has changed since seen was read.
    wake_.wait_for(lock, stop, wait, [&] { return wakes_ != seen; });
  }
}

Millis Deliverer::pass(Queue& queue, Destination& destination, const std::stop_token& stop) {
  const std::string name(destination.Name());
  const auto fault = [&](util::Error err) {
    report_(util::Error::Wrap(std::move(err), "alert queue " + queuePath_));
    return NowMillis() + policy_.firstRetry.count();
  };
  for (;;) {
    // Returns now, so run wakes at once and sees the stop.
    if (stop.stop_requested()) return NowMillis();
    const Millis now = NowMillis();
    auto due = queue.Due(name, now, policy_.digestMax);
    if (!due) return fault(std::move(due).error());
    if (due->empty()) break;
    std::vector<Alert> message;
    std::vector<std::int64_t> ids;
    // The oldest first attempt in the batch (now for alerts never tried) and the most attempts, so
    // giving up counts from the oldest alert.
    Millis first = now;
    std::int64_t attempts = 0;
    for (DueItem& item : *due) {
      message.push_back(std::move(item.alert));
      ids.push_back(item.id);
      first = std::min(first, item.firstAttempt.value_or(now));
      attempts = std::max(attempts, item.attempts);
    }
    {
      std::lock_guard lock(mu_);
      ++sending_;
    }
    // The abort_ token, not the thread's own, so a stop request lets this send go on until the
    // destructor's grace runs out.
    auto sent = destination.Send(message, policy_.attemptTimeout, abort_.get_token());
    {
      std::lock_guard lock(mu_);
      --sending_;
    }
    // After the decrement, so a destructor waiting for sending_ 0 sees it.
    idle_.notify_all();
    const Millis after = NowMillis();
    if (sent) {
      if (auto marked = queue.MarkSent(name, ids, after); !marked) return fault(std::move(marked).error());
      continue;
    }
    const std::string error = sent.error().Message();
    // Never given up while stopping: a send cut short by the stop is retried after a restart.
    if (after - first >= policy_.giveUpAfter.count() && !stop.stop_requested()) {
      if (auto marked = queue.MarkFailed(name, ids, error, after); !marked) return fault(std::move(marked).error());
      report_(util::Error::New(fmt::format("{} not delivered to {} after {} attempts over {}: {}",
                                           message.size() == 1 ? "alert" : "digest of alerts", destination.Describe(),
                                           attempts + 1, seconds(after - first), error)));
      continue;
    }
    // attempts + 1 counts the failure just met.
    const Millis retry = after + backoff(policy_, attempts + 1);
    if (auto marked = queue.MarkRetry(name, ids, error, after, retry); !marked) return fault(std::move(marked).error());
  }
  auto next = queue.NextDue(name);
  if (!next) return fault(std::move(next).error());
  // Nothing pending: wait for a wake-up, and look again now and then all the
  // same (another process may have queued).
  return next->value_or(NowMillis() + policy_.maxRetry.count());
}

}  // namespace alerts
