#pragma once

// Text placed in an HTML page, for the pages the programs write.

#include <string>
#include <string_view>

namespace util {

// `text` with &, <, >, " and ' as character references, so that it is safe
// both between tags and inside a quoted attribute.
std::string EscapeHtml(std::string_view text);

}  // namespace util
