#include "util/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace util {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

struct Hub {
  // Held while handlers run, so Unsubscribe returning means the handler is done.
  std::mutex mu;
  std::map<std::uint64_t, SignalHandler> handlers;
  std::uint64_t nextId = 1;
  bool dropUnheard = false;
  void (*beforeUnheardStop)() = nullptr;
};

// Never destroyed: the reader thread may still use it while the process exits.
Hub& hub() {
  static Hub* const h = new Hub;
  return *h;
}

// Taken for good by whichever comes first: the reader ending the process by
// an unheard stop signal, or the process's own exit. Killing the children for
// the signal wakes the main thread, which would otherwise exit with their
// failure before the signal ends the process.
std::mutex& exitGate() {
  static auto* const gate = new std::mutex;
  return *gate;
}

// Nobody listens: behave as if the signal had never been blocked.
[[noreturn]] void dieOf(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::_Exit(128 + sig);
}

// Calls every handler with `sig`; false when there is none and unheard
// signals are not dropped.
bool deliver(int sig) {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  if (h.handlers.empty()) return h.dropUnheard;
  for (auto& [id, handler] : h.handlers) handler(sig);
  return true;
}

void readLoop() {
  const sigset_t set = stopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (deliver(sig)) continue;
    exitGate().lock();
    void (*hook)() = nullptr;
    {
      Hub& h = hub();
      std::lock_guard lock(h.mu);
      hook = h.beforeUnheardStop;
    }
    if (hook != nullptr) hook();
    dieOf(sig);
  }
}

}  // namespace

void BlockStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = stopSignals();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
      std::fprintf(stderr, "pthread_sigmask failed: %d\n", rc);
      std::abort();
    }
    // An exit waits for a stop signal's end that is under way.
    std::atexit([] { exitGate().lock(); });
    // Started after the block, so the reader inherits it as sigwait requires.
    std::thread(readLoop).detach();
  });
}

void NotifyStopSubscribers(int sig) { (void)deliver(sig); }

void SetBeforeUnheardStop(void (*hook)()) {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  h.beforeUnheardStop = hook;
}

void DropUnheardStopSignals() {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  h.dropUnheard = true;
}

SignalSubscription::SignalSubscription(SignalSubscription&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    Unsubscribe();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void SignalSubscription::Unsubscribe() {
  if (id_ == 0) return;
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  h.handlers.erase(std::exchange(id_, 0));
}

SignalSubscription SubscribeStopSignals(SignalHandler handler) {
  BlockStopSignals();
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  const std::uint64_t id = h.nextId++;
  h.handlers.emplace(id, std::move(handler));
  return SignalSubscription(id);
}

SignalQueue::SignalQueue()
    : subscription_(SubscribeStopSignals([this](int sig) {
        {
          std::lock_guard lock(mu_);
          if (pending_) return;
          pending_ = sig;
        }
        cv_.notify_all();
      })) {}

int SignalQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pending_.has_value(); });
  return *std::exchange(pending_, std::nullopt);
}

std::optional<int> SignalQueue::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return pending_.has_value(); })) return std::nullopt;
  return std::exchange(pending_, std::nullopt);
}

}  // namespace util
