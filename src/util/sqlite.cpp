#include "util/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace util::sqlite {

namespace {

// `path` as a file: URI, its bytes that a URI gives a meaning percent-encoded.
std::string fileUri(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      constexpr char kHex[] = "0123456789abcdef";
      uri += '%';
      uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      uri += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      uri += c;
    }
  }
  return uri;
}

}  // namespace

Error LastError(sqlite3* db) {
  if (db == nullptr) return Error::New("out of memory");
  switch (sqlite3_extended_errcode(db) & 0xff) {
    case SQLITE_FULL: return Error::New(sqlite3_errmsg(db), kFull);
    case SQLITE_CORRUPT: return Error::New(sqlite3_errmsg(db), kCorrupt);
    case SQLITE_NOTADB: return Error::New(sqlite3_errmsg(db), kNotADatabase);
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Error::New(sqlite3_errmsg(db), kBusy);
    default: return Error::New(sqlite3_errmsg(db));
  }
}

Expected<Db> Open(const std::string& path) {
  // A new database is for its owner alone, whatever the umask: SQLite gives
  // its -wal and -shm files the mode of the database file.
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    ::close(fd);
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return Unexpected(LastError(db.get()));
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

Expected<Db> OpenReadOnly(const std::string& path) {
  sqlite3* raw = nullptr;
  // Without a write-ahead log no connection has the file open (the last one
  // to close removes it): read as immutable, which takes no lock and makes
  // no -wal or -shm file beside it. Otherwise the writer's files are there.
  struct stat st {};
  const bool noLog = ::stat((path + "-wal").c_str(), &st) != 0 && errno == ENOENT;
  const std::string uri = fileUri(path) + (noLog ? "?immutable=1" : "?mode=ro");
  const int rc =
      sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return Unexpected(LastError(db.get()));
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

Expected<void> Close(Db db) {
  sqlite3* raw = db.release();
  if (sqlite3_close(raw) != SQLITE_OK) {
    Error err = LastError(raw);
    // Statements still open keep the connection alive; let SQLite finish it
    // once they are finalised.
    sqlite3_close_v2(raw);
    return Unexpected(std::move(err));
  }
  return {};
}

Expected<void> Exec(sqlite3* db, const char* script) {
  if (sqlite3_exec(db, script, nullptr, nullptr, nullptr) != SQLITE_OK) return Unexpected(LastError(db));
  return {};
}

Expected<Stmt> Stmt::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return Unexpected(LastError(db));
  }
  if (raw == nullptr) return Unexpected(Error::New("empty statement"));
  return Stmt(db, StmtHandle(raw));
}

Expected<void> Stmt::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) return Unexpected(LastError(db_));
  return {};
}

Expected<void> Stmt::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return Unexpected(LastError(db_));
  }
  return {};
}

Expected<void> Stmt::bind(int index, Null) {
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) return Unexpected(LastError(db_));
  return {};
}

Expected<void> Stmt::bind(int index, Blob value) {
  if (sqlite3_bind_blob64(stmt_.get(), index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return Unexpected(LastError(db_));
  }
  return {};
}

void Stmt::Reset() {
  // The reset's code repeats the last step's error, which was already reported.
  // Parameters are left bound: every run binds them all anew (BindAll).
  sqlite3_reset(stmt_.get());
}

Expected<bool> Stmt::Step() {
  switch (sqlite3_step(stmt_.get())) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return Unexpected(LastError(db_));
  }
}

Expected<void> Stmt::Run() {
  for (;;) {
    RVX_TRY_ASSIGN(bool row, Step());
    if (!row) return {};
  }
}

Expected<int> Stmt::Column(std::string_view name) const {
  const int count = sqlite3_column_count(stmt_.get());
  for (int i = 0; i < count; ++i) {
    const char* columnName = sqlite3_column_name(stmt_.get(), i);
    if (columnName != nullptr && name == columnName) return i;
  }
  return Unexpected(Error::New("missing destination name " + std::string(name)));
}

Expected<std::int64_t> Stmt::Int(int column) const {
  switch (sqlite3_column_type(stmt_.get(), column)) {
    case SQLITE_INTEGER: break;
    case SQLITE_NULL: return Unexpected(Error::New("converting NULL to int64 is unsupported"));
    default: return Unexpected(Error::New("column " + std::to_string(column) + " is not an integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

bool Stmt::IsNull(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

Expected<std::string> Stmt::Text(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) {
    return Unexpected(Error::New("converting NULL to string is unsupported"));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

std::string_view Stmt::Bytes(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  return bytes == nullptr ? std::string_view() : std::string_view(bytes, static_cast<std::size_t>(size));
}

}  // namespace util::sqlite
