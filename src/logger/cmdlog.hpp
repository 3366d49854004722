#pragma once

// The command log: the output of the service-control commands, one record per
// line, each prefixed with the local date and time.

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace logger {

// Longest line the log copies, its "\n" included; a longer one ends the copy.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Opens the command log for appending, creating it with mode 0644. A symbolic
// link, a file that is not a regular one, or one with other hard links at the
// log's path is refused with an error naming the path and the reason.
util::Expected<util::UniqueFd> OpenCommandLog();

// The copy of one command's output into the command log, fed as the command's
// output sink: standard output as it comes, standard error held until
// standard output has ended, so the two read as one byte sequence, output
// lines first. Each line becomes one "YYYY/MM/DD HH:MM:SS line" record; a "\r"
// before "\n" is dropped. A line over kMaxLineBytes ends the copy with one
// "ERROR: <text>" record; what comes after is taken and dropped, so the
// command can finish its writes. Write errors on the log are ignored: the
// command's own outcome stands.
class CommandLogCopy {
 public:
  // Opens the command log (OpenCommandLog) for the copy.
  static util::Expected<CommandLogCopy> Open();

  CommandLogCopy(CommandLogCopy&&) noexcept;
  CommandLogCopy& operator=(CommandLogCopy&&) noexcept;
  ~CommandLogCopy();

  // Takes the next chunk of `stream`; an empty chunk ends the stream.
  void Feed(util::Stream stream, std::string_view chunk);
  // Ends the copy: what is held is written, a last line without "\n" still
  // makes a record, and `failure`, when given, a last "ERROR: <failure>" one.
  void Finish(std::optional<std::string_view> failure = std::nullopt);

 private:
  class Copy;
  explicit CommandLogCopy(std::unique_ptr<Copy> copy);
  std::unique_ptr<Copy> copy_;
};

}  // namespace logger
