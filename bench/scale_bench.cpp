// Benchmark of what grows with the number of sites and of runs:
//
//   rvx_scale_bench fairness [urls] [runs]
//     the hanging mix (30 % of the URLs never answer) in runs whose window
//     ends before the list does: how many runs in a row a site goes without a
//     probe, with each run starting where the last one stopped (the daemon's
//     rotation) beside every run starting at the top of the list;
//   rvx_scale_bench rvx [sites]
//     `rvx sites`, `rvx sites --json`, `rvx report --html` and `rvx metrics` on a day's store
//     of that many sites: wall time and peak RSS beside a sqlite3 scan of the
//     same tables;
//   rvx_scale_bench memory [urls] [runs]
//     the probe run's own memory (RssAnon of this process) after each of many
//     runs of the same list, as the daemon runs them one after another.
//
// Asserts nothing.

#include "child.hpp"
#include "common/helpers.hpp"
#include "common/probedetail.hpp"
#include "common/result.hpp"
#include "dbservice/service.hpp"
#include "probe/memory.hpp"
#include "probe/pinger.hpp"
#include "probe/prober.hpp"
#include "probe/rotation.hpp"
#include "probe/runcounter.hpp"
#include "reporter.hpp"
#include "util/clock.hpp"
#include "util/sqlite.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the runs probe with: the process's parts, as the daemon's.
const probe::Prober& prober() {
  static bench::StdoutReporter reporter;
  static const probe::Prober runs(probe::ProcessParts(reporter));
  return runs;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void writeList(const std::vector<std::string>& urls) {
  std::filesystem::create_directories(vars::DataDir);
  std::ofstream out(vars::DomainsPath, std::ios::trunc);
  for (const auto& url : urls) out << url << "\n";
}

// Per URL, the probes that ran (successes and failures) so far in the store.
std::map<std::string, std::int64_t> probedSoFar(const std::string& dbPath) {
  std::map<std::string, std::int64_t> probed;
  auto db = util::sqlite::OpenReadOnly(dbPath);
  if (!db) bench::Fail("cannot read " + dbPath);
  auto stmt = util::sqlite::Stmt::Prepare(db->get(), "SELECT url, count_successful + count_failed FROM stats;");
  if (!stmt) bench::Fail("cannot read " + dbPath);
  while (auto row = stmt->Step()) {
    if (!*row) break;
    probed[stmt->Text(0).value_or("")] = stmt->Int(1).value_or(0);
  }
  return probed;
}

struct Fairness {
  double probedPerRun = 0;
  std::size_t neverProbed = 0;
  int longestGap = 0;  // runs in a row without a probe, at most, over every site
};

// `runs` runs of `urls` one after another, each with `window`, through one
// rotation (the daemon's) or a new one per run (every run from the top).
Fairness runHangingMix(const std::vector<std::string>& urls, int runs, std::chrono::nanoseconds window,
                       std::chrono::nanoseconds timeout, bool rotate, const std::string& dbPath) {
  std::filesystem::remove(dbPath);
  std::filesystem::remove(dbPath + "-wal");
  std::filesystem::remove(dbPath + "-shm");
  writeList(urls);
  probe::ListRotation shared;
  std::map<std::string, int> gap;
  std::map<std::string, std::int64_t> before;
  Fairness f;
  std::int64_t probes = 0;
  for (int run = 0; run < runs; ++run) {
    probe::RunCounter counter;
    counter.Add();
    probe::ListRotation fresh;
    if (auto ran = probe::PingSitesOnClock(prober(), counter, window, timeout, 10, dbPath, util::SystemClock(),
                                           rotate ? shared : fresh);
        !ran) {
      bench::Fail("probe run: " + ran.error().Message());
    }
    const auto now = probedSoFar(dbPath);
    for (const auto& url : urls) {
      const std::int64_t was = before.contains(url) ? before[url] : 0;
      const std::int64_t is = now.contains(url) ? now.at(url) : 0;
      probes += is - was;
      gap[url] = is > was ? 0 : gap[url] + 1;
      f.longestGap = std::max(f.longestGap, gap[url]);
    }
    before = now;
  }
  for (const auto& url : urls) {
    if (before[url] == 0) ++f.neverProbed;
  }
  f.probedPerRun = static_cast<double>(probes) / runs;
  return f;
}

int fairness(const std::string& base, long count, int runs) {
  // The mix of the field report scaled down: 30 % of the sites never answer,
  // 10 workers; a window that reaches about 40 % of the list.
  std::vector<std::string> urls;
  for (long i = 0; i < count; ++i) {
    urls.push_back(i % 10 < 3 ? fmt::format("{}/hang/{}", base, i) : fmt::format("{}/site/{}", base, i));
  }
  const auto timeout = 250ms;
  const auto window = std::chrono::milliseconds(count * 3);
  const std::string dbPath = (std::filesystem::path(vars::DataDir) / "fairness.sqlite").string();
  fmt::print("hanging mix: {} URLs, 30 % never answer, time-out {} ms, 10 workers, window {:.1f} s, {} runs\n", count,
             timeout.count(), std::chrono::duration<double>(window).count(), runs);
  fmt::print("  {:<44}{:>12}{:>12}   goal\n", "", "rotating", "from top");
  const Fairness rotating = runHangingMix(urls, runs, window, timeout, true, dbPath);
  const Fairness top = runHangingMix(urls, runs, window, timeout, false, dbPath);
  fmt::print("  {:<44}{:>12.0f}{:>12.0f}\n", "sites probed per run", rotating.probedPerRun, top.probedPerRun);
  fmt::print("  {:<44}{:>12}{:>12}   0\n", "sites never probed", rotating.neverProbed, top.neverProbed);
  fmt::print("  {:<44}{:>12}{:>12}   <= 2\n", "most runs in a row without a probe", rotating.longestGap,
             top.longestGap);
  return 0;
}

// A day's store of `count` sites as the daemon leaves it after a day: every
// site probed a few times, 8 % failing with a cause, 4 % with a certificate
// ending within 30 days, the rest later or without TLS.
void makeDay(const std::string& path, long count) {
  const std::string marker = path + ".sites";
  if (std::filesystem::exists(path)) {
    std::ifstream in(marker);
    long made = 0;
    if (in >> made && made == count) return;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto store = dbservice::New(path);
  if (!store) bench::Fail("cannot make " + path);
  std::vector<std::string> urls;
  for (long i = 0; i < count; ++i) urls.push_back(fmt::format("https://site{}.example.net/", i));
  if (!(*store)->Init(urls)) bench::Fail("cannot fill " + path);
  const auto now = std::chrono::system_clock::now();
  for (long i = 0; i < count; ++i) {
    for (int probe = 0; probe < 3; ++probe) {
      common::Result r;
      r.URL = urls[static_cast<std::size_t>(i)];
      r.Done = true;
      common::ProbeDetail d;
      d.finishedAt = now - std::chrono::hours(probe * 3);
      const bool fails = i % 25 < 2 && probe > 0;
      if (fails) {
        r.StatusCode = i % 2 == 0 ? 523 : 503;
        r.Status = i % 2 == 0 ? "523 Origin Is Unreachable" : "503 Service Unavailable";
        r.HasError = true;
        d.cause = i % 2 == 0 ? common::Cause::Refused : common::Cause::HttpStatus;
        d.responded = i % 2 != 0;
      } else {
        const auto micros = std::chrono::microseconds(2'000 + (i * 7919 + probe * 104729) % 900'000);
        r.StatusCode = 200;
        r.Status = "200 OK";
        r.Duration = micros.count() * 1000;
        d.responded = true;
        d.phases = {.dns = 300us, .connect = 200us, .tls = 1ms, .firstByte = micros - 2ms, .total = micros};
      }
      if (i % 3 != 0) {
        const long days = i % 25 == 5 ? i % 30 : 40 + i % 300;
        d.certificate = common::Certificate{
            std::chrono::duration_cast<std::chrono::seconds>((now + std::chrono::days(days)).time_since_epoch())
                .count(),
            "O=Bench Issuer,CN=Bench CA"};
      }
      if (!(*store)->UpdateStatistic({r, d})) bench::Fail("cannot record in " + path);
    }
  }
  if (!(*store)->Close()) bench::Fail("cannot close " + path);
  std::ofstream(marker) << count;
}

struct Timed {
  double seconds = 0;
  double peakMiB = 0;
};

// Runs `argv` under GNU time, the best of three. Its own wait4 is the
// figure: a child's peak RSS as the benchmark reaps it would start from this
// process's own peak, which the kernel hands on across exec.
Timed timed(const std::vector<std::string>& argv) {
  const std::string figures = (std::filesystem::path(vars::DataDir) / "bench-time.txt").string();
  std::vector<std::string> wrapped = {"/usr/bin/time", "-f", "%e %M", "-o", figures};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  Timed best{1e9, 0};
  for (int i = 0; i < 3; ++i) {
    const bench::Ended ended = bench::Reap(bench::Start(wrapped));
    if (ended.status != 0) bench::Fail(fmt::format("{} failed: status {}", argv[0], ended.status));
    std::ifstream in(figures);
    double seconds = 0;
    long kib = 0;
    if (!(in >> seconds >> kib)) bench::Fail("no figures from /usr/bin/time");
    best.seconds = std::min(best.seconds, seconds);
    best.peakMiB = std::max(best.peakMiB, static_cast<double>(kib) / 1024);
  }
  return best;
}

int rvxAtScale(const std::string& rvx, long count) {
  if (!bench::OnPath("sqlite3")) bench::Fail("sqlite3 is not installed");
  if (!std::filesystem::exists("/usr/bin/time")) bench::Fail("GNU time is not installed");
  std::filesystem::create_directories(vars::DataDir);
  const std::string path = common::GetDBPath(false);
  const auto made = Clock::now();
  makeDay(path, count);
  fmt::print("rvx on a day's store of {} sites ({:.0f} MiB; ready in {:.1f} s), best of 3\n", count,
             static_cast<double>(std::filesystem::file_size(path)) / (1 << 20), secondsSince(made));
  const Timed scan = timed({"sqlite3", "-readonly", path, "SELECT * FROM stats; SELECT * FROM insight;"});
  fmt::print("  {:<34}{:>9}{:>9}{:>11}{:>9}   goal\n", "", "time, s", "x scan", "peak, MiB", "x scan");
  fmt::print("  {:<34}{:>9.2f}{:>9}{:>11.1f}{:>9}\n", "sqlite3 scan of stats and insight", scan.seconds, "1.00",
             scan.peakMiB, "1.00");
  const std::string page = (std::filesystem::path(vars::DataDir) / "bench-report.html").string();
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"rvx sites", {rvx, "sites"}},
      {"rvx sites --json", {rvx, "sites", "--json"}},
      {"rvx report --html", {rvx, "report", "--html", page}},
      {"rvx metrics", {rvx, "metrics"}},
  };
  for (const auto& [name, argv] : commands) {
    const Timed t = timed(argv);
    fmt::print("  {:<34}{:>9.2f}{:>9.2f}{:>11.1f}{:>9.2f}   <= 3 x time, <= 64 MiB\n", name, t.seconds,
               t.seconds / scan.seconds, t.peakMiB, t.peakMiB / scan.peakMiB);
  }
  fmt::print("  the page: {:.0f} KiB\n", static_cast<double>(std::filesystem::file_size(page)) / 1024);
  return 0;
}

long anonKiB() { return bench::StatusKiB(::getpid(), "RssAnon"); }

int memoryOverRuns(const std::string& base, long count, int runs) {
  // As the daemon sets malloc up at its start.
  probe::LimitMallocArenas();
  std::vector<std::string> urls;
  for (long i = 0; i < count; ++i) urls.push_back(fmt::format("{}/site/{}", base, i));
  writeList(urls);
  const std::string dbPath = (std::filesystem::path(vars::DataDir) / "memory.sqlite").string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dbPath + suffix);
  fmt::print("the probe run's own memory (RssAnon of this process) over {} runs of {} URLs, 10 workers\n", runs, count);
  fmt::print("  before the first run: {:.1f} MiB\n", static_cast<double>(anonKiB()) / 1024);
  probe::ListRotation rotation;
  std::string line;
  for (int run = 1; run <= runs; ++run) {
    probe::RunCounter counter;
    counter.Add();
    const auto start = Clock::now();
    if (auto ran = probe::PingSitesOnClock(prober(), counter, 1h, 10s, 10, dbPath, util::SystemClock(), rotation);
        !ran) {
      bench::Fail("probe run: " + ran.error().Message());
    }
    line += fmt::format(" {:.1f}", static_cast<double>(anonKiB()) / 1024);
    if (run % 12 == 0 || run == runs) {
      fmt::print("  after runs {:>2}-{:>2}, MiB:{}   (last run {:.1f} s)\n", (run - 1) / 12 * 12 + 1, run, line,
                 secondsSince(start));
      line.clear();
    }
  }
  return 0;
}

long argOr(int argc, char** argv, int i, long otherwise) { return argc > i ? std::atol(argv[i]) : otherwise; }

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const std::string here = std::filesystem::path(argv[0]).parent_path().string();
  if (what == "rvx") return rvxAtScale(here + "/../cmd/rvx/rvx", argOr(argc, argv, 2, 100'000));
  if (what != "fairness" && what != "memory") {
    fmt::print(stderr, "usage: rvx_scale_bench fairness|rvx|memory [count] [runs]\n");
    return 2;
  }
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string ready;
  const pid_t server = bench::StartReadingFirstLine({here + "/rvx_loopback_httpd"}, ready);
  if (!ready.starts_with("ready ")) bench::Fail("loopback server did not start");
  const bench::KillOnFail guard(server);
  const std::string base = "http://127.0.0.1:" + ready.substr(6);
  const int status =
      what == "fairness"
          ? fairness(base, argOr(argc, argv, 2, 1000), static_cast<int>(argOr(argc, argv, 3, 6)))
          : memoryOverRuns(base, argOr(argc, argv, 2, 100'000), static_cast<int>(argOr(argc, argv, 3, 24)));
  ::kill(server, SIGTERM);
  bench::Reap(server);
  return status;
}
