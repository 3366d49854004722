#pragma once

// JSON as this system writes and reads it. The writer produces compact text
// (no blanks, no line breaks) with the escaping every consumer of our files and
// answers expects. The reader parses into an order-preserving tree that keeps
// repeated keys, and Reader binds such a tree to a record by the rules every
// record follows: keys matched exactly or else ignoring letter case, the last
// repeated key winning, null leaving a field alone, integers only as whole
// numbers within signed 64 bits.

#include "util/error.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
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

// Builds one compact JSON text. Callers nest Begin/End calls correctly and
// precede every object member with Key(); the writer adds the commas.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The next member's key; the value written next belongs to it.
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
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

  std::string out_;
  std::vector<bool> empty_;  // per open object or array: nothing written in it yet
  bool afterKey_ = false;
};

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

// Binds parsed values to a record's fields. A value of the wrong type for a
// field is remembered and reading goes on with the next member; Finish()
// returns the first such mismatch. Abort() stops the reading at once.
class Reader {
 public:
  // One field of a record: its JSON name and what to do with a member for it.
  struct Field {
    std::string_view name;
    std::function<void(const Value&)> read;
  };

  // Hands each member of object `value` to the field its key names, in
  // document order: a key matches the field of the same name, or else the
  // first field whose name equals it ignoring letter case; other keys are
  // skipped. A null `value` leaves the record alone; any other non-object is a
  // mismatch. `record` names the record in messages.
  void Object(const Value& value, std::string_view record, std::initializer_list<Field> fields);

  // Stores an integer (Value::Int) in `out`; null leaves `out`, anything else is a mismatch.
  void Int(const Value& value, std::int64_t& out);
  // Stores a string in `out`; null leaves `out`, anything else is a mismatch.
  void String(const Value& value, std::string& out);

  // Fields that read an integer or a string with Int() and String().
  Field IntField(std::string_view name, std::int64_t& out);
  Field StringField(std::string_view name, std::string& out);

  // Records that `value` does not fit the current field, which expects `expected`.
  void Mismatch(const Value& value, std::string_view expected);
  // Stops the reading: Object() hands out no further members and Finish() returns `err`.
  void Abort(Error err);
  bool Aborted() const { return aborted_; }

  // The error that stopped the reading, else the first mismatch, else success.
  Expected<void> Finish();

 private:
  std::optional<Error> error_;
  bool aborted_ = false;
  std::string path_;  // "Record.field" of the member being read, for messages
};

}  // namespace util::json
