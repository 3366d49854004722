#pragma once

// Written here, not with nlohmann-json: the bytes of our files and answers
// are fixed (<, > and &, U+2028 and U+2029 escaped, each byte of invalid
// UTF-8 as \ufffd, members in the order the record gives), and its dump()
// writes other bytes.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace util::json {

// Appends `text` to `out` as a quoted JSON string: `"` and `\` escaped, \n \r
// \t as such, other control characters as \u00XX, <, > and & as \u003c, \u003e
// and \u0026, U+2028 and U+2029 escaped, and each byte that is not part of
// valid UTF-8 as \ufffd. Valid multi-byte UTF-8 is copied unchanged.
void AppendQuoted(std::string& out, std::string_view text);

// `text` as a quoted JSON string, escaped as by AppendQuoted.
std::string Quote(std::string_view text);

// How a Writer escapes its strings.
enum class Escaping {
  // As AppendQuoted: the text may be placed inside HTML or a script. The
  // files and answers other programs read.
  Embeddable,
  // Only what JSON needs: `"`, `\`, \b \f \n \r \t by name and the other
  // control characters as \u00XX; every other character as it is, and each
  // maximal invalid UTF-8 sequence (the longest start of a valid one, or a
  // single byte) as one U+FFFD. The `rvx` command's outputs, read by people
  // and their scripts.
  Minimal,
};

// Builds one compact JSON text. Callers nest Begin/End calls correctly and
// precede every object member with Key(); the writer adds the commas.
class Writer {
 public:
  explicit Writer(Escaping escaping = Escaping::Embeddable) : escaping_(escaping) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The next member's key; the value written next belongs to it.
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  // The shortest digits that read back as `value`, always with a point or
  // an exponent: 1540.0, 0.25, 1e-05, 1e+15; NaN and infinities as null.
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // A value that is already compact JSON text, copied as it stands.
  Writer& Raw(std::string_view json);

  // Writes `map` as an object with its members in ascending byte order of
  // their keys, each value written by `writeValue(Writer&, const V&)`.
  template <typename V, typename F>
  Writer& Map(const std::map<std::string, V>& map, F&& writeValue) {
    BeginObject();
    for (const auto& [key, value] : map) {
      Key(key);
      writeValue(*this, value);
    }
    return EndObject();
  }
  // Writes a map of strings as an object, keys in ascending byte order.
  Writer& StringMap(const std::map<std::string, std::string>& map);

  // The text written so far.
  const std::string& Text() const { return out_; }
  // Moves the text out; the writer is empty afterwards.
  std::string Take();

 private:
  void beforeValue();
  void quote(std::string_view text);

  Escaping escaping_;
  std::string out_;
  std::vector<bool> empty_;  // per open object or array: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace util::json
