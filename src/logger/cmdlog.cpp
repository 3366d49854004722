#include "logger/cmdlog.hpp"

#include "vars/vars.hpp"

#include <fcntl.h>
#include <poll.h>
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

  bool Stopped() const { return stopped_; }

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
  if (!log.Valid()) return util::Unexpected(util::Error::FromErrno(errno, "open " + vars::CommandLogPath));

  RecordWriter writer(log.Get());
  std::string heldStderr;
  // Why standard error stopped being read while standard output was open; it
  // is recorded in its place in the sequence, after standard output's lines.
  std::optional<std::string> stderrFailure;
  bool outOpen = out.Valid();
  bool errOpen = err.Valid();
  std::optional<Clock::time_point> exitedAt;
  Clock::time_point lastData = Clock::now();

  const auto finishOut = [&] {
    outOpen = false;
    out.Reset();
    writer.Feed(heldStderr);
    heldStderr.clear();
    heldStderr.shrink_to_fit();
    if (stderrFailure) writer.Fail(*stderrFailure);
  };
  const auto failErr = [&](std::string text) {
    errOpen = false;
    err.Reset();
    if (outOpen) {
      stderrFailure = std::move(text);
    } else {
      writer.Fail(text);
    }
  };

  char buf[64 * 1024];
  while ((outOpen || errOpen) && !writer.Stopped()) {
    pollfd fds[2];
    nfds_t count = 0;
    int outIndex = -1;
    int errIndex = -1;
    if (outOpen) {
      outIndex = static_cast<int>(count);
      fds[count++] = pollfd{out.Get(), POLLIN, 0};
    }
    if (errOpen) {
      errIndex = static_cast<int>(count);
      fds[count++] = pollfd{err.Get(), POLLIN, 0};
    }
    const int ready = ::poll(fds, count, exited ? 100 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      writer.Fail(util::Error::FromErrno(errno, "poll").Message());
      break;
    }

    if (outIndex >= 0 && fds[outIndex].revents != 0) {
      const ssize_t n = ::read(out.Get(), buf, sizeof buf);
      if (n > 0) {
        lastData = Clock::now();
        writer.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0) {
        finishOut();
      } else if (errno != EINTR && errno != EAGAIN) {
        writer.Fail(util::Error::FromErrno(errno, "read standard output").Message());
        break;
      }
    }
    if (errIndex >= 0 && fds[errIndex].revents != 0 && errOpen && !writer.Stopped()) {
      const ssize_t n = ::read(err.Get(), buf, sizeof buf);
      if (n > 0) {
        lastData = Clock::now();
        const std::string_view chunk(buf, static_cast<std::size_t>(n));
        if (!outOpen) {
          writer.Feed(chunk);
        } else if (heldStderr.size() + chunk.size() <= kMaxHeldStderr) {
          heldStderr.append(chunk);
        } else {
          failErr("standard error over 16777216 bytes while standard output was open");
        }
      } else if (n == 0) {
        errOpen = false;
        err.Reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        failErr(util::Error::FromErrno(errno, "read standard error").Message());
      }
    }

    if (exited && (outOpen || errOpen) && !writer.Stopped()) {
      const auto now = Clock::now();
      if (!exitedAt && exited()) exitedAt = now;
      // Output the child wrote just before it exited may still wait in the
      // pipes, so silence counts from the exit at the earliest.
      if (exitedAt && (now - std::max(lastData, *exitedAt) >= kQuietAfterExit ||
                       now - *exitedAt >= kAfterExitLimit)) {
        // A process the child left behind holds the pipes: stop reading them.
        errOpen = false;
        if (outOpen) finishOut();
      }
    }
  }
  if (outOpen && !writer.Stopped()) finishOut();
  writer.Finish();
  return {};
}

}  // namespace logger
