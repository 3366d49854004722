#include "anonsampler.hpp"
#include "child.hpp"
#include "common/helpers.hpp"
#include "probe/getdbservice.hpp"
#include "runs.hpp"
#include "util/sqlite.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void writeFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::trunc) << text;
}

// A new day under the root prefix: no store, no lock, the configuration and
// the list of this run, and a list script that leaves the list alone.
void prepareRoot(const std::vector<std::string>& urls, const RunSettings& settings) {
  std::error_code ec;
  const std::string dbPath = common::GetDBPath(false);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dbPath + suffix, ec);
  fs::create_directories(fs::path(vars::LockPath).parent_path(), ec);
  if (auto held = common::HasLock(vars::LockPath); !held || *held) {
    Fail("another rvx_scanner holds the lock of the benchmark's root, or it cannot be probed: " + vars::LockPath);
  }
  writeFile(vars::ConfigPath, fmt::format(R"({{"ping_interval":60,"ping_connections":{},"ping_timeout":{}}})",
                                          settings.workers, settings.timeoutSeconds));
  std::string list;
  for (const std::string& url : urls) list += url + "\n";
  writeFile(vars::DomainsPath, list);
  // Run by its first line, as the daemon runs the real script: no shell.
  writeFile(vars::GetDomainsScriptPath, "#!/bin/true\n");
  fs::permissions(vars::GetDomainsScriptPath, fs::perms(0755), ec);

  auto db = probe::getDBService(dbPath);
  if (!db) Fail("filling the store: " + db.error().Message());
  (void)(*db)->Close();
}

// Whether the first URL has its outcome, and the outcomes recorded so far.
// A connection of its own for each look, so none is open when the daemon
// closes the store at the end of its run (the last connection to close
// checkpoints the log).
std::pair<bool, std::int64_t> recorded(const std::string& dbPath, std::int64_t lastId) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  util::sqlite::Db db(raw);
  if (rc != SQLITE_OK) return {false, 0};
  sqlite3_busy_timeout(db.get(), 5000);
  auto row = util::sqlite::Stmt::Prepare(
      db.get(), "SELECT count_successful + count_failed + count_undone FROM stats WHERE id = ?;");
  if (!row) return {false, 0};
  const bool first = row->QueryIntWith(1).value_or(0) > 0;
  // The last URL of the list is taken last: the whole count is only worth
  // reading once it has an outcome.
  if (row->QueryIntWith(lastId).value_or(0) == 0) return {first, 0};
  auto all = util::sqlite::Stmt::Prepare(
      db.get(), "SELECT SUM(count_successful) + SUM(count_failed) + SUM(count_undone) FROM stats;");
  return {first, all ? all->QueryIntWith().value_or(0) : 0};
}

// The sync calls counted in the output of `perf stat -x,` or of `strace -c`.
std::int64_t syncsIn(const std::string& output, SyncCounter counter) {
  std::ifstream in(output);
  std::int64_t syncs = 0;
  for (std::string line; std::getline(in, line);) {
    if (counter == SyncCounter::Perf) {
      // "<count>,,syscalls:sys_enter_fsync,..."
      if (line.find("syscalls:sys_enter_f") != std::string::npos) syncs += std::atoll(line.c_str());
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() >= 5 && (words.back() == "fsync" || words.back() == "fdatasync")) syncs += std::stoll(words[3]);
  }
  return syncs;
}

// The counter's command in front of the daemon's, writing to `output`.
std::vector<std::string> counterArgv(SyncCounter counter, const std::string& output) {
  switch (counter) {
    case SyncCounter::Perf:
      return {"perf", "stat", "-x,", "-o", output, "-e", "syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync", "--"};
    case SyncCounter::Strace:
      return {"strace", "-f", "--seccomp-bpf", "-c", "-e", "trace=fsync,fdatasync", "-o", output};
    case SyncCounter::None: break;
  }
  return {};
}

}  // namespace

SyncCounter AvailableSyncCounter() {
  // perf counts in the kernel; strace stops the daemon at every sync (and,
  // with threads, slows it down whatever it filters).
  if (OnPath("perf") && Reap(Start({"perf", "stat", "-e", "syscalls:sys_enter_fsync", "--", "true"})).status == 0) {
    return SyncCounter::Perf;
  }
  return OnPath("strace") ? SyncCounter::Strace : SyncCounter::None;
}

RunFigures RunScanner(const std::vector<std::string>& urls, const RunSettings& settings, SyncCounter counter) {
  prepareRoot(urls, settings);
  const std::string dbPath = common::GetDBPath(false);
  const auto want = static_cast<std::int64_t>(urls.size());
  const std::string counted = vars::DataDir + "bench-syncs.txt";
  std::vector<std::string> argv = counterArgv(counter, counted);
  const std::string scanner = settings.scanner.empty() ? RVX_SCANNER_PATH : settings.scanner;
  argv.insert(argv.end(), settings.under.begin(), settings.under.end());
  argv.push_back(scanner);

  const auto start = Clock::now();
  const pid_t started = Start(argv, vars::DataDir + "bench-scanner.out");
  const KillOnFail guard(started);
  pid_t daemon = started;
  // A counter may start a child of its own first (strace tries its filter).
  while (counter != SyncCounter::None && (daemon = ChildRunning(started, scanner)) < 0) {
    std::this_thread::sleep_for(100us);
  }

  AnonPeakSampler anon(daemon);
  RunFigures figures;
  for (;;) {
    const auto [first, all] = recorded(dbPath, want);
    if (first && figures.startSeconds == 0) {
      figures.startSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if ((figures.outcomes = all) >= want) break;
    if (Clock::now() - start > 30min) Fail("the daemon did not record every outcome within 30 minutes");
    std::this_thread::sleep_for(5ms);
  }
  figures.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cpuSeconds = CpuSeconds(daemon);
  figures.peakRssMiB = static_cast<double>(PeakRssKiB(daemon)) / 1024.0;
  figures.peakAnonMiB = static_cast<double>(anon.Stop()) / 1024.0;

  ::kill(daemon, SIGTERM);
  if (counter == SyncCounter::None) {
    // The run's last checkpoint comes when it closes the store, after its
    // last outcome: counted once the daemon has ended.
    WaitEndedUnreaped(daemon);
    figures.writtenBytes = static_cast<double>(WrittenBytes(daemon));
  }
  const Ended ended = Reap(started);
  if (!WIFEXITED(ended.status) || WEXITSTATUS(ended.status) != 0) {
    Fail("the daemon did not end cleanly; see " + vars::DataDir + "bench-scanner.out");
  }
  if (counter != SyncCounter::None) figures.syncs = syncsIn(counted, counter);
  return figures;
}

}  // namespace bench
