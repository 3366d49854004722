#pragma once

// An error reporter that keeps what it was told, for tests of the parts that
// report: the errors sent to tracking and the lines said, in order.

#include "util/errorreporter.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class KeptReports final : public util::ErrorReporter {
 public:
  void Capture(const util::Error& err) override {
    const std::lock_guard lock(mu_);
    captured_.push_back(err.Message());
  }
  void Say(std::string_view line) override {
    const std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

  // The messages of the errors captured so far.
  std::vector<std::string> Captured() const {
    const std::lock_guard lock(mu_);
    return captured_;
  }
  // The lines said so far.
  std::vector<std::string> Lines() const {
    const std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> captured_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
