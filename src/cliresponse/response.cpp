/*
 * Builds and writes the one-line JSON envelope. The failure builders start from a success envelope
 * and overwrite "result", so every envelope has the same members. MarshalJSON merges the response
 * map and the context into one sorted map and writes each member according to its kind.
 */
#include "cliresponse/response.hpp"

#include <array>
#include <cstdlib>
#include <ctime>

namespace cliresponse {

namespace {

constexpr std::array<std::string_view, 4> kValueKeys{"status", "report", "config", "email"};

}  // namespace

std::string_view ValueKey(ResponseKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // Aborts rather than index past the table, because a cast can turn any byte into a ResponseKind.
  if (index >= kValueKeys.size()) std::abort();
  return kValueKeys[index];
}

CliResponse NewSuccessResponse(ResponseKind kind, Value value, Context context) {
  CliResponse envelope;
  envelope.response.emplace("result", std::string("success"));
  envelope.response.insert_or_assign(std::string(ValueKey(kind)), std::move(value));
  envelope.response.insert_or_assign("timestamp", std::to_string(std::time(nullptr)));
  envelope.context = std::move(context);
  return envelope;
}

CliResponse NewUnknownErrorResponse(ResponseKind kind) {
  CliResponse envelope = NewSuccessResponse(kind, std::string(), Context{{"error", "Internal RVX error"}});
  envelope.response.insert_or_assign("result", std::string(kErrorResult));
  return envelope;
}

CliResponse NewFailureResponse(Context context) {
  CliResponse envelope = NewSuccessResponse(ResponseKind::StatusResponse, std::string(), std::move(context));
  envelope.response.insert_or_assign("result", std::string(kErrorResult));
  return envelope;
}

std::string CliResponse::MarshalJSON() const {
  // "context" takes the place of any member of that name.
  using Member = std::variant<const Value*, const Context*>;
  // The std::map's ascending key order gives the written order. It holds pointers, so `response`
  // and `context` must not change while the writer runs.
  std::map<std::string, Member> members;
  for (const auto& [key, value] : response) members.emplace(key, &value);
  members.insert_or_assign("context", &context);

  util::json::Writer writer;
  writer.Map(members, [](util::json::Writer& w, const Member& member) {
    if (const auto* ctx = std::get_if<const Context*>(&member)) {
      w.StringMap(**ctx);
    } else if (const auto* text = std::get_if<std::string>(std::get<const Value*>(member))) {
      w.String(*text);
    } else {
      std::get<Record>(*std::get<const Value*>(member)).write(w);
    }
  });
  return writer.Take();
}

}  // namespace cliresponse
