/*
 * Renders each Checked as a text block or a JSON item as it arrives, flushing after each, and
 * folds them into one exit status; the constructor opens the array and Finish closes it, so Write
 * calls belong between the two.
 */
#include "checkwriter.hpp"

#include <string>

namespace insightcli {

CheckWriter::CheckWriter(const CheckOptions& options, std::FILE* out) : options_(options), out_(out) {
  if (options_.json) std::fputs("[", out_);
}

void CheckWriter::Write(const Checked& checked, std::int64_t now) {
  std::string text;
  if (!checked.probe) {
    hostFault_ = true;
    text = options_.json ? HostFaultJson(checked.url, checked.probe.error())
                         : HostFaultText(checked.url, checked.probe.error());
  } else {
    siteFailed_ = siteFailed_ || checked.probe->result.HasError;
    text = options_.json ? CheckJson(*checked.probe, now) : CheckText(*checked.probe, now, options_.colour);
  }
  // A comma before each item but the first keeps the array valid.
  if (options_.json && written_ > 0) std::fputs(",", out_);
  ++written_;
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

int CheckWriter::Finish() {
  if (options_.json) std::fputs("]\n", out_);
  if (siteFailed_) return kCheckSiteFailed;
  return hostFault_ ? kCheckHostFault : kCheckSucceeded;
}

}  // namespace insightcli
