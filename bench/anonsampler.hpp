#pragma once
// The peak of a running process's own memory: its anonymous resident pages
// (heap, thread stacks, its data), without the mapped code and read-only data
// of its program and libraries, which the kernel keeps once for every process
// that maps them. The kernel keeps no peak of it, so it is sampled.

#include <sys/types.h>

#include <atomic>
#include <thread>

namespace bench {

class AnonPeakSampler {
 public:
  // Samples `pid`'s RssAnon every 5 ms until Stop or until it has ended.
  explicit AnonPeakSampler(pid_t pid);
  AnonPeakSampler(const AnonPeakSampler&) = delete;
  AnonPeakSampler& operator=(const AnonPeakSampler&) = delete;

  // Ends the sampling and gives the highest sample, in KiB.
  long Stop();

 private:
  std::atomic<long> peakKiB_ = 0;
  std::jthread thread_;
};

}  // namespace bench
