#pragma once

// Package-internal: when the writer's connection copies its write-ahead log
// back into the store. Often enough that the log stays small, and smaller
// still on a nearly full disk, where the log's own pages would take the
// room that the store's next page needs; seldom enough that its syncs stay
// few.

#include "util/error.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace dbservice {

// The log's length in pages at which a checkpoint is due on a disk with
// plenty of room (4 MiB of 4 KiB pages), and the size the log's file is cut
// back to once a checkpoint let it start again, whatever it grew to while a
// reader held it.
inline constexpr int kLogPages = 1000;

// The log's length in pages at which a checkpoint is due with `freeBytes`
// free on the store's disk: kLogPages, or a quarter of the free room when
// that is less, and at least one page.
int CheckpointDueAt(std::uintmax_t freeBytes, int pageSize);

// Sets the log's size limit on `db` and checkpoints after each commit that
// left the log at or past CheckpointDueAt for the disk of `storePath`,
// without waiting for readers. `storePath` must outlive the connection.
util::Expected<void> BoundLog(sqlite3* db, const std::string& storePath);

}  // namespace dbservice
