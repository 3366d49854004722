/*
 * Runs smtp_receiver.py as a child on port 0, takes the chosen port from its "ready <port>" first
 * line, and reads accepted messages back from a JSON-lines log.
 */
#include "support/smtp_receiver.hpp"

#include "support/jsonlines.hpp"

#include <strings.h>

#include <cstdlib>
#include <sstream>

namespace testsupport {

// child_ is created in the body, after log_ already holds the path it is given.
SmtpReceiver::SmtpReceiver(int failFirst) : log_(dir_.File("mail.jsonl")) {
  // Debian's interpreter: aiosmtpd is installed for it, not for others on PATH.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", std::string(RVX_SOURCE_DIR) + "/tests/support/smtp_receiver.py",
                               "--port", "0", "--log", log_, "--fail", std::to_string(failFirst)});
  const std::string& line = child_->FirstLine();
  // "ready 40123" sets port_ to 40123; any other first line leaves it at 0, and Started() is then
  // false.
  if (line.starts_with("ready ")) port_ = std::atoi(line.c_str() + 6);
}

std::string SmtpReceiver::Url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }

std::vector<MailMessage> SmtpReceiver::Messages() const {
  std::vector<MailMessage> messages;
  for (const auto& record : ReadJsonLines(log_)) {
    MailMessage m;
    m.From = record.value("mail_from", "");
    for (const auto& to : record.value("rcpt_tos", nlohmann::json::array())) m.To.push_back(to.get<std::string>());
    m.Data = record.value("data", "");
    messages.push_back(std::move(m));
  }
  return messages;
}

std::string MailMessage::Header(const std::string& name) const {
  std::istringstream in(Data);
  std::string line;
  // Scans only the header block: the first empty line ends the search.
  while (std::getline(in, line)) {
    // Stripping the trailing CR makes CRLF lines compare like LF lines and lets the blank line be
    // detected.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const auto colon = line.find(':');
    // A line without a colon is skipped.
    if (colon == std::string::npos) continue;
    if (::strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
      // The first match wins; leading spaces are dropped, so "Subject:  Hi" gives "Hi".
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  }
  return "";
}

}  // namespace testsupport
