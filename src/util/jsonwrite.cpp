/*
 * Writes JSON text. appendQuoted escapes strings in one of two Escaping modes: AppendQuoted and
 * Quote use Embeddable, and Writer uses its escaping_. Writer appends values to out_ while a stack
 * of per-container flags decides where commas go. Every value-writing method calls beforeValue()
 * first, and Key() sets afterKey_ so the value that follows gets no comma of its own. Double()
 * lays out numbers itself from the shortest digits that to_chars gives.
 */
#include "util/jsonwrite.hpp"

#include "util/utf8.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace util::json {

namespace {

// The length of the maximal start of a valid UTF-8 sequence at the front of
// `s`, which does not start with a whole valid one: at least 1.
std::size_t invalidUtf8Length(std::string_view s) {
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the bounds of the byte after the lead
  unsigned char high = 0xBF;
  // For example, E2 82 followed by an ASCII byte gives 2, E0 80 gives 1 because E0 needs a second
  // byte from A0 to BF, and a stray continuation byte gives 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // These narrowed bounds after E0, ED, F0 and F4 exclude overlong forms, surrogates and code
    // points above U+10FFFF, as UTF-8 requires.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  // Also stops at the end of `s`, so a truncated sequence counts only the bytes present.
  while (taken < length && taken < s.size()) {
    const unsigned char c = byte(taken);
    if (taken == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
    ++taken;
  }
  return taken;
}

void appendQuoted(std::string& out, std::string_view text, Escaping escaping) {
  constexpr char kHex[] = "0123456789abcdef";
  const bool embeddable = escaping == Escaping::Embeddable;
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (!embeddable && (c == '\b' || c == '\f')) {
            out += c == '\b' ? "\\b" : "\\f";
          } else if (c < 0x20 || (embeddable && (c == '<' || c == '>' || c == '&'))) {
            // <, > and & are escaped so the text can sit inside HTML unharmed.
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto decoded = DecodeUtf8(text.substr(i));
    if (!decoded) {
      out += embeddable ? std::string_view("\\ufffd") : kReplacementUtf8;
      i += embeddable ? 1 : invalidUtf8Length(text.substr(i));
      continue;
    }
    const std::size_t len = decoded->length;
    // U+2028 and U+2029 end lines in JavaScript source.
    if (embeddable && (decoded->codePoint == 0x2028 || decoded->codePoint == 0x2029)) {
      out += decoded->codePoint == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) { appendQuoted(out, text, Escaping::Embeddable); }

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

void Writer::beforeValue() {
  // A value right after Key() takes no comma, since Key() already placed one. Otherwise a comma is
  // added unless the enclosing container is still empty, which yields {"a":1,"b":[2,3]}. At top
  // level, with no container open, nothing is added.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!empty_.empty()) {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  empty_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  // The guard turns an End without a matching Begin into a bare bracket instead of popping an
  // empty stack.
  if (!empty_.empty()) empty_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  empty_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  if (!empty_.empty()) empty_.pop_back();
  return *this;
}

void Writer::quote(std::string_view text) { appendQuoted(out_, text, escaping_); }

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  quote(key);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  beforeValue();
  quote(value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  beforeValue();
  // 24 bytes hold the longest int64, -9223372036854775808, which is 20 characters.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Double(double value) {
  beforeValue();
  if (!std::isfinite(value)) {
    out_ += "null";
    return *this;
  }
  // The sign is written first, so -0.0 comes out as "-0.0"; NaN and infinities were already
  // written as null above.
  if (std::signbit(value)) {
    out_ += '-';
    value = -value;
  }
  if (value == 0) {
    out_ += "0.0";
    return *this;
  }
  // The shortest digits as d.ddde±x, laid out as %g lays them out with 15
  // digits: plain from 1e-4 to below 1e15, else with an exponent of two
  // digits at least.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = text.find('e');
  // For 1234.5, to_chars gives 1.2345e+03, so digits is "12345" and the exponent is 3, making k =
  // 5 and n = 4.
  std::string digits(text.substr(0, e));
  std::erase(digits, '.');
  int exponent = 0;
  // The exponent digits start after 'e' and its sign, which scientific format always writes.
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // where the point goes, counted from the first digit
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  // Whole numbers: 100 gives digits "1" with n = 3, written as 1 plus two zeros and ".0".
  if (k <= n && n <= kMaxExp) {
    out_ += digits;
    out_.append(static_cast<std::size_t>(n - k), '0');
    out_ += ".0";
  } else if (0 < n && n <= kMaxExp) {
    out_.append(digits, 0, static_cast<std::size_t>(n));
    out_ += '.';
    out_.append(digits, static_cast<std::size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    out_ += "0.";
    out_.append(static_cast<std::size_t>(-n), '0');
    out_ += digits;
  } else {
    // Everything else takes an exponent: 1e15 has n = 16 and gives "1e+15", while 1e-5 has n = -4
    // and gives "1e-05".
    out_ += digits[0];
    if (k > 1) {
      out_ += '.';
      out_.append(digits, 1);
    }
    out_ += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out_ += '0';
    out_ += std::to_string(magnitude);
  }
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

Writer& Writer::StringMap(const std::map<std::string, std::string>& map) {
  return Map(map, [](Writer& w, const std::string& value) { w.String(value); });
}

std::string Writer::Take() {
  std::string text = std::move(out_);
  // A moved-from string is valid but unspecified, so it is cleared. The nesting state resets too,
  // so the writer can start a new text.
  out_.clear();
  empty_.clear();
  afterKey_ = false;
  return text;
}

}  // namespace util::json
