/*
 * Starts the built scanner as a child process through posix_spawn, with a merged environment, no
 * signal blocked, standard input on the null device and standard output and error in files of its
 * own temporary directory. Wait polls waitpid without blocking and caches the first status it
 * reaps in status_. Later calls to Wait and Running return that cached status and never wait on
 * the process again. The destructor uses the same Wait to reap a daemon it kills, and Stdout and
 * Stderr read the two files back at any time.
 */
#include "e2e/scannerprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

extern char** environ;

namespace e2e {

// Returns the first listed path that exists on this host, or an empty string when none does.
std::string FakeTimeLibrary() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
        "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1", "/usr/lib/faketime/libfaketimeMT.so.1"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

ScannerProcess::ScannerProcess(const std::vector<std::string>& extraEnv, std::optional<std::uint64_t> addressSpace) {
  // Entries are keyed by name so a later entry replaces an earlier one: an extraEnv "TZ=UTC"
  // replaces an inherited TZ. An entry without '=' has the whole text as its key.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    env[entry.substr(0, entry.find('='))] = entry;
  }
  // The search path a service manager gives its services.
  env["PATH"] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const std::string& entry : extraEnv) env[entry.substr(0, entry.find('='))] = entry;
  std::vector<char*> envp;
  // envp points into the map's strings, so env must stay alive and unchanged until posix_spawn has
  // returned.
  for (auto& [name, entry] : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Both paths lie in dir_, where Stdout and Stderr read them back, and O_TRUNC below empties them
  // at each start.
  const std::string out = dir_.File("stdout");
  const std::string err = dir_.File("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Whatever the test process blocks, the daemon starts as the service
  // manager starts it: no signal blocked, default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  // Only SIGINT and SIGTERM are reset to their default action, so an ignored disposition of the
  // test process cannot stop the daemon's shutdown.
  posix_spawnattr_setsigdefault(&attr, &stops);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args;
  // With a limit, argv[0] is prlimit and pid_ is prlimit's process, which then runs the daemon.
  if (addressSpace) args = {"/usr/bin/prlimit", "--as=" + std::to_string(*addressSpace), "--"};
  args.emplace_back(RVX_SCANNER_PATH);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawn returns an error number instead of setting errno; on failure pid_ stays -1, so
  // Started is false and Signal and Wait do nothing.
  if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

ScannerProcess::~ScannerProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so the wait only has to reap the child.
    Wait(std::chrono::seconds(30));
  }
}

void ScannerProcess::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ScannerProcess::Wait(std::chrono::milliseconds timeout) {
  // A cached status is returned as is, because the process has already been reaped and cannot be
  // waited on twice.
  if (pid_ <= 0 || status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      status_ = status;
      return status_;
    }
    // EINTR loops again; any other error, such as ECHILD, gives up with nullopt.
    if (got < 0 && errno != EINTR) return std::nullopt;
    // A zero timeout makes exactly one waitpid check, which is what Running relies on.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Not const, because the first call after the daemon ends reaps it and stores status_.
bool ScannerProcess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

std::string ScannerProcess::Stdout() const { return testsupport::ReadFile(dir_.File("stdout")); }
std::string ScannerProcess::Stderr() const { return testsupport::ReadFile(dir_.File("stderr")); }

std::string DescribeStatus(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("signal: ") + ::strsignal(WTERMSIG(*status));
  // Reached only for a status that is neither an exit nor a signal death, such as a stopped
  // process.
  return "wait status " + std::to_string(*status);
}

}  // namespace e2e
