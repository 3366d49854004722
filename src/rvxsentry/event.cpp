/*
 * Turns a queued capture into the JSON the error-tracking service takes and wraps it in an
 * envelope. EventPayload builds the event from its id, timestamp, release and scope. It adds
 * either the error's cause chain, built by exceptionValues with stackTraceJson for each traced
 * layer, or a synthetic exception for a capture made without an error. Envelope puts the header
 * line and item header line in front of that payload. NewEventId and FormatTimestamp supply the id
 * and the UTC times, and all JSON goes through dump.
 */
#include "rvxsentry/event.hpp"

#include "vars/vars.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <boost/stacktrace.hpp>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

namespace rvxsentry {

namespace {

using Json = nlohmann::json;

// Frames nearest to where the error arose are kept when a trace is longer.
constexpr std::size_t kMaxFrames = 200;

// An indent of -1 writes compact single-line JSON, so each envelope part stays on its own line.
std::string dump(const Json& json) {
  // Error texts may hold bytes that are not UTF-8 (a URL, a child's output):
  // replace them rather than throw.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json sdkInfo() { return Json{{"name", kClientName}, {"version", vars::kVersion}}; }

}  // namespace

std::string ClientId() { return std::string(kClientName) + "/" + vars::kVersion; }

std::string NewEventId() {
  std::uint8_t bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(fallback());
  }
  // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to 10 (the
  // variant). For example, 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string id;
  id.reserve(32);
  // Each byte gives two lower-case hex digits, 32 in all, with no dashes.
  for (auto b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  // floor keeps the millisecond part within 0..999 even before the epoch: -1500 ms gives -2 s and
  // 500 ms.
  const std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(ms).count());
  const long millis = static_cast<long>(ms.count() - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

namespace {

// The stack trace interface.
Json stackTraceJson(const util::StackTrace& trace) {
  // For a 250-frame trace, indexes 0..199 (the newest frames) are kept and 200..249 are dropped.
  const std::size_t count = std::min(trace.size(), kMaxFrames);
  Json frames = Json::array();
  // boost lists the newest frame first; the interface wants the oldest first.
  for (std::size_t i = count; i-- > 0;) {
    const auto& frame = trace[i];
    Json json{{"instruction_addr", fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(frame.address()))}};
    if (std::string name = frame.name(); !name.empty()) json["function"] = std::move(name);
    // lineno is written only together with a file name, and only when the line is known
    // (non-zero).
    if (std::string file = frame.source_file(); !file.empty()) {
      json["filename"] = file;
      json["abs_path"] = std::move(file);
      if (const std::size_t line = frame.source_line(); line > 0) json["lineno"] = line;
    }
    frames.push_back(std::move(json));
  }
  return Json{{"frames", std::move(frames)}};
}

Json exceptionValues(const util::Error& err) {
  std::vector<const util::Error*> chain;
  // Follows Cause() until null, so chain[0] is err itself and the last entry is the root cause.
  for (const util::Error* e = &err; e != nullptr; e = e->Cause()) chain.push_back(e);

  Json values = Json::array();
  // The captured error is exception 0; each cause gets the next id and points
  // at the error that wraps it. Listed root cause first.
  for (std::size_t id = chain.size(); id-- > 0;) {
    const util::Error& layer = *chain[id];
    Json mechanism{{"type", id == 0 ? "generic" : "chained"}, {"handled", true}, {"exception_id", id}};
    if (id > 0) {
      mechanism["source"] = "cause";
      mechanism["parent_id"] = id - 1;
    }
    Json value{{"type", std::string(layer.GetKind().Name())},
               {"value", layer.OwnMessage()},
               {"mechanism", std::move(mechanism)}};
    if (const util::StackTrace* trace = layer.Trace(); trace != nullptr && !trace->empty()) {
      value["stacktrace"] = stackTraceJson(*trace);
    }
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace

std::string EventPayload(const PendingEvent& event, std::string_view release) {
  Json payload{
      {"event_id", event.eventId}, {"timestamp", FormatTimestamp(event.timestamp)},
      {"platform", "native"},      {"level", "error"},
      {"sdk", sdkInfo()},
  };
  if (!release.empty()) payload["release"] = release;

  // A null scope leaves out both tags and user. A non-null scope always writes tags, as an empty
  // object when there are none.
  if (event.scope) {
    Json tags = Json::object();
    for (const auto& [key, value] : event.scope->tags) tags[key] = value;
    payload["tags"] = std::move(tags);
    if (!event.scope->userId.empty()) payload["user"] = Json{{"id", event.scope->userId}};
  }

  if (event.error) {
    payload["exception"] = Json{{"values", exceptionValues(*event.error)}};
  } else {
    // With no error there is one synthetic exception, whose trace is the one taken where capture
    // was called.
    Json value{{"type", std::string(util::Kind::Generic.Name())},
               {"value", kNoErrorText},
               {"mechanism", Json{{"type", "generic"}, {"handled", true}, {"synthetic", true}}}};
    if (event.captureTrace && !event.captureTrace->empty()) {
      value["stacktrace"] = stackTraceJson(*event.captureTrace);
    }
    payload["exception"] = Json{{"values", Json::array({std::move(value)})}};
  }
  return dump(payload);
}

std::string Envelope(const PendingEvent& event, std::string_view payload, const Dsn& dsn,
                     std::chrono::system_clock::time_point sentAt) {
  const Json header{
      {"event_id", event.eventId},
      {"dsn", dsn.text},
      {"sent_at", FormatTimestamp(sentAt)},
      {"sdk", sdkInfo()},
  };
  // length is the byte size of the already dumped payload text, so it matches exactly what follows
  // the item header.
  const Json itemHeader{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return dump(header) + "\n" + dump(itemHeader) + "\n" + std::string(payload) + "\n";
}

}  // namespace rvxsentry
