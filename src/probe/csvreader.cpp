/*
 * Reads the URL list's CSV one chunk at a time through Source and keeps only the current record's
 * lines, returning each record's first field with its quotes undone. Next gets lines from
 * readLine, which refills buffer_ through fill and enforces kMaxRecordBytes. A quoted field that
 * spans a line break makes Next call readLine again, adding the finished line to recordBytes. The
 * first record's field count becomes fieldsPerRecord_, and every later record must match it.
 */
#include "probe/csvreader.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <utility>

namespace probe {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A record's own line end ("\r\n" at most) is not part of its length.
constexpr std::size_t kLineEnd = 2;
constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";

util::Error parseError(long long recordLine, long long line, long long column, std::string_view what) {
  // The record's starting line is named separately only when the error lies on a later line,
  // inside a quoted field that went on.
  if (recordLine != line) {
    return util::Error::New(
        fmt::format("record on line {}; parse error on line {}, column {}: {}", recordLine, line, column, what),
        util::Kind::Parse);
  }
  return util::Error::New(fmt::format("parse error on line {}, column {}: {}", line, column, what), util::Kind::Parse);
}

// Bytes of the line feed at the end of `rest` (0 or 1).
std::size_t lengthNL(std::string_view rest) { return !rest.empty() && rest.back() == '\n' ? 1 : 0; }

}  // namespace

CsvReader::CsvReader(Source source) : source_(std::move(source)) {}

util::Error CsvReader::tooLong() const {
  return util::Error::New(fmt::format("record on line {}: longer than {} bytes", recordLine_, kMaxRecordBytes),
                          util::Kind::Parse);
}

util::Expected<bool> CsvReader::fill() {
  // Once the source has returned 0, it is not called again.
  if (sourceDone_) return false;
  buffer_.resize(kChunk);
  RVX_TRY_ASSIGN(std::size_t n, source_(buffer_.data(), buffer_.size()));
  bufferPos_ = 0;
  bufferEnd_ = n;
  if (n == 0) sourceDone_ = true;
  return n != 0;
}

// Reads one line into line_, its "\n" included when there is one. End only
// when nothing at all was left. A line that would take the record beyond
// kMaxRecordBytes is refused before it is held.
util::Expected<CsvReader::LineEnd> CsvReader::readLine(std::size_t recordBytes) {
  line_.clear();
  bool atEnd = false;
  for (;;) {
    if (bufferPos_ == bufferEnd_) {
      RVX_TRY_ASSIGN(bool more, fill());
      if (!more) {
        atEnd = true;
        break;
      }
    }
    const char* start = buffer_.data() + bufferPos_;
    const std::size_t avail = bufferEnd_ - bufferPos_;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    // This check runs before appending, with kLineEnd of slack. For example, 65536 bytes plus
    // "\r\n" gives 65538, which passes here; the exact check after normalising then sees 65537 - 1
    // = 65536.
    if (recordBytes + line_.size() + take > kMaxRecordBytes + kLineEnd) return util::Unexpected(tooLong());
    line_.append(start, take);
    bufferPos_ += take;
    if (nl != nullptr) break;
  }
  ++lineNumber_;
  // A last line without "\n" loses a trailing "\r". An empty remainder means End, whereas a lone
  // "\n" is still a Line.
  if (atEnd) {
    if (line_.empty()) return LineEnd::End;
    if (line_.back() == '\r') line_.pop_back();
  }
  const std::size_t n = line_.size();
  if (n >= 2 && line_[n - 2] == '\r' && line_[n - 1] == '\n') {
    line_[n - 2] = '\n';
    line_.pop_back();
  }
  // The exact limit, not counting the record's own final "\n".
  if (recordBytes + line_.size() - lengthNL(line_) > kMaxRecordBytes) return util::Unexpected(tooLong());
  return LineEnd::Line;
}

util::Expected<std::optional<std::string>> CsvReader::Next() {
  for (;;) {
    // This is set before reading so that tooLong names the line the record starts on; a skipped
    // blank line moves it on.
    recordLine_ = lineNumber_ + 1;
    RVX_TRY_ASSIGN(LineEnd end, readLine(0));
    if (end == LineEnd::End) return std::nullopt;
    // A line holding only "\n" is skipped, but a line of spaces is a record with one field.
    if (line_.size() != lengthNL(line_)) break;
  }

  const long long recordLine = lineNumber_;
  std::size_t recordBytes = 0;
  long long posLine = lineNumber_;
  long long col = 1;
  std::size_t fields = 0;
  std::string first;
  std::size_t p = 0;

  for (bool recordDone = false; !recordDone;) {
    std::string_view rest = std::string_view(line_).substr(p);
    if (rest.empty() || rest.front() != '"') {
      const std::size_t comma = rest.find(',');
      const std::string_view field =
          comma != std::string_view::npos ? rest.substr(0, comma) : rest.substr(0, rest.size() - lengthNL(rest));
      if (const std::size_t quote = field.find('"'); quote != std::string_view::npos) {
        // The column is that of the quote. For example, in `ab,c"d` the second field starts at
        // column 4 and the quote sits at offset 1, giving column 5.
        return util::Unexpected(parseError(recordLine, lineNumber_, col + static_cast<long long>(quote), kBareQuote));
      }
      if (fields == 0) first.assign(field);
      ++fields;
      if (comma == std::string_view::npos) {
        recordDone = true;
        continue;
      }
      p += comma + 1;
      col += static_cast<long long>(comma) + 1;
      continue;
    }

    // A quoted field, which may go on over further lines.
    p += 1;
    col += 1;
    bool fieldDone = false;
    while (!fieldDone) {
      rest = std::string_view(line_).substr(p);
      const std::size_t quote = rest.find('"');
      if (quote != std::string_view::npos) {
        if (fields == 0) first.append(rest.substr(0, quote));
        p += quote + 1;
        col += static_cast<long long>(quote) + 1;
        rest = std::string_view(line_).substr(p);
        // A doubled quote keeps one quote and the field goes on.
        if (!rest.empty() && rest.front() == '"') {
          if (fields == 0) first.push_back('"');
          p += 1;
          col += 1;
        } else if (!rest.empty() && rest.front() == ',') {
          p += 1;
          col += 1;
          ++fields;
          fieldDone = true;
        } else if (rest.size() == lengthNL(rest)) {
          ++fields;
          fieldDone = true;
          recordDone = true;
        } else {
          // Anything else after a closing quote is reported at that quote; col is already one past
          // it.
          return util::Unexpected(parseError(recordLine, lineNumber_, col - 1, kQuote));
        }
      } else if (!rest.empty()) {
        if (fields == 0) first.append(rest);
        col += static_cast<long long>(rest.size());
        recordBytes += line_.size();
        RVX_TRY_ASSIGN(LineEnd end, readLine(recordBytes));
        p = 0;
        // Only a line actually read moves posLine. At the end of input, line_ is empty, so the
        // next pass reports the unclosed quote.
        if (end == LineEnd::Line && !line_.empty()) {
          ++posLine;
          col = 1;
        }
      } else {
        // The input ended inside the quotes.
        return util::Unexpected(parseError(recordLine, posLine, col, kQuote));
      }
    }
  }

  if (fieldsPerRecord_ == 0) {
    fieldsPerRecord_ = fields;
  } else if (fields != fieldsPerRecord_) {
    return util::Unexpected(
        util::Error::New(fmt::format("record on line {}: wrong number of fields", recordLine), util::Kind::Parse));
  }
  // Only the first field is returned; the others are counted but not kept.
  return first;
}

}  // namespace probe
