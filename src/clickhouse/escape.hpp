#pragma once

// The one place where outside text is turned into text ClickHouse reads:
// the server this collector must also run on takes no query parameters, so
// every value that reaches a statement or a row goes through these.

#include <string>
#include <string_view>

namespace clickhouse {

// `text` as a single-quoted SQL string literal: backslash, quote and every
// control character escaped, everything else (valid UTF-8) kept.
std::string SqlString(std::string_view text);

// `text` as a JSON string for a JSONEachRow row: quotes, backslashes and
// control characters escaped, everything else (valid UTF-8) kept.
std::string JsonString(std::string_view text);

// Whether `name` can stand as a database or table name as it is: a letter or
// "_" first, then letters, digits and "_", at most 64 of them.
bool IsPlainIdentifier(std::string_view name);

}  // namespace clickhouse
