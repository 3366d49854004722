#pragma once

// A loopback web site for probe tests: a child process (httpd.py, whose
// docstring lists its routes) on a free port of 127.0.0.1, over HTTP or over
// HTTPS with a self-signed certificate. It logs every request it gets and is
// stopped when the object goes out of scope.

#include "support/child.hpp"
#include "support/tempdir.hpp"

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct SiteRequest {
  std::string Path;  // the request target as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  int ClientPort = 0;
  int InFlight = 0;  // requests being served when this one arrived, itself included

  // The header `name` (case-insensitive), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class SiteServer {
 public:
  enum class Scheme { Http, Https };

  explicit SiteServer(Scheme scheme = Scheme::Http, std::string address = "127.0.0.1");
  // Over HTTPS with the certificate in `certFile` and its key in `keyFile`.
  SiteServer(const std::string& certFile, const std::string& keyFile);
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  // False when the server did not come up; Port() is then 0.
  bool Started() const { return port_ > 0; }
  int Port() const { return port_; }
  // "http://<address>:<port>" joined with `path` ("/status/200").
  std::string Url(const std::string& path) const;
  // Every request received so far, in arrival order.
  std::vector<SiteRequest> Requests() const;
  // The highest InFlight seen so far.
  int MaxInFlight() const;

 private:
  TempDir dir_;
  std::string log_;
  Scheme scheme_;
  std::string address_ = "127.0.0.1";
  // After dir_: the server is stopped before its files go.
  Child child_;
  int port_ = 0;
};

// A loopback port that refuses connections (it was bound and released).
int RefusedPort();

}  // namespace testsupport
