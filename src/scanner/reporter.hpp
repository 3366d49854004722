#pragma once

// The daemon's error reporter: errors to the process's error-tracking client,
// lines to standard output, where the service manager's log reads them.

#include "util/errorreporter.hpp"

#include <string_view>

namespace scanner {

class DaemonReporter final : public util::ErrorReporter {
 public:
  void Capture(const util::Error& err) override;
  void Say(std::string_view line) override;
};

}  // namespace scanner
