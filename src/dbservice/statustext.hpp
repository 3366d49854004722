#pragma once

// The status text as the store keeps it. A site writes its own reason
// phrase, and the store keeps it for a day (twice, with its unique index):
// a hostile site must not fill the disk through it.

#include <cstddef>
#include <string>
#include <string_view>

namespace dbservice {

// The most bytes of a status text the store keeps.
inline constexpr std::size_t kStatusTextLimit = 256;

// `status` cut to kStatusTextLimit bytes at the end of its last whole UTF-8
// character within them (a byte that is not UTF-8 counts as one character);
// unchanged when it is short enough.
std::string StoredStatusText(std::string_view status);

}  // namespace dbservice
