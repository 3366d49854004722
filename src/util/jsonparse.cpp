/*
 * Parses JSON text into the Value tree with a recursive descent Parser. The Parser walks a byte
 * position through a string_view, fills the Value passed to it in place, and stops at the first
 * error, which it keeps for TakeError(). Parse() and ParseFirst() each drive one Parser, and
 * Parse() also rejects anything but white space after the value. Value's Int(), Float() and Find()
 * read the finished tree: numbers stay as their source text until asked for, and Find() searches
 * members from the back.
 */
#include "util/jsonparse.hpp"

#include "util/utf8.hpp"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace util::json {

namespace {

// Only the four JSON white-space bytes count, so anything else, such as a byte-order mark, is an
// error.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Deep enough for any record, shallow enough that the recursive parser and the
// tree's destructor stay far from the end of a thread's stack.
constexpr int kMaxDepth = 1000;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  char Peek() const { return text_[pos_]; }

  // Containers get depth + 1. Since Parse starts at 0, the outermost array or object is depth 1,
  // and the 1001st nested level fails in failDepth.
  bool ParseValue(Value& out, int depth) {
    SkipSpace();
    if (AtEnd()) return failEnd();
    const char c = Peek();
    switch (c) {
      case '{': return parseObject(out, depth + 1);
      case '[': return parseArray(out, depth + 1);
      case '"': out.type = Type::String; return parseString(out.text);
      case 't':
        out.type = Type::Bool;
        out.boolean = true;
        return parseLiteral("true");
      case 'f': out.type = Type::Bool; return parseLiteral("false");
      case 'n': out.type = Type::Null; return parseLiteral("null");
      default:
        // A number must start with '-' or a digit, so '+1' and '.5' fail here.
        if (c == '-' || isDigit(c)) {
          out.type = Type::Number;
          return parseNumber(out.text);
        }
        return failAt("looking for beginning of value");
    }
  }

  bool FailAfterValue() { return failAt("after top-level value"); }

  Error TakeError() { return std::move(*error_); }

 private:
  bool failEnd() {
    error_ = Error::Plain("unexpected end of JSON input", Kind::Parse);
    return false;
  }

  // Printable ASCII is shown quoted and any other byte as two lowercase hex digits; the offset is
  // that byte's index. For example, "[1 x" gives "invalid character 'x' after array element at
  // offset 3".
  bool failAt(std::string_view context) {
    if (AtEnd()) return failEnd();
    const unsigned char c = static_cast<unsigned char>(Peek());
    std::string what;
    if (c >= 0x20 && c < 0x7F) {
      what = std::string("'") + static_cast<char>(c) + "'";
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      what = std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
    }
    error_ = Error::Plain(
        "invalid character " + what + " " + std::string(context) + " at offset " + std::to_string(pos_), Kind::Parse);
    return false;
  }

  bool failDepth() {
    error_ = Error::Plain("exceeded max depth at offset " + std::to_string(pos_), Kind::Parse);
    return false;
  }

  bool expect(char c, std::string_view context) {
    SkipSpace();
    if (AtEnd() || Peek() != c) return failAt(context);
    ++pos_;
    return true;
  }

  // Called with the first letter still unread, so the loop rechecks the letter the switch saw.
  // "nul" ends with an end-of-input error and "nulx" with an invalid character.
  bool parseLiteral(std::string_view word) {
    for (char c : word) {
      if (AtEnd()) return failEnd();
      if (Peek() != c) return failAt("in literal");
      ++pos_;
    }
    return true;
  }

  bool parseDigits() {
    if (AtEnd()) return failEnd();
    if (!isDigit(Peek())) return failAt("in numeric literal");
    while (!AtEnd() && isDigit(Peek())) ++pos_;
    return true;
  }

  bool parseNumber(std::string& out) {
    const std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (AtEnd()) return failEnd();
    // A leading zero stands alone: in "012" the number ends after 0, and the 1 is then rejected by
    // whatever must follow the value.
    if (Peek() == '0') {
      ++pos_;
    } else if (!parseDigits()) {
      return false;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (!parseDigits()) return false;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!parseDigits()) return false;
    }
    // The text is kept as written, so "-1.50E+2" stays as it is rather than becoming -150.
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  // Four hexadecimal digits at `at`, or -1.
  long hex4(std::size_t at) const {
    // The first test keeps `text_.size() - at` from wrapping around when `at` is past the end.
    if (at > text_.size() || text_.size() - at < 4) return -1;
    long v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = hexValue(text_[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  bool parseString(std::string& out) {
    ++pos_;  // the opening quote
    while (true) {
      if (AtEnd()) return failEnd();
      const char c = Peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return failEnd();
        const char e = Peek();
        ++pos_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            const long cp = hex4(pos_);
            if (cp < 0) {
              while (!AtEnd() && hexValue(Peek()) >= 0) ++pos_;
              return failAt("in \\u hexadecimal character escape");
            }
            pos_ += 4;
            if (cp >= 0xD800 && cp <= 0xDFFF) {
              // A high surrogate takes a directly following low one; any
              // other surrogate stands alone and reads as U+FFFD.
              if (cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                const long low = hex4(pos_ + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                  pos_ += 6;
                  AppendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(cp) - 0xD800) << 10) +
                                      (static_cast<std::uint32_t>(low) - 0xDC00));
                  break;
                }
              }
              out += kReplacementUtf8;
              break;
            }
            AppendUtf8(out, static_cast<char32_t>(cp));
            break;
          }
          // Steps back so the offset in the message points at the escape letter rather than past
          // it.
          default: --pos_; return failAt("in string escape code");
        }
        continue;
      }
      const unsigned char u = static_cast<unsigned char>(c);
      // Raw control bytes, including a literal line break, must be escaped inside strings.
      if (u < 0x20) return failAt("in string literal");
      if (u < 0x80) {
        out += c;
        ++pos_;
        continue;
      }
      // Valid multi-byte sequences are copied byte for byte. A failed decode yields one
      // replacement, and decoding resumes at the very next byte.
      if (const auto decoded = DecodeUtf8(text_.substr(pos_)); !decoded) {
        out += kReplacementUtf8;
        ++pos_;
      } else {
        out.append(text_.substr(pos_, decoded->length));
        pos_ += decoded->length;
      }
    }
  }

  bool parseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return failDepth();
    out.type = Type::Array;
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      // The element is added before it is parsed so that it is built in place; on failure the
      // caller discards the whole result.
      out.items.emplace_back();
      if (!ParseValue(out.items.back(), depth)) return false;
      SkipSpace();
      // A missing ']' or ',' at the end, as in "[1", is reported as end of input rather than as an
      // invalid character.
      if (AtEnd()) return failEnd();
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return failAt("after array element");
      ++pos_;
    }
  }

  bool parseObject(Value& out, int depth) {
    if (depth > kMaxDepth) return failDepth();
    out.type = Type::Object;
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      // Skipping space here also covers the gap after a comma. A trailing comma, as in {"a":1,},
      // fails on '}' because it is not a key string.
      SkipSpace();
      if (AtEnd()) return failEnd();
      if (Peek() != '"') return failAt("looking for beginning of object key string");
      // Every member is appended, so repeated keys stay in document order for Find() and Reader to
      // resolve.
      out.members.emplace_back();
      Member& member = out.members.back();
      if (!parseString(member.key)) return false;
      if (!expect(':', "after object key")) return false;
      if (!ParseValue(member.value, depth)) return false;
      SkipSpace();
      if (AtEnd()) return failEnd();
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return failAt("after object key:value pair");
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<Error> error_;
};

}  // namespace

std::optional<std::int64_t> Value::Int() const {
  // Text containing '.', 'e' or 'E' is refused before conversion, so 2.0 is not an integer even
  // though its value is whole; "-0" gives 0.
  if (type != Type::Number || text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::int64_t v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars must consume the entire text, and a value past the int64 range sets an error code,
  // giving nullopt.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::Float() const {
  if (type != Type::Number) return std::nullopt;
  // strtod in the C locale: the process locale could use another decimal
  // point, and from_chars refuses numbers that underflow to zero.
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  // The locale is created once, on the first call. Only infinity counts as out of range: 1e400
  // gives nullopt, while a number too small for a double is not refused.
  const double v = strtod_l(text.c_str(), nullptr, cLocale);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

const Value* Value::Find(std::string_view key) const {
  // Searched from the back, so for {"a":1,"a":2} the result is 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

Expected<Value> Parse(std::string_view text) {
  Parser parser(text);
  Value value;
  if (!parser.ParseValue(value, 0)) return Unexpected(parser.TakeError());
  parser.SkipSpace();
  // FailAfterValue always records an error and returns false, so any byte left after trailing
  // white space, as in "1 2", fails here.
  if (!parser.AtEnd() && !parser.FailAfterValue()) return Unexpected(parser.TakeError());
  return value;
}

Expected<std::optional<Value>> ParseFirst(std::string_view text) {
  Parser parser(text);
  parser.SkipSpace();
  // Empty or white-space-only text is a success with no value, not an error.
  if (parser.AtEnd()) return std::optional<Value>();
  Value value;
  // Nothing after the value is examined, so "1 2", "{}x" and "12abc" all succeed with their first
  // value.
  if (!parser.ParseValue(value, 0)) return Unexpected(parser.TakeError());
  return std::optional<Value>(std::move(value));
}

}  // namespace util::json
