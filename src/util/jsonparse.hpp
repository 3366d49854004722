#pragma once

// Written here, not with nlohmann-json: our readers need repeated keys kept
// in document order, numbers kept as written, invalid UTF-8 and lone
// surrogates read as U+FFFD, and parse errors in the exact words the panel
// and the tests see.

#include "util/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util::json {

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

// One parsed JSON value. Objects keep their members in document order,
// repeated keys included; numbers keep the text they were written as.
struct Value {
  Type type = Type::Null;
  bool boolean = false;
  // The decoded contents of a string, or a number exactly as written.
  std::string text;
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members

  // The number as a signed 64-bit integer: only when it has neither fraction
  // nor exponent and fits (so 2.0, 1e2 and 9223372036854775808 give nullopt).
  std::optional<std::int64_t> Int() const;
  // The number as the nearest double; nullopt when it is out of range.
  std::optional<double> Float() const;
  // The value of the last member whose key is exactly `key`, or nullptr.
  const Value* Find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// The JSON name of a value's type ("null", "bool", "number", "string",
// "array", "object"), for messages.
std::string_view TypeName(Type type);

// Parses `text` as exactly one JSON value with optional white space around it.
// Anything else (nothing, two values, a byte-order mark) is a Kind::Parse error.
// Invalid UTF-8 and unpaired surrogate escapes inside strings read as U+FFFD.
Expected<Value> Parse(std::string_view text);

// Parses the first JSON value of `text` and ignores whatever follows it;
// nullopt when `text` is empty or white space only.
Expected<std::optional<Value>> ParseFirst(std::string_view text);

}  // namespace util::json
