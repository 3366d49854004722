/*
 * Reads and writes JSON text. Parser walks a string_view once with a single position, building a
 * Value tree recursively and recording the first failure as an Error; Parse and ParseFirst wrap
 * it. AppendQuoted and Writer produce JSON, with Writer tracking for each open container whether a
 * comma is due. Reader maps a parsed Value onto caller fields, matching keys exactly and then
 * case-insensitively, and keeps the first error for Finish.
 */
#include "util/json.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace util::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first
// byte does not begin one. Overlong forms, surrogates and code points above
// U+10FFFF are invalid, and an invalid sequence always counts as one byte.
std::size_t utf8Length(std::string_view s) {
  // Callers pass a non-empty view, since byte(0) is read before any size check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  std::size_t len = 0;
  // lo and hi bound the second byte. They are narrowed for the lead bytes where that byte decides
  // overlong forms, surrogates or the U+10FFFF limit: after 0xE0 it must be at least 0xA0, after
  // 0xED at most 0x9F.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the view is invalid as a whole, so its lead byte counts
  // alone.
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return len;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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

  // depth counts open containers. ParseValue hands depth plus one to an array or object, so a
  // top-level [] sits at depth 1 and the 1001st nested level fails.
  bool ParseValue(Value& out, int depth) {
    SkipSpace();
    if (AtEnd()) return failEnd();
    const char c = Peek();
    switch (c) {
      case '{': return parseObject(out, depth + 1);
      case '[': return parseArray(out, depth + 1);
      case '"':
        out.type = Type::String;
        return parseString(out.text);
      case 't':
        out.type = Type::Bool;
        out.boolean = true;
        return parseLiteral("true");
      case 'f':
        out.type = Type::Bool;
        return parseLiteral("false");
      case 'n':
        out.type = Type::Null;
        return parseLiteral("null");
      default:
        if (c == '-' || isDigit(c)) {
          out.type = Type::Number;
          return parseNumber(out.text);
        }
        return failAt("looking for beginning of value");
    }
  }

  bool FailAfterValue() { return failAt("after top-level value"); }

  // Only valid after some parse step returned false, since that is what sets error_.
  Error TakeError() { return std::move(*error_); }

 private:
  bool failEnd() {
    error_ = Error::Plain("unexpected end of JSON input", Kind::Parse);
    return false;
  }

  bool failAt(std::string_view context) {
    // At the end there is no character to name, so the end-of-input message is given. Otherwise
    // the message names a printable ASCII character in quotes, or any other byte in hex, with its
    // offset.
    if (AtEnd()) return failEnd();
    const unsigned char c = static_cast<unsigned char>(Peek());
    std::string what;
    if (c >= 0x20 && c < 0x7F) {
      what = std::string("'") + static_cast<char>(c) + "'";
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      what = std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
    }
    error_ = Error::Plain("invalid character " + what + " " + std::string(context) + " at offset " +
                              std::to_string(pos_),
                          Kind::Parse);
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
    // A leading 0 takes no more digits, so "01" yields the number 0 and the caller then fails on
    // the 1.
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
    // The number is kept as its source text; Value::Int and Value::Float convert it on demand.
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  // Four hexadecimal digits at `at`, or -1.
  long hex4(std::size_t at) const {
    // Ordered so the subtraction cannot wrap when `at` lies past the end.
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
                  appendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(cp) - 0xD800) << 10) +
                                      (static_cast<std::uint32_t>(low) - 0xDC00));
                  break;
                }
              }
              out += kReplacement;
              break;
            }
            appendUtf8(out, static_cast<std::uint32_t>(cp));
            break;
          }
          default:
            // Steps back so the error names the unknown escape letter rather than what follows it.
            --pos_;
            return failAt("in string escape code");
        }
        continue;
      }
      const unsigned char u = static_cast<unsigned char>(c);
      // Raw control characters are not allowed inside a JSON string; they must be escaped.
      if (u < 0x20) return failAt("in string literal");
      if (u < 0x80) {
        out += c;
        ++pos_;
        continue;
      }
      const std::size_t len = utf8Length(text_.substr(pos_));
      // An invalid byte becomes U+FFFD and the scan resumes at the next byte, so a bad sequence of
      // n bytes can give up to n replacements.
      if (len == 0) {
        out += kReplacement;
        ++pos_;
      } else {
        out.append(text_.substr(pos_, len));
        pos_ += len;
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
      // The element is built in place; on failure the partly filled tree is left behind and Parse
      // drops it. A trailing comma, as in [1,], fails in ParseValue.
      out.items.emplace_back();
      if (!ParseValue(out.items.back(), depth)) return false;
      SkipSpace();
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
      // Covers blanks after '{' and after each comma.
      SkipSpace();
      if (AtEnd()) return failEnd();
      if (Peek() != '"') return failAt("looking for beginning of object key string");
      // Duplicate keys are all kept in order; Value::Find returns the last.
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

// Whether JSON key `key` names field `name` (ASCII) when letter case is
// ignored. The Kelvin sign and the long s fold to ASCII letters under Unicode
// case folding, so they match k and s as well.
bool equalFold(std::string_view name, std::string_view key) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  // Each character of `name` consumes one key character: either one ASCII byte or one of the two
  // multi-byte letters. Any other non-ASCII byte rejects the key.
  for (char n : name) {
    if (i >= key.size()) return false;
    char folded;
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      folded = key[i];
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded = 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (lower(folded) != lower(n)) return false;
  }
  // The key must be used up too, so "idx" does not match the name "id".
  return i == key.size();
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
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
          // <, > and & are escaped so the text can sit inside HTML unharmed.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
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
    const std::size_t len = utf8Length(text.substr(i));
    if (len == 0) {
      // Each byte that does not start a valid sequence gets its own escape, so every path appends
      // either ASCII or a valid UTF-8 sequence.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (len == 3 && text[i] == '\xE2' && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

// empty_ holds, for each open container, whether nothing has been written in it yet. A value at
// top level, with empty_ empty, gets no comma, and neither does a value right after Key.
void Writer::beforeValue() {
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
  // Pops this object's flag. The outer container's flag is already false, because beforeValue
  // cleared it when this object began.
  out_ += '}';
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

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  // Makes the next value skip both the comma and the flag update, since the key already took the
  // comma.
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  beforeValue();
  AppendQuoted(out_, value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  beforeValue();
  // 24 bytes hold any int64; the longest, -9223372036854775808, is 20 characters.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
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
  // The text is inserted as given; only the comma is handled.
  out_ += json;
  return *this;
}

Writer& Writer::StringMap(const std::map<std::string, std::string>& map) {
  return Map(map, [](Writer& w, const std::string& value) { w.String(value); });
}

std::string Writer::Take() {
  std::string text = std::move(out_);
  // Resets every field, so the Writer can build a new document.
  out_.clear();
  empty_.clear();
  afterKey_ = false;
  return text;
}

std::optional<std::int64_t> Value::Int() const {
  // Any fraction or exponent disqualifies the text, so 1.0 and 1e3 give nothing even though they
  // are whole. Out-of-range text such as 9223372036854775808 fails in from_chars.
  if (type != Type::Number || text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::int64_t v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::Float() const {
  if (type != Type::Number) return std::nullopt;
  // strtod in the C locale: the process locale could use another decimal
  // point, and from_chars refuses numbers that underflow to zero.
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  const double v = strtod_l(text.c_str(), nullptr, cLocale);
  // Overflow such as 1e400 gives infinity and is refused; underflow gives zero or a subnormal and
  // is kept.
  if (std::isinf(v)) return std::nullopt;
  return v;
}

const Value* Value::Find(std::string_view key) const {
  // Searching from the back makes the last of duplicate keys win; the match is exact and
  // case-sensitive.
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
  return "value";
}

Expected<Value> Parse(std::string_view text) {
  Parser parser(text);
  Value value;
  if (!parser.ParseValue(value, 0)) return Unexpected(parser.TakeError());
  parser.SkipSpace();
  // FailAfterValue always returns false, so any trailing non-blank text is an error naming that
  // character.
  if (!parser.AtEnd() && !parser.FailAfterValue()) return Unexpected(parser.TakeError());
  return value;
}

Expected<std::optional<Value>> ParseFirst(std::string_view text) {
  Parser parser(text);
  parser.SkipSpace();
  // Empty or all-blank input means no value rather than an error; text after the first value is
  // never examined.
  if (parser.AtEnd()) return std::optional<Value>();
  Value value;
  if (!parser.ParseValue(value, 0)) return Unexpected(parser.TakeError());
  return std::optional<Value>(std::move(value));
}

void Reader::Object(const Value& value, std::string_view record, std::initializer_list<Field> fields) {
  // A null, or an earlier Abort, leaves every field as it was.
  if (aborted_ || value.type == Type::Null) return;
  if (value.type != Type::Object) {
    Mismatch(value, "object " + std::string(record));
    return;
  }
  const std::string outer = path_;
  for (const Member& member : value.members) {
    const Field* match = nullptr;
    for (const Field& field : fields) {
      // An exact name match is preferred; only when none exists is a case-folded one tried. Keys
      // that match no field are ignored.
      if (field.name == member.key) {
        match = &field;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& field : fields) {
        if (equalFold(field.name, member.key)) {
          match = &field;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // The path names only this record and field, as in Rec.id. It is restored afterwards, so
    // errors after this object carry the outer path.
    path_ = std::string(record) + "." + std::string(match->name);
    match->read(member.value);
    // Only Abort stops the walk; a Mismatch is recorded and reading goes on.
    if (aborted_) break;
  }
  path_ = outer;
}

void Reader::Int(const Value& value, std::int64_t& out) {
  // Null leaves out unchanged; a number with a fraction, or out of int64 range, is a mismatch.
  if (value.type == Type::Null) return;
  if (const auto v = value.Int()) {
    out = *v;
    return;
  }
  Mismatch(value, "int64");
}

void Reader::String(const Value& value, std::string& out) {
  if (value.type == Type::Null) return;
  if (value.type == Type::String) {
    out = value.text;
    return;
  }
  Mismatch(value, "string");
}

Reader::Field Reader::IntField(std::string_view name, std::int64_t& out) {
  // The Field holds references to this Reader and to out, so both must outlive its use in Object.
  return {name, [this, &out](const Value& v) { Int(v, out); }};
}

Reader::Field Reader::StringField(std::string_view name, std::string& out) {
  return {name, [this, &out](const Value& v) { String(v, out); }};
}

void Reader::Mismatch(const Value& value, std::string_view expected) {
  // Only the first mismatch is kept. Example: 1.5 in field Rec.n read as int64 gives "json: cannot
  // read number 1.5 into field Rec.n of type int64".
  if (error_) return;
  std::string what(TypeName(value.type));
  if (value.type == Type::Number) what += " " + value.text;
  std::string message = "json: cannot read " + what + " into ";
  message += path_.empty() ? std::string("value") : "field " + path_;
  message += " of type " + std::string(expected);
  error_ = Error::Plain(std::move(message), Kind::Parse);
}

void Reader::Abort(Error err) {
  if (aborted_) return;
  aborted_ = true;
  // Replaces any earlier mismatch, so the Abort error is what Finish reports; a second Abort is
  // ignored.
  error_ = std::move(err);
}

Expected<void> Reader::Finish() {
  if (error_) return Unexpected(*error_);
  return {};
}

}  // namespace util::json
