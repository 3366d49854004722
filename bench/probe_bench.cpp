// Benchmark of one probe run: 10,000 distinct URLs on a loopback server, 10
// workers, into a real day's store under the build's root prefix. Prints the
// figures and, on the same URL list and server, those of
// `curl --parallel --parallel-max 10` as the reference, and those of the same
// probes without the store (which tells probing from recording). Asserts nothing.
//
//   rvx_probe_bench [urls] [workers]

#include "common/helpers.hpp"
#include "dbservice/service.hpp"
#include "rvx/getdbservice.hpp"
#include "rvx/pingsites.hpp"
#include "rvx/requests.hpp"
#include "util/process.hpp"
#include "util/signals.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Usage {
  double cpuSeconds;
  long maxRssKiB;
  long switches;
};

Usage usage(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return {secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_maxrss, ru.ru_nvcsw + ru.ru_nivcsw};
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "rvx_probe_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  util::BlockStopSignals();
  const long urls = argc > 1 ? std::atol(argv[1]) : 10000;
  const long workers = argc > 2 ? std::atol(argv[2]) : 10;
  if (std::string(vars::kRootPrefix).empty()) fail("built without RVX_ROOT_PREFIX: refusing to write to the real data directory");

  const std::string serverPath = (std::filesystem::path(argv[0]).parent_path() / "rvx_loopback_httpd").string();
  auto server = util::SpawnPiped({serverPath});
  if (!server) fail(server.error().Message());
  std::string ready;
  char c;
  while (ready.size() < 32 && ::read(server->out.Get(), &c, 1) == 1 && c != '\n') ready += c;
  if (!ready.starts_with("ready ")) fail("loopback server did not start");
  const std::string base = "http://127.0.0.1:" + ready.substr(6);

  std::error_code ec;
  std::filesystem::create_directories(vars::DataDir, ec);
  const std::string dbPath = common::GetDBPath(false);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dbPath + suffix, ec);
  const std::string curlConfig = vars::DataDir + "bench-curl.conf";
  {
    std::ofstream list(vars::DomainsPath, std::ios::trunc);
    std::ofstream conf(curlConfig, std::ios::trunc);
    for (long i = 0; i < urls; ++i) {
      const std::string url = fmt::format("{}/site/{}", base, i);
      list << url << "\n";
      conf << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    }
  }
  // The day's first run fills the store; the daemon's later runs do not, so
  // the filling is left out of the figures.
  {
    auto db = rvx::getDBService(dbPath);
    if (!db) fail(db.error().Message());
    (void)(*db)->Close();
  }

  rvx::RunCounter counter;
  counter.Add();
  const Usage before = usage(RUSAGE_SELF);
  const auto start = Clock::now();
  auto run = rvx::PingSites(counter, std::chrono::hours(1), std::chrono::seconds(10), workers, dbPath);
  const double wall = since(start);
  const Usage after = usage(RUSAGE_SELF);
  if (!run) fail(run.error().Message());

  auto db = dbservice::New(dbPath);
  if (!db) fail(db.error().Message());
  auto summary = (*db)->GetSummaryReport();
  (void)(*db)->Close();
  if (!summary) fail(summary.error().Message());
  const auto outcomes = summary->CountSuccessful + summary->CountFailed + summary->CountUndone;

  // The same probes without the store, to tell the probing from the recording.
  std::atomic<long> next = 0;
  std::atomic<long> answered = 0;
  const Usage probesBefore = usage(RUSAGE_SELF);
  const auto probesStart = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (long w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (long i; (i = next++) < urls;) {
          auto probe = rvx::makeRequest(fmt::format("{}/site/{}", base, i), std::chrono::seconds(10));
          if (probe && probe->result.StatusCode == 200) ++answered;
        }
      });
    }
  }
  const double probesWall = since(probesStart);
  const Usage probesAfter = usage(RUSAGE_SELF);

  const Usage curlBefore = usage(RUSAGE_CHILDREN);
  const auto curlStart = Clock::now();
  auto curl = util::RunQuiet({"curl", "--silent", "--parallel", "--parallel-max", std::to_string(workers), "--config", curlConfig});
  const double curlWall = since(curlStart);
  const Usage curlAfter = usage(RUSAGE_CHILDREN);

  ::kill(server->pid, SIGTERM);
  (void)util::Wait(server->pid);

  const double rate = static_cast<double>(outcomes) / wall;
  fmt::print("probe run: {} URLs, {} workers, loopback HTTP/1.1 server, store {}\n", urls, workers, dbPath);
  fmt::print("  outcomes:          {} ({} successful, {} failed, {} undone)\n", outcomes, summary->CountSuccessful,
             summary->CountFailed, summary->CountUndone);
  fmt::print("  wall time:         {:.3f} s\n", wall);
  fmt::print("  outcomes/s:        {:.0f}\n", rate);
  fmt::print("  CPU per outcome:   {:.1f} us\n", (after.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(outcomes));
  fmt::print("  peak RSS:          {:.1f} MiB\n", static_cast<double>(after.maxRssKiB) / 1024.0);
  fmt::print("  switches/outcome:  {:.2f}\n", static_cast<double>(after.switches - before.switches) / static_cast<double>(outcomes));
  const double probesRate = static_cast<double>(urls) / probesWall;
  fmt::print("probes alone ({} threads calling makeRequest, no store):\n", workers);
  fmt::print("  answered 200:      {}\n", answered.load());
  fmt::print("  wall time:         {:.3f} s\n", probesWall);
  fmt::print("  probes/s:          {:.0f}\n", probesRate);
  fmt::print("  CPU per probe:     {:.1f} us\n",
             (probesAfter.cpuSeconds - probesBefore.cpuSeconds) * 1e6 / static_cast<double>(urls));
  fmt::print("  switches/probe:    {:.2f}\n", static_cast<double>(probesAfter.switches - probesBefore.switches) / static_cast<double>(urls));
  if (!curl) {
    fmt::print("curl --parallel --parallel-max {}: failed: {}\n", workers, curl.error().Message());
    return 0;
  }
  const double curlRate = static_cast<double>(urls) / curlWall;
  fmt::print("curl --parallel --parallel-max {} (reference, same URLs and server):\n", workers);
  fmt::print("  wall time:         {:.3f} s\n", curlWall);
  fmt::print("  URLs/s:            {:.0f}\n", curlRate);
  fmt::print("  CPU per URL:       {:.1f} us\n", (curlAfter.cpuSeconds - curlBefore.cpuSeconds) * 1e6 / static_cast<double>(urls));
  fmt::print("ratio (probe run outcomes/s / curl URLs/s): {:.2f}\n", rate / curlRate);
  fmt::print("ratio (probes alone probes/s / curl URLs/s): {:.2f}\n", probesRate / curlRate);
  return 0;
}
