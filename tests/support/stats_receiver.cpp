#include "support/stats_receiver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

// Reads the child's first output line, waiting at most `limit`.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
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

StatsReceiver::StatsReceiver(std::string mode, int port) : log_(dir_.File("requests.jsonl")) {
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

  const std::string script = std::string(RVX_SOURCE_DIR) + "/tests/support/stats_receiver.py";
  const std::string portText = std::to_string(port);
  std::vector<std::string> args = {"python3", script, "--port", portText, "--mode", mode, "--log", log_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdinWrite_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  started_ = readLine(out[0], std::chrono::seconds(15)).starts_with("ready");
  ::close(out[0]);
}

StatsReceiver::~StatsReceiver() {
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
  if (pid_ < 0) return;
  // The child stops when its standard input closes; a stuck one is killed.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::vector<ReceivedRequest> StatsReceiver::Requests() const {
  std::vector<ReceivedRequest> requests;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) continue;
    ReceivedRequest r;
    r.Method = record.value("method", "");
    r.Path = record.value("path", "");
    r.Body = record.value("body", "");
    for (const auto& h : record.value("headers", nlohmann::json::array())) {
      r.Headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    }
    requests.push_back(std::move(r));
  }
  return requests;
}

std::string StatsReceiver::Header(const ReceivedRequest& request, const std::string& name) {
  for (const auto& [k, v] : request.Headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

}  // namespace testsupport
