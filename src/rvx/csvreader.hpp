#pragma once

// The CSV reader of the URL list. Hand-written: no library reads by exactly
// these rules and reports their errors in these texts.
//
// Records end at "\n" ("\r\n" counts as "\n", and a "\r" right before the end
// of the input is dropped); fields are separated by ","; a field that begins
// with '"' is quoted, where '""' is one quote and "," and line breaks belong to
// the field; empty lines are skipped; every record must have as many fields as
// the first. Lines and columns count from 1, columns in bytes.

#include "util/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace rvx {

class CsvReader {
 public:
  // Fills up to `size` bytes at `buf` and gives their number; 0 at the end
  // of the input.
  using Source = std::function<util::Expected<std::size_t>(char* buf, std::size_t size)>;

  explicit CsvReader(Source source);

  // The first field of the next record, or nullopt at the end of the input.
  // A format error ("parse error on line 3, column 19: bare \" in
  // non-quoted-field", "record on line 2: wrong number of fields") or an
  // error of the source ends the reading. Memory is bounded by one record.
  util::Expected<std::optional<std::string>> Next();

 private:
  enum class LineEnd { Line, End };

  util::Expected<LineEnd> readLine();
  util::Expected<bool> fill();

  Source source_;
  std::string buffer_;
  std::size_t bufferPos_ = 0;
  std::size_t bufferEnd_ = 0;
  bool sourceDone_ = false;

  std::string line_;
  long long lineNumber_ = 0;
  std::size_t fieldsPerRecord_ = 0;
};

}  // namespace rvx
