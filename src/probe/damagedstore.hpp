#pragma once

// A day's store that SQLite cannot use: told apart from a store that is
// merely busy or new, and moved aside (never deleted) so that the day can go
// on in a new store while the damaged one stays for a look.

#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace probe {

enum class Damage : std::uint8_t {
  None,          // usable, new, missing, or not known to be damaged (busy, unreadable)
  NotADatabase,  // SQLite does not take it for a database (a bad header, random bytes)
  Corrupt,       // SQLite reads it and finds it malformed (a page damaged, the file cut short)
  WrongSchema,   // a database whose tables are not the store's
};

// The word that names `damage` in the moved file's name: "not-a-database",
// "corrupt", "wrong-schema"; empty for None.
std::string_view DamageName(Damage damage);

// The words that say `damage` in a message: "not a database", "corrupt",
// "not of the store's schema"; "whole" for None.
std::string_view DamageDescription(Damage damage);

// Looks at the store at `path` on a read-only connection of its own. With
// `thorough`, every page is read (PRAGMA quick_check); otherwise only the
// header and the schema. A file that cannot be opened or read for another
// reason (missing, locked, no permission) is None: only what SQLite itself
// calls damaged is moved aside.
Damage DiagnoseStore(const std::string& path, bool thorough);

// Renames the store at `path`, with its write-ahead log and shared-memory
// index when present, to "<path>.<damage name>-<n>" (and "...-wal",
// "...-shm"), n the first number not taken yet; gives the new path of the
// store. The error of the rename; nothing is deleted.
util::Expected<std::string> MoveStoreAside(const std::string& path, Damage damage);

}  // namespace probe
