#pragma once

// A bounded queue between threads with a close, like a buffered channel: a
// sender waits while it is full, a receiver while it is empty, and once it is
// closed the receivers take what is left and then learn that it is closed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace util {

template <typename T>
class Channel {
 public:
  // `capacity` values fit in before a sender waits; at least 1.
  explicit Channel(std::size_t capacity = 1) : capacity_(capacity < 1 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Puts `value` in, waiting while the channel is full. False, and `value`
  // dropped, when the channel is or becomes closed.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  // Takes the oldest value, waiting while the channel is empty; nullopt once it
  // is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return popLocked(lock);
  }

  // Like Receive, but also gives up with nullopt when `stop` is requested. A
  // stop already requested wins over a value that is ready.
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return std::nullopt;
    if (!cv_.wait(lock, stop, [this] { return closed_ || !items_.empty(); })) return std::nullopt;
    return popLocked(lock);
  }

  // Marks the channel closed; values already in it can still be taken.
  // Closing twice has no further effect.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  // _any for the waits that a stop_token can cut short.
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace util
