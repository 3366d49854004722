/*
 * Process control for the benchmark. Start and StartReadingFirstLine prepare posix_spawn file
 * actions and hand them to a shared spawn helper. Reap collects the exit status and rusage, and
 * the other helpers read /proc files of running or unreaped processes. Fail is the error exit: it
 * kills every pid registered by a living KillOnFail, and that pid's direct children, before
 * exiting.
 */
#include "child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Handed to posix_spawnp so that children inherit this process's environment unchanged.
extern char** environ;

namespace bench {

namespace {

// The children a Fail kills first.
std::vector<pid_t> guarded;

// The pointers borrow each string's buffer, so they stay valid only while `argv` lives unmodified;
// the trailing null ends the list as exec requires.
std::vector<char*> pointers(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (std::string& arg : argv) out.push_back(arg.data());
  out.push_back(nullptr);
  return out;
}

// Takes `argv` by value so the pointers built from it outlive the spawn. `actions` is destroyed
// whether or not the spawn worked. posix_spawnp returns an error number instead of setting errno,
// hence strerror(rc).
pid_t spawn(std::vector<std::string> argv, posix_spawn_file_actions_t& actions) {
  auto args = pointers(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

void Fail(const std::string& what) {
  std::fprintf(stderr, "rvx_probe_bench: %s\n", what.c_str());
  // Each guarded process's children are read from /proc and killed before the process itself,
  // while they are still listed as its children.
  for (pid_t pid : guarded) {
    const std::string id = std::to_string(pid);
    std::ifstream children("/proc/" + id + "/task/" + id + "/children");
    for (pid_t child; children >> child;) ::kill(child, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  std::exit(1);
}

// The guards push and pop on one shared vector, so they must end in reverse order of creation, as
// scoped locals do.
KillOnFail::KillOnFail(pid_t pid) { guarded.push_back(pid); }
KillOnFail::~KillOnFail() { guarded.pop_back(); }

pid_t Start(const std::vector<std::string>& argv, const std::string& outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error is duplicated from the standard output opened just above, so both land in
  // `outputFile`; the dup2 must come after that open.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  return spawn(argv, actions);
}

pid_t StartReadingFirstLine(const std::vector<std::string>& argv, std::string& line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The pipe is O_CLOEXEC, but dup2 clears the flag on the new descriptor, so the child keeps the
  // write end as stdout while the original ends close on exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const pid_t pid = spawn(argv, actions);
  ::close(fds[1]);
  // Reads one byte at a time so nothing past the first line is taken from the pipe, and stops
  // after 256 bytes, a newline or end of file.
  line.clear();
  char c;
  while (line.size() < 256 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  return pid;
}

Ended Reap(pid_t pid) {
  Ended ended;
  rusage ru{};
  // Retries when a signal interrupts the wait; any other error ends the benchmark.
  while (::wait4(pid, &ended.status, 0, &ru) < 0) {
    if (errno != EINTR) Fail("wait4");
  }
  // rusage times are timevals, e.g. 2 s and 500000 us give 2.5 s.
  const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  ended.cpuSeconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  ended.peakRssKiB = ru.ru_maxrss;
  return ended;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.rfind(')') == std::string::npos) Fail("process " + std::to_string(pid) + " has ended");
  // Fields after the command name, which may hold blanks, start after its ")".
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Counting from 3 at the first field after ") " puts utime and stime at fields 14 and 15, in
  // clock ticks.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
  }
  // Ticks become seconds through the clock-tick rate, e.g. 250 ticks at 100 per second give 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the name directly, so a longer field that shares the prefix does not
    // match; strtol skips the blanks and stops at " kB".
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Clamps the -1 of an ended process to 0.
long PeakRssKiB(pid_t pid) { return std::max(StatusKiB(pid, "VmHWM"), 0L); }

long long WrittenBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  // The file holds "key: value" pairs, read as alternating tokens; -1 is returned when it cannot
  // be read or has no wchar.
  for (std::string key; in >> key;) {
    long long value = -1;
    in >> value;
    if (key == "wchar:") return value;
  }
  return -1;
}

void WaitEndedUnreaped(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie so its /proc entries stay readable; the loop repeats only on
  // EINTR.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
}

pid_t ChildRunning(pid_t pid, const std::string& path) {
  const std::string id = std::to_string(pid);
  std::ifstream in("/proc/" + id + "/task/" + id + "/children");
  std::error_code ec;
  for (pid_t child; in >> child;) {
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
    // Compares file identity, not path strings, so a differently spelled path still matches; a
    // child that ended after the listing fails the readlink and is skipped through `ec`.
    if (!ec && std::filesystem::equivalent(exe, path, ec)) return child;
  }
  return -1;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  // Empty PATH entries are skipped rather than taken as the current directory.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace bench
