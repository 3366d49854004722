// libFuzzer target for the report file reader: any bytes must read as a
// report or give an error, and a report that was read is written so that it
// reads back to the same text. Built and run by scripts/fuzz.sh.

#include "common/fullreport.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  common::FullReport report;
  if (!common::UnmarshalFirstJSON(text, report)) return 0;
  (void)common::IsValid(report);
  const std::string written = common::MarshalJSON(report);
  common::FullReport again;
  if (!common::UnmarshalJSON(written, again) || common::MarshalJSON(again) != written) std::abort();
  return 0;
}
