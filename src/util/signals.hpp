#pragma once

// SIGINT and SIGTERM, read synchronously by one thread and fanned out to every
// subscriber: the daemon's main flow and each probe run in progress all see
// every stop signal.
//
// Call BlockStopSignals() first in main (and in a test binary before any test
// starts a thread): every thread inherits the block, so the signals reach only
// the reader thread. Send test signals to the process (kill(getpid(), SIGTERM)),
// not with raise(), which targets the calling thread where the signal stays blocked.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace util {

// Blocks SIGINT and SIGTERM in the calling thread and starts the reader thread.
// Only the first call does anything. From then on a stop signal that arrives
// while nobody subscribes has its default effect: the process ends.
void BlockStopSignals();

// Called with the signal number, on the reader thread (or the thread of
// NotifyStopSubscribers). It must be short and must not subscribe or unsubscribe.
using SignalHandler = std::function<void(int)>;

// A handler's registration; ending it (Unsubscribe or destruction) removes the handler.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  SignalSubscription(SignalSubscription&& other) noexcept;
  SignalSubscription& operator=(SignalSubscription&& other) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription() { Unsubscribe(); }

  // Removes the handler. When it returns the handler is not running and never runs again.
  void Unsubscribe();

 private:
  friend SignalSubscription SubscribeStopSignals(SignalHandler handler);
  explicit SignalSubscription(std::uint64_t id) : id_(id) {}

  std::uint64_t id_ = 0;
};

// Calls `handler` for every SIGINT and SIGTERM from now until the subscription ends.
// Calls BlockStopSignals() when nobody has.
[[nodiscard]] SignalSubscription SubscribeStopSignals(SignalHandler handler);

// Calls every handler subscribed now with `sig`, as if the signal had come
// again; nothing happens when nobody subscribes. For a stop that a late
// subscriber may have missed.
void NotifyStopSubscribers(int sig);

// Runs `hook` on the reader thread just before a stop signal that nobody
// hears ends the process; one hook, a later call replaces it. It must be
// short and must not subscribe.
void SetBeforeUnheardStop(void (*hook)());

// From now on a stop signal that no subscriber hears is dropped instead of
// ending the process: for a process that is already stopping in order.
void DropUnheardStopSignals();

// A subscription that keeps the latest unread signal in a queue with room for
// one; a signal that finds the queue full is dropped.
class SignalQueue {
 public:
  SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Waits for a signal and takes it.
  int Wait();
  // Takes a signal, waiting at most `timeout`; nullopt when none came.
  std::optional<int> WaitFor(std::chrono::nanoseconds timeout);
  // Ends the subscription: signals from now on are not queued.
  void Stop() { subscription_.Unsubscribe(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> pending_;
  // Last, so the handler is gone before the state it touches.
  SignalSubscription subscription_;
};

}  // namespace util
