#include "logger/cmdlog.hpp"

#include "util/process.hpp"
#include "vars/vars.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace logger {

namespace {

using Clock = std::chrono::steady_clock;

// Standard error waits in memory while standard output is still open; past
// this size the rest of it is dropped and the copy ends with an error record.
constexpr std::size_t kMaxHeldStderr = 16 * 1024 * 1024;

// How long one wait for output lasts before the exit of the child is checked.
constexpr std::chrono::milliseconds kSlice{100};

constexpr std::string_view kLineTooLong = "line too long: over 65536 bytes";

// Splits a byte sequence into lines and appends each as a dated record.
class RecordWriter {
 public:
  explicit RecordWriter(int fd) : fd_(fd) {}

  // Takes the next bytes of the sequence; false once the copy has stopped.
  bool Feed(std::string_view bytes) {
    if (stopped_) return false;
    std::string records;
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      const std::size_t take = nl == std::string_view::npos ? bytes.size() : nl;
      // With its "\n" the line would pass the limit, and a partial line that
      // has reached it can no longer end in time.
      if (pending_.size() + take >= kMaxLineBytes) {
        pending_.clear();
        appendError(records, kLineTooLong);
        stopped_ = true;
        break;
      }
      if (nl == std::string_view::npos) {
        pending_.append(bytes);
        break;
      }
      pending_.append(bytes.substr(0, nl));
      appendRecord(records, pending_);
      pending_.clear();
      bytes.remove_prefix(nl + 1);
    }
    write(records);
    return !stopped_;
  }

  // Ends the sequence: a last line without "\n" still makes a record.
  void Finish() {
    if (stopped_) return;
    stopped_ = true;
    if (pending_.empty()) return;
    std::string records;
    appendRecord(records, pending_);
    write(records);
  }

  // Ends the copy with an "ERROR: " record.
  void Fail(std::string_view text) {
    if (stopped_) return;
    stopped_ = true;
    std::string records;
    appendError(records, text);
    write(records);
  }

 private:
  static void appendPrefix(std::string& out) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    out.append(buf, n);
  }

  static void appendRecord(std::string& out, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    appendPrefix(out);
    out.append(line);
    out.push_back('\n');
  }

  static void appendError(std::string& out, std::string_view text) {
    appendPrefix(out);
    out.append("ERROR: ");
    out.append(text);
    out.push_back('\n');
  }

  // Write errors on the log are ignored: the command's own outcome stands.
  void write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::string pending_;
  bool stopped_ = false;
};

}  // namespace

util::Expected<void> LogCmdOutputToLogFile(util::UniqueFd out, util::UniqueFd err,
                                           const ChildExited& exited) {
  util::UniqueFd log(::open(vars::CommandLogPath.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!log.Valid()) {
    return util::Unexpected(util::Error::FromErrno(errno, "open " + vars::CommandLogPath));
  }

  RecordWriter writer(log.Get());
  util::PipedChild pipes{-1, std::move(out), std::move(err)};
  // Standard error waits here until standard output has ended.
  std::string heldStderr;
  bool stderrOverflow = false;
  Clock::time_point lastData = Clock::now();

  const auto releaseHeld = [&] {
    writer.Feed(heldStderr);
    heldStderr.clear();
    heldStderr.shrink_to_fit();
    if (stderrOverflow) {
      writer.Fail("standard error over 16777216 bytes while standard output was open");
      stderrOverflow = false;
    }
  };
  const auto sink = [&](util::Stream stream, std::string_view chunk) {
    lastData = Clock::now();
    if (stream == util::Stream::Out) {
      writer.Feed(chunk);
    } else if (!pipes.out.Valid()) {
      releaseHeld();
      writer.Feed(chunk);
    } else if (heldStderr.size() + chunk.size() <= kMaxHeldStderr) {
      heldStderr.append(chunk);
    } else {
      stderrOverflow = true;
    }
  };

  // Once the copy has stopped, the rest is still read and dropped so the child
  // can finish its writes instead of dying on a closed pipe.
  std::optional<Clock::time_point> exitedAt;
  while (true) {
    const auto deadline = exited ? Clock::now() + kSlice : Clock::time_point::max();
    const auto drained = util::DrainPiped(pipes, sink, deadline);
    if (!drained) {
      writer.Fail(drained.error().Message());
      break;
    }
    if (!pipes.out.Valid()) releaseHeld();
    if (*drained) break;
    if (!exited) continue;
    const auto now = Clock::now();
    if (!exitedAt && exited()) exitedAt = now;
    // Output the child wrote just before it exited may still wait in the
    // pipes, so silence counts from the exit at the earliest.
    if (exitedAt && (now - std::max(lastData, *exitedAt) >= kQuietAfterExit ||
                     now - *exitedAt >= kAfterExitLimit)) {
      // A process the child left behind holds the pipes: stop reading them.
      break;
    }
  }
  releaseHeld();
  writer.Finish();
  return {};
}

}  // namespace logger
