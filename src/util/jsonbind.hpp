#pragma once

// Written here, not with nlohmann-json's from_json: a key matches its field
// exactly or else ignoring letter case (the Kelvin sign and the long s fold
// to k and s), the last repeated key wins, null leaves a field alone, and a
// mismatch is told in our exact words without stopping the reading.

#include "util/error.hpp"
#include "util/jsonparse.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace util::json {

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
  void Object(const Value& value, std::string_view record, std::span<const Field> fields);
  void Object(const Value& value, std::string_view record, std::initializer_list<Field> fields) {
    Object(value, record, std::span<const Field>(fields.begin(), fields.size()));
  }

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
