#pragma once

// A small owned layer over SQLite's C API. Statements are fixed texts with
// bound parameters; no SQL is ever built from values.

#include "util/error.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace util::sqlite {

struct DbDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

using Db = std::unique_ptr<sqlite3, DbDeleter>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// The kind of an error of a write that found the disk (or the file's size
// limit) full.
inline constexpr Kind kFull{"DatabaseFullError"};
// The kinds of an error that found the file damaged: malformed (a page
// damaged, the file cut short), or not a database at all.
inline constexpr Kind kCorrupt{"DatabaseCorruptError"};
inline constexpr Kind kNotADatabase{"NotADatabaseError"};
// The kind of an error of a file locked by another connection.
inline constexpr Kind kBusy{"DatabaseBusyError"};

// The connection's last error as an Error with a stack trace; of kind kFull,
// kCorrupt, kNotADatabase or kBusy when SQLite says so.
Error LastError(sqlite3* db);

// Opens the database file at `path` (a plain path, never a URI) for reading
// and writing, creating it when missing.
Expected<Db> Open(const std::string& path);

// Opens the existing database file at `path` for reading only; never creates
// it, nor a -wal or -shm file beside it. Without a -wal file (no connection
// has the database open) it is read as immutable.
Expected<Db> OpenReadOnly(const std::string& path);

// Closes `db`; the error is that of the close. The handle is gone either way.
Expected<void> Close(Db db);

// Runs a fixed script of one or more statements without parameters.
Expected<void> Exec(sqlite3* db, const char* script);

// SQL NULL as a parameter value.
struct Null {};

// Bytes bound as a BLOB, not as text.
struct Blob {
  std::string_view bytes;
};

// One prepared statement. Parameters are bound by position (1-based); a
// numbered "$N" takes the position of its first appearance.
class Stmt {
 public:
  static Expected<Stmt> Prepare(sqlite3* db, std::string_view sql);

  // Binds every parameter in order; fails unless the count matches the statement's.
  template <typename... Args>
  Expected<void> BindAll(const Args&... args) {
    if (sqlite3_bind_parameter_count(stmt_.get()) != static_cast<int>(sizeof...(Args))) {
      return Unexpected(Error::New("wrong number of statement parameters"));
    }
    Expected<void> result;
    if constexpr (sizeof...(Args) > 0) {
      int index = 0;
      auto bindOne = [&](const auto& arg) {
        if (result) result = bind(++index, arg);
      };
      (bindOne(args), ...);
    }
    return result;
  }

  // The statement itself, for reads this class does not wrap.
  sqlite3_stmt* Handle() const { return stmt_.get(); }

  // Makes the statement ready to run again.
  void Reset();

  // Steps once: true with a row to read, false when done.
  Expected<bool> Step();
  // Steps to the end, discarding rows.
  Expected<void> Run();

  // For a statement prepared once and run many times: binds `args`, steps
  // to the end and resets, so the statement holds no lock between uses.
  template <typename... Args>
  Expected<void> RunWith(const Args&... args) {
    Reset();
    auto ran = BindAll(args...);
    if (ran) ran = Run();
    sqlite3_reset(stmt_.get());
    return ran;
  }
  // The same for a query of one integer: the first column of the first row,
  // or an error when there is no row.
  template <typename... Args>
  Expected<std::int64_t> QueryIntWith(const Args&... args) {
    Reset();
    auto value = [&]() -> Expected<std::int64_t> {
      RVX_TRY(BindAll(args...));
      RVX_TRY_ASSIGN(bool row, Step());
      if (!row) return Unexpected(Error::New("no rows in result set"));
      return Int(0);
    }();
    sqlite3_reset(stmt_.get());
    return value;
  }

  // Index of the result column `name`, or an error when there is none.
  Expected<int> Column(std::string_view name) const;
  // Reads a column of the current row: an integer column as int64, any
  // non-NULL column as text; anything else is an error.
  Expected<std::int64_t> Int(int column) const;
  Expected<std::string> Text(int column) const;
  // A column's bytes as they are stored (a BLOB's, or a text's); empty for
  // NULL. Valid until the statement steps or resets again: no copy per row.
  std::string_view Bytes(int column) const;
  // True when the column of the current row is NULL.
  bool IsNull(int column) const;

 private:
  Stmt(sqlite3* db, StmtHandle stmt) : db_(db), stmt_(std::move(stmt)) {}

  Expected<void> bind(int index, std::int64_t value);
  Expected<void> bind(int index, std::string_view value);
  Expected<void> bind(int index, Null);
  Expected<void> bind(int index, Blob value);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
  Expected<void> bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Expected<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Expected<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  // NULL when empty.
  template <typename T>
  Expected<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, Null{});
  }

  sqlite3* db_;
  StmtHandle stmt_;
};

}  // namespace util::sqlite
