/*
 * Polls the process's RssAnon from a background thread every 5 ms and keeps the largest value,
 * until a stop is requested or the field disappears; Stop joins the thread and returns the peak.
 */
#include "anonsampler.hpp"

#include "child.hpp"

#include <chrono>

namespace bench {

AnonPeakSampler::AnonPeakSampler(pid_t pid)
    : thread_([this, pid](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
          const long kib = StatusKiB(pid, "RssAnon");
          if (kib < 0) return;
          if (kib > peakKiB_) peakKiB_ = kib;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }) {}

long AnonPeakSampler::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  return peakKiB_;
}

}  // namespace bench
