// The built daemon, its real URL-list and version scripts and the commands it
// runs, traced through a start, a probe run and a stop: every system call
// they make must pass the unit's system-call filter, and every file they
// write must lie where the unit's read-only system leaves them room. A call
// or a write outside either would fail only on a customer's server.

#include "support/eventually.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

// Runs `argv` with its output into `out`; its wait status, or -1 when it
// could not be started.
int runTo(const std::vector<std::string>& argv, const std::string& out, pid_t* started = nullptr) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  if (started != nullptr) {
    *started = pid;
    return 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The system calls of a group as systemd expands it ("@system-service"),
// or of a plain name.
std::set<std::string> expand(const std::string& item, const testsupport::TempDir& dir) {
  if (!item.starts_with("@")) return {item};
  const std::string out = dir.File("filter.txt");
  if (runTo({"systemd-analyze", "syscall-filter", "--no-pager", item}, out) != 0) return {};
  std::set<std::string> calls;
  std::istringstream in(testsupport::ReadFile(out));
  bool first = true;
  for (std::string line; std::getline(in, line);) {
    if (first) {  // the group's own name
      first = false;
      continue;
    }
    const auto word = words(line);
    if (word.empty() || word[0].starts_with("#")) continue;
    const auto more = word[0].starts_with("@") ? expand(word[0], dir) : std::set<std::string>{word[0]};
    calls.insert(more.begin(), more.end());
  }
  return calls;
}

// The calls the unit's SystemCallFilter= lines allow, applied in order as
// systemd does: the first line is an allow list, "~" lines take out, later
// plain lines add back.
std::set<std::string> allowedByUnit(const std::string& unit, const testsupport::TempDir& dir) {
  std::set<std::string> allowed;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    const std::string key = "SystemCallFilter=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    const bool remove = value.starts_with("~");
    if (remove) value.erase(0, 1);
    for (const std::string& item : words(value)) {
      for (const std::string& call : expand(item, dir)) {
        if (remove) {
          allowed.erase(call);
        } else {
          allowed.insert(call);
        }
      }
    }
  }
  return allowed;
}

// The unit's ReadWritePaths=, under the test's root prefix.
std::vector<std::string> writableByUnit(const std::string& unit) {
  std::vector<std::string> paths;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    const std::string key = "ReadWritePaths=";
    if (!line.starts_with(key)) continue;
    for (std::string path : words(line.substr(key.size()))) {
      // "-": a path that may be absent.
      if (path.starts_with("-")) path.erase(0, 1);
      // The lock is named by its /run path in the unit, by /var/run in the programs.
      if (path == "/run/rvx.lock") path = "/var/run/rvx.lock";
      paths.push_back(std::string(vars::kRootPrefix) + path);
    }
  }
  return paths;
}

struct TracedCall {
  std::string name;
  std::string args;
};

// "<pid> <name>(<args>" as strace -f writes a call; anything else (resumed
// calls, signals, exits) is not a call.
std::optional<TracedCall> parseCall(const std::string& line) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const auto nameChar = [&](char c) {
    return std::islower(static_cast<unsigned char>(c)) != 0 || digit(c) || c == '_';
  };
  std::size_t at = 0;
  while (at < line.size() && digit(line[at])) ++at;
  const std::size_t nameStart = line.find_first_not_of(" \t", at);
  if (at == 0 || nameStart == std::string::npos || nameStart == at) return std::nullopt;
  std::size_t nameEnd = nameStart;
  while (nameEnd < line.size() && nameChar(line[nameEnd])) ++nameEnd;
  if (nameEnd == nameStart || nameEnd >= line.size() || line[nameEnd] != '(') return std::nullopt;
  return TracedCall{line.substr(nameStart, nameEnd - nameStart), line.substr(nameEnd + 1)};
}

// Calls whose first path argument is a file they create, change or remove.
const std::set<std::string> writingCalls = {"open",     "openat",    "creat",    "mkdir",    "mkdirat", "rename",
                                            "renameat", "renameat2", "unlink",   "unlinkat", "link",    "linkat",
                                            "symlink",  "symlinkat", "truncate", "chmod",    "fchmodat"};

bool within(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir.ends_with("/") ? dir : dir + "/");
}

TEST(SandboxTest, DaemonAndItsScriptsLiveWithinTheUnitsFilterAndWritablePaths) {
  if (std::string(RVX_SANITIZE_BUILD) != "") {
    GTEST_SKIP() << "sanitizer runtimes make system calls of their own; the packages carry none";
  }
  testsupport::TempDir dir;
  if (runTo({"strace", "-f", "-qq", "-o", dir.File("probe.trace"), "true"}, dir.File("probe.out")) != 0) {
    GTEST_SKIP() << "strace cannot trace here: " << testsupport::ReadFile(dir.File("probe.out"));
  }
  const std::string unit = testsupport::ReadFile(RVX_PACKAGING_DIR "/zq_rvx_scanner.service");
  const std::set<std::string> allowed = allowedByUnit(unit, dir);
  ASSERT_GT(allowed.size(), 100u) << "systemd-analyze did not expand the filter";
  ASSERT_EQ(allowed.count("reboot"), 0u);
  const std::vector<std::string> writable = writableByUnit(unit);
  // The data directory, the lock and node_exporter's textfile directory.
  ASSERT_EQ(writable.size(), 3u) << unit;

  // The real companion scripts (the build's copies), one site for the URL
  // list, and a short probe interval.
  testsupport::ResetRoot();
  testsupport::WriteFile(vars::ConfigPath, R"({"ping_interval":1,"ping_connections":2,"ping_timeout":2})");
  testsupport::WriteFile(std::string(vars::kRootPrefix) + "/etc/nginx/conf.d/site.conf",
                         "server { listen 80; server_name 127.0.0.1; }\n");

  const std::string trace = dir.File("daemon.trace");
  pid_t strace = -1;
  ASSERT_EQ(runTo({"strace", "-f", "-qq", "-o", trace, RVX_SCANNER_PATH}, dir.File("daemon.out"), &strace), 0);
  // Probed once: the day's store has its row for the site.
  const bool probed = Eventually([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(vars::DataDir, ec)) {
      if (entry.path().filename().string().starts_with("rvx-db-") && entry.path().extension() == ".sqlite") {
        return true;
      }
    }
    return false;
  });
  std::this_thread::sleep_for(2s);
  // The daemon is the first process in the trace.
  const std::string first = testsupport::ReadFile(trace).substr(0, 20);
  const pid_t daemon = static_cast<pid_t>(std::atoi(first.c_str()));
  if (daemon > 0) ::kill(daemon, SIGTERM);
  int status = 0;
  ::waitpid(strace, &status, 0);
  ASSERT_TRUE(probed) << testsupport::ReadFile(dir.File("daemon.out"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::ReadFile(dir.File("daemon.out"));

  std::map<std::string, std::string> outside;  // call -> first trace line
  std::set<std::string> writtenOutside;
  std::size_t calls = 0;
  std::istringstream in(testsupport::ReadFile(trace));
  for (std::string line; std::getline(in, line);) {
    const std::optional<TracedCall> traced = parseCall(line);
    if (!traced) continue;
    ++calls;
    const std::string& name = traced->name;
    if (!allowed.contains(name)) outside.emplace(name, line);

    if (!writingCalls.contains(name)) continue;
    std::string_view args = traced->args;
    if (args.starts_with("AT_FDCWD, ")) args.remove_prefix(10);
    if (!args.starts_with('"')) continue;
    const std::size_t close = args.find('"', 1);
    if (close == std::string_view::npos) continue;
    const std::string tail(args.substr(close + 1));
    const bool failed = tail.find(" = -1 ") != std::string::npos;
    const bool opensToRead = (name == "open" || name == "openat") && tail.find("O_WRONLY") == std::string::npos &&
                             tail.find("O_RDWR") == std::string::npos && tail.find("O_CREAT") == std::string::npos;
    if (failed || opensToRead) continue;
    const std::string path(args.substr(1, close - 1));
    bool fine = path.starts_with("/dev/") || path.starts_with("/tmp/") || path.starts_with("/var/tmp/") ||
                path.starts_with("/proc/self/");
    for (const std::string& writableDir : writable) fine = fine || within(path, writableDir);
    if (!fine) writtenOutside.insert(line);
  }
  EXPECT_GT(calls, 100U) << "the trace was not read";
  for (const auto& [name, line] : outside) ADD_FAILURE() << "outside the filter: " << name << "\n  " << line;
  for (const std::string& line : writtenOutside) ADD_FAILURE() << "written outside the writable paths:\n  " << line;
}

}  // namespace
