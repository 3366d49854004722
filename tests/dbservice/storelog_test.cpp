// The store's write-ahead log on a nearly full disk (a small tmpfs mounted
// in a private mount namespace of a forked child, so the disk is really full
// and nothing outside the test sees it; skipped without the right to mount)
// and beside a reader that holds an old view of the store.

#include "dbservice/logbound.hpp"
#include "dbservice/service.hpp"
#include "dbservice/storefixture.hpp"
#include "support/forked.hpp"
#include "support/tempdir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using storefixture::Failure;
using storefixture::Success;

constexpr int kNoMount = 77;
constexpr int kSites = 200;
// Outcomes trickling in: many small groups, as from a slow run.
constexpr std::size_t kGroup = 10;

// Mounts a tmpfs of `size` at `dir` where only this process sees it; ends
// the process with kNoMount when it may not.
void mountPrivateDisk(const std::string& dir, const char* size) {
  std::filesystem::create_directories(dir);
  const std::string options = fmt::format("size={},mode=0700", size);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    _exit(kNoMount);
  }
}

std::vector<std::string> sites() {
  std::vector<std::string> urls;
  for (int i = 0; i < kSites; ++i) urls.push_back(fmt::format("https://site-{}.example/", i));
  return urls;
}

// One run's outcomes: every site once, a fifth of them failing, each with
// what its probe learned, so each outcome writes its counters, its kind and
// its insight row. Each site's outcome is alike in every run (one hour, one
// latency bucket), so no row outgrows its page after the first run.
struct RunOutcomes {
  std::vector<common::Result> results;
  std::vector<common::ProbeDetail> details;
};

RunOutcomes runOutcomes() {
  RunOutcomes o;
  for (int i = 0; i < kSites; ++i) {
    const std::string url = fmt::format("https://site-{}.example/", i);
    common::ProbeDetail d;
    d.phases.total = std::chrono::microseconds(1000 + 37 * i);
    d.finishedAt = std::chrono::system_clock::time_point(std::chrono::hours(400000));
    if (i % 5 == 0) {
      o.results.push_back(Failure(url, 500 + i % 7, fmt::format("{} Broken", 500 + i % 7)));
      d.responded = true;
      d.cause = common::Cause::HttpStatus;
    } else {
      o.results.push_back(Success(url, 1000 + 37 * i));
      d.responded = true;
    }
    o.details.push_back(d);
  }
  return o;
}

// Records one run as the daemon does (a store opened for the run, groups as
// the run's writer hands them over, closed at the end). Gives what went
// wrong, or nothing.
std::string recordRun(const std::string& path, int run) {
  auto store = dbservice::New(path);
  if (!store) return "open: " + store.error().Message() + "\n";
  if (auto init = (*store)->Init(sites()); !init) return "init: " + init.error().Message() + "\n";
  const RunOutcomes o = runOutcomes();
  std::vector<common::Outcome> outcomes;
  for (std::size_t i = 0; i < o.results.size(); ++i) outcomes.push_back({o.results[i], o.details[i]});
  std::string lost;
  for (std::size_t at = 0; at < outcomes.size(); at += kGroup) {
    const auto group = std::span<const common::Outcome>(outcomes).subspan(at, kGroup);
    const auto answers = (*store)->UpdateStatistics(group);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!answers[i]) lost += fmt::format("run {}: {}: {}\n", run, group[i].result.URL, answers[i].error().Message());
    }
  }
  if (auto closed = (*store)->Close(); !closed) lost += "close: " + closed.error().Message() + "\n";
  return lost;
}

std::uintmax_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Leaves about `room` bytes free on the file system of `dir`.
void fillUpTo(const std::string& dir, std::uintmax_t room) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return;
  const std::uintmax_t free = static_cast<std::uintmax_t>(fs.f_bavail) * fs.f_frsize;
  if (free <= room) return;
  std::ofstream filler(dir + "/filler", std::ios::binary);
  const std::string block(4096, 'x');
  for (std::uintmax_t left = free - room; left >= block.size(); left -= block.size()) filler << block;
}

// What the store at `path` holds that it should not: a count other than
// `runs` outcomes for a site, or a damaged file.
std::string checkStore(const std::string& path, int runs) {
  std::string wrong;
  storefixture::Reader reader(path);
  const auto rows = reader.Stats();
  if (rows.size() != static_cast<std::size_t>(kSites)) wrong += fmt::format("{} rows\n", rows.size());
  for (const auto& row : rows) {
    if (row.countSuccessful + row.countFailed != runs) {
      wrong += fmt::format("{}: {} outcomes\n", row.url, row.countSuccessful + row.countFailed);
    }
  }
  auto check = util::sqlite::Stmt::Prepare(reader.Db(), "PRAGMA integrity_check;");
  if (!check || !check->Step().value_or(false) || check->Text(0).value_or("") != "ok") wrong += "integrity\n";
  return wrong;
}

class StoreLogTest : public testing::Test {
 protected:
  testsupport::TempDir dir_;
  const std::string disk_ = dir_.File("disk");
  const std::string store_ = disk_ + "/rvx-db.sqlite";
};

TEST_F(StoreLogTest, ANearlyFullDiskTakesEveryOutcomeThatFitsTheStoresPages) {
  const auto child = testsupport::RunForked([&] {
    mountPrivateDisk(disk_, "2m");
    std::string wrong = recordRun(store_, 1);
    // The store has every row and page of the day now; 120 KiB stay free,
    // less than what a run writes to the log.
    fillUpTo(disk_, 120 * 1024);
    for (int run = 2; run <= 4; ++run) wrong += recordRun(store_, run);
    wrong += checkStore(store_, 4);
    std::fputs(wrong.c_str(), stdout);
    std::fflush(stdout);
    _exit(wrong.empty() ? 0 : 1);
  });
  if (child.exitStatus == kNoMount) GTEST_SKIP() << "no right to mount a private tmpfs here";
  EXPECT_EQ(child.exitStatus, 0) << child.out;
}

TEST_F(StoreLogTest, ADiskThatFillsUpUnderALongLogTakesTheNextOutcomesOnceTheLogIsEmptied) {
  const auto child = testsupport::RunForked([&] {
    mountPrivateDisk(disk_, "8m");
    // Undone outcomes change one counter, whose stored size stays the same
    // from the second outcome on to the 127th: once two of them were
    // written, no row outgrows its page, and the log is the only room the
    // store takes.
    std::vector<common::Outcome> outcomes;
    for (const std::string& url : sites()) outcomes.push_back({storefixture::Undone(url)});
    std::string wrong;
    auto store = dbservice::New(disk_ + "/rvx-db.sqlite");
    if (!store || !(*store)->Init(sites())) _exit(2);
    const auto record = [&] {
      for (const auto& answer : (*store)->UpdateStatistics(outcomes)) {
        if (!answer) wrong += answer.error().Message() + "\n";
      }
    };
    record();
    record();
    if (!(*store)->Close()) _exit(2);
    store = dbservice::New(store_);
    if (!store) _exit(2);
    // A log of some length on a disk with room, then another process takes
    // every byte left: the log's pages are the only room the store has.
    int rounds = 2;
    for (; fileSize(store_ + "-wal") < 128 * 1024 && rounds < 100 && wrong.empty(); ++rounds) record();
    fillUpTo(disk_, 0);
    record();
    if (auto closed = (*store)->Close(); !closed) wrong += "close: " + closed.error().Message() + "\n";
    storefixture::Reader reader(store_);
    for (const auto& row : reader.Stats()) {
      if (row.countUndone != rounds + 1) wrong += fmt::format("{}: {} outcomes\n", row.url, row.countUndone);
    }
    std::fputs(wrong.c_str(), stdout);
    std::fflush(stdout);
    _exit(wrong.empty() ? 0 : 1);
  });
  if (child.exitStatus == kNoMount) GTEST_SKIP() << "no right to mount a private tmpfs here";
  EXPECT_EQ(child.exitStatus, 0) << child.out;
}

TEST_F(StoreLogTest, ALogGrownWhileAReaderHeldAnOldViewIsCutBackOnceItLetsGo) {
  // Outcomes spread over many pages, so the log grows quickly.
  constexpr int kUrls = 3000;
  std::vector<std::string> urls;
  for (int i = 0; i < kUrls; ++i) urls.push_back(fmt::format("https://site-{}.example/", i));
  std::vector<common::Outcome> group;
  for (int i = 0; i < 256; ++i) group.push_back({Success(urls[static_cast<std::size_t>(i * 97 % kUrls)], 1000 + i)});
  const std::string path = dir_.File("rvx-db.sqlite");
  auto store = storefixture::MakeStore(path, urls);
  ASSERT_TRUE(store);
  int commits = 0;
  const auto commit = [&] {
    ++commits;
    for (const auto& answer : store->UpdateStatistics(group)) ASSERT_TRUE(answer) << answer.error().Message();
  };

  storefixture::Reader reader(path);
  ASSERT_TRUE(util::sqlite::Exec(reader.Db(), "BEGIN; SELECT COUNT(*) FROM stats;"));
  constexpr std::uintmax_t kBound = dbservice::kLogPages * 4096ULL;
  for (int i = 0; i < 1000 && fileSize(path + "-wal") <= 2 * kBound; ++i) commit();
  ASSERT_GT(fileSize(path + "-wal"), 2 * kBound) << "the log did not outgrow its bound while held";
  ASSERT_TRUE(util::sqlite::Exec(reader.Db(), "COMMIT;"));

  // The next checkpoint copies the log; the commit after it starts the log
  // again and cuts its file back.
  for (int i = 0; i < 3; ++i) commit();
  EXPECT_LE(fileSize(path + "-wal"), kBound);
  EXPECT_EQ(storefixture::Reader(path).Row(urls[0])->countSuccessful, commits);
}

}  // namespace
