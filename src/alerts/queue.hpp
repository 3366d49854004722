#pragma once

// The alert queue: a SQLite file of its own in the data directory, so that a
// restart of the daemon neither loses an alert nor sends one twice. Every
// alert is kept with one delivery per destination; a delivery is pending
// (due at a time, tried so many times), sent, or failed for good. Besides
// the deliveries it remembers what was already said: the sites alerted as
// down, the certificates warned of and a fault of the host.
//
// Times are milliseconds of the system clock since the epoch. One Queue is
// one connection, used by one thread at a time; several may be open on one
// file (SQLite's locking, with a 5-second busy wait).

#include "alerts/alert.hpp"
#include "util/error.hpp"
#include "util/sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace alerts {

using Millis = std::int64_t;

// The current time of the system clock in milliseconds.
Millis NowMillis();

// One delivery that is due: the alert and how often it was tried.
struct DueItem {
  std::int64_t id = 0;  // the alert's row
  Alert alert;
  std::int64_t attempts = 0;
  std::optional<Millis> firstAttempt;
};

// One delivery as `rvx alerts` lists it.
struct QueueEntry {
  std::int64_t id = 0;
  std::string destination;
  std::string state;  // "pending", "sent", "failed"
  Alert alert;
  std::int64_t attempts = 0;
  Millis due = 0;         // pending: when it is tried next
  Millis doneAt = 0;      // sent or failed: when
  std::string lastError;  // the latest attempt's error, "" when none failed
};

// A site alerted as down and not yet as up again.
struct DownSite {
  std::string url;
  std::int64_t since = 0;
  std::string cause;
  std::int64_t code = 0;
  Millis lastNotice = 0;  // the latest "down" or reminder
};

class Queue {
 public:
  // Opens the queue at `path`, creating the file and its tables when missing.
  static util::Expected<Queue> Open(const std::string& path);
  // Opens an existing queue for reading only (List); never creates it.
  static util::Expected<Queue> OpenReadOnly(const std::string& path);

  // Keeps `alert` with a pending delivery to each of `destinations`, due at
  // `due`. Gives the alert's row.
  util::Expected<std::int64_t> Add(const Alert& alert, const std::vector<std::string>& destinations, Millis due);
  // Makes every pending delivery not yet tried due at `now` at the latest.
  util::Expected<void> Release(Millis now);

  // Up to `limit` pending deliveries to `destination` due at `now`, oldest first.
  util::Expected<std::vector<DueItem>> Due(std::string_view destination, Millis now, std::int64_t limit);
  // When the next pending delivery to `destination` is due; nothing when none is pending.
  util::Expected<std::optional<Millis>> NextDue(std::string_view destination);
  // Marks the deliveries of alerts `ids` to `destination` sent at `now`.
  util::Expected<void> MarkSent(std::string_view destination, const std::vector<std::int64_t>& ids, Millis now);
  // Counts an attempt that failed with `error`; pending again, due at `due`.
  util::Expected<void> MarkRetry(std::string_view destination, const std::vector<std::int64_t>& ids,
                                 std::string_view error, Millis now, Millis due);
  // Counts an attempt that failed with `error` as the last one: failed for good.
  util::Expected<void> MarkFailed(std::string_view destination, const std::vector<std::int64_t>& ids,
                                  std::string_view error, Millis now);
  // Every pending and failed delivery, and those sent since `sentSince`, newest first.
  util::Expected<std::vector<QueueEntry>> List(Millis sentSince);
  // Drops alerts whose every delivery ended before `before`.
  util::Expected<void> Prune(Millis before);

  // The sites alerted as down: kept on "down", dropped on "up".
  util::Expected<void> SetDown(const DownSite& site);
  util::Expected<void> ClearDown(std::string_view url);
  util::Expected<std::vector<DownSite>> DownSites();
  util::Expected<void> Noticed(std::string_view url, Millis at);

  // Whether the warning `stage` ("soon", "expired") for the certificate of
  // `url` that ends at `expiry` (Unix seconds) was given; Warned records it.
  util::Expected<bool> WasWarned(std::string_view url, std::string_view stage, std::int64_t expiry);
  util::Expected<void> Warned(std::string_view url, std::string_view stage, std::int64_t expiry);

  // The fault of the host said in a "host" alert and not yet over: its start
  // (Unix seconds), or nothing. SetHostFault with nothing clears it.
  util::Expected<std::optional<std::int64_t>> HostFault();
  util::Expected<void> SetHostFault(std::optional<std::int64_t> since);

 private:
  explicit Queue(util::sqlite::Db db) : db_(std::move(db)) {}
  util::Expected<void> mark(std::string_view sql, std::string_view destination, const std::vector<std::int64_t>& ids,
                            std::string_view error, Millis now, Millis due);

  util::sqlite::Db db_;
};

}  // namespace alerts
