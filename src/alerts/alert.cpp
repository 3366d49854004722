/*
 * Turns a batch of alerts into what each way of sending needs: a JSON webhook body, a mail subject
 * and text, and environment variables for a command. Each of these reads the first alert for host
 * and server, so the batch must not be empty. Event names come from one table read in both
 * directions. Times are written in local time as RFC 3339 with the zone offset.
 */
#include "alerts/alert.hpp"

#include "util/jsonwrite.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <utility>

namespace alerts {

namespace {

// An event missing from this table is named "unknown", and a name missing from it gives no event.
constexpr std::array<std::pair<Event, std::string_view>, 5> kEventNames{{{Event::Down, "down"},
                                                                         {Event::Up, "up"},
                                                                         {Event::Certificate, "certificate"},
                                                                         {Event::Host, "host"},
                                                                         {Event::Test, "test"}}};

// A subject stays readable in a mail client's list and under the 998-byte
// header line limit.
constexpr std::size_t kSubjectMax = 200;

void writeAlert(util::json::Writer& w, const Alert& a) {
  w.Key("event").String(EventName(a.event));
  w.Key("url").String(a.url);
  w.Key("since").String(Rfc3339(a.since));
  w.Key("cause").String(a.cause);
  w.Key("code").Int(a.code);
  w.Key("host").String(a.host);
  w.Key("server_id").String(a.serverId);
  w.Key("reminder").Bool(a.reminder);
}

// Outside text (a site's reason phrase, a URL) never breaks a header line.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Control characters and DEL become spaces, so a CR or LF in outside text cannot start a new
  // line.
  for (const char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  return out;
}

std::string what(const Alert& a) {
  std::string words(EventName(a.event));
  // A reminder is worded "still down" whatever its event.
  if (a.reminder) words = "still down";
  if (!a.url.empty()) words += " " + a.url;
  return words;
}

}  // namespace

std::string_view EventName(Event event) {
  for (const auto& [e, name] : kEventNames) {
    if (e == event) return name;
  }
  return "unknown";
}

std::optional<Event> EventNamed(std::string_view name) {
  for (const auto& [e, n] : kEventNames) {
    if (n == name) return e;
  }
  return std::nullopt;
}

std::string Rfc3339(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is seconds east of UTC, turned here into minutes. For example, -16200 s gives -270
  // minutes, written "-04:30".
  const long offset = tm.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// The top level repeats the first alert's fields, so a receiver can read a single alert without
// the array. "count" and "text" describe the whole batch.
std::string WebhookBody(const std::vector<Alert>& alerts) {
  util::json::Writer w;
  w.BeginObject();
  writeAlert(w, alerts.front());
  w.Key("count").Int(static_cast<std::int64_t>(alerts.size()));
  w.Key("text").String(Subject(alerts));
  w.Key("alerts").BeginArray();
  for (const Alert& a : alerts) {
    w.BeginObject();
    writeAlert(w, a);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string Subject(const std::vector<Alert>& alerts) {
  const std::string host = oneLine(alerts.front().host);
  std::string subject;
  if (alerts.size() == 1) {
    subject = fmt::format("rvx {}: {}", host, what(alerts.front()));
  } else {
    subject = fmt::format("rvx {}: {} alerts:", host, alerts.size());
    for (std::size_t i = 0; i < alerts.size(); ++i) {
      subject += (i == 0 ? " " : ", ") + what(alerts[i]);
      // Adding stops once the subject passes the limit; the cut below trims the rest.
      if (subject.size() > kSubjectMax) break;
    }
  }
  subject = oneLine(subject);
  // Example: if byte 200 is a UTF-8 continuation byte, the cut moves back to that character's lead
  // byte. The character is then dropped whole, leaving at most 200 bytes plus "...".
  if (subject.size() > kSubjectMax) {
    // Cut on a character boundary, never inside a UTF-8 sequence.
    std::size_t cut = kSubjectMax;
    while (cut > 0 && (static_cast<unsigned char>(subject[cut]) & 0xC0) == 0x80) --cut;
    subject = subject.substr(0, cut) + "...";
  }
  return subject;
}

// Lines end in CRLF, and each alert is followed by a blank line. A certificate alert gives its
// time as "ends" and the others as "since". A code of 0 is left out.
std::string MailText(const std::vector<Alert>& alerts) {
  std::string text;
  const Alert& first = alerts.front();
  text += fmt::format("Server {}{}\r\n\r\n", oneLine(first.host),
                      first.serverId.empty() ? std::string() : " (" + oneLine(first.serverId) + ")");
  for (const Alert& a : alerts) {
    text += fmt::format("{}\r\n", oneLine(what(a)));
    text += fmt::format("  {}: {}\r\n", a.event == Event::Certificate ? "ends" : "since", Rfc3339(a.since));
    if (!a.cause.empty()) text += fmt::format("  cause: {}\r\n", oneLine(a.cause));
    if (a.code != 0) text += fmt::format("  code:  {}\r\n", a.code);
    text += "\r\n";
  }
  return text;
}

// The count, subject and full JSON are always set. The per-field variables are set only for a
// single alert and carry the fields as they are, without the flattening applied to the subject.
std::vector<std::string> CommandEnvironment(const std::vector<Alert>& alerts) {
  std::vector<std::string> env{"RVX_ALERT_COUNT=" + std::to_string(alerts.size()),
                               "RVX_ALERT_SUBJECT=" + Subject(alerts), "RVX_ALERT_JSON=" + WebhookBody(alerts)};
  if (alerts.size() == 1) {
    const Alert& a = alerts.front();
    env.push_back("RVX_EVENT=" + std::string(EventName(a.event)));
    env.push_back("RVX_URL=" + a.url);
    env.push_back("RVX_SINCE=" + Rfc3339(a.since));
    env.push_back("RVX_CAUSE=" + a.cause);
    env.push_back("RVX_CODE=" + std::to_string(a.code));
    env.push_back("RVX_HOST=" + a.host);
    env.push_back("RVX_SERVER_ID=" + a.serverId);
  }
  return env;
}

}  // namespace alerts
