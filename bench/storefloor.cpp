/*
 * Measures write throughput and CPU per transaction at two levels: SQLite alone with one update
 * transaction per URL, and a store driven through UpdateStatistics in groups. Both start from
 * freshStore, which deletes the database with its WAL and shared-memory files and fills it through
 * the real store's Init. Wall time comes from the steady clock and CPU time from getrusage of the
 * calling thread alone. Each gives transactions per second and CPU microseconds per transaction.
 */
#include "storefloor.hpp"

#include "child.hpp"
#include "dbservice/service.hpp"
#include "probe/recorder.hpp"
#include "standinstore.hpp"
#include "util/sqlite.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>
#include <vector>

namespace bench {

namespace {

// Adds the user and system time of the calling thread. RUSAGE_THREAD is Linux-specific.
double threadCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  // tv_usec is in microseconds, so 2 s and 500000 us give 2.5.
  const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Any failed step stops the benchmark through Fail, with the step's name in front of the error.
void check(const util::Expected<void>& done, const char* what) {
  if (!done) Fail(fmt::format("{}: {}", what, done.error().Message()));
}

// A fresh store at `path` holding `count` URLs, which it gives.
std::vector<std::string> freshStore(const std::string& path, long count) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
  std::vector<std::string> urls;
  // The URLs only serve as row keys; nothing here fetches them.
  for (long i = 0; i < count; ++i) urls.push_back(fmt::format("http://127.0.0.1:1/site/{}", i));
  auto store = dbservice::New(path);
  if (!store) Fail(store.error().Message());
  check((*store)->Init(urls), "filling the floor's store");
  check((*store)->Close(), "closing the floor's store");
  return urls;
}

}  // namespace

FloorFigures SqliteFloor(const std::string& path, long count, const char* synchronous) {
  const std::vector<std::string> urls = freshStore(path, count);

  auto db = util::sqlite::Open(path);
  if (!db) Fail(db.error().Message());
  check(util::sqlite::Exec(db->get(), "PRAGMA journal_mode=WAL;"), "journal mode");
  const std::string setting = fmt::format("PRAGMA synchronous={};", synchronous);
  check(util::sqlite::Exec(db->get(), setting.c_str()), "synchronous");
  auto begin = util::sqlite::Stmt::Prepare(db->get(), "BEGIN;");
  auto commit = util::sqlite::Stmt::Prepare(db->get(), "COMMIT;");
  auto update = util::sqlite::Stmt::Prepare(
      db->get(),
      "UPDATE stats SET count_successful = count_successful + 1, overall_requests_time = overall_requests_time + $1, "
      "average_time = (overall_requests_time + $1) / (count_successful + 1) WHERE url = $2;");
  if (!begin || !commit || !update) Fail("preparing the floor's statements");

  const double cpuBefore = threadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& url : urls) {
    check(begin->RunWith(), "BEGIN");
    // Each URL gets its own BEGIN, UPDATE and COMMIT, so every commit pays its own WAL write. The
    // added time is a fixed 1000.
    check(update->RunWith(1000, url), "UPDATE");
    check(commit->RunWith(), "COMMIT");
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = threadCpuSeconds() - cpuBefore;
  // For example, 10000 transactions in 2.5 s of wall time and 0.5 s of CPU give 4000 tx/s and 0.5
  // * 1e6 / 10000 = 50 us per transaction.
  return {static_cast<double>(count) / wall, cpu * 1e6 / static_cast<double>(count)};
}

FloorFigures StoreAlone(const std::string& path, long count, Store which) {
  const std::vector<std::string> urls = freshStore(path, count);
  std::unique_ptr<dbservice::DBService> store;
  if (which == Store::Day) {
    auto opened = dbservice::New(path);
    if (!opened) Fail(opened.error().Message());
    store = std::move(*opened);
  } else {
    store = CountersOnlyStore(path);
  }
  common::ProbeDetail detail;
  detail.responded = true;
  // Every outcome gets the same fixed phase times; only finishedAt is set per outcome.
  detail.phases = {.dns = std::chrono::microseconds(20),
                   .connect = std::chrono::microseconds(40),
                   .tls = std::chrono::microseconds(0),
                   .firstByte = std::chrono::microseconds(300),
                   .total = std::chrono::microseconds(400)};

  std::vector<common::Outcome> group;
  const auto recordAll = [&] {
    // Groups hold probe::Recorder::kRoom outcomes, and the last group holds the rest. Were kRoom
    // 300, 1000 URLs would go as 300, 300, 300 and 100.
    for (std::size_t at = 0; at < urls.size(); at += probe::Recorder::kRoom) {
      group.clear();
      for (std::size_t i = at; i < std::min(urls.size(), at + probe::Recorder::kRoom); ++i) {
        common::Outcome o{
            .result = {.URL = urls[i], .Duration = 400'000, .Status = "200 OK", .StatusCode = 200, .Done = true},
            .detail = detail};
        o.detail->finishedAt = std::chrono::system_clock::now();
        group.push_back(std::move(o));
      }
      for (const auto& answer : store->UpdateStatistics(group)) check(answer, "recording an outcome");
    }
  };
  // Timed is a day's later run, whose sites have their rows already.
  recordAll();
  const double cpuBefore = threadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  recordAll();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = threadCpuSeconds() - cpuBefore;
  // Close falls outside the timing, but a failure still stops the run.
  check(store->Close(), "closing the store");
  return {static_cast<double>(count) / wall, cpu * 1e6 / static_cast<double>(count)};
}

}  // namespace bench
