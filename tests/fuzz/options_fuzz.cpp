// libFuzzer target for rvx_api's option parser: any argument vector (the
// input split at NUL bytes) must parse or be rejected with a usage text.
// Built and run by scripts/fuzz.sh.

#include "rvx_api/options.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  const auto parsed = apicli::ParseArgs("rvx_api", args);
  if (!parsed) {
    if (parsed.error().text.empty()) std::abort();
    return 0;
  }
  for (const auto& entry : apicli::OptionTable()) (void)apicli::OptionValue(parsed->options, entry);
  for (const std::string& arg : args) (void)apicli::QuoteText(arg);
  return 0;
}
