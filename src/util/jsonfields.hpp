#pragma once

// One table of a record's JSON members serves both directions, so each key is
// spelled once and writing and reading cannot drift apart.

#include "util/jsonbind.hpp"
#include "util/jsonwrite.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace util::json {

// One member of `Record`: its key and the field that holds it, an integer or a string.
template <typename Record>
struct FieldOf {
  std::string_view key;
  std::variant<std::int64_t Record::*, std::string Record::*> member;
};

// The members of `Record` in the order they are written; `name` names the
// record in reading's messages ("json: cannot read ... into field Name.key").
template <typename Record, std::size_t N>
struct Fields {
  std::string_view name;
  std::array<FieldOf<Record>, N> members;

  // Writes every member, key and value, into an object the caller has opened.
  void WriteMembers(Writer& writer, const Record& record) const {
    for (const FieldOf<Record>& field : members) {
      writer.Key(field.key);
      std::visit(
          [&](auto member) {
            if constexpr (std::is_same_v<decltype(member), std::int64_t Record::*>) {
              writer.Int(record.*member);
            } else {
              writer.String(record.*member);
            }
          },
          field.member);
    }
  }

  // Writes `record` as an object of its members in table order.
  void Write(Writer& writer, const Record& record) const {
    writer.BeginObject();
    WriteMembers(writer, record);
    writer.EndObject();
  }

  // Reads the members of `value` into `record` by Reader::Object's rules.
  void Read(Reader& reader, const Value& value, Record& record) const {
    std::array<Reader::Field, N> bound;
    for (std::size_t i = 0; i < N; ++i) {
      bound[i] = std::visit(
          [&](auto member) {
            if constexpr (std::is_same_v<decltype(member), std::int64_t Record::*>) {
              return reader.IntField(members[i].key, record.*member);
            } else {
              return reader.StringField(members[i].key, record.*member);
            }
          },
          members[i].member);
    }
    reader.Object(value, name, std::span<const Reader::Field>(bound));
  }
};

// The table of `Record` named `name`, its members in the order given.
template <typename Record, std::size_t N>
constexpr Fields<Record, N> MakeFields(std::string_view name, const FieldOf<Record> (&members)[N]) {
  return Fields<Record, N>{name, std::to_array(members)};
}

}  // namespace util::json
