#pragma once

// The wire form of one error event: its JSON payload (exception chain, stack
// traces, scope) and the envelope that carries it. The one place that writes
// JSON with nlohmann-json: the events keep the bytes it has always sent the
// service (< > & and U+2028 as they are, a cut UTF-8 sequence as one U+FFFD),
// which util::json, fixed for our own formats, writes otherwise.

#include "rvxsentry/dsn.hpp"
#include "util/error.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rvxsentry {

// Names the client in the X-Sentry-Auth header, the User-Agent and the payloads.
inline constexpr std::string_view kClientName = "rvxkit.rvxsentry";

// The value of an event whose capture was given no error.
inline constexpr std::string_view kNoErrorText = "capture was called without an error";

// What every event carries besides its error.
struct Scope {
  std::map<std::string, std::string> tags;
  std::string userId;
};

// One capture waiting to be sent. The error is kept as it is (its trace not yet
// symbolised) so that capturing stays cheap for the caller.
struct PendingEvent {
  std::string eventId;
  std::chrono::system_clock::time_point timestamp;
  std::optional<util::Error> error;
  // Where capture was called, for an event without an error.
  std::shared_ptr<const util::StackTrace> captureTrace;
  std::shared_ptr<const Scope> scope;
};

// A random (version 4) UUID as 32 lower-case hex digits without dashes.
std::string NewEventId();

// RFC 3339 in UTC with milliseconds: "2024-05-01T12:00:00.123Z".
std::string FormatTimestamp(std::chrono::system_clock::time_point when);

// The event payload as compact JSON text, with `release` and the scope of
// `event`. Its exception.values list the error's chain root cause first, each
// layer with its kind as type, its own text as value, its stack trace (frames
// oldest first, each with its instruction address and, where debug
// information has them, function, file and line), and a mechanism whose
// exception_id / parent_id link it to the layer that wraps it.
std::string EventPayload(const PendingEvent& event, std::string_view release);

// The envelope with one event item: header line (event_id, dsn, sent_at, sdk),
// item header (type, length, content_type), `payload` and a final newline.
std::string Envelope(const PendingEvent& event, std::string_view payload, const Dsn& dsn,
                     std::chrono::system_clock::time_point sentAt);

// "<kClientName>/<version>".
std::string ClientId();

}  // namespace rvxsentry
