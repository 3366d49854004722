#pragma once

// Whether the monitor itself was kept from running: stopped (SIGSTOP, a
// debugger), starved on a host under load, or frozen with its virtual
// machine. A probe's time-out that ran out meanwhile says nothing about the
// site. One thread asks to wake every kTick and notes how late it woke; a
// wake-up kAwayAfter late or later means no thread of ours ran that long.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace probe {

class PauseWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTick{500};
  static constexpr std::chrono::seconds kAwayAfter{3};

  // Starts the ticking thread; without it (no thread could be started)
  // nothing is ever taken for an absence.
  PauseWatch();
  // Stops the ticking thread and waits for it.
  ~PauseWatch();
  PauseWatch(const PauseWatch&) = delete;
  PauseWatch& operator=(const PauseWatch&) = delete;

  // How long the monitor was away at most while [`from`, `to`] lasted:
  // zero unless an absence of kAwayAfter or more overlapped it, also one
  // that the ticking thread has not woken up from yet.
  Clock::duration AwayDuring(Clock::time_point from, Clock::time_point to) const;

 private:
  struct Absence {
    Clock::time_point from;
    Clock::time_point to;
  };
  // Absences kept: the oldest go first, a run needs only its window's.
  static constexpr std::size_t kKept = 64;

  void tick(const std::stop_token& stop);

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  Clock::time_point lastTick_;
  std::vector<Absence> absences_;
  std::jthread thread_;
};

}  // namespace probe
