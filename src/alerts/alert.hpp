#pragma once

// One alert and the forms it is sent in: the webhook's JSON body, a mail's
// subject and text, a command's environment. A message carries one alert or a
// digest of several that arose together; every form names each alert's event
// and site.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace alerts {

enum class Event : std::uint8_t { Down, Up, Certificate, Host, Test };

// "down", "up", "certificate", "host", "test".
std::string_view EventName(Event event);
// The event named `name`, or nothing.
std::optional<Event> EventNamed(std::string_view name);

struct Alert {
  Event event = Event::Down;
  std::string url;         // the site; "" for a fault of the host and for a test
  std::int64_t since = 0;  // Unix seconds: when the state began (the certificate's end for "certificate")
  std::string cause;       // what failed, in words ("timed out after 10 s", "no name server answered")
  std::int64_t code = 0;   // the outcome's code (HTTP status, 408, 523), 0 when none
  std::string host;        // this server's host name
  std::string serverId;    // this server's identifier, "" when it has none
  bool reminder = false;   // a repeated "down" for a site still down
};

// `seconds` as RFC 3339 local time with its offset: "2026-12-17T23:05:00+01:00".
std::string Rfc3339(std::int64_t seconds);

// The webhook's body: one JSON object with the first alert's keys event,
// url, since, cause, code, host, server_id and reminder, beside "count" (the
// alerts in the message), "alerts" (every alert as such an object) and
// "text" (the subject line, which chat services show as the message).
// `alerts` is not empty.
std::string WebhookBody(const std::vector<Alert>& alerts);

// A mail's subject: "rvx host1: down https://a.example/" for one alert,
// "rvx host1: 3 alerts: down https://a.example/, up ..." for a digest (cut
// at a readable length). Never holds a line break.
std::string Subject(const std::vector<Alert>& alerts);

// A mail's text: one paragraph per alert (event, site, since, cause, code),
// lines ended by CRLF.
std::string MailText(const std::vector<Alert>& alerts);

// The environment a command gets: RVX_ALERT_COUNT, RVX_ALERT_SUBJECT and
// RVX_ALERT_JSON (the webhook's body, also its standard input) always; for a
// message of one alert also RVX_EVENT, RVX_URL, RVX_SINCE, RVX_CAUSE,
// RVX_CODE, RVX_HOST and RVX_SERVER_ID. Each entry is "NAME=value".
std::vector<std::string> CommandEnvironment(const std::vector<Alert>& alerts);

}  // namespace alerts
