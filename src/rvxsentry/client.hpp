#pragma once

// A small error-tracking client: captures go into a bounded in-memory queue and
// one background thread posts them, one envelope per event, to the DSN's
// envelope endpoint. Capturing never blocks on the network and is safe from
// any number of threads.

#include "rvxsentry/dsn.hpp"
#include "rvxsentry/event.hpp"
#include "rvxsentry/ratelimit.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace rvxsentry {

struct ClientOptions {
  // A DSN that does not parse leaves the client disabled.
  std::string dsn;
  // The release every event names; left out of the events when empty.
  std::string release;
  // Captures beyond this many waiting events are dropped and counted.
  std::size_t queueCapacity = 100;
  // Whole-exchange time-out of one POST: how long a stalled service can hold
  // the sender before it moves on to the next event.
  std::chrono::milliseconds requestTimeout{10000};
  // Stamps the events and measures the rate limits; must outlive the client.
  util::Clock* clock = &util::SystemClock();
};

// What became of the captures so far.
struct Stats {
  std::uint64_t queued = 0;              // accepted into the queue
  std::uint64_t sent = 0;                // answered with a 2xx status
  std::uint64_t droppedQueueFull = 0;    // refused because the queue was full
  std::uint64_t droppedRateLimited = 0;  // dropped under a rate limit, or answered 429
  std::uint64_t failed = 0;              // no answer, a time-out or another status
};

class Client {
 public:
  explicit Client(ClientOptions options);
  // Stops the sender at once: a transfer in progress is abandoned and queued
  // events are dropped. Flush first to deliver them.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False when the DSN did not parse; captures and flushes then do nothing.
  bool Enabled() const { return dsn_.has_value(); }

  // Scope of the events captured afterwards.
  void SetTag(std::string key, std::string value);
  void SetUser(std::string id);

  // Queues one event for `err` with its cause chain and stack traces; returns
  // at once. Drops the event when the queue is full.
  void Capture(const util::Error& err);
  // Same; without an error the event says that capture was called without one.
  void Capture(const std::optional<util::Error>& err);

  // Waits until every queued event has been sent or dropped, at most
  // `timeout`, whatever the network does. True when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);

  Stats GetStats() const;

 private:
  void enqueue(PendingEvent event);
  void run();
  void deliver(const PendingEvent& event);

  const ClientOptions options_;
  const std::optional<Dsn> dsn_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the sender waits for work or stop
  std::condition_variable idle_;  // flushes wait for an empty queue
  std::deque<PendingEvent> queue_;
  bool busy_ = false;  // the sender holds an event taken off the queue
  bool stop_ = false;
  std::shared_ptr<const Scope> scope_ = std::make_shared<const Scope>();
  Stats stats_;

  // The sender's own state.
  RateLimits limits_;
  // Cuts a transfer in progress short when the client ends.
  std::stop_source stopping_;
  std::thread sender_;
};

}  // namespace rvxsentry
