#pragma once

// The alerts file (/etc/rvx/alerts.json): when a site counts as down or up
// again, when to remind and to warn of certificates, and where alerts go.
// The panel's config.json is not touched; without this file, or without a
// destination in it, no alert is ever sent.

#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace alerts {

struct Settings {
  std::int64_t DownAfter = 2;                // "down_after": consecutive failed probes before a site is down
  std::int64_t UpAfter = 1;                  // "up_after": consecutive successes before it is up again
  std::int64_t RemindMinutes = 0;            // "remind_minutes": repeat a "down" this often while it lasts; 0 never
  std::int64_t CertificateDays = 14;         // "certificate_days": warn once when a certificate ends within this
  std::vector<std::string> MailTo;           // "mail_to": recipients of mail
  std::string Smtp = "smtp://localhost:25";  // "smtp": the mail server, smtp:// or smtps://
  std::string Webhook;                       // "webhook": http or https URL receiving a JSON POST; "" none
  std::vector<std::string> Command;          // "command": argument vector, the program by absolute path; empty none

  // True when at least one destination is configured.
  bool HasDestination() const { return !MailTo.empty() || !Webhook.empty() || !Command.empty(); }
  bool operator==(const Settings&) const = default;
};

// Reads the alerts file at `path`. An absent file gives the defaults, which
// have no destination. Errors name the file and the key: text that is not a
// JSON object, an unknown key (a misspelt key must not silently mean "no
// alerts"), a value of the wrong type or out of range (counts below 1,
// minutes or days below 0), an address with a line break or without "@", a
// server or webhook URL of another scheme, a command whose program is not an
// absolute path.
util::Expected<Settings> ReadSettings(const std::string& path);

}  // namespace alerts
