#include "support/httpd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

}  // namespace

std::string SiteRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool SiteRequest::HasHeader(const std::string& name) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& h) { return ::strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

SiteServer::SiteServer(Scheme scheme) : log_(dir_.File("requests.jsonl")), scheme_(scheme) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The tests block SIGINT and SIGTERM; the server gets the ordinary mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  const std::string script = std::string(RVX_SOURCE_DIR) + "/tests/support/httpd.py";
  std::vector<std::string> args = {"python3", script, "--log", log_};
  if (scheme == Scheme::Https) {
    args.push_back("--tls");
    args.push_back(dir_.Path().string());
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Debian's own interpreter when present: a version manager's shim on PATH can take seconds to start.
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const int rc = posix_spawnp(&pid_, python, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  stdinWrite_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  const std::string line = readLine(out[0], std::chrono::seconds(30));
  ::close(out[0]);
  if (line.starts_with("ready ")) port_ = std::atoi(line.c_str() + 6);
}

SiteServer::~SiteServer() {
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
  if (pid_ < 0) return;
  // The child stops when its standard input closes; a stuck one is killed.
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string SiteServer::Url(const std::string& path) const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SiteRequest> SiteServer::Requests() const {
  std::vector<SiteRequest> requests;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) continue;
    SiteRequest r;
    r.Path = record.value("path", "");
    r.ClientPort = record.value("client_port", 0);
    r.InFlight = record.value("in_flight", 0);
    for (const auto& h : record.value("headers", nlohmann::json::array())) {
      r.Headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    }
    requests.push_back(std::move(r));
  }
  return requests;
}

int SiteServer::MaxInFlight() const {
  int most = 0;
  for (const auto& r : Requests()) most = std::max(most, r.InFlight);
  return most;
}

int RefusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
