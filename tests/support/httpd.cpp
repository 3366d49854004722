/*
 * Starts httpd.py as a child process and turns its JSON-lines request log into SiteRequest values.
 * Each constructor builds the argument list with serverArgs, adding either the bind and TLS
 * options or a given certificate and key. It then reads the child's first line, and only a line of
 * the form "ready <port>" sets port_, so Started() stays false otherwise. Requests re-reads the
 * log file on every call, and MaxInFlight is computed from it. RefusedPort stands apart from the
 * server.
 */
#include "support/httpd.hpp"

#include "support/jsonlines.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

// httpd.py logging into `log`, followed by `extra`.
std::vector<std::string> serverArgs(const std::string& log, std::vector<std::string> extra) {
  // Debian's own interpreter when present: a version manager's shim on PATH can take seconds to start.
  std::vector<std::string> args = {::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3",
                                   std::string(RVX_SOURCE_DIR) + "/tests/support/httpd.py", "--log", log};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Over HTTPS with a self-signed certificate made in `dir`.
std::vector<std::string> schemeArgs(const TempDir& dir, SiteServer::Scheme scheme, const std::string& address) {
  // Plain HTTP gets only the bind address; HTTPS also passes the TempDir's path after --tls.
  if (scheme == SiteServer::Scheme::Http) return {"--bind", address};
  return {"--bind", address, "--tls", dir.Path().string()};
}

}  // namespace

// Linear scan that returns the first match, so with duplicate names the earliest wins. An absent
// header and an empty one both give "".
std::string SiteRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// Same case-insensitive match as Header, but it tells a present empty header apart from an absent
// one.
bool SiteRequest::HasHeader(const std::string& name) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& h) { return ::strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

// Members are built in declaration order, so dir_, log_ and address_ exist before child_ is built
// from them. The child reads address_, not the moved-from `address`.
SiteServer::SiteServer(Scheme scheme, std::string address)
    : log_(dir_.File("requests.jsonl")),
      scheme_(scheme),
      address_(std::move(address)),
      child_(serverArgs(log_, schemeArgs(dir_, scheme, address_))) {
  const std::string& line = child_.FirstLine();
  // The first line "ready 41234" gives atoi on the text after its six-character prefix, so port_
  // becomes 41234. Any other line leaves port_ at 0.
  if (line.starts_with("ready ")) port_ = std::atoi(line.c_str() + 6);
}

// No --bind is passed here, while Url still uses address_'s default of 127.0.0.1.
SiteServer::SiteServer(const std::string& certFile, const std::string& keyFile)
    : log_(dir_.File("requests.jsonl")),
      scheme_(Scheme::Https),
      child_(serverArgs(log_, {"--cert", certFile, "--key", keyFile})) {
  const std::string& line = child_.FirstLine();
  if (line.starts_with("ready ")) port_ = std::atoi(line.c_str() + 6);
}

std::string SiteServer::Url(const std::string& path) const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) +
         path;
}

std::vector<SiteRequest> SiteServer::Requests() const {
  std::vector<SiteRequest> requests;
  // A record missing a key gets "" or 0 instead of failing.
  for (const auto& record : ReadJsonLines(log_)) {
    SiteRequest r;
    r.Path = record.value("path", "");
    r.ClientPort = record.value("client_port", 0);
    r.InFlight = record.value("in_flight", 0);
    r.Headers = HeaderPairs(record);
    requests.push_back(std::move(r));
  }
  return requests;
}

int SiteServer::MaxInFlight() const {
  int most = 0;
  // With no requests logged yet, this returns 0.
  for (const auto& r : Requests()) most = std::max(most, r.InFlight);
  return most;
}

// Binding to port 0 makes the kernel pick a free loopback port, and getsockname reads which one.
// The socket is closed without listen, so nothing accepts on that port.
int RefusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If socket, bind or getsockname fails, the fixed fallback 9 is returned instead of a picked
  // port.
  if (fd < 0) return 9;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 9;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace testsupport
