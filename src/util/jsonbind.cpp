/*
 * Binds parsed JSON values to record fields through Reader. Object() picks a field for each member
 * key, trying an exact match first and then equalFold, and calls that field's read callback. The
 * callback in turn calls Int(), String() or a nested Object(). Type errors go through Mismatch(),
 * which keeps only the first one. Abort() replaces that error and stops any further members. path_
 * holds the "Record.field" being read so messages can name it, and Finish() turns the stored error
 * into the result.
 */
#include "util/jsonbind.hpp"

namespace util::json {

namespace {

// Whether JSON key `key` names field `name` (ASCII) when letter case is
// ignored. The Kelvin sign and the long s fold to ASCII letters under Unicode
// case folding, so they match k and s as well.
bool equalFold(std::string_view name, std::string_view key) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  for (char n : name) {
    // Each name character consumes either one ASCII key byte or one of the two multi-byte
    // sequences below. A key that runs out first is shorter than the name and fails.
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
  // Leftover key bytes mean a longer key, so name "id" against key "idx" fails here.
  return i == key.size();
}

}  // namespace

void Reader::Object(const Value& value, std::string_view record, std::span<const Field> fields) {
  if (aborted_ || value.type == Type::Null) return;
  if (value.type != Type::Object) {
    Mismatch(value, "object " + std::string(record));
    return;
  }
  // Saved and restored so that a field reading a nested object through another Object() call
  // leaves path_ as it found it for later messages.
  const std::string outer = path_;
  for (const Member& member : value.members) {
    const Field* match = nullptr;
    // Exact matches are searched across all fields before any case-folded match, so an exact field
    // wins even when a fold match comes earlier in the list.
    for (const Field& field : fields) {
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
    path_ = std::string(record) + "." + std::string(match->name);
    // Repeated keys call read again in document order, so the last value stays in the field.
    match->read(member.value);
    if (aborted_) break;
  }
  path_ = outer;
}

void Reader::Int(const Value& value, std::int64_t& out) {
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
  // The callback keeps pointers to this Reader and to `out`, so both must outlive every use of the
  // returned Field.
  return {name, [this, &out](const Value& v) { Int(v, out); }};
}

Reader::Field Reader::StringField(std::string_view name, std::string& out) {
  return {name, [this, &out](const Value& v) { String(v, out); }};
}

void Reader::Mismatch(const Value& value, std::string_view expected) {
  // Only the first mismatch is kept. For example, 2.5 for an IntField "n" of record "Item" gives
  // "json: cannot read number 2.5 into field Item.n of type int64".
  if (error_) return;
  std::string what(TypeName(value.type));
  if (value.type == Type::Number) what += " " + value.text;
  std::string message = "json: cannot read " + what + " into ";
  message += path_.empty() ? std::string("value") : "field " + path_;
  message += " of type " + std::string(expected);
  error_ = Error::Plain(std::move(message), Kind::Parse);
}

void Reader::Abort(Error err) {
  // Only the first abort counts, and it replaces any mismatch already stored.
  if (aborted_) return;
  aborted_ = true;
  error_ = std::move(err);
}

Expected<void> Reader::Finish() {
  if (error_) return Unexpected(*error_);
  return {};
}

}  // namespace util::json
