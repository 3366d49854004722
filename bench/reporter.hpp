#pragma once

// Where the benchmarks' probe runs report: lines on standard output beside
// the figures, as the daemon's log would have them; no error tracking.

#include "util/errorreporter.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace bench {

class StdoutReporter final : public util::ErrorReporter {
 public:
  void Capture(const util::Error&) override {}
  void Say(std::string_view line) override {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace bench
