// libFuzzer target for the configuration reader: any text must read as a
// record or give an error, and a record that was read is written so that it
// reads back the same. Built and run by scripts/fuzz.sh.

#include "api/config.hpp"
#include "api/configinternal.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // As a change merges over the file's values.
  api::RVXConfig merged = api::DefaultConfig();
  if (!api::parseConfig(text, merged)) return 0;
  api::RVXConfig again;
  if (!api::parseConfig(api::MarshalJSON(merged), again) || !(again == merged)) std::abort();
  return 0;
}
