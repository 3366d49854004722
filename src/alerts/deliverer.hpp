#pragma once

// Delivery of the queued alerts, off the probes' path: one thread per
// destination, so a destination that hangs or fails holds back none of the
// others. Each thread sends every alert due for its destination as one
// message (a digest), retries a failed message with a growing back-off,
// and gives up after a bounded time, saying so once.

#include "alerts/destination.hpp"
#include "alerts/queue.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace alerts {

struct Policy {
  // One attempt of one message, at most.
  std::chrono::milliseconds attemptTimeout{20000};
  // The wait after a first failure; it doubles after each further one, up to maxRetry.
  std::chrono::milliseconds firstRetry{2000};
  std::chrono::milliseconds maxRetry{300000};
  // No further attempt once this has passed since the first.
  std::chrono::milliseconds giveUpAfter{3600000};
  // Alerts in one message at most; more leave in the messages after it.
  std::int64_t digestMax = 500;
  // At a stop, an attempt in flight may finish for this long before it is
  // cut short: one cut after the other side took the message would send it
  // again after the restart.
  std::chrono::milliseconds stopGrace{5000};
};

// Told each final failure once, its error naming the destination, what the
// last attempt met and the attempts made; and a queue that cannot be used.
using FailureReport = std::function<void(const util::Error& error)>;

class Deliverer {
 public:
  // Starts one thread per destination over the queue at `queuePath`. Each
  // opens its own connection; a queue it cannot open or read is reported
  // through `report` and tried again after policy.firstRetry.
  Deliverer(std::string queuePath, std::vector<std::unique_ptr<Destination>> destinations, Policy policy,
            FailureReport report);
  // Stops: no new attempt starts; one in flight may end within
  // policy.stopGrace, and is then cut short and counts as failed, to retry.
  ~Deliverer();
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // Alerts were queued or released: every thread looks at the queue now.
  void Wake();
  // The names of the destinations, as the queue knows them.
  std::vector<std::string> Names() const;

 private:
  void run(Destination& destination, const std::stop_token& stop);
  // One pass: sends what is due; gives when to look again.
  Millis pass(Queue& queue, Destination& destination, const std::stop_token& stop);

  std::string queuePath_;
  std::vector<std::unique_ptr<Destination>> destinations_;
  Policy policy_;
  FailureReport report_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::uint64_t wakes_ = 0;
  int sending_ = 0;  // attempts in flight
  std::condition_variable idle_;
  // Cuts the attempts in flight short.
  std::stop_source abort_;
  // Last: the threads stop and are joined before anything they use goes.
  std::vector<std::jthread> threads_;
};

}  // namespace alerts
