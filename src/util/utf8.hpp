#pragma once

// Written here, not taken from a library: our JSON and CLI texts treat each
// byte of invalid UTF-8 on its own (one U+FFFD or one \xNN for each), and no
// codec we could use gives that rule.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One character read from UTF-8: its code point and the bytes it took.
struct Utf8Char {
  char32_t codePoint;
  std::size_t length;
};

// The character at the start of `s`; nothing when `s` is empty or does not
// start with a whole valid sequence. Overlong forms, surrogates and code
// points above U+10FFFF are invalid, and a caller skips an invalid sequence
// one byte at a time.
std::optional<Utf8Char> DecodeUtf8(std::string_view s);

// Appends code point `cp` (at most U+10FFFF) to `out` in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace util
