#include "anonsampler.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

namespace {

// RssAnon of `pid` in KiB, or -1 once it has ended (a zombie has none).
long rssAnonKiB(const std::string& statusPath) {
  std::ifstream in(statusPath);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("RssAnon:")) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

}  // namespace

AnonPeakSampler::AnonPeakSampler(pid_t pid)
    : thread_([this, path = "/proc/" + std::to_string(pid) + "/status"](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
          const long kib = rssAnonKiB(path);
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
