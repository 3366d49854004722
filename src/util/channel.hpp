#pragma once

// A bounded queue between threads with a close, like a buffered channel: a
// sender waits while it is full, a receiver while it is empty, and once it is
// closed the receivers take what is left and then learn that it is closed.

#include <algorithm>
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
  // `capacity` values fit in before a sender waits; at least 1. A waiting
  // sender is woken once the channel holds at most `refillAt` values (at most
  // capacity - 1, the default): a low mark lets a fast sender fill the room
  // in one go instead of waking for every value taken out.
  explicit Channel(std::size_t capacity = 1, std::size_t refillAt = static_cast<std::size_t>(-1))
      : capacity_(capacity < 1 ? 1 : capacity), refillAt_(std::min(refillAt, capacity_ - 1)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Puts `value` in, waiting while the channel is full. False, and `value`
  // dropped, when the channel is or becomes closed.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    const auto room = [this] { return closed_ || items_.size() < capacity_; };
    if (!room()) {
      ++waitingSenders_;
      notFull_.wait(lock, room);
      --waitingSenders_;
    }
    if (closed_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Takes the oldest value, waiting while the channel is empty; nullopt once it
  // is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return popLocked(lock);
  }

  // Like Receive, but also gives up with nullopt when `stop` is requested. A
  // stop already requested wins over a value that is ready.
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return std::nullopt;
    if (!notEmpty_.wait(lock, stop, [this] { return closed_ || !items_.empty(); })) return std::nullopt;
    return popLocked(lock);
  }

  // Senders waiting for room now, so that a test can wait for a sender to be
  // held instead of for a time; stale as soon as it is read.
  std::size_t WaitingSenders() const {
    std::lock_guard lock(mu_);
    return waitingSenders_;
  }

  // Marks the channel closed; values already in it can still be taken.
  // Closing twice has no further effect.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    const bool refill = items_.size() <= refillAt_;
    lock.unlock();
    if (refill) notFull_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  const std::size_t refillAt_;
  mutable std::mutex mu_;
  // One waiter woken per value put in or taken out: a woken receiver always
  // takes a value that is there (a stop only counts while none is), so no
  // wake-up is lost, and the other waiters sleep on.
  std::condition_variable notFull_;
  // _any for the waits that a stop_token can cut short.
  std::condition_variable_any notEmpty_;
  std::deque<T> items_;
  std::size_t waitingSenders_ = 0;
  bool closed_ = false;
};

}  // namespace util
