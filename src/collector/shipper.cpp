/*
 * Ships spooled rows into ClickHouse on its own thread. loop makes the schema until that succeeds,
 * drops expired months at most hourly, then ships each closed segment through shipOne. shipOne
 * splits a segment's records into an uploads batch and a refusals batch by their first byte,
 * inserts each, and removes the segment only after both inserts succeed. Any failure stops the
 * pass and backs off. Stop sets stop_ under mu_ and notifies cv_, which both pause and the checks
 * between segments observe.
 */
#include "collector/shipper.hpp"

#include "collector/rows.hpp"
#include "collector/schema.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace collector {
namespace {

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Shipper::Shipper(spool::Spool& spool, clickhouse::Endpoint endpoint, std::string database, int retentionDays, Log log)
    : spool_(spool),
      endpoint_(std::move(endpoint)),
      database_(std::move(database)),
      retentionDays_(retentionDays),
      log_(std::move(log)) {}

Shipper::~Shipper() { Stop(); }

void Shipper::Start() {
  // Start must be called at most once, since assigning to a joinable std::thread terminates the
  // program.
  thread_ = std::thread([this] { loop(); });
}

void Shipper::Stop() {
  {
    // stop_ is set under the mutex so a pause already waiting on cv_ sees it when woken.
    const std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joining blocks until loop reaches a stop check. A segment already being inserted finishes its
  // request first.
  if (thread_.joinable()) thread_.join();
}

bool Shipper::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns true when the predicate holds, i.e. on stop, and that result is inverted
  // here.
  return !cv_.wait_for(lock, d, [&] { return stop_; });
}

bool Shipper::shipOne(clickhouse::Client& client, const std::string& segment) {
  auto records = spool::Spool::ReadSegment(segment);
  if (!records) {
    log_("cannot read " + segment + ": " + records.error().Message());
    return false;
  }
  std::string uploads;
  std::string refusals;
  for (const auto& r : *records) {
    // The first byte is the record's kind and is stripped off. "U" goes to uploads, and every
    // other kind, the server's "R" included, goes to refusals.
    if (r.empty()) continue;
    (r[0] == 'U' ? uploads : refusals).append(r, 1, std::string::npos);
  }
  const std::string uploadsTable = fmt::format("{}.{}", database_, kUploadsTable);
  const std::string refusalsTable = fmt::format("{}.{}", database_, kRefusalsTable);
  if (!uploads.empty()) {
    // Uploads are inserted before refusals. If the refusal insert fails, the whole segment is
    // retried, uploads included.
    if (auto done = client.InsertJsonRows(uploadsTable, uploads); !done) {
      log_("ClickHouse did not take " + segment + ": " + done.error().Message());
      return false;
    }
  }
  if (!refusals.empty()) {
    if (auto done = client.InsertJsonRows(refusalsTable, refusals); !done) {
      log_("ClickHouse did not take the refusals of " + segment + ": " + done.error().Message());
      return false;
    }
  }
  // A failed removal is only logged, and the segment still counts as shipped.
  if (auto removed = spool_.Remove(segment); !removed) log_(removed.error().Message());
  return true;
}

void Shipper::loop() {
  clickhouse::Client client(endpoint_);
  bool schemaMade = false;
  bool failing = false;
  auto backoff = std::chrono::milliseconds(100);
  auto nextRetention = std::chrono::steady_clock::now();
  while (true) {
    {
      const std::lock_guard lock(mu_);
      if (stop_) return;
    }
    bool ok = true;
    // The schema is retried on every pass until it exists, and no segment ships before then.
    if (!schemaMade) {
      auto made = CreateSchema(client, database_);
      if (made) {
        schemaMade = true;
      } else {
        log_("cannot create the tables: " + made.error().Message());
        ok = false;
      }
    }
    if (ok && std::chrono::steady_clock::now() >= nextRetention) {
      auto dropped = DropExpiredMonths(client, database_, retentionDays_, nowMicros());
      if (dropped && !dropped->empty()) log_("dropped the months " + *dropped);
      // The next check is scheduled an hour ahead even when the drop failed, and a failed drop
      // does not block shipping.
      nextRetention = std::chrono::steady_clock::now() + std::chrono::hours(1);
    }
    const auto segments = ok ? spool_.ClosedSegments() : std::vector<std::string>{};
    for (const auto& segment : segments) {
      ok = shipOne(client, segment);
      // Stopping at the first failure keeps segments in their listed order, so a later one is not
      // sent ahead of an earlier one.
      if (!ok) break;
      const std::lock_guard lock(mu_);
      if (stop_) return;
    }
    if (ok) {
      if (failing) log_("ClickHouse takes the spool again");
      failing = false;
      backoff = std::chrono::milliseconds(100);
      // Idles up to 500 ms only when nothing was found. After a productive pass it lists the spool
      // again immediately.
      if (segments.empty()) spool_.WaitForClosed(std::chrono::milliseconds(500));
      continue;
    }
    failing = true;
    if (!pause(backoff)) return;
    // Doubling from 100 ms gives 200, 400, 800, 1600 and 3200, then a cap of 5000 ms, until a pass
    // succeeds and resets it.
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
  }
}

}  // namespace collector
