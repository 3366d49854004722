// Benchmark of the whole probe run: the real rvx_scanner, from its start to
// its last recorded outcome, beside `curl --parallel` over the same URLs on
// the same loopback server in the same round, with the same worker count and
// time-out. Rounds alternate which of the two goes first; the figures printed
// are the medians. Beside them: the SQLite floor of the store and the probes
// alone (no store). Asserts nothing.
//
//   rvx_probe_bench [urls] [workers] [rounds]
//
// The cost of what the store keeps beyond the counters (insight, states,
// latency ranges) is the store beside a stand-in that keeps the counters
// alone (storefloor.hpp).
// With RVX_BENCH_SCANNER_ONE_PER_TRANSACTION naming the daemon built to
// commit each outcome alone, likewise: bytes written and syncs per outcome
// beside the daemon's groups.

#include "callgrind.hpp"
#include "child.hpp"
#include "probe/prober.hpp"
#include "reporter.hpp"
#include "runs.hpp"
#include "storefloor.hpp"
#include "vars/vars.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using bench::RunFigures;
using bench::RunSettings;

constexpr long kMixUrls = 2000;
constexpr long long kBigBody = 1LL << 30;

// A loopback port that refuses connections: bound, then released.
int refusedPort() {
  // The address is zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname
  // reads back which one it chose. Once the socket is closed, nothing listens there, so
  // connections to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    bench::Fail("no port to refuse on");
  }
  ::close(fd);
  // The port comes back in network byte order, so it is converted before being used in the mix's
  // URLs.
  return ntohs(addr.sin_port);
}

// Gives count distinct URLs, base/site/0 up to base/site/count-1, in order. The same list is used
// by the timed rounds, the callgrind mode, the sync counting and probesAlone.
std::vector<std::string> fastList(const std::string& base, long count) {
  std::vector<std::string> urls;
  for (long i = 0; i < count; ++i) urls.push_back(fmt::format("{}/site/{}", base, i));
  return urls;
}

// Sites as a hosting server has them: most answer at once; some fail, some
// redirect, some refuse, some are slow and a few never answer at all (they
// end by the time-out). Distinct URLs, spread through the list.
std::vector<std::string> mixList(const std::string& base, int refused) {
  std::vector<std::string> urls;
  // Each URL's kind is i % 100, and the first branch that matches wins. Kind 50 hangs; kinds 7, 40
  // and 73 are slow; kinds 3, 20, 37, 54, 71 and 88 get a status; kinds 9, 29, 49, 69 and 89
  // redirect; kinds 25, 58 and 91 are refused. No kind matches two branches, so that gives 1, 3,
  // 6, 5 and 3 per hundred, and 82 plain sites.
  for (long i = 0; i < kMixUrls; ++i) {
    const long kind = i % 100;
    if (kind == 50) {
      urls.push_back(fmt::format("{}/hang/{}", base, i));  // 1 %: never answers
    } else if (kind % 33 == 7) {
      // The delay is 100 + (i*37) % 600 ms, so it falls between 100 and 699. For example, i = 1207
      // gives 44659 % 600 = 259, which is 359 ms. The trailing i keeps URLs with the same delay
      // distinct.
      urls.push_back(fmt::format("{}/slow/{}/{}", base, 100 + (i * 37) % 600, i));  // 3 %: 0.1 to 0.7 s
    } else if (kind % 17 == 3) {
      // Even i asks for 500 and odd i for 404. For example, i = 3 gives /status/404/3.
      urls.push_back(fmt::format("{}/status/{}/{}", base, i % 2 == 0 ? 500 : 404, i));  // 6 %
    } else if (kind % 20 == 9) {
      urls.push_back(fmt::format("{}/redirect/{}", base, i));  // 5 %
    } else if (kind % 33 == 25) {
      urls.push_back(fmt::format("http://127.0.0.1:{}/{}", refused, i));  // 3 %
    } else {
      urls.push_back(fmt::format("{}/site/{}", base, i));
    }
  }
  return urls;
}

// The one-minute load average: how busy the machine was beside the runs.
std::string loadAverage() {
  // Reads the first field of /proc/loadavg, the one-minute average. If the file cannot be read,
  // nothing is extracted and "?" is printed instead.
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

// Takes its argument by value, so sorting it leaves the caller's vector alone. For example,
// {3,1,2,4} sorts to 1,2,3,4, giving (2+3)/2 = 2.5. Callers pass one value per round, and main
// requires at least one round.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

using Figure = std::function<double(const RunFigures&)>;

// The median of one figure over the rounds.
double medianOf(const std::vector<RunFigures>& runs, const Figure& figure) {
  std::vector<double> values;
  for (const RunFigures& r : runs) values.push_back(figure(r));
  return median(values);
}

// One scenario over the rounds, for the daemon and for curl.
struct Pair {
  std::vector<RunFigures> scanner;
  std::vector<RunFigures> curl;

  double Scanner(const Figure& figure) const { return medianOf(scanner, figure); }
  double Curl(const Figure& figure) const { return medianOf(curl, figure); }
};

// The ratio column is scanner divided by curl, always shown to two decimals. decimals sets the
// precision of the two value columns only. The goal is printed as text and never checked.
void row(const std::string& name, double scanner, double curl, const char* goal, int decimals = 1) {
  fmt::print("  {:<34}{:>12.{}f}{:>12.{}f}{:>8.2f}   {}\n", name, scanner, decimals, curl, decimals, scanner / curl,
             goal);
}

// For figures measured on the daemon alone: dashes fill the curl and ratio columns.
void onlyScanner(const std::string& name, double scanner, const char* goal, int decimals = 2) {
  fmt::print("  {:<34}{:>12.{}f}{:>12}{:>8}   {}\n", name, scanner, decimals, "-", "-", goal);
}

// Counts the daemon's start-up too. This is the figure used for curl in both URLs/s rows.
double perSecond(const RunFigures& r) { return static_cast<double>(r.outcomes) / r.wallSeconds; }
// The run itself, without the daemon's start (lock, error reporting set-up
// with its three child processes, the list script, the scheduler's first tick).
double runWall(const RunFigures& r) { return r.wallSeconds - r.startSeconds; }
// For example, 10000 outcomes, a wall time of 5 s and a start of 1 s give 10000 / 4 = 2500 per
// second.
double runPerSecond(const RunFigures& r) { return static_cast<double>(r.outcomes) / runWall(r); }
// For example, 2 s of CPU over 10000 outcomes gives 200 us each.
double cpuMicrosEach(const RunFigures& r) { return r.cpuSeconds * 1e6 / static_cast<double>(r.outcomes); }

// Probes alone: `workers` threads calling the probe directly, no store.
void probesAlone(const std::vector<std::string>& urls, long workers) {
  // Output goes through the stdout reporter, and the prober is built from the process's parts as
  // the scanner daemon builds its own.
  bench::StdoutReporter reporter;
  const probe::Prober prober(probe::ProcessParts(reporter));
  // fetch-and-increment on next hands each index to exactly one thread. Any thread that draws an
  // index past the end leaves its loop.
  std::atomic<std::size_t> next = 0;
  std::atomic<long> answered = 0;
  // RUSAGE_SELF covers every thread of this process, so the CPU figure includes the workers and
  // the main thread's waiting.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  {
    // The jthreads join when this block ends, so the wall time taken after it covers every probe.
    std::vector<std::jthread> threads;
    for (long w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (std::size_t i; (i = next++) < urls.size();) {
          auto probe = prober.Check(urls[i], std::chrono::seconds(10));
          // Only answers with status 200 are counted. The per-probe figures below divide by all
          // URLs, answered or not.
          if (probe && probe->result.StatusCode == 200) ++answered;
        }
      });
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  const double cpu = secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) - secs(before.ru_stime);
  const auto n = static_cast<double>(urls.size());
  fmt::print(
      "probes alone ({} threads calling the probe, no store; one pass): {:.0f} probes/s, {:.1f} us CPU each, "
      "{} answered 200\n",
      workers, n / wall, cpu * 1e6 / n, answered.load());
}

// The fast list once under callgrind, for the daemon (and the one in
// `before`, when named) and for curl: instructions per outcome, which a busy
// machine barely moves.
int instructionsPerOutcome(const std::vector<std::string>& urls, int workers, const char* before) {
  // Runs in this mode print instruction counts only, with no wall or memory figures.
  if (!bench::HaveCallgrind()) bench::Fail("valgrind is not installed");
  const std::string out = vars::DataDir + "bench-callgrind.out";
  // Removes the old output first, so a count left from an earlier run cannot be read as this
  // one's. Total instructions are divided by outcomes: for example, 3e9 instructions over 10000
  // outcomes give 300000, printed as 300.0 thousands.
  const auto counted = [&](const std::function<RunFigures(const RunSettings&)>& run, const std::string& scanner) {
    std::filesystem::remove(out);
    // Ten times slower under valgrind: a time-out long enough for that.
    RunSettings settings{.workers = workers, .timeoutSeconds = 100, .scanner = scanner};
    settings.under = bench::CallgrindArgv(out);
    const RunFigures figures = run(settings);
    // A negative total is how CallgrindInstructions signals that no count was found.
    const std::int64_t total = bench::CallgrindInstructions(out);
    if (total < 0) bench::Fail("no instruction count in " + out);
    return static_cast<double>(total) / static_cast<double>(figures.outcomes);
  };
  const std::string loadBefore = loadAverage();
  const auto scannerRun = [&](const RunSettings& s) { return bench::RunScanner(urls, s); };
  // The daemon is counted before curl, and each runs once. Callgrind figures barely move with
  // load, so no rounds or medians are needed.
  const double scanner = counted(scannerRun, "");
  const double curl = counted([&](const RunSettings& s) { return bench::RunCurl(urls, s); }, "");
  fmt::print(
      "rvx_probe_bench instructions: {} distinct URLs answering 200, {} workers, one run each under callgrind "
      "(user space only; the start-up included); load average {} before, {} after\n",
      urls.size(), workers, loadBefore, loadAverage());
  fmt::print("  {:<34}{:>12}{:>12}{:>8}\n", "", "rvx_scanner", "curl", "ratio");
  row("instructions per URL, thousands", scanner / 1000, curl / 1000, "", 1);
  // The earlier daemon is counted on the same list and workers. Its row compares this tree's count
  // with it instead of with curl.
  if (before != nullptr) {
    const double old = counted(scannerRun, before);
    fmt::print("  {:<34}{:>12}{:>12}{:>8}\n", "", "this tree", "before", "ratio");
    row("instructions per outcome, thousands", scanner / 1000, old / 1000, "", 1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self = argv[0];
  // Taking "instructions" off the front shifts argv, so urls, workers and rounds parse from the
  // same positions in both modes.
  const bool countInstructions = argc > 1 && std::string_view(argv[1]) == "instructions";
  if (countInstructions) {
    --argc;
    ++argv;
  }
  // atol and atoi give 0 for text that is not a number, which the check below then rejects.
  const long urls = argc > 1 ? std::atol(argv[1]) : 10000;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 10;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (urls < 1 || workers < 1 || rounds < 1) bench::Fail("usage: rvx_probe_bench [urls] [workers] [rounds]");
  // An empty root prefix would point vars::DataDir at the real daemon's data, which the runs and
  // floors below write into.
  if (std::string(vars::kRootPrefix).empty()) {
    bench::Fail("built without RVX_ROOT_PREFIX: refusing to write to the real data directory");
  }
  if (!bench::OnPath("curl")) bench::Fail("curl is not installed");
  // Both sides go straight to the loopback server.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::string ready;
  const std::string serverPath = (self.parent_path() / "rvx_loopback_httpd").string();
  const pid_t server = bench::StartReadingFirstLine({serverPath}, ready);
  if (!ready.starts_with("ready ")) bench::Fail("loopback server did not start");
  const std::string base = "http://127.0.0.1:" + ready.substr(6);
  std::filesystem::create_directories(vars::DataDir);

  const auto fast = fastList(base, urls);
  // The instructions mode returns early, so it never runs the rounds, the floors or probesAlone.
  // It still stops and reaps the server.
  if (countInstructions) {
    const int status = instructionsPerOutcome(fast, workers, std::getenv("RVX_BENCH_SCANNER_BEFORE"));
    ::kill(server, SIGTERM);
    (void)bench::Reap(server);
    return status;
  }
  // The big list is the fast list with one URL added at the end, whose body is kBigBody bytes. Its
  // 120 s time-out leaves room for that body.
  auto big = fast;
  big.push_back(fmt::format("{}/big/{}", base, kBigBody));
  const auto mix = mixList(base, refusedPort());
  const RunSettings fastSettings{.workers = workers, .timeoutSeconds = 10};
  const RunSettings bigSettings{.workers = workers, .timeoutSeconds = 120};
  // A 2 s time-out bounds the hanging URLs. The slow ones, at most 0.7 s, finish within it.
  const RunSettings mixSettings{.workers = workers, .timeoutSeconds = 2};

  const char* oneEach = std::getenv("RVX_BENCH_SCANNER_ONE_PER_TRANSACTION");
  // Copies the fast settings, so only the daemon differs from the grouped runs.
  RunSettings oneEachSettings = fastSettings;
  if (oneEach != nullptr) oneEachSettings.scanner = oneEach;
  std::vector<RunFigures> oneEachRuns;
  // The daemon of an earlier revision (bench/run.sh --before), in the same
  // rounds, going first in every other one.
  const char* before = std::getenv("RVX_BENCH_SCANNER_BEFORE");
  RunSettings beforeFastSettings = fastSettings;
  RunSettings beforeMixSettings = mixSettings;
  if (before != nullptr) beforeFastSettings.scanner = beforeMixSettings.scanner = before;
  Pair beforeRuns;  // the fast list in `scanner`, the mix in `curl`
  // Does nothing when no earlier daemon is named. It is called once per round, either before or
  // after the scenarios.
  const auto runBefore = [&] {
    if (before == nullptr) return;
    beforeRuns.scanner.push_back(bench::RunScanner(fast, beforeFastSettings));
    beforeRuns.curl.push_back(bench::RunScanner(mix, beforeMixSettings));
  };

  const std::string loadBefore = loadAverage();
  Pair fastRuns, bigRuns, mixRuns;
  // Holds pointers to Pairs and lists declared above, which outlive the loop.
  struct Scenario {
    Pair* runs;
    const std::vector<std::string>* list;
    RunSettings settings;
  };
  const Scenario scenarios[] = {
      {&fastRuns, &fast, fastSettings}, {&bigRuns, &big, bigSettings}, {&mixRuns, &mix, mixSettings}};
  // In even rounds, each scenario runs the daemon first, then curl, then the earlier daemon. In
  // odd rounds, the earlier daemon goes first, and curl runs before the daemon within each
  // scenario. With three rounds, curl leads only in round 2 of 3.
  for (int round = 0; round < rounds; ++round) {
    fmt::print(stderr, "round {} of {}\n", round + 1, rounds);
    const bool curlFirst = round % 2 == 1;
    if (curlFirst) runBefore();
    for (const Scenario& s : scenarios) {
      if (curlFirst) s.runs->curl.push_back(bench::RunCurl(*s.list, s.settings));
      s.runs->scanner.push_back(bench::RunScanner(*s.list, s.settings));
      if (!curlFirst) s.runs->curl.push_back(bench::RunCurl(*s.list, s.settings));
    }
    // The one-transaction daemon always runs after the three scenarios, on the fast list only.
    if (oneEach != nullptr) oneEachRuns.push_back(bench::RunScanner(fast, oneEachSettings));
    if (!curlFirst) runBefore();
  }

  // Counted apart: a counter's own cost would spoil the timed runs.
  const bench::SyncCounter counter = bench::AvailableSyncCounter();
  // Stays at its defaults when nothing can count syncs. Then the sync rows are not printed.
  RunFigures counted;
  if (counter != bench::SyncCounter::None) counted = bench::RunScanner(fast, fastSettings, counter);
  RunFigures oneEachCounted;
  if (counter != bench::SyncCounter::None && oneEach != nullptr) {
    oneEachCounted = bench::RunScanner(fast, oneEachSettings, counter);
  }

  // A sync per transaction can take milliseconds on a disk: fewer of them.
  const long floorTx = std::min(urls, 2000L);
  const auto full = bench::SqliteFloor(vars::DataDir + "bench-floor.sqlite", floorTx, "FULL");
  const auto normal = bench::SqliteFloor(vars::DataDir + "bench-floor.sqlite", floorTx, "NORMAL");
  // Both store runs take every URL. Their ratio is printed below as the insight cost.
  const auto storeWith = bench::StoreAlone(vars::DataDir + "bench-floor.sqlite", urls, bench::Store::Day);
  const auto storeWithout = bench::StoreAlone(vars::DataDir + "bench-floor.sqlite", urls, bench::Store::CountersOnly);

  // hardware_concurrency may return 0 when the count cannot be found.
  const auto cpus = std::thread::hardware_concurrency();
  fmt::print(
      "rvx_probe_bench: {} workers, {} round(s), medians; loopback HTTP/1.1 server (its own process); {} CPUs, "
      "load average {} before, {} after\n",
      workers, rounds, cpus, loadBefore, loadAverage());
  fmt::print("  {:<34}{:>12}{:>12}{:>8}   {}\n", "", "rvx_scanner", "curl", "ratio", "goal");
  fmt::print("{} distinct URLs, all answering 200 at once, time-out 10 s\n", urls);
  row("URLs/s, start to last outcome", fastRuns.Scanner(perSecond), fastRuns.Curl(perSecond), ">= 0.8", 0);
  // Compared with curl's whole-run rate, since runs.hpp has startSeconds for the daemon only.
  row("URLs/s, the run (first to last)", fastRuns.Scanner(runPerSecond), fastRuns.Curl(perSecond), ">= 0.8", 0);
  row("CPU per URL, us", fastRuns.Scanner(cpuMicrosEach), fastRuns.Curl(cpuMicrosEach), "<= 1.5");
  if (counter != bench::SyncCounter::None) {
    // Taken from the single counted run, not from a median. For example, 30 syncs over 10000
    // outcomes gives 0.30.
    onlyScanner(
        counter == bench::SyncCounter::Perf ? "syncs per 100 outcomes (perf stat)" : "syncs per 100 outcomes (strace)",
        100.0 * static_cast<double>(counted.syncs) / static_cast<double>(counted.outcomes), "<= 1");
  } else {
    fmt::print("  syncs: not counted (neither perf nor strace is installed)\n");
  }
  onlyScanner("start to first outcome, s", fastRuns.Scanner([](const RunFigures& r) { return r.startSeconds; }), "");
  const auto rss = [](const RunFigures& r) { return r.peakRssMiB; };
  const auto wall = [](const RunFigures& r) { return r.wallSeconds; };
  const auto anon = [](const RunFigures& r) { return r.peakAnonMiB; };
  // Peak RSS and its anonymous part are medians for each side over the rounds.
  row("peak RSS, MiB", fastRuns.Scanner(rss), fastRuns.Curl(rss), "<= 1");
  row("  of it its own (anonymous), MiB", fastRuns.Scanner(anon), fastRuns.Curl(anon), "");
  fmt::print("the same plus one site sending a 1 GiB body, time-out 120 s\n");
  row("peak RSS, MiB", bigRuns.Scanner(rss), bigRuns.Curl(rss), "flat: as above");
  row("  of it its own (anonymous), MiB", bigRuns.Scanner(anon), bigRuns.Curl(anon), "");
  row("wall time, s", bigRuns.Scanner(wall), bigRuns.Curl(wall), "", 2);
  fmt::print(
      "realistic mix of {} URLs: 1 % never answer, 3 % slow (0.1-0.7 s), 6 % fail, 5 % redirect, "
      "3 % refuse; time-out 2 s\n",
      kMixUrls);
  row("wall time, s", mixRuns.Scanner(wall), mixRuns.Curl(wall), "<= 1.05", 2);
  // The daemon's wall time from its first outcome is compared with curl's full wall time.
  row("wall time from first outcome, s", mixRuns.Scanner(runWall), mixRuns.Curl(wall), "<= 1.05", 2);
  row("CPU per URL, us", mixRuns.Scanner(cpuMicrosEach), mixRuns.Curl(cpuMicrosEach), "");
  if (oneEach != nullptr) {
    // These are the same timed fast runs as above, so their medians match the first scenario's.
    const auto& grouped = fastRuns.scanner;
    const auto written = [](const RunFigures& r) { return r.writtenBytes / static_cast<double>(r.outcomes); };
    const auto syncsPer100 = [](const RunFigures& r) {
      return 100.0 * static_cast<double>(r.syncs) / static_cast<double>(r.outcomes);
    };
    fmt::print("the first scenario, the daemon beside itself committing each outcome in a transaction of its own\n");
    fmt::print("  {:<34}{:>12}{:>12}{:>8}   {}\n", "", "groups", "one each", "ratio", "goal");
    // For example, 512000 bytes written over 10000 outcomes gives 51 bytes each. With RunFigures'
    // -1 for "not measured", the figure comes out negative.
    row("bytes written per outcome", medianOf(grouped, written), medianOf(oneEachRuns, written), "<= 1024 B", 0);
    if (counter != bench::SyncCounter::None) {
      // Both counts come from the runs made under the sync counter, not from the timed rounds.
      row("syncs per 100 outcomes", syncsPer100(counted), syncsPer100(oneEachCounted), "<= 0.05", 3);
    }
    row("CPU per outcome, us", medianOf(grouped, cpuMicrosEach), medianOf(oneEachRuns, cpuMicrosEach), "");
    row("outcomes/s, the run", medianOf(grouped, runPerSecond), medianOf(oneEachRuns, runPerSecond), "", 0);
  }
  if (before != nullptr) {
    // When this variable is unset, the heading names the earlier daemon by its path.
    const char* name = std::getenv("RVX_BENCH_BEFORE_NAME");
    fmt::print("this tree's daemon beside the one built from {}, in the same rounds\n",
               name != nullptr ? name : before);
    fmt::print("  {:<34}{:>12}{:>12}{:>8}   {}\n", "", "this tree", "before", "ratio", "goal");
    const auto& now = fastRuns.scanner;
    const auto& old = beforeRuns.scanner;
    const auto written = [](const RunFigures& r) { return r.writtenBytes / static_cast<double>(r.outcomes); };
    row("fast list: CPU per outcome, us", medianOf(now, cpuMicrosEach), medianOf(old, cpuMicrosEach), "<= 1");
    row("fast list: outcomes/s, the run", medianOf(now, runPerSecond), medianOf(old, runPerSecond), ">= 1", 0);
    row("fast list: peak RSS, MiB", medianOf(now, rss), medianOf(old, rss), "<= 1");
    row("fast list: bytes written per outcome", medianOf(now, written), medianOf(old, written), "<= 1", 0);
    // The column headed "before" holds the earlier daemon's mix runs, which beforeRuns keeps in
    // its curl slot. It is not curl.
    row("mix: wall time, s", mixRuns.Scanner(wall), beforeRuns.Curl(wall), "<= 1", 2);
    row("mix: CPU per URL, us", mixRuns.Scanner(cpuMicrosEach), beforeRuns.Curl(cpuMicrosEach), "<= 1");
  }
  // Both floors below share one database path with the store runs.
  fmt::print("SQLite floor: one transaction per outcome of the store's shape, same disk, {} transactions\n", floorTx);
  fmt::print("  {:<34}{:>12.0f} tx/s{:>10.1f} us CPU each\n", "synchronous=FULL", full.txPerSecond,
             full.cpuMicrosPerTx);
  fmt::print("  {:<34}{:>12.0f} tx/s{:>10.1f} us CPU each\n", "synchronous=NORMAL (the store's)", normal.txPerSecond,
             normal.cpuMicrosPerTx);
  fmt::print(
      "the store itself: {} outcomes through UpdateStatistics on one thread in the writer's groups, beside a "
      "stand-in store that keeps the counters alone\n",
      urls);
  fmt::print("  {:<34}{:>12.0f} outcomes/s{:>10.1f} us CPU each\n", "the day's store", storeWith.txPerSecond,
             storeWith.cpuMicrosPerTx);
  fmt::print("  {:<34}{:>12.0f} outcomes/s{:>10.1f} us CPU each\n", "the counters alone (stand-in)",
             storeWithout.txPerSecond, storeWithout.cpuMicrosPerTx);
  // For example, 11 us against 10 us gives 1.10, which is right at the goal.
  fmt::print("  {:<34}{:>12.2f}{:>30}\n", "insight cost, CPU ratio",
             storeWith.cpuMicrosPerTx / storeWithout.cpuMicrosPerTx, "goal <= 1.10");
  // This runs last, after every timed run, and makes a single pass with no median.
  probesAlone(fast, workers);

  ::kill(server, SIGTERM);
  (void)bench::Reap(server);
  return 0;
}
