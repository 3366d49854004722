/*
 * Starts sentry_receiver.py through posix_spawnp, turning the options into flags, and takes its
 * listening port from the first line it prints on stdout. The destructor kills the child and reaps
 * it. Recorded requests are read back from a JSON-lines file in the temp directory, and
 * WaitForRequests re-reads that file every 20 ms. EventOf picks the event payload out of one
 * recorded envelope.
 */
#include "support/sentry_receiver.hpp"

#include "support/jsonlines.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Reads one line from `fd` within `timeout`; "" on end, error or time-out.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed each pass, so EINTR retries share one deadline.
    if (left.count() <= 0) return "";
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    char c = 0;
    // It reads one byte at a time, so nothing past the newline is taken from the pipe.
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

// out_ is declared after dir_, so the temp directory exists before the log path is taken from it.
SentryReceiver::SentryReceiver(SentryReceiverOptions options)
    : options_(std::move(options)), out_(dir_.File("requests.jsonl")) {
  std::vector<std::string> args = {"python3",         std::string(RVX_SOURCE_DIR) + "/tests/support/sentry_receiver.py",
                                   "--port",          std::to_string(options_.port),
                                   "--out",           out_,
                                   "--public-key",    options_.publicKey,
                                   "--project",       options_.projectId,
                                   "--reject",        std::to_string(options_.reject),
                                   "--reject-status", std::to_string(options_.rejectStatus)};
  for (const auto& h : options_.rejectHeaders) {
    args.push_back("--reject-header");
    args.push_back(h);
  }
  if (options_.stall) args.push_back("--stall");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // On a pipe or spawn failure, pid_ stays or is set to -1 and port_ stays 0. Running() is then
  // false and the destructor does nothing.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the write end lets readLine see end of file if the child exits without printing a
  // line.
  close(pipeFds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(pipeFds[0]);
    return;
  }
  const std::string line = readLine(pipeFds[0], std::chrono::seconds(20));
  close(pipeFds[0]);
  int port = 0;
  // The port is accepted only when the whole line is digits. "38111" gives 38111, while "38111 ok"
  // or "" leaves port_ at 0.
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
  if (ec == std::errc() && end == line.data() + line.size()) port_ = port;
}

SentryReceiver::~SentryReceiver() {
  // The child is killed whenever it was spawned, even if no port was read.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

std::string SentryReceiver::Dsn() const {
  return "http://" + options_.publicKey + "@127.0.0.1:" + std::to_string(port_) + "/" + options_.projectId;
}

std::vector<nlohmann::json> SentryReceiver::Requests() const { return ReadJsonLines(out_); }

std::vector<nlohmann::json> SentryReceiver::WaitForRequests(std::size_t count,
                                                            std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto records = Requests();
    // At the deadline it returns whatever is recorded, possibly fewer than `count`, so the caller
    // must check the size.
    if (records.size() >= count || std::chrono::steady_clock::now() >= deadline) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

nlohmann::json EventOf(const nlohmann::json& request) {
  if (!request.contains("items")) return nullptr;
  for (const auto& item : request["items"]) {
    if (item["header"].value("type", "") == "event") return item["payload"];
  }
  return nullptr;
}

}  // namespace testsupport
