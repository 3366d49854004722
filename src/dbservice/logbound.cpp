#include "dbservice/logbound.hpp"

#include "util/sqlite.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>

namespace dbservice {

namespace {

constexpr int kPageSize = 4096;

// SQLite's hook after each commit in WAL mode, `frames` long.
int checkpointWhenDue(void* storePath, sqlite3* db, const char* schema, int frames) {
  struct statvfs disk {};
  std::uintmax_t freeBytes = UINTMAX_MAX;
  if (::statvfs(static_cast<const std::string*>(storePath)->c_str(), &disk) == 0) {
    freeBytes = static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize;
  }
  if (frames < CheckpointDueAt(freeBytes, kPageSize)) return SQLITE_OK;
  // Passive: copies what no reader still needs and never waits for one; the
  // log starts again at the next write once all of it was copied, and its
  // file is then cut back to the size limit. A reader that holds an old
  // view keeps the rest in the log until it lets go: the next checkpoint
  // after that copies it.
  (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

int CheckpointDueAt(std::uintmax_t freeBytes, int pageSize) {
  const std::uintmax_t quarter = freeBytes / 4 / static_cast<std::uintmax_t>(std::max(pageSize, 1));
  return static_cast<int>(std::clamp<std::uintmax_t>(quarter, 1, kLogPages));
}

util::Expected<void> BoundLog(sqlite3* db, const std::string& storePath) {
  const std::string limit =
      fmt::format("PRAGMA journal_size_limit={};", static_cast<std::int64_t>(kLogPages) * kPageSize);
  RVX_TRY(util::Traced(util::sqlite::Exec(db, limit.c_str())));
  // Replaces SQLite's own hook of wal_autocheckpoint.
  sqlite3_wal_hook(db, &checkpointWhenDue, const_cast<std::string*>(&storePath));
  return {};
}

}  // namespace dbservice
