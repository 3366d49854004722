#pragma once

// Standard HTTP status texts, for answers whose protocol carries no reason
// phrase (HTTP/2 and later).

#include <string>

namespace util {

// "`code` <reason phrase>" ("404 Not Found"), or the code alone when it has no
// standard phrase.
std::string StandardStatusText(long code);

}  // namespace util
