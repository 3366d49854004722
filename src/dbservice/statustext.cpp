/*
 * Cuts a status text longer than kStatusTextLimit bytes after its last whole UTF-8 character
 * within the limit.
 */
#include "dbservice/statustext.hpp"

#include "util/utf8.hpp"

namespace dbservice {

std::string StoredStatusText(std::string_view status) {
  if (status.size() <= kStatusTextLimit) return std::string(status);
  std::size_t end = 0;
  for (;;) {
    const auto c = util::DecodeUtf8(status.substr(end));
    const std::size_t length = c ? c->length : 1;
    // A two-byte character starting at byte 255 would end at 257, so the cut falls at 255.
    if (end + length > kStatusTextLimit) break;
    end += length;
  }
  return std::string(status.substr(0, end));
}

}  // namespace dbservice
