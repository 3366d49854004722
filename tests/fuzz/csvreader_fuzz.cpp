// libFuzzer target for the URL list reader: any bytes must end in records or
// an error, never a crash, a hang or a read past the input. Built and run by
// scripts/fuzz.sh.

#include "probe/csvreader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A first byte with the high bit set makes the reads tiny, so buffer
  // boundaries fall everywhere in the input.
  std::size_t readSize = 1 << 16;
  if (size > 0 && (data[0] & 0x80) != 0) readSize = (data[0] % 8) + 1;
  std::size_t pos = 0;
  probe::CsvReader reader([&](char* buf, std::size_t want) -> util::Expected<std::size_t> {
    const std::size_t n = std::min({want, readSize, size - pos});
    if (n > 0) std::memcpy(buf, data + pos, n);
    pos += n;
    return n;
  });
  std::size_t delivered = 0;
  for (;;) {
    auto next = reader.Next();
    if (!next || !*next) break;
    delivered += (*next)->size();
    // A record's first field can never hold more bytes than the input.
    if (delivered > size) std::abort();
  }
  return 0;
}
