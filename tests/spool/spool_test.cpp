/*
 * Exercises the spool through its public calls: records submitted from many threads end up exactly
 * once in closed segments, a record cut off at the end of the open segment is dropped on reopening
 * while the records before it are kept, and submissions past the spool's bound are refused until a
 * closed segment is removed. Each test waits for the acknowledgment callbacks with Eventually
 * before it reads segments back, because acknowledgments arrive asynchronously.
 */
#include "spool/spool.hpp"

#include "support/eventually.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

namespace spool {
namespace {

using namespace std::chrono_literals;

// Concatenates the records of every closed segment in the order ClosedSegments lists them. A
// segment that cannot be read fails the test but adds nothing, so the count checks that follow
// still run.
std::vector<std::string> allRecords(const Spool& s) {
  std::vector<std::string> out;
  for (const auto& seg : s.ClosedSegments()) {
    auto records = Spool::ReadSegment(seg);
    EXPECT_TRUE(records) << seg;
    if (records) out.insert(out.end(), records->begin(), records->end());
  }
  return out;
}

TEST(Spool, EveryRecordAcknowledgedIsInAClosedSegmentOnce) {
  testsupport::TempDir tmp;
  auto s = Spool::Open({tmp.File("spool"), 1 << 30, 100, 50ms});
  ASSERT_TRUE(s) << s.error().Message();
  std::atomic<int> kept{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    // Each sender writes 250 records named "<thread>:<index>", so all 8 × 250 = 2000 records are
    // distinct, and a duplicate would show up as a smaller set below.
    senders.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        ASSERT_TRUE((*s)->Submit(std::to_string(t) + ":" + std::to_string(i), [&](bool ok) { kept += ok ? 1 : 0; }));
      }
    });
  }
  for (auto& th : senders) th.join();
  // The callbacks count only acknowledgments with ok true, so reaching 2000 means every submitted
  // record was reported kept.
  ASSERT_TRUE(testsupport::Eventually([&] { return kept.load() == 2000; }));
  (*s)->Stop();
  const auto records = allRecords(**s);
  EXPECT_EQ(records.size(), 2000u);
  // The size of the set equals the size of the list only when no record was read back twice.
  EXPECT_EQ(std::set<std::string>(records.begin(), records.end()).size(), 2000u);
  EXPECT_GT((*s)->ClosedSegments().size(), 1u) << "segments are closed by their count of records";
}

TEST(Spool, ARecordCutByACrashIsDroppedAndTheRestKept) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.File("spool");
  {
    auto s = Spool::Open({dir, 1 << 30, 1000, 60s});
    ASSERT_TRUE(s);
    std::atomic<int> kept{0};
    for (const char* r : {"one", "two"}) ASSERT_TRUE((*s)->Submit(r, [&](bool ok) { kept += ok ? 1 : 0; }));
    // Both records are acknowledged, but they are still in the open segment, which the loop below
    // finds by its ".open" extension.
    ASSERT_TRUE(testsupport::Eventually([&] { return kept.load() == 2; }));
    // What a process killed in the middle of its next write leaves behind:
    // the open segment with half a record more.
    std::string open;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".open") open = e.path().string();
    }
    ASSERT_FALSE(open.empty());
    // The copy is taken while the spool still runs, so it holds the acknowledged records as they
    // stood at that moment.
    std::filesystem::copy_file(open, tmp.File("crashed"));
    // Six stray bytes are appended after the two whole records; recovery has to drop them and keep
    // what comes before.
    testsupport::WriteFile(tmp.File("crashed"),
                           testsupport::ReadFile(tmp.File("crashed")) + std::string("\x05\x00\x00\x00\x01\x02", 6));
    (*s)->Stop();
    // After Stop, the directory is emptied so that the crashed copy, put back as an open segment,
    // is the only thing recovery sees.
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
    std::filesystem::copy_file(tmp.File("crashed"), dir + "/0000000000000007.open");
  }
  auto s = Spool::Open({dir, 1 << 30, 1000, 60s});
  ASSERT_TRUE(s) << s.error().Message();
  // The recovered segment is now listed among the closed ones, without the cut tail.
  EXPECT_EQ(allRecords(**s), (std::vector<std::string>{"one", "two"}));
  // New segments come after the recovered one.
  std::atomic<bool> kept{false};
  ASSERT_TRUE((*s)->Submit("three", [&](bool ok) { kept = ok; }));
  ASSERT_TRUE(testsupport::Eventually([&] { return kept.load(); }));
  (*s)->Stop();
  // "three" comes after the recovered records, which shows that the new segment is ordered after
  // the recovered one.
  EXPECT_EQ(allRecords(**s), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Spool, RefusesPastItsBoundUntilSegmentsAreRemoved) {
  testsupport::TempDir tmp;
  auto s = Spool::Open({tmp.File("spool"), 100, 1, 60s});
  ASSERT_TRUE(s);
  std::atomic<int> kept{0};
  // With a bound of 100, two 40-byte records fit (80), and a third would take the spool to 120.
  const std::string record(40, 'x');
  EXPECT_TRUE((*s)->Submit(record, [&](bool ok) { kept += ok ? 1 : 0; }));
  EXPECT_TRUE((*s)->Submit(record, [&](bool ok) { kept += ok ? 1 : 0; }));
  // A refused submission must never invoke its callback; the callback fails the test if it is ever
  // called.
  EXPECT_FALSE((*s)->Submit(record, [&](bool) { ADD_FAILURE() << "a refused record is never written"; }));
  // Waiting for a closed segment is needed, because Remove below takes the front of that list.
  ASSERT_TRUE(testsupport::Eventually([&] { return kept.load() == 2 && !(*s)->ClosedSegments().empty(); }));
  ASSERT_TRUE((*s)->Remove((*s)->ClosedSegments().front()));
  // With a segment removed, the same 40-byte record is accepted again.
  EXPECT_TRUE((*s)->Submit(record, [&](bool ok) { kept += ok ? 1 : 0; }));
  ASSERT_TRUE(testsupport::Eventually([&] { return kept.load() == 3; }));
}

}  // namespace
}  // namespace spool
