#pragma once

// How `rvx check` writes what it found as it finds it: a text block per
// URL, or one JSON array whose items go out one by one (a slow probe does
// not hold back what came before it), and the exit status they make.

#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace insightcli {

class CheckWriter {
 public:
  CheckWriter(const CheckOptions& options, std::FILE* out);

  // Writes what became of one URL; `now` (seconds since the epoch) counts
  // the days left on its certificate.
  void Write(const Checked& checked, std::int64_t now);

  // Ends the output; the exit status of what was written: kCheckSiteFailed
  // when a site failed, else kCheckHostFault when a probe could not run,
  // else kCheckSucceeded.
  int Finish();

 private:
  CheckOptions options_;
  std::FILE* out_;
  std::size_t written_ = 0;
  bool siteFailed_ = false;
  bool hostFault_ = false;
};

}  // namespace insightcli
