/*
 * Makes outside text visible-safe by walking it one UTF-8 sequence at a time. Undecodable bytes
 * and control code points become escapes, and backslashes are doubled so escapes already in the
 * input cannot pass as ones made here. Every other sequence is copied byte for byte.
 */
#include "terminal.hpp"

#include "util/utf8.hpp"

#include <fmt/format.h>

namespace insightcli {

namespace {

// The bidirectional formatting characters: embeddings, overrides, isolates
// and the marks.
bool isBidiControl(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = util::DecodeUtf8(text);
    // An invalid sequence gives up only its first byte, so decoding resumes right after it and a
    // broken lead byte cannot swallow valid text that follows.
    if (!c) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = c->codePoint;
    if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9F) || isBidiControl(cp)) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(cp));
    } else if (cp == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(0, c->length));
    }
    text.remove_prefix(c->length);
  }
  return out;
}

}  // namespace insightcli
