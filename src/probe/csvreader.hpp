#pragma once

// The CSV reader of the URL list. Hand-written: no library reads by exactly
// these rules and reports their errors in these texts.
//
// Records end at "\n" ("\r\n" counts as "\n", and a "\r" right before the end
// of the input is dropped); fields are separated by ","; a field that begins
// with '"' is quoted, where '""' is one quote and "," and line breaks belong to
// the field; empty lines are skipped; every record must have as many fields as
// the first; a record longer than kMaxRecordBytes (its own final line end
// aside, the line breaks in its quoted fields counted) is refused. Lines and columns count from 1, columns in bytes.

#include "util/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace probe {

// Far longer than any URL: a longer record is refused as soon as the reader
// gets that far into it, so that no record of any length is held whole.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;

class CsvReader {
 public:
  // Fills up to `size` bytes at `buf` and gives their number; 0 at the end
  // of the input.
  using Source = std::function<util::Expected<std::size_t>(char* buf, std::size_t size)>;

  explicit CsvReader(Source source);

  // The first field of the next record, or nullopt at the end of the input.
  // A format error ("parse error on line 3, column 19: bare \" in
  // non-quoted-field", "record on line 2: wrong number of fields", "record on
  // line 4: longer than 65536 bytes") or an error of the source ends the
  // reading. Memory is bounded by kMaxRecordBytes and one chunk read.
  util::Expected<std::optional<std::string>> Next();

 private:
  enum class LineEnd { Line, End };

  // `recordBytes`: what the record's earlier lines already took.
  util::Expected<LineEnd> readLine(std::size_t recordBytes);
  util::Expected<bool> fill();
  util::Error tooLong() const;

  Source source_;
  std::string buffer_;
  std::size_t bufferPos_ = 0;
  std::size_t bufferEnd_ = 0;
  bool sourceDone_ = false;

  std::string line_;
  long long lineNumber_ = 0;
  long long recordLine_ = 0;
  std::size_t fieldsPerRecord_ = 0;
};

}  // namespace probe
