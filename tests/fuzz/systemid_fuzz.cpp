// libFuzzer target for the system identifier file: any bytes must give an
// identifier or an error, whatever the nesting. Built and run by
// scripts/fuzz.sh.

#include "common/helpers.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto id = common::ServerIDFromXML(text, "systemid");
  // An identifier is never empty and never holds a line break.
  if (id && (id->empty() || id->find('\n') != std::string::npos)) std::abort();
  return 0;
}
