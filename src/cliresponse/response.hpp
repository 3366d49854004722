#pragma once

// The envelope: the one line of JSON that every run of rvx_api prints.
// "result" says success or failure, exactly one value key holds the answer,
// "timestamp" the moment it was built and "context" the error message.

#include "util/jsonwrite.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace cliresponse {

// Selects the value key; each member indexes a fixed table of four keys.
enum class ResponseKind : std::uint8_t {
  StatusResponse = 0,  // "status"
  ReportResponse = 1,  // "report"
  ConfigResponse = 2,  // "config"
  EmailResponse = 3,   // "email"
};

// The value key of `kind`. A kind outside the table is a programming error
// and aborts the process.
std::string_view ValueKey(ResponseKind kind);

// A record that writes itself, as one JSON value, into the envelope's writer.
struct Record {
  std::function<void(util::json::Writer&)> write;
};

// A Record of a copy of `value`, written by the WriteJSON(Writer&, const T&)
// that its own package declares.
template <typename T>
Record RecordOf(T value) {
  return Record{[v = std::move(value)](util::json::Writer& writer) { WriteJSON(writer, v); }};
}

// A member of the envelope: a string, or a record written as JSON.
using Value = std::variant<std::string, Record>;

// The context map: empty on success, "error" with the message on failure.
using Context = std::map<std::string, std::string>;

// The "result" text of every failure envelope, never filled in.
inline constexpr std::string_view kErrorResult = "%(error)s";

struct CliResponse {
  // "result", one value key, "timestamp", and the extra members a command adds.
  std::map<std::string, Value> response;
  Context context;

  // The envelope as compact JSON without a line end: the members of
  // `response` plus "context", keys in ascending byte order, with <, >, &,
  // U+2028, U+2029 escaped and invalid UTF-8 as \ufffd.
  std::string MarshalJSON() const;
};

// "result" = "success", the value key of `kind` = `value`, "timestamp" = now
// as decimal Unix seconds; `context` as given.
CliResponse NewSuccessResponse(ResponseKind kind, Value value, Context context);

// The internal-error envelope: `kind`'s key with "", "result" = "%(error)s",
// context "error" = "Internal RVX error".
CliResponse NewUnknownErrorResponse(ResponseKind kind);

// The failure envelope: "status" = "", "result" = "%(error)s", with `context`
// (whose "error" entry the caller has set).
CliResponse NewFailureResponse(Context context);

}  // namespace cliresponse
