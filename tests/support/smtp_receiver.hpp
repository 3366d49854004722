#pragma once

// A loopback mail server for alert tests: a child process (smtp_receiver.py,
// on Debian's aiosmtpd) that keeps every message it accepts. Stopped when
// the object goes out of scope.

#include "support/child.hpp"
#include "support/tempdir.hpp"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct MailMessage {
  std::string From;
  std::vector<std::string> To;
  std::string Data;  // headers and body as received

  // The value of header `name` (case-insensitive), or "" when absent.
  std::string Header(const std::string& name) const;
};

class SmtpReceiver {
 public:
  // Listens on a free loopback port; the first `failFirst` messages are
  // refused with a temporary failure (451) and not kept.
  explicit SmtpReceiver(int failFirst = 0);

  bool Started() const { return port_ > 0; }
  int Port() const { return port_; }
  // "smtp://127.0.0.1:<port>".
  std::string Url() const;
  // Every message accepted so far, in arrival order.
  std::vector<MailMessage> Messages() const;

 private:
  TempDir dir_;
  std::string log_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace testsupport
