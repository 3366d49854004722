#include "clickhouse/escape.hpp"

#include <fmt/format.h>

namespace clickhouse {
namespace {

// Escapes shared by both forms; `quote` is the character that ends the string.
std::string escaped(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      // Both readers know \xHH (SQL) and \u00HH (JSON) but not each other's.
      out += quote == '\'' ? fmt::format("\\x{:02X}", u) : fmt::format("\\u{:04X}", u);
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string SqlString(std::string_view text) { return escaped(text, '\''); }

std::string JsonString(std::string_view text) { return escaped(text, '"'); }

bool IsPlainIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace clickhouse
