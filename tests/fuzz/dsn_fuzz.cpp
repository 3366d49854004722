// libFuzzer target for the DSN parser: any text must parse or be refused, and
// a DSN that parsed parses again from its own text to the same endpoint.
// Built and run by scripts/fuzz.sh.

#include "rvxsentry/dsn.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto dsn = rvxsentry::ParseDsn(text);
  if (!dsn) return 0;
  const auto again = rvxsentry::ParseDsn(dsn->text);
  if (!again || again->EnvelopeUrl() != dsn->EnvelopeUrl() ||
      again->AuthHeader("rvxkit/1") != dsn->AuthHeader("rvxkit/1")) {
    std::abort();
  }
  return 0;
}
